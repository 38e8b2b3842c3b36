// A big upload cut short by the end of the program carries on where it stopped at the next
// run: only the chunks the server had not acknowledged go again. Whenever that would be
// wrong (the file changed, the server forgot the session, the journal is damaged) the upload
// starts over and still ends with the file's exact bytes on the server. Real folders, the
// in-process reference server; requests on hold stand for the moment the program stops.

#include "sync_engine/server/upload_journal.h"
#include "sync_world.h"

#include <QDirIterator>
#include <QFileInfo>

#include <sys/stat.h>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

enum class Meanwhile {
    nothing,
    contentRewrittenSameStat, // same size, mtime and inode: only the hash tells
    appended,
    touched, // same bytes, another mtime
    replacedByRename,
    sessionForgotten,
    journalNotJson,
    journalCutShort,
    journalFieldOfWrongType,
    journalHashNotHex,
    journalClaimsEveryChunk, // well formed, but the server has not got them all
};

constexpr qint64 chunk = ApiClient::chunkSize;
// Six chunks, the last a short one.
constexpr qint64 bigSize = 5 * chunk + 12345;
const QString bigName = u"grande.bin"_s;

} // namespace

Q_DECLARE_METATYPE(Meanwhile)

class TestSyncResume : public QObject {
    Q_OBJECT

    SyncWorld w;

    QString journalPath() const {
        QString path = w.manifestPath();
        path.chop(5); // ".json"
        return path + u".uploads"_s;
    }

    QList<devserver::RecordedRequest> chunksSent() const {
        QList<devserver::RecordedRequest> out;
        for (const auto& r : w.server->requests("POST", u"/api/v1/files/upload/"_s))
            if (r.path.endsWith(u"/chunk"_s))
                out.append(r);
        return out;
    }
    // The chunk index a request carried (its form's "index" field).
    static qint64 indexOf(const devserver::RecordedRequest& r) {
        const QByteArray marker = "name=\"index\"\r\n\r\n";
        const qsizetype at = r.body.indexOf(marker);
        if (at < 0)
            return -1;
        const qsizetype from = at + marker.size();
        return r.body.mid(from, r.body.indexOf("\r\n", from) - from).toLongLong();
    }

    QStringList setAsideJournals() const {
        QStringList out;
        QDirIterator it(QFileInfo(journalPath()).absolutePath(),
                        {QFileInfo(journalPath()).fileName() + u".damaged-*"_s}, QDir::Files);
        while (it.hasNext())
            out.append(it.next());
        return out;
    }

    // Uploads the big file with a first engine and stops that engine once the server has
    // acknowledged `acknowledged` chunks, at the boundary before the next one: the journal
    // then holds the session and those chunks.
    void cutShortAfter(qint64 acknowledged) {
        auto first = w.engine();
        devserver::Fault hold;
        hold.hold = true;
        hold.times = -1;
        w.server->injectFault("POST", u"/api/v1/files/upload/*/chunk"_s, hold);
        QCoro::Task<> pushing = first->start(); // its first pass uploads the file
        for (qint64 served = 0;; ++served) {
            QTRY_VERIFY_WITH_TIMEOUT(w.server->heldCount() == 1, 60000);
            if (served + 1 == acknowledged)
                break;
            w.server->releaseHeld();
        }
        // The program is told to stop while the chunk is on its way: it is answered, and no
        // chunk follows it.
        QCoro::Task<> stopping = first->stop();
        w.server->clearFaults();
        w.server->releaseHeld();
        wait(std::move(stopping));
        try {
            wait(std::move(pushing));
        } catch (const SyncEngine::Interrupted&) {
            // The pass was cut short, as asked.
        }
        first.reset();
        QCOMPARE(w.uploadSteps(u"/complete"_s), 0);
        QVERIFY(!w.serverFiles().contains(bigName));
        QVERIFY(QFileInfo::exists(journalPath()));
    }

    QString serverHash() const {
        const auto file = w.server->fileByPath(bigName);
        return file ? file->value(u"hash_sha256"_s).toString() : QString();
    }

private Q_SLOTS:
    void init() { QVERIFY(w.setUp()); }
    void cleanup() { w.tearDown(); }

    void restartedUpload_data() {
        QTest::addColumn<Meanwhile>("meanwhile");
        QTest::addColumn<bool>("resumes");
        QTest::addColumn<int>("chunkRequests"); // after the restart
        QTest::addColumn<bool>("journalSetAside");
        QTest::newRow("unchanged: carries on") << Meanwhile::nothing << true << 1 << false;
        QTest::newRow("rewritten, same size, mtime and inode")
            << Meanwhile::contentRewrittenSameStat << false << 6 << false;
        QTest::newRow("appended to") << Meanwhile::appended << false << 6 << false;
        QTest::newRow("touched (mtime)") << Meanwhile::touched << false << 6 << false;
        QTest::newRow("replaced by a rename (inode)")
            << Meanwhile::replacedByRename << false << 6 << false;
        // The first chunk of the old session is refused, then all six go in a new one.
        QTest::newRow("server forgot the session")
            << Meanwhile::sessionForgotten << false << 7 << false;
        QTest::newRow("journal: not JSON") << Meanwhile::journalNotJson << false << 6 << true;
        QTest::newRow("journal: cut short") << Meanwhile::journalCutShort << false << 6 << true;
        QTest::newRow("journal: a count as text")
            << Meanwhile::journalFieldOfWrongType << false << 6 << true;
        QTest::newRow("journal: hash not hexadecimal")
            << Meanwhile::journalHashNotHex << false << 6 << true;
        QTest::newRow("journal: claims every chunk")
            << Meanwhile::journalClaimsEveryChunk << false << 6 << false;
    }
    void restartedUpload() {
        QFETCH(Meanwhile, meanwhile);
        QFETCH(bool, resumes);
        QFETCH(int, chunkRequests);
        QFETCH(bool, journalSetAside);
        QByteArray bytes = blockPattern(bigSize, 'a');
        w.write(bigName, bytes);
        QVERIFY(setModifiedAgo(w.at(bigName), 3600));
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(w.at(bigName)).constData(), &before), 0);

        cutShortAfter(5); // five of six chunks: 90 % of the bytes
        if (QTest::currentTestFailed())
            return;

        QFile journal(journalPath());
        QVERIFY(journal.open(QIODevice::ReadOnly));
        const QByteArray kept = journal.readAll();
        journal.close();
        QVERIFY(kept.contains("\"chunks_done\":5"));
        const auto rewriteJournal = [&](const QByteArray& text) {
            QVERIFY(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
            journal.write(text);
            journal.close();
        };
        switch (meanwhile) {
        case Meanwhile::nothing:
            break;
        case Meanwhile::contentRewrittenSameStat: {
            bytes = blockPattern(bigSize, 'A');
            w.write(bigName, bytes);
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(w.at(bigName)).constData(), times, 0),
                     0);
            break;
        }
        case Meanwhile::appended:
            bytes += blockPattern(chunk / 2, 'z');
            w.write(bigName, bytes);
            QVERIFY(setModifiedAgo(w.at(bigName), 3000));
            break;
        case Meanwhile::touched:
            QVERIFY(setModifiedAgo(w.at(bigName), 3000));
            break;
        case Meanwhile::replacedByRename:
            w.write(bigName + u".nuevo"_s, bytes);
            QVERIFY(::rename(QFile::encodeName(w.at(bigName + u".nuevo"_s)).constData(),
                             QFile::encodeName(w.at(bigName)).constData()) == 0);
            QVERIFY(setModifiedAgo(w.at(bigName), 3600));
            {
                // The same mtime as before: only the inode tells.
                const struct timespec times[2] = {before.st_atim, before.st_mtim};
                QCOMPARE(
                    ::utimensat(AT_FDCWD, QFile::encodeName(w.at(bigName)).constData(), times, 0),
                    0);
            }
            break;
        case Meanwhile::sessionForgotten: {
            devserver::Fault gone;
            gone.status = 404;
            gone.body = R"({"message":"Subida no encontrada"})";
            w.server->injectFault("POST", u"/api/v1/files/upload/*/chunk"_s, gone);
            break;
        }
        case Meanwhile::journalNotJson:
            rewriteJournal("esto no es un diario");
            break;
        case Meanwhile::journalCutShort:
            rewriteJournal(kept.left(kept.size() / 2));
            break;
        case Meanwhile::journalFieldOfWrongType:
            rewriteJournal(QByteArray(kept).replace("\"chunks_done\":5", "\"chunks_done\":\"5\""));
            break;
        case Meanwhile::journalHashNotHex: {
            const qsizetype at = kept.indexOf("\"hash\":\"") + 8;
            rewriteJournal(kept.left(at) + QByteArray(64, 'Z') + kept.mid(at + 64));
            break;
        }
        case Meanwhile::journalClaimsEveryChunk:
            rewriteJournal(QByteArray(kept).replace("\"chunks_done\":5", "\"chunks_done\":6"));
            break;
        }

        w.server->clearRequests();
        auto second = w.engine();
        wait(second->start());

        QCOMPARE(w.uploadSteps(u"/initiate"_s), resumes ? 0 : 1);
        const auto chunks = chunksSent();
        QCOMPARE(int(chunks.size()), chunkRequests);
        if (resumes) {
            // Only the sixth chunk went again, with its bytes alone.
            QCOMPARE(indexOf(chunks.constFirst()), 5);
            QVERIFY(chunks.constFirst().bodySize < bigSize - 5 * chunk + 1024);
        } else {
            // A new session from the first chunk.
            QCOMPARE(indexOf(chunks.constLast()), (bytes.size() - 1) / chunk);
        }
        QCOMPARE(w.serverFiles().value(bigName).size(), bytes.size());
        QVERIFY(w.serverFiles().value(bigName) == bytes);
        QCOMPARE(serverHash(), hashOf(bytes));
        QCOMPARE(w.recorded(bigName)->hash, hashOf(bytes));
        QCOMPARE(w.state.status, SyncStatus::synced);
        // Done: nothing is kept for it any more.
        QVERIFY(!QFileInfo::exists(journalPath()));
        QCOMPARE(setAsideJournals().size(), journalSetAside ? 1 : 0);
        wait(second->stop());
    }

    // Every member of a journal entry is checked as it is read: one out of form makes the
    // whole journal unusable (it is then set aside), never a resume of the wrong thing.
    void journalMembersAreChecked_data() {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("as written") << QByteArray() << QByteArray() << true;
        const auto row = [](const char* name, const char* from, const char* to) {
            QTest::newRow(name) << QByteArray(from) << QByteArray(to) << false;
        };
        row("another version", "\"version\":1", "\"version\":2");
        row("no list", "\"uploads\":[", "\"subidas\":[");
        row("relative path", "\"path\":\"/", "\"path\":\"");
        row("path with ..", "\"path\":\"/", "\"path\":\"/../");
        row("session id with a slash", "\"upload_uuid\":\"", "\"upload_uuid\":\"../");
        row("empty session id", "\"upload_uuid\":\"", "\"upload_uuid\":\"\",\"x\":\"");
        row("chunk size zero", "\"chunk_size\":10485760", "\"chunk_size\":0");
        row("more chunks done than there are", "\"chunks_done\":2", "\"chunks_done\":9");
        row("chunks done negative", "\"chunks_done\":2", "\"chunks_done\":-1");
        row("size as text", "\"size\":20971530", "\"size\":\"20971530\"");
        row("size zero", "\"size\":20971530", "\"size\":0");
        row("mtime fractional", "\"mtime_ns\":1", "\"mtime_ns\":1.5");
        row("inode negative", "\"inode\":7", "\"inode\":-7");
        row("device missing", "\"device\":3,", "");
        row("hash in capitals", "\"hash\":\"ab", "\"hash\":\"AB");
        row("hash too short", "\"hash\":\"ab", "\"hash\":\"");
        row("name with a slash", "\"name\":\"", "\"name\":\"a/");
        row("folder id as text", "\"folder_id\":12", "\"folder_id\":\"12\"");
        row("file uuid a number", "\"file_uuid\":\"f-1\"", "\"file_uuid\":5");
        row("started before the epoch", "\"started_ms\":", "\"started_ms\":-");
        row("entry not an object", "\"uploads\":[{", "\"uploads\":[1,{");
        row("not JSON", "{", "");
    }
    void journalMembersAreChecked() {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(bool, accepted);
        sync::JournalEntry entry;
        entry.path = u"/home/ana/Nube/grande.bin"_s;
        entry.uploadUuid = u"9b2c-41"_s;
        entry.chunkSize = chunk;
        entry.chunksDone = 2;
        entry.size = 2 * chunk + 10;
        entry.mtimeNs = 1;
        entry.inode = 7;
        entry.device = 3;
        entry.hash = u"ab"_s + QString(62, u'0');
        entry.name = u"grande.bin"_s;
        entry.folderId = 12;
        entry.fileUuid = u"f-1"_s;
        entry.startedMs = 1700000000000;
        QByteArray text = sync::UploadJournal::encode({entry});
        if (!from.isEmpty()) {
            QVERIFY2(text.contains(from), text.constData());
            text.replace(text.indexOf(from), from.size(), to);
        }
        QString why;
        const auto read = sync::UploadJournal::decode(text, &why);
        QCOMPARE(read.has_value(), accepted);
        if (accepted)
            QVERIFY(read->size() == 1 && read->front() == entry);
        else
            QVERIFY(!why.isEmpty());
    }

    // A refusal is no reason to keep the session: the next attempt starts over.
    void refusedUploadIsForgotten() {
        const QByteArray bytes = blockPattern(2 * chunk + 10, 'r');
        w.write(bigName, bytes);
        QVERIFY(setModifiedAgo(w.at(bigName), 3600));
        auto e = w.engine();
        devserver::Fault refused;
        refused.status = 403;
        refused.body = R"({"message":"No tienes permiso para subir archivos a esta carpeta"})";
        refused.times = 1;
        w.server->injectFault("POST", u"/api/v1/files/upload/*/chunk"_s, refused);
        wait(e->start());
        QVERIFY(!w.serverFiles().contains(bigName));
        QVERIFY(!QFileInfo::exists(journalPath()));
        wait(e->stop());
    }
};

QTEST_GUILESS_MAIN(TestSyncResume)
#include "test_sync_resume.moc"
