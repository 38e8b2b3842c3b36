#include "sync_engine/read_only_files.h"

#include "logger.h"
#include "platform/system_commands.h"
#include "sync_engine/local/file_stat.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <sys/stat.h>

#include <vector>

namespace ondrel::sync {

namespace {

struct Candidate {
    QString uuid;
    QString relPath;
    QString path;
    bool readOnly = false; // what the file should be
};

} // namespace

QCoro::Task<> guardReadOnlyFiles(std::shared_ptr<SyncContext> context) {
    // Which recorded files to look at: those of read-only folders, and those that may have
    // been made read-only for a folder that grants writing now (at the first look since
    // the engine started, any of them).
    std::vector<Candidate> candidates;
    QSet<QString> kept;
    for (const auto& item : context->manifest->files) {
        if (!item.value.uuid || item.value.uuid->isEmpty())
            continue;
        const QString uuid = item.value.uuid->text();
        const bool readOnly = context->inReadOnlyFolder(item.key);
        if (readOnly)
            kept.insert(uuid);
        else if (context->readOnlySwept && !context->keptReadOnly.contains(uuid))
            continue;
        candidates.push_back(Candidate{uuid, item.key, context->path(item.key), readOnly});
    }

    // Only the files whose mode differs from what they should be (stat on the pool).
    auto looking = QtConcurrent::run([candidates = std::move(candidates)] {
        std::vector<Candidate> differing;
        for (const Candidate& c : candidates) {
            const FileStat st = statPath(c.path);
            if (!st.isFile)
                continue; // gone, or a link: left alone
            const bool writable = (st.mode & S_IWUSR) != 0;
            if (writable == c.readOnly)
                differing.push_back(c);
        }
        return differing;
    });
    const std::vector<Candidate> differing = co_await looking;
    context->checkpoint();

    QStringList protect, release;
    for (const Candidate& c : differing) {
        if (context->linkOnTheWay(c.relPath))
            continue; // chmod would follow it out of the folder
        if (c.readOnly)
            protect.append(c.path);
        else if (!context->lockedByOther || !context->lockedByOther(c.uuid))
            release.append(c.path);
    }
    if (!protect.isEmpty()) {
        AppLog::log(QStringLiteral("sync: %1 archivos de carpetas sin permiso de escritura, "
                                   "solo lectura")
                        .arg(protect.size()));
        auto protecting = platform::changeMode(QStringLiteral("u-w"), protect);
        co_await std::move(protecting);
        context->checkpoint();
    }
    if (!release.isEmpty()) {
        AppLog::log(
            QStringLiteral("sync: %1 archivos vuelven a admitir cambios").arg(release.size()));
        auto releasing = platform::changeMode(QStringLiteral("u+w"), release);
        co_await std::move(releasing);
        context->checkpoint();
    }
    context->keptReadOnly = std::move(kept);
    context->readOnlySwept = true;
}

} // namespace ondrel::sync
