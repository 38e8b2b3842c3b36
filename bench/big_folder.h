#pragma once

// The big folder the file browser's benchmarks open: "Empresa" at the top level of the
// reference server, holding `count` files "documento-00000.docx" … of eight kinds.

#include <QByteArray>
#include <QString>
#include <devserver/dev_server.h>

#include <optional>

namespace ondrel::bench {

// Its id.
inline qint64 makeBigFolder(devserver::DevServer& server, int count) {
    const qint64 ana = server.ana().id;
    const qint64 folder = server.createFolder(ana, QStringLiteral("Empresa"), std::nullopt)
                              .value(QStringLiteral("id"))
                              .toInteger();
    const char* kinds[] = {"docx", "pdf", "png", "xlsx", "mp4", "zip", "txt", "bin"};
    for (int i = 0; i < count; ++i)
        server.createFile(ana, folder,
                          QStringLiteral("documento-%1.%2")
                              .arg(i, 5, 10, QLatin1Char('0'))
                              .arg(QLatin1String(kinds[i % 8])),
                          QByteArray::number(i));
    return folder;
}

} // namespace ondrel::bench
