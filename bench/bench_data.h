#pragma once

// Content for the sync benchmarks: fast pseudo-random bytes (never compressible, never the
// same twice), the tree of 5,000 small files in 50 folders and one big file.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

namespace ondrel::bench {

class Random {
public:
    Random() = default;
    explicit Random(quint64 stream) : _x(0x9E3779B97F4A7C15ULL + stream * 0xBF58476D1CE4E5B9ULL) {}
    void fill(QByteArray& block) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (qsizetype i = 0; i < block.size() / 8; ++i) {
            _x ^= _x << 13;
            _x ^= _x >> 7;
            _x ^= _x << 17;
            words[i] = _x;
        }
    }

private:
    quint64 _x = 0x9E3779B97F4A7C15ULL;
};

// `count` files of 1-4 KiB, "Carpeta {i % 50}/nota {i}.txt" below `root`.
inline void writeSmallFiles(const QString& root, int count) {
    Random random;
    for (int i = 0; i < count; ++i) {
        const QString dir = root + QStringLiteral("/Carpeta %1").arg(i % 50);
        QDir().mkpath(dir);
        QByteArray content(1024 + (i % 7) * 512, Qt::Uninitialized);
        random.fill(content);
        QFile f(dir + QStringLiteral("/nota %1.txt").arg(i));
        f.open(QIODevice::WriteOnly);
        f.write(content);
    }
}

// A file of `mebibytes` MiB, written 1 MiB at a time.
// `mebibytes` MiB of noise; files of other `stream`s differ.
inline void writeBigFile(const QString& path, int mebibytes, quint64 stream = 0) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    Random random(stream);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < mebibytes; ++i) {
        random.fill(block);
        f.write(block);
    }
}

} // namespace ondrel::bench
