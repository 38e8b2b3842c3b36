// Manifest load and save with 100,000 entries: decoding, encoding and the file work run on
// the thread pool and are awaited from the event loop, as the engine does.

#include "sync_engine/server/folder_path_index.h"
#include "sync_engine/manifest/manifest.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/file_hash.h"
#include "sync_engine/local/hash_cache.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/local/name_folding.h"
#include "sync_engine/local/staged_file.h"
#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/local_walk.h"
#include "sync_engine/local/sha256.h"
#include "wait.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace ondrel;

namespace {

QString g_dir;

// A manifest as a large synchronised folder has it: nested paths, uuids, hashes.
QString makeManifest(int entries) {
    const QString path = g_dir + QStringLiteral("/manifest-%1.json").arg(entries);
    if (QFileInfo::exists(path))
        return path;
    Manifest m(path);
    m.cursor = 987654;
    m.files.reserve(entries);
    for (int i = 0; i < entries; ++i) {
        const QString rel = QStringLiteral("Proyectos %1/Carpeta %2/Informe de situación %3.docx")
                                .arg(i / 5000)
                                .arg(i / 100)
                                .arg(i);
        ManifestEntry e;
        e.uuid = QStringLiteral("%1-7d3c-4b1a-9f0e-%2")
                     .arg(i, 8, 16, QLatin1Char('0'))
                     .arg(i, 12, 16, QLatin1Char('0'));
        e.hash = sync::sha256Hex(QByteArray::number(i));
        e.size = 1000 + i;
        m.files.insert(rel, e);
    }
    for (int i = 0; i < entries / 100; ++i)
        m.folders.insert(QStringLiteral("Proyectos %1/Carpeta %2").arg(i / 50).arg(i), i + 1);
    testing::wait(m.save());
    return path;
}

void ManifestLoadAndSave(benchmark::State& state) {
    const QString path = makeManifest(int(state.range(0)));
    for (auto _ : state) {
        Manifest m(path);
        testing::wait(m.load());
        m.cursor += 1; // a save of unchanged content would write nothing
        testing::wait(m.save());
        benchmark::DoNotOptimize(m.files.size());
    }
    state.counters["entries"] = double(state.range(0));
    state.counters["file_MB"] = double(QFileInfo(path).size()) / 1e6;
}

void ManifestLoad(benchmark::State& state) {
    const QString path = makeManifest(int(state.range(0)));
    for (auto _ : state) {
        Manifest m(path);
        testing::wait(m.load());
        benchmark::DoNotOptimize(m.files.size());
    }
}

void ManifestSave(benchmark::State& state) {
    const QString path = makeManifest(int(state.range(0)));
    Manifest m(path);
    testing::wait(m.load());
    for (auto _ : state) {
        m.cursor += 1;
        testing::wait(m.save());
    }
}

// The in-memory work of applying events: replace in place, rename, remove, by key.
void ManifestApplyEvents(benchmark::State& state) {
    const QString path = makeManifest(int(state.range(0)));
    Manifest m(path);
    testing::wait(m.load());
    const auto keys = m.files.keys();
    for (auto _ : state) {
        for (size_t i = 0; i < keys.size(); i += 7) {
            ManifestEntry e = *m.files.find(keys[i]);
            e.size += 1;
            m.files.insert(keys[i], e);
        }
        for (size_t i = 3; i < keys.size(); i += 11) {
            m.files.rename(keys[i], keys[i] + QStringLiteral(".x"));
            m.files.rename(keys[i] + QStringLiteral(".x"), keys[i]);
        }
        state.PauseTiming();
        Manifest copy(path);
        testing::wait(copy.load());
        state.ResumeTiming();
        for (size_t i = 5; i < keys.size(); i += 2)
            copy.files.remove(keys[i]);
        benchmark::DoNotOptimize(copy.files.size());
    }
}

// 200 folders renamed against 100,000 records (500 below each): the records below each folder
// move with it. "Scan" walks every record per rename, as the engine did; "Index" asks the
// map's sorted index for the keys below the folder, as it does now.
OrderedMap<QString, ManifestEntry> recordsInFolders(int records, int folders) {
    OrderedMap<QString, ManifestEntry> files;
    files.reserve(records);
    for (int i = 0; i < records; ++i) {
        ManifestEntry e;
        e.uuid = QStringLiteral("uuid-%1").arg(i);
        files.insert(QStringLiteral("Carpeta %1/Informe %2.docx").arg(i % folders).arg(i), e);
    }
    return files;
}

QString renamed(const QString& key, const QString& from, const QString& to) {
    return to + key.mid(from.size());
}

void folderRenames(benchmark::State& state, bool byIndex) {
    const int folders = 200;
    for (auto _ : state) {
        state.PauseTiming();
        auto files = recordsInFolders(int(state.range(0)), folders);
        state.ResumeTiming();
        for (int d = 0; d < folders; ++d) {
            const QString from = QStringLiteral("Carpeta %1").arg(d);
            const QString to = QStringLiteral("Renombrada %1").arg(d);
            if (byIndex) {
                for (const QString& key : files.keysWithPrefix(from + QLatin1Char('/')))
                    files.rename(key, renamed(key, from, to));
            } else {
                for (const QString& key : files.keys()) {
                    if (sync::isBelow(key, from))
                        files.rename(key, renamed(key, from, to));
                }
            }
        }
        benchmark::DoNotOptimize(files.size());
    }
}

void FolderRenamesByScan(benchmark::State& state) {
    folderRenames(state, false);
}

void FolderRenamesByIndex(benchmark::State& state) {
    folderRenames(state, true);
}

// The folder-tree load after 200 folders were renamed on the server, against a tree of
// 20,000 folders (100 below each renamed one): the old paths of the folders below each
// renamed one are rebased. "Scan" walks every folder per rename, as the load did; "Index"
// takes the subtree's range from FolderPathIndex, as it does now.
void folderTreeMoves(benchmark::State& state, bool byIndex) {
    const int tops = 200;
    const int below = int(state.range(0)) / tops - 1;
    for (auto _ : state) {
        state.PauseTiming();
        QHash<qint64, QString> pathById;
        sync::FolderPathIndex paths;
        qint64 id = 0;
        for (int t = 0; t < tops; ++t) {
            const QString top = QStringLiteral("Proyecto %1").arg(t);
            pathById.insert(++id, top);
            paths.insert(id, top);
            for (int b = 0; b < below; ++b) {
                const QString sub = top + QStringLiteral("/Carpeta %1").arg(b);
                pathById.insert(++id, sub);
                paths.insert(id, sub);
            }
        }
        state.ResumeTiming();
        for (int t = 0; t < tops; ++t) {
            const QString from = QStringLiteral("Proyecto %1").arg(t);
            const QString to = QStringLiteral("Renombrado %1").arg(t);
            if (byIndex) {
                paths.move(from, to);
            } else {
                for (auto it = pathById.begin(); it != pathById.end(); ++it) {
                    if (it.value() == from || sync::isBelow(it.value(), from))
                        it.value() = renamed(it.value(), from, to);
                }
            }
        }
        benchmark::DoNotOptimize(pathById.size() + paths.size());
    }
}

void FolderTreeMovesByScan(benchmark::State& state) {
    folderTreeMoves(state, false);
}

void FolderTreeMovesByIndex(benchmark::State& state) {
    folderTreeMoves(state, true);
}

} // namespace

BENCHMARK(FolderTreeMovesByScan)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FolderTreeMovesByIndex)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FolderRenamesByScan)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FolderRenamesByIndex)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ManifestLoadAndSave)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(ManifestLoad)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ManifestSave)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ManifestApplyEvents)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // On the disk, like the support directory (a save flushes the file to disk).
    QTemporaryDir dir(QStringLiteral("/tmp/ondrel-bench-manifest-XXXXXX"));
    g_dir = dir.path();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
