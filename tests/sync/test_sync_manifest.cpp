// The manifest file, the sync state and the engine's local-file helpers.

#include "file_size_limit.h"
#include "session/account.h"
#include "sync_engine/local/file_hash.h"
#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/hash_cache.h"
#include "sync_engine/local/local_walk.h"
#include "sync_engine/local/name_folding.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/local/sha256.h"
#include "sync_engine/local/staged_file.h"
#include "sync_engine/manifest/manifest.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_state.h"
#include "wait.h"

#include "api/errors.h"
#include "api/json.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using namespace ondrel;
using ondrel::testing::wait;
using namespace Qt::StringLiterals;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file and an empty one read
// the same here; tests that must tell them apart check QFile::exists on their own.
QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Makes the parent folders first and truncates any old content. A failing QVERIFY or QCOMPARE in
// this void helper only returns from the helper, so the calling test goes on, while QTest still
// counts the failure.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Hidden and System entries are listed too, so dot-named or temporary leftovers beside the target
// show up. The list is sorted by name, which lets tests compare it with a one-element list after a
// failed save or staged write.
QStringList filesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// A nullptr uuid or hash leaves that member unset, and an unset member is written as null in the
// file, as the "absent uuid and hash are null" row of savesTheExactFormat expects.
ManifestEntry entry(const char* uuid, const char* hash, qint64 size) {
    ManifestEntry e;
    if (uuid)
        e.uuid = QString::fromUtf8(uuid);
    if (hash)
        e.hash = QString::fromUtf8(hash);
    e.size = size;
    return e;
}

} // namespace

// Each test function and each data row gets a fresh temporary folder from init(). path() names
// manifest.json inside it, so no test sees files left by another.
class TestSyncManifest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Replacing the unique_ptr destroys the previous QTemporaryDir, which removes its folder by
    // default, before the new one is made.
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
    }

    // ---- file format

    void savesTheExactFormat_data() {
        // `which` picks one of three manifests built in savesTheExactFormat. The expected bytes
        // are compact JSON with the members in the order cursor, files, folders, and no trailing
        // newline.
        QTest::addColumn<int>("which");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("empty") << 0 << QByteArray("{\"cursor\":0,\"files\":{},\"folders\":{}}");
        QTest::newRow("absent uuid and hash are null")
            << 1
            << QByteArray("{\"cursor\":7,\"files\":{\"a.txt\":{\"uuid\":null,\"hash\":null,"
                          "\"size\":0}},\"folders\":{}}");
        // Keys under files keep insertion order ("z.txt" before "Docs/…") instead of being sorted.
        // The quote in the name is escaped as \" while ñ is written as raw UTF-8.
        QTest::newRow("nested folders are separate members, map order kept")
            << 2
            << QByteArray("{\"cursor\":3,\"files\":{\"z.txt\":{\"uuid\":\"u1\",\"hash\":\"h1\","
                          "\"size\":5},\"Docs/ñ "
                          "\\\"q\\\".txt\":{\"uuid\":\"u2\",\"hash\":null,\"size\":12}},"
                          "\"folders\":{\"Docs\":4,\"Docs/2024\":9}}");
    }
    void savesTheExactFormat() {
        QFETCH(int, which);
        QFETCH(QByteArray, expected);
        Manifest m(path());
        if (which == 1) {
            m.cursor = 7;
            m.files.insert(QStringLiteral("a.txt"), ManifestEntry{});
        } else if (which == 2) {
            m.cursor = 3;
            m.files.insert(QStringLiteral("z.txt"), entry("u1", "h1", 5));
            m.files.insert(QStringLiteral("Docs/ñ \"q\".txt"), entry("u2", nullptr, 12));
            m.folders.insert(QStringLiteral("Docs"), 4);
            m.folders.insert(QStringLiteral("Docs/2024"), 9);
        }
        wait(m.save());
        QCOMPARE(readAll(path()), expected);

        Manifest back(path());
        // The fresh Manifest already holds a "stale" record before load, so the equality checks
        // that follow also prove that load replaces the in-memory records instead of merging into
        // them.
        back.files.insert(QStringLiteral("stale"), ManifestEntry{});
        wait(back.load());
        QCOMPARE(back.cursor, m.cursor);
        QVERIFY(back.files == m.files);
        QVERIFY(back.folders == m.folders);
    }

    // Each row gives JSON text and the cursor and counts expected after load. Numbers with a
    // fraction are taken for cursor and folder ids and cut toward zero: -3.9 gives -3 and 2.7
    // gives 2. Null or missing members take their defaults.
    void loadReadsWhatTheRulesAllow_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("cursor");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("folders");
        QTest::newRow("only braces") << QByteArray("{}") << qint64(0) << 0 << 0;
        QTest::newRow("cursor 12.0") << QByteArray("{\"cursor\":12.0}") << qint64(12) << 0 << 0;
        QTest::newRow("cursor truncated toward zero")
            << QByteArray("{\"cursor\":-3.9}") << qint64(-3) << 0 << 0;
        QTest::newRow("null members")
            << QByteArray("{\"cursor\":null,\"files\":null,\"folders\":null}") << qint64(0) << 0
            << 0;
        QTest::newRow("entry members missing or null")
            << QByteArray("{\"files\":{\"a\":{},\"b\":{\"uuid\":null,\"hash\":null,\"size\":null}},"
                          "\"folders\":{\"F\":2.7}}")
            << qint64(0) << 2 << 1;
        // "v" holds an array with a nested "files" key, and "more" holds a "cursor" text; neither
        // is taken for the real member of that name, so unknown members are skipped whole. Spaces,
        // a newline and a CRLF after the closing brace are accepted.
        QTest::newRow("unknown members of any form passed over, space after")
            << QByteArray("{\"v\":[1,{\"files\":[]}],\"files\":{\"a\":{\"x\":{\"uuid\":[3]},"
                          "\"uuid\":null}},\"more\":{\"cursor\":\"no\"},\"cursor\":4}\n \r\n")
            << qint64(4) << 1 << 0;
    }
    // Every file record these rows load has no uuid, no hash and no size, so the loop checks the
    // defaults. The folder check runs only for the single row that has a folder, "F".
    void loadReadsWhatTheRulesAllow() {
        QFETCH(QByteArray, text);
        writeFile(path(), text);
        Manifest m(path());
        wait(m.load());
        QTEST(m.cursor, "cursor");
        QTEST(int(m.files.size()), "files");
        QTEST(int(m.folders.size()), "folders");
        for (const auto& item : m.files)
            QVERIFY(!item.value.uuid && !item.value.hash && item.value.size == 0);
        if (m.folders.size())
            QCOMPARE(*m.folders.find(QStringLiteral("F")), 2);
    }

    // Each row must be refused: broken JSON, a top-level list, members of the wrong type, text
    // after the object, or an empty file. A null cursor is accepted by the rows above, but a null
    // folder id is refused here.
    void loadRejectsBadFiles_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("not JSON") << QByteArray("{\"cursor\":");
        QTest::newRow("a list") << QByteArray("[]");
        QTest::newRow("files not an object") << QByteArray("{\"files\":[]}");
        QTest::newRow("entry not an object") << QByteArray("{\"files\":{\"a\":3}}");
        QTest::newRow("uuid a number") << QByteArray("{\"files\":{\"a\":{\"uuid\":3}}}");
        QTest::newRow("size a text") << QByteArray("{\"files\":{\"a\":{\"size\":\"3\"}}}");
        QTest::newRow("folder id a text") << QByteArray("{\"folders\":{\"a\":\"3\"}}");
        QTest::newRow("cursor a text") << QByteArray("{\"cursor\":\"3\"}");
        QTest::newRow("empty file") << QByteArray("");
        QTest::newRow("text after the object") << QByteArray("{\"cursor\":1} x");
        // Two faults in one text: a text cursor and an object cut short. The rows above show that
        // each of them alone already gets the file refused.
        QTest::newRow("a wrong type, then cut short")
            << QByteArray("{\"cursor\":\"3\",\"files\":{");
        QTest::newRow("folder id null") << QByteArray("{\"folders\":{\"a\":null}}");
    }
    // A file that is not a manifest is moved aside, byte for byte, and said; the manifest
    // starts empty, and its next save writes a whole new file in the old one's place.
    void loadRejectsBadFiles() {
        QFETCH(QByteArray, text);
        writeFile(path(), text);
        Manifest m(path());
        // The cursor 5 and the record "x" set before the load must be gone after a refused file:
        // the load leaves an empty manifest, not the old memory.
        m.cursor = 5;
        m.files.insert(QStringLiteral("x"), ManifestEntry{});
        wait(m.load());
        QCOMPARE(m.cursor, 0);
        QVERIFY(m.files.isEmpty());
        // The damaged file no longer sits at path(). Its bytes are unchanged at setAsideAs, a name
        // that starts with the manifest path plus ".damaged-", and the single dropped message
        // names that path.
        QVERIFY(!QFile::exists(path()));
        QVERIFY(m.setAsideAs.startsWith(path() + QStringLiteral(".damaged-")));
        QCOMPARE(readAll(m.setAsideAs), text);
        QCOMPARE(m.dropped.size(), 1);
        QVERIFY(m.dropped.first().contains(m.setAsideAs));
        // After the set-aside a save writes a fresh file at the old path; reloading it gives the
        // one record and no dropped message.
        m.files.insert(QStringLiteral("a"), entry("u", "h", 1));
        wait(m.save());
        Manifest back(path());
        wait(back.load());
        QCOMPARE(back.files.size(), 1);
        QVERIFY(back.dropped.isEmpty());
    }

    // Records that are no path below the root, and second records of one server file, are
    // left out (and said); a record's file being here decides which of two is kept. The
    // next save writes the file without them.
    void loadLeavesOutRecordsNoPassCanActOn() {
        // The records hold a parent escape, an empty path, a "." segment, an absolute path, the
        // name ".ondrel-root", and two paths sharing uuid u6. The JSON key "a\\\\b" decodes to
        // a\b, which is kept as an ordinary name. Folder ".." and detached "../x" are left out the
        // same way as the file records.
        writeFile(path(),
                  "{\"cursor\":7,\"files\":{"
                  "\"../fuera.txt\":{\"uuid\":\"u1\",\"hash\":\"h\",\"size\":1},"
                  "\"\":{\"uuid\":\"u2\",\"hash\":\"h\",\"size\":1},"
                  "\"a/./b\":{\"uuid\":\"u3\",\"hash\":\"h\",\"size\":1},"
                  "\"/etc/passwd\":{\"uuid\":\"u4\",\"hash\":\"h\",\"size\":1},"
                  "\".ondrel-root\":{\"uuid\":\"u5\",\"hash\":\"h\",\"size\":1},"
                  "\"copia.txt\":{\"uuid\":\"u6\",\"hash\":\"h\",\"size\":1},"
                  "\"aquí.txt\":{\"uuid\":\"u6\",\"hash\":\"h\",\"size\":1},"
                  "\"a\\\\b\":{\"uuid\":\"u7\",\"hash\":\"h\",\"size\":1}},"
                  "\"folders\":{\"..\":1,\"Docs\":2},\"detached\":{\"../x\":3,\"Viejo\":4}}");
        Manifest m(path());
        // The callback tells load which recorded paths are on disk. Only "aquí.txt" is, so of the
        // two records with uuid u6 it is the one kept, and the dropped message for "copia.txt"
        // also names "aquí.txt". Seven dropped messages are expected in all.
        wait(m.load([](const QString& rel) { return rel == QStringLiteral("aquí.txt"); }));
        QCOMPARE(m.files.keys(),
                 (std::vector<QString>{QStringLiteral("aquí.txt"), QStringLiteral("a\\b")}));
        QCOMPARE(m.folders.keys(), std::vector<QString>{QStringLiteral("Docs")});
        QCOMPARE(m.detached.keys(), QList<QString>{QStringLiteral("Viejo")});
        QCOMPARE(m.cursor, 7);
        QCOMPARE(m.dropped.size(), 7);
        QVERIFY(m.dropped.filter(QStringLiteral("\"copia.txt\""))
                    .first()
                    .contains(QStringLiteral("\"aquí.txt\"")));
        // Decoding the saved file shows that what was left out in memory is gone from disk too:
        // two file records, and detached holding only "Viejo".
        wait(m.save());
        const Manifest::Content written = Manifest::decode(readAll(path()));
        QCOMPARE(written.files.size(), size_t(2));
        QCOMPARE(written.detached.keys(), QList<QString>{QStringLiteral("Viejo")});
    }

    // Loading an absent file resets the cursor 9 and the folder "x" set beforehand, and it creates
    // no file.
    void missingFileLoadsEmpty() {
        Manifest m(path());
        m.cursor = 9;
        m.folders.insert(QStringLiteral("x"), 1);
        wait(m.load());
        QCOMPARE(m.cursor, 0);
        QVERIFY(!m.hasRecords());
        QVERIFY(!QFile::exists(path()));
    }

    // A manifest of many records, larger than what is read at once, with names and texts
    // of every kind, loads back to the same records and saves back to the same bytes.
    void largeManifestLoadsWhole() {
        // Names spread over 37 top folders and 5 subfolders and hold quotes, backslashes, tabs and
        // non-ASCII text. When i % 11 == 0 there is no uuid. When i % 13 == 0 there is no hash for
        // even i and a hand-written non-digest text for odd i. When i % 17 == 0 a serverName is
        // set. Together these cover every optional shape of a record.
        Manifest m(path());
        m.cursor = 123456789;
        for (int i = 0; i < 20000; ++i) {
            const QString name =
                QStringLiteral("Carpeta %1/subcarpeta \"ñ\"\\%2/informe\t%3 — año.txt")
                    .arg(i % 37)
                    .arg(i % 5)
                    .arg(i);
            ManifestEntry e;
            if (i % 11 != 0)
                e.uuid = QStringLiteral("%1-uuid-é").arg(i);
            if (i % 13 != 0)
                e.hash = sync::sha256Hex(name.toUtf8());
            else if (i % 2)
                e.hash = QStringLiteral("hash escrito a mano %1").arg(i);
            // Sizes reach 19999 × 1000003 ≈ 2.0e10, beyond what 32 bits hold, so the writer and
            // the reader must keep 64-bit sizes.
            e.size = qint64(i) * 1000003;
            if (i % 17 == 0)
                e.serverName = QStringLiteral("Informe %1.txt").arg(i);
            m.files.insert(name, e);
            if (i % 40 == 0)
                m.folders.insert(QStringLiteral("Carpeta %1").arg(i), i);
        }
        wait(m.save());
        const QByteArray bytes = readAll(path());
        // 3 << 20 is 3,145,728 bytes.
        QVERIFY(bytes.size() > 3 << 20); // several blocks of reading

        Manifest back(path());
        wait(back.load());
        QCOMPARE(back.cursor, m.cursor);
        QCOMPARE(back.files.size(), m.files.size());
        QVERIFY(back.files == m.files);
        QVERIFY(back.folders == m.folders);
        // Encoding the loaded snapshot must give the very bytes that were saved, so the same
        // records always encode to the same text.
        QCOMPARE(Manifest::encode(back.snapshot()), bytes);
    }

    void loadThenSaveKeepsTheBytes() {
        // 9007199254740993 is 2^53 + 1, which a double cannot hold, so getting the same bytes back
        // shows that sizes go through as integers. Folder "b" written before "a" checks that file
        // order survives instead of being sorted. Escapes such as \" and \t must also come back in
        // the same form.
        const QByteArray text =
            "{\"cursor\":41,\"files\":{\"b/"
            "é.txt\":{\"uuid\":\"u\\\"1\",\"hash\":\"h\",\"size\":3},\"a\\\\b\\ttab\":{\"uuid\":"
            "null,\"hash\":\"h2\",\"size\":0},\"c\":{\"uuid\":\"u3\",\"hash\":null,\"size\":"
            "9007199254740993}},\"folders\":{\"b\":1,\"a\":2}}";
        writeFile(path(), text);
        Manifest m(path());
        wait(m.load());
        wait(m.save());
        QCOMPARE(readAll(path()), text);
    }

    // Versions sent from here wait in the manifest for the feed to show what followed them:
    // written only while there are any (older manifests have none), read back whole, and a
    // member of the wrong form makes the file a damaged one, set aside like any other.
    void sentVersionsAreKept() {
        // SentVersion's fields, in the order given, come out as hash, since, own_event, stored_at
        // and overtaken. The second entry gives only a hash and since, and the rest are written as
        // own_event 0, stored_at null and overtaken false.
        Manifest m(path());
        m.cursor = 3;
        m.sent.insert(QStringLiteral("u1"),
                      SentVersion{QStringLiteral("h1"), 2, 5, qint64(1700000000123), true});
        m.sent.insert(QStringLiteral("u2"), SentVersion{QStringLiteral("h2"), 2});
        wait(m.save());
        QCOMPARE(readAll(path()),
                 QByteArray("{\"cursor\":3,\"files\":{},\"folders\":{},\"sent\":{\"u1\":{"
                            "\"hash\":\"h1\",\"since\":2,\"own_event\":5,\"stored_at\":"
                            "1700000000123,\"overtaken\":true},\"u2\":{\"hash\":\"h2\",\"since\":"
                            "2,\"own_event\":0,\"stored_at\":null,\"overtaken\":false}}}"));
        Manifest back(path());
        wait(back.load());
        QVERIFY(back.sent == m.sent);
        QCOMPARE(back.cursor, 3);

        // With sent emptied, the "sent" member is left out entirely. Reloading into the same
        // `back` object must clear the sent map it loaded before.
        m.sent.clear();
        wait(m.save());
        QCOMPARE(readAll(path()), QByteArray("{\"cursor\":3,\"files\":{},\"folders\":{}}"));
        wait(back.load());
        QVERIFY(back.sent.isEmpty());

        // A sent member that is a list, an entry that is a number, an overtaken that is text, or a
        // since that is text each gets the whole file refused and moved aside byte for byte.
        for (const QByteArray& bad :
             {QByteArray("{\"sent\":[]}"), QByteArray("{\"sent\":{\"u\":3}}"),
              QByteArray("{\"sent\":{\"u\":{\"overtaken\":\"sí\"}}}"),
              QByteArray("{\"sent\":{\"u\":{\"since\":\"2\"}}}")}) {
            writeFile(path(), bad);
            Manifest refused(path());
            wait(refused.load());
            QVERIFY(refused.sent.isEmpty());
            QCOMPARE(readAll(refused.setAsideAs), bad);
        }
    }

    // Every string is written exactly as the project's JSON writer (Boost.JSON) writes it.
    void escapesLikeTheJsonWriter() {
        // The name holds a quote, a backslash, a slash, two- and three-byte UTF-8, a four-byte
        // emoji, every control character from 1 to 0x1F, and DEL. The expected text is built apart
        // from Manifest with the JSON library's own object and serializer, so any difference in
        // escaping shows as a byte mismatch.
        QString awkward = QStringLiteral("comillas \" barra \\ eñe € 😀 /");
        for (int c = 1; c < 0x20; ++c)
            awkward.append(QChar(c));
        awkward.append(QChar(0x7F));
        Manifest::Content content;
        // A negative cursor checks that integers keep their sign the way the library writes them.
        content.cursor = -5;
        content.files.emplace_back(awkward, entry("u\"1", "h\n", 3));
        content.folders.emplace_back(awkward + QStringLiteral("/sub"), 8);
        json::bj::object files;
        const QByteArray key = awkward.toUtf8();
        files[json::bj::string_view(key.constData(), size_t(key.size()))] =
            content.files.front().second.toJson();
        json::bj::object folders;
        const QByteArray folderKey = (awkward + QStringLiteral("/sub")).toUtf8();
        folders[json::bj::string_view(folderKey.constData(), size_t(folderKey.size()))] = 8;
        json::bj::object top;
        top["cursor"] = -5;
        top["files"] = files;
        top["folders"] = folders;
        QCOMPARE(Manifest::encode(content), json::serialize(top));
        // Decoding the encoded text must give back the exact name, control characters included,
        // and an equal entry.
        const Manifest::Content back = Manifest::decode(Manifest::encode(content));
        QCOMPARE(back.files.front().first, awkward);
        QVERIFY(back.files.front().second == content.files.front().second);
    }

    // The path asks for three folders, a/b/c, that do not exist yet; save must create them before
    // writing.
    void createsTheSupportDirectory() {
        const QString nested = _dir->filePath(QStringLiteral("a/b/c/manifest.json"));
        Manifest m(nested);
        wait(m.save());
        QVERIFY(QFile::exists(nested));
    }

    // ---- the insertion-ordered map

    void orderedMapKeepsPlaces() {
        // Keys "0" to "499" hold their own index as value. After "100" to "399" are removed, 200
        // remain, and inserting "100" again puts it at the end, making 201. keys[100] is "400"
        // because "0" to "99" still come before it. Renaming "0" onto the existing "1" drops the
        // old "1" and leaves "1" in the first place with value 0, so 200 remain.
        OrderedMap<QString, int> map;
        for (int i = 0; i < 500; ++i)
            map.insert(QString::number(i), i);
        map.insert(QStringLiteral("3"), 33);                              // replace: same place
        QVERIFY(map.rename(QStringLiteral("4"), QStringLiteral("four"))); // same place
        for (int i = 100; i < 400; ++i)                                   // enough holes to compact
            QVERIFY(map.remove(QString::number(i)));
        map.insert(QStringLiteral("100"), -1); // back, at the end
        QVERIFY(!map.remove(QStringLiteral("nope")));
        QCOMPARE(map.size(), 201);
        const auto keys = map.keys();
        QCOMPARE(keys[3], QStringLiteral("3"));
        QCOMPARE(*map.find(QStringLiteral("3")), 33);
        QCOMPARE(keys[4], QStringLiteral("four"));
        QCOMPARE(keys[100], QStringLiteral("400"));
        QCOMPARE(keys.back(), QStringLiteral("100"));
        QCOMPARE(*map.find(QStringLiteral("499")), 499);
        // Renaming onto an existing key replaces that entry.
        QVERIFY(map.rename(QStringLiteral("0"), QStringLiteral("1")));
        QCOMPARE(map.keys().front(), QStringLiteral("1"));
        QCOMPARE(*map.find(QStringLiteral("1")), 0);
        QCOMPARE(map.size(), 200);
    }

    // A copy of the map (a save's snapshot) shares its entries until one side changes: a
    // change on either side, in any chunk of entries, never shows on the other.
    void orderedMapCopiesStayAsTheyWere_data() {
        // Each row names an operation and the keys it acts on. The map starts with "0" to "2499":
        // "3" lies in the first chunk and "2100" in a later one, the 1200 new keys append past a
        // chunk, and removing "300" to "1599" removes 1300 keys, enough to compact, as the row
        // names say.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QStringList>("keys"); // what it acts on
        QStringList fresh;
        for (int i = 0; i < 1200; ++i)
            fresh << u"n%1"_s.arg(i);
        QStringList many;
        for (int i = 300; i < 1600; ++i)
            many << QString::number(i);
        QTest::newRow("replace in the first chunk") << u"insert"_s << QStringList{u"3"_s};
        QTest::newRow("replace in a later chunk") << u"insert"_s << QStringList{u"2100"_s};
        QTest::newRow("append") << u"insert"_s << QStringList{u"nuevo"_s};
        QTest::newRow("append past a chunk") << u"insert"_s << fresh;
        QTest::newRow("remove") << u"remove"_s << QStringList{u"5"_s};
        QTest::newRow("remove until compacted") << u"remove"_s << many;
        QTest::newRow("rename") << u"rename"_s << QStringList{u"7"_s, u"siete"_s};
        QTest::newRow("rename onto another") << u"rename"_s << QStringList{u"7"_s, u"2000"_s};
        QTest::newRow("clear") << u"clear"_s << QStringList{};
    }
    // The same operation runs twice, once on the original and once on the copy. A plain list of
    // pairs (Model) is the reference for what the changed map must hold and what the other must
    // still hold.
    void orderedMapCopiesStayAsTheyWere() {
        QFETCH(QString, op);
        QFETCH(QStringList, keys);
        using Map = OrderedMap<QString, int>;
        using Model = QList<std::pair<QString, int>>;
        // Iterating the map yields items with a key and a value, in map order.
        const auto contents = [](const Map& map) {
            Model out;
            for (const auto& item : map)
                out.append({item.key, item.value});
            return out;
        };
        // Applies op to the map and mirrors it on the model. For rename, the model's existing
        // target is erased first, matching the map's replacing of an existing key seen in
        // orderedMapKeepsPlaces, and then the key is renamed in place.
        const auto apply = [&](Map& map, Model& model) {
            const auto at = [&](const QString& key) {
                return std::find_if(model.begin(), model.end(),
                                    [&](const auto& p) { return p.first == key; });
            };
            if (op == u"insert"_s) {
                for (const QString& key : keys) {
                    map.insert(key, -1);
                    if (const auto it = at(key); it != model.end())
                        it->second = -1;
                    else
                        model.append({key, -1});
                }
            } else if (op == u"remove"_s) {
                for (const QString& key : keys) {
                    QVERIFY(map.remove(key));
                    model.erase(at(key));
                }
            } else if (op == u"rename"_s) {
                QVERIFY(map.rename(keys[0], keys[1]));
                if (const auto other = at(keys[1]); other != model.end())
                    model.erase(other);
                at(keys[0])->first = keys[1];
            } else {
                map.clear();
                model.clear();
            }
        };
        Model before;
        for (int i = 0; i < 2500; ++i)
            before.append({QString::number(i), i});
        // Both directions are tried: a change to the copy must not show in the original, and a
        // change to the original must not show in the copy.
        for (const bool changeTheCopy : {false, true}) {
            Map map;
            for (const auto& [key, value] : before)
                map.insert(key, value);
            Map copy = map;
            // items() is taken from the original before any change. Its slots can include dead
            // ones, so only slots marked live are compared, and they must still show the old
            // contents even when the original is the side that changed.
            const Map::Items items = map.items();
            Map& changed = changeTheCopy ? copy : map;
            const Map& kept = changeTheCopy ? map : copy;
            Model after = before;
            apply(changed, after);
            QCOMPARE(contents(changed), after);
            for (const auto& [key, value] : after)
                QCOMPARE(*changed.find(key), value);
            QCOMPARE(contents(kept), before);
            Model held;
            for (size_t i = 0; i < items.size(); ++i) {
                if (items[i].live)
                    held.append({items[i].key, items[i].value});
            }
            QCOMPARE(held, before);
        }
    }

    // A save writes the records of the moment it was asked for, whatever changes while the
    // file is being written.
    void aSaveWritesTheRecordsAsTheyWereWhenAsked() {
        // All 5000 records share the uuid "uuid" and the hash "hash", with sizes 0 to 4999. The
        // Content "asked" is filled by hand in map order, so encoding it gives the exact file the
        // first save must write.
        Manifest m(path());
        for (int i = 0; i < 5000; ++i)
            m.files.insert(u"f%1.txt"_s.arg(i), entry("uuid", "hash", i));
        Manifest::Content asked;
        for (const auto& item : m.files)
            asked.files.emplace_back(item.key, item.value);
        auto saving = m.save(); // the snapshot is taken; the file is written on the pool
        // A replace, a remove and an append after the save was asked; none of them may appear in
        // the file that this save writes.
        m.files.insert(u"f1.txt"_s, entry("otro", "otro", 1));
        QVERIFY(m.files.remove(u"f4000.txt"_s));
        m.files.insert(u"nuevo.txt"_s, entry("n", "n", 1));
        wait(std::move(saving));
        QCOMPARE(readAll(path()), Manifest::encode(asked));
        // The next save picks up the changes: 5000 − 1 removed + 1 added = 5000 records, with
        // "f1.txt" replaced in place.
        wait(m.save());
        QCOMPARE(Manifest::decode(readAll(path())).files.size(), size_t(5000));
    }

    // ---- saves: one at a time, atomic

    void savesAskedMeanwhileWriteTheLatestOnce() {
        // run wraps save() and counts the tasks that finish. Task a starts the write with cursor
        // 1; b, c, the requestSave and d are asked while it runs and are served together by one
        // later write, so saved fires twice, all four tasks finish, and the file ends with cursor
        // 4.
        Manifest m(path());
        QSignalSpy saved(&m, &Manifest::saved);
        m.cursor = 1;
        int finished = 0;
        auto run = [&]() -> QCoro::Task<> {
            co_await m.save();
            ++finished;
        };
        auto a = run();
        m.cursor = 2;
        auto b = run();
        m.cursor = 3;
        auto c = run();
        m.requestSave();
        m.cursor = 4;
        auto d = run();
        // d is awaited before a, b and c, yet it still resolves, and the others then finish too.
        wait(std::move(d));
        wait(std::move(a));
        wait(std::move(b));
        wait(std::move(c));
        QCOMPARE(finished, 4);
        // The first save wrote cursor 1; everything asked meanwhile went out in one write.
        QCOMPARE(saved.count(), 2);
        QCOMPARE(readAll(path()), QByteArray("{\"cursor\":4,\"files\":{},\"folders\":{}}"));
    }

    void aSaveThatFailsMidwayLeavesThePreviousFile() {
        Manifest m(path());
        m.cursor = 1;
        m.files.insert(QStringLiteral("keep.txt"), entry("u", "h", 1));
        wait(m.save());
        const QByteArray before = readAll(path());

        for (int i = 0; i < 2000; ++i)
            m.files.insert(QStringLiteral("f%1.txt").arg(i),
                           entry(QByteArray::number(i).constData(), "hash", i));
        {
            // The 2000 new records make the encoded manifest far larger than 4096 bytes, so the
            // capped write fails and save throws Error.
            testing::FileSizeLimit limit(4096); // the new file stops growing after 4 KiB
            QVERIFY_THROWS_EXCEPTION(Error, wait(m.save()));
        }
        QCOMPARE(readAll(path()), before);
        // Only manifest.json is left in the folder, so the partly written new file was removed,
        // not left beside the old one.
        QCOMPARE(filesIn(_dir->path()), QStringList{QStringLiteral("manifest.json")});
        // 2001 = the one record kept from before + the 2000 new ones: a failed save leaves the
        // in-memory records as they were.
        QCOMPARE(m.files.size(), 2001);

        wait(m.save()); // once there is room again, the content goes out whole
        Manifest back(path());
        wait(back.load());
        QCOMPARE(back.files.size(), 2001);
    }

    // A save whose content equals what was last written emits no saved signal, and a changed
    // cursor makes one. A freshly loaded manifest counts the loaded file as already written, so an
    // immediate save on it writes nothing.
    void unchangedContentIsNotWrittenAgain() {
        Manifest m(path());
        m.files.insert(QStringLiteral("a"), entry("u", "h", 1));
        wait(m.save());
        QSignalSpy saved(&m, &Manifest::saved);
        wait(m.save());
        QCOMPARE(saved.count(), 0);
        m.cursor = 2;
        wait(m.save());
        QCOMPARE(saved.count(), 1);
        Manifest again(path());
        wait(again.load());
        QSignalSpy savedAgain(&again, &Manifest::saved);
        wait(again.save());
        QCOMPARE(savedAgain.count(), 0);
        QFile::remove(path()); // the file went away: written again even without a change
        Manifest loadedMissing(path());
        wait(loadedMissing.load());
        // After loading a missing file, the first save with cursor 1 must create the file.
        loadedMissing.cursor = 1;
        wait(loadedMissing.save());
        QVERIFY(QFile::exists(path()));
    }

    // A file that cannot be read (here: a directory in its place) may hold good records:
    // the load fails, and no save replaces it.
    void anUnreadableFileIsNeverOverwritten() {
        // A folder with a file inside stands where the manifest should be. Load throws, and the
        // save afterwards also throws instead of replacing the folder; both the folder and its
        // file are then checked untouched.
        QVERIFY(QDir().mkpath(path()));
        writeFile(path() + QStringLiteral("/dentro"), "algo");
        {
            Manifest m(path());
            QVERIFY_THROWS_EXCEPTION(Error, wait(m.load()));
            m.files.insert(QStringLiteral("b"), entry("u", "h", 1));
            QVERIFY_THROWS_EXCEPTION(Error, wait(m.save()));
        }
        QVERIFY(QFileInfo(path()).isDir());
        QCOMPARE(readAll(path() + QStringLiteral("/dentro")), QByteArray("algo"));
    }

    // requestSave only schedules a write. Destroying m before it runs must still write the change,
    // so the file holds record "a" as soon as the scope ends.
    void changesNotYetWrittenAreWrittenWhenTheManifestGoes() {
        {
            Manifest m(path());
            wait(m.load());
            m.files.insert(QStringLiteral("a"), entry("u", "h", 1));
            m.requestSave(); // not yet written
        }
        QCOMPARE(readAll(path()), QByteArray("{\"cursor\":0,\"files\":{\"a\":{\"uuid\":\"u\","
                                             "\"hash\":\"h\",\"size\":1}},\"folders\":{}}"));
        {
            Manifest neverLoaded(path()); // knows nothing of the file: writes nothing
            // This manifest never loaded, so its cursor 9 is not written when it goes; the file
            // still starts with cursor 0.
            neverLoaded.cursor = 9;
        }
        QVERIFY(readAll(path()).startsWith("{\"cursor\":0,"));
    }

    // Five requests in a row, with cursors 0 to 4, are merged into a single write made later on
    // the event loop. QTRY_COMPARE runs the loop until saved fires once, and the file holds the
    // last cursor, 4.
    void requestedSavesAreWrittenSoon() {
        Manifest m(path());
        QSignalSpy saved(&m, &Manifest::saved);
        for (int i = 0; i < 5; ++i) {
            m.cursor = i;
            m.requestSave();
        }
        QTRY_COMPARE(saved.count(), 1);
        QCOMPARE(readAll(path()), QByteArray("{\"cursor\":4,\"files\":{},\"folders\":{}}"));
    }

    // ---- one manifest per folder

    void eachRootFolderHasItsOwnManifest() {
        // manifestPathFor takes the root, a second argument (empty here) and the support folder. A
        // trailing slash or a ".." segment that leads back to /data/A gives the same file. Another
        // folder, a name that differs only in case, or a non-empty second argument gives another
        // file.
        const QString support = _dir->filePath(QStringLiteral("support"));
        const QString a = manifestPathFor(QStringLiteral("/data/A"), {}, support);
        QCOMPARE(QFileInfo(a).absolutePath(), support);
        QVERIFY(QFileInfo(a).fileName().startsWith(QLatin1String("manifest")));
        QVERIFY(QFileInfo(a).fileName().endsWith(QLatin1String(".json")));
        QCOMPARE(manifestPathFor(QStringLiteral("/data/A/"), {}, support), a);
        QCOMPARE(manifestPathFor(QStringLiteral("/data/x/../A"), {}, support), a);
        QVERIFY(manifestPathFor(QStringLiteral("/data/B"), {}, support) != a);
        QVERIFY(manifestPathFor(QStringLiteral("/data/a"), {}, support) != a);
        QVERIFY(manifestPathFor(QStringLiteral("/data/A"), QStringLiteral("ana"), support) != a);
    }

    // ---- sync state

    void stateLabels_data() {
        // The labels end with the single character U+2026, and stateLabels checks that none of
        // them uses three dots instead.
        QTest::addColumn<SyncStatus>("status");
        QTest::addColumn<QString>("label");
        QTest::newRow("disconnected") << SyncStatus::disconnected << QStringLiteral("Desconectado");
        QTest::newRow("connecting") << SyncStatus::connecting << QStringLiteral("Conectando\u2026");
        QTest::newRow("syncing") << SyncStatus::syncing << QStringLiteral("Sincronizando\u2026");
        QTest::newRow("synced") << SyncStatus::synced << QStringLiteral("Sincronizado");
        QTest::newRow("paused") << SyncStatus::paused << QStringLiteral("Pausado");
        QTest::newRow("error") << SyncStatus::error << QStringLiteral("Error");
    }
    void stateLabels() {
        QFETCH(SyncStatus, status);
        QFETCH(QString, label);
        QCOMPARE(SyncState::label(status), label);
        QVERIFY(!label.contains(QLatin1String("...")));
    }

    void stateUpdatesNotifyOnce() {
        // Worked count of changed: update(error) makes 1, addPending(1) 2, update(synced) 3,
        // addPending(-1) 4, so each call emits exactly one signal.
        SyncState s;
        QCOMPARE(s.status, SyncStatus::disconnected);
        QCOMPARE(s.message, QString());
        QCOMPARE(s.pending, 0);
        QSignalSpy changed(&s, &SyncState::changed);
        s.update(SyncStatus::error, QStringLiteral("Sin conexión"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(s.message, QStringLiteral("Sin conexión"));
        s.addPending(1);
        s.update(SyncStatus::synced);
        QCOMPARE(s.status, SyncStatus::synced);
        QCOMPARE(s.message, QString()); // no message given: the old one is cleared
        QCOMPARE(s.pending, 1);         // update leaves pending alone
        s.addPending(-1);
        QCOMPARE(changed.count(), 4);
    }

    // ---- local-file helpers

    // A hash is held as 32 bytes only when its text is a digest in lowercase hexadecimal;
    // any other text is kept as it came. Either way the manifest and the hash cache write
    // back exactly the text that was read, and equal hashes are equal texts.
    void contentHashKeepsItsText_data() {
        // Only 64 characters of lowercase hexadecimal count as a digest. Capitals, 63 or 65
        // characters, a character outside hexadecimal, or any other text stay as plain text.
        const QString digest =
            QStringLiteral("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isDigest");
        QTest::newRow("digest") << digest << true;
        QTest::newRow("all zeros") << QString(64, QLatin1Char('0')) << true;
        QTest::newRow("capitals are text") << digest.toUpper() << false;
        QTest::newRow("one short") << digest.left(63) << false;
        QTest::newRow("one long") << digest + QLatin1Char('0') << false;
        QTest::newRow("not hexadecimal") << digest.left(63) + QLatin1Char('g') << false;
        QTest::newRow("short text") << QStringLiteral("h1") << false;
        QTest::newRow("text to escape") << QStringLiteral("ñ \"q\"\\") << false;
        QTest::newRow("empty") << QString() << false;
    }
    // Equality is by text. A ContentHash equals its own text, and not that text with a character
    // added, nor its upper-case form. For digests, fromLatin1 must give an equal value with the
    // same qHash. After a save, the hash member must be byte for byte the library's serialization
    // of the text, and a reload must keep isDigest.
    void contentHashKeepsItsText() {
        QFETCH(QString, text);
        QFETCH(bool, isDigest);
        const sync::ContentHash hash(text);
        QCOMPARE(hash.isDigest(), isDigest);
        QCOMPARE(hash.isEmpty(), text.isEmpty());
        QCOMPARE(hash.text(), text);
        QVERIFY(hash == text);
        QVERIFY(!(hash == text + QLatin1Char('0')));
        // Texts with no lowercase letters are skipped, because upper-casing them gives the same
        // text.
        if (text != text.toUpper())
            QVERIFY(!(hash == sync::ContentHash(text.toUpper())));
        if (isDigest) {
            QCOMPARE(sync::ContentHash::fromLatin1(text.toLatin1()), hash);
            QCOMPARE(qHash(sync::ContentHash::fromLatin1(text.toLatin1())), qHash(hash));
        }

        Manifest m(path());
        m.files.insert(QStringLiteral("a"), ManifestEntry{QStringLiteral("u"), hash, 1});
        wait(m.save());
        const QByteArray bytes = readAll(path());
        const QByteArray expected = "{\"cursor\":0,\"files\":{\"a\":{\"uuid\":\"u\",\"hash\":" +
                                    QByteArray::fromStdString(json::bj::serialize(
                                        json::bj::string_view(text.toStdString()))) +
                                    ",\"size\":1}},\"folders\":{}}";
        QCOMPARE(bytes, expected);
        Manifest back(path());
        wait(back.load());
        QVERIFY(back.files == m.files);
        QCOMPARE(back.files.find(QStringLiteral("a"))->hash->isDigest(), isDigest);
    }

    // Only 36 characters of lowercase hexadecimal in groups of 8-4-4-4-12 separated by dashes
    // count as a uuid. Capitals, braces, dashes missing or out of place, a character outside
    // hexadecimal, and other texts stay as plain text.
    void fileIdKeepsItsText_data() {
        const QString uuid = QStringLiteral("3f2b8c1e-9d4a-4e7b-a1c5-0f6d2e8b7a93");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isUuid");
        QTest::newRow("server's form") << uuid << true;
        QTest::newRow("all zeros")
            << QStringLiteral("00000000-0000-0000-0000-000000000000") << true;
        QTest::newRow("capitals are text") << uuid.toUpper() << false;
        QTest::newRow("braces are text") << QLatin1Char('{') + uuid + QLatin1Char('}') << false;
        QTest::newRow("no dashes") << QString(uuid).remove(QLatin1Char('-')) << false;
        QTest::newRow("dash out of place")
            << QStringLiteral("3f2b8c1e9-d4a-4e7b-a1c5-0f6d2e8b7a93") << false;
        QTest::newRow("36 characters, not hexadecimal")
            << QStringLiteral("3f2b8c1e-9d4a-4e7b-a1c5-0f6d2e8b7a9g") << false;
        QTest::newRow("short text") << QStringLiteral("u1") << false;
        QTest::newRow("non-ASCII") << QStringLiteral("añ€😀") << false;
        QTest::newRow("text to escape") << QStringLiteral("u \"1\" \\ \t") << false;
        QTest::newRow("empty") << QString() << false;
    }
    // The same checks as for hashes, plus appendUtf8, which adds the UTF-8 of the text after bytes
    // already there ("x" stays first), and a qHash with seed 7 that must match that of an id built
    // from a separate copy of the text.
    void fileIdKeepsItsText() {
        QFETCH(QString, text);
        QFETCH(bool, isUuid);
        const sync::FileId id(text);
        QCOMPARE(id.isUuid(), isUuid);
        QCOMPARE(id.isEmpty(), text.isEmpty());
        QCOMPARE(id.text(), text);
        QByteArray utf8("x");
        id.appendUtf8(utf8);
        QCOMPARE(utf8, "x" + text.toUtf8());
        QVERIFY(id == text);
        QVERIFY(id == sync::FileId(QString(text)));
        QCOMPARE(qHash(sync::FileId(QString(text)), 7), qHash(id, 7));
        QVERIFY(!(id == text + QLatin1Char('0')));
        if (!text.isEmpty()) {
            // The last character becomes '1', or '2' when it already is '1'. The result has the
            // same length and must compare unequal, so equality must look at the last position
            // too.
            QString lastChanged = text;
            lastChanged.back() = lastChanged.back() == u'1' ? u'2' : u'1';
            QVERIFY(!(id == lastChanged));
        }
        if (text != text.toUpper())
            QVERIFY(!(id == sync::FileId(text.toUpper())));

        // The entry round-trips through toJson and fromJson with no hash set, and the saved file
        // must show the uuid exactly as the library serializes its text.
        ManifestEntry e;
        e.uuid = id;
        e.size = 1;
        QCOMPARE(ManifestEntry::fromJson(e.toJson()), e);
        Manifest m(path());
        m.files.insert(QStringLiteral("a"), e);
        wait(m.save());
        const QByteArray bytes = readAll(path());
        const QByteArray expected = "{\"cursor\":0,\"files\":{\"a\":{\"uuid\":" +
                                    QByteArray::fromStdString(json::bj::serialize(
                                        json::bj::string_view(text.toStdString()))) +
                                    ",\"hash\":null,\"size\":1}},\"folders\":{}}";
        QCOMPARE(bytes, expected);
        Manifest back(path());
        wait(back.load());
        QVERIFY(back.files == m.files);
        QCOMPARE(back.files.find(QStringLiteral("a"))->uuid->isUuid(), isUuid);
        QCOMPARE(Manifest::encode(back.snapshot()), bytes);
    }

    void sha256KnownAnswers_data() {
        // Inputs of 0, 3 and 56 bytes. At 56 bytes the SHA-256 padding no longer fits in the first
        // 64-byte block, so a second block is hashed, as the row name says.
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("digest");
        QTest::newRow("empty")
            << QByteArray()
            << QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        QTest::newRow("abc")
            << QByteArray("abc")
            << QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QTest::newRow("two blocks")
            << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
            << QStringLiteral("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    }
    // The same digest must come from hashing the bytes in memory and from hashFile reading them
    // back from a file.
    void sha256KnownAnswers() {
        QFETCH(QByteArray, input);
        QFETCH(QString, digest);
        QCOMPARE(sync::sha256Hex(input), digest);
        const QString file = _dir->filePath(QStringLiteral("h.bin"));
        writeFile(file, input);
        QCOMPARE(sync::hashFile(file).hash, digest);
    }

    void hashingStreamsBigFiles() {
        // 3 MiB + 1: several read blocks, the last one short.
        const QString file = _dir->filePath(QStringLiteral("big.bin"));
        QByteArray content(3 * 1024 * 1024 + 1, 'x');
        // Every 4099th byte is set to the low byte of its index, so the read blocks differ from
        // one another and an error in block order would change the digest.
        for (qsizetype i = 0; i < content.size(); i += 4099)
            content[i] = char(i);
        writeFile(file, content);
        const sync::HashResult r = sync::hashFile(file);
        QCOMPARE(r.hash, sync::sha256Hex(content));
        QCOMPARE(r.stat.size, content.size());
        QVERIFY(r.stable);
        // Hashing a path that does not exist reports a non-empty error instead of a hash.
        QVERIFY(!sync::hashFile(_dir->filePath(QStringLiteral("none"))).error.isEmpty());
    }

    // The walk goes through several folders at once; what it gives is every entry once, each
    // folder before what it holds, each file with its hash, and a cancelled walk says so.
    void walkListsEachEntryOnceFolderFirst() {
        // Worked count: 5 top folders, 15 second-level, 30 third-level and 30 empty "vacía"
        // folders make 80 folders; files are 5 + 15 + 30 + 1 = 51. The walk must give 131 entries,
        // with no repeats.
        const QString root = _dir->filePath(QStringLiteral("raiz"));
        QHash<QString, QByteArray> files;
        QSet<QString> folders;
        const auto addFile = [&](const QString& rel) {
            const QByteArray content = rel.toUtf8() + " contenido";
            writeFile(root + QLatin1Char('/') + rel, content);
            files.insert(rel, content);
        };
        for (int a = 0; a < 5; ++a) {
            const QString one = QStringLiteral("c%1").arg(a);
            folders.insert(one);
            addFile(one + QStringLiteral("/f.txt"));
            for (int b = 0; b < 3; ++b) {
                const QString two = one + QStringLiteral("/d%1").arg(b);
                folders.insert(two);
                addFile(two + QStringLiteral("/g.txt"));
                for (int c = 0; c < 2; ++c) {
                    const QString three = two + QStringLiteral("/e%1").arg(c);
                    folders.insert(three);
                    addFile(three + QStringLiteral("/h%1.txt").arg(c));
                    QVERIFY(
                        QDir().mkpath(root + QLatin1Char('/') + three + QStringLiteral("/vacía")));
                    folders.insert(three + QStringLiteral("/vacía"));
                }
            }
        }
        addFile(QStringLiteral("arriba.txt"));

        // An empty cache and no cancel flag, so every file is hashed by the walk.
        const sync::ScanResult walked = sync::scanTree(root, sync::HashCache(), nullptr);
        QVERIFY(walked.error.isEmpty());
        QVERIFY(!walked.cancelled);
        QHash<QString, qsizetype> at;
        for (qsizetype i = 0; i < qsizetype(walked.entries.size()); ++i) {
            const sync::ScanEntry& e = walked.entries[size_t(i)];
            QVERIFY2(!at.contains(e.rel), qPrintable(e.rel));
            at.insert(e.rel, i);
            const qsizetype slash = e.rel.lastIndexOf(QLatin1Char('/'));
            // slash > 0 skips top-level entries, which have no parent folder to look for.
            if (slash > 0) {
                const QString parent = e.rel.left(slash);
                QVERIFY2(at.contains(parent), qPrintable(e.rel)); // its folder came first
                QVERIFY(walked.entries[size_t(at.value(parent))].isDir);
            }
            if (e.isDir) {
                QVERIFY2(folders.contains(e.rel), qPrintable(e.rel));
            } else {
                QVERIFY2(files.contains(e.rel), qPrintable(e.rel));
                QCOMPARE(e.hash, sync::sha256Hex(files.value(e.rel)));
            }
        }
        QCOMPARE(at.size(), files.size() + folders.size());

        // A flag that is already true before the walk starts makes it report cancelled.
        std::atomic<bool> cancel{true};
        QVERIFY(sync::scanTree(root, sync::HashCache(), &cancel).cancelled);
    }

    // Given the records, the walk keeps no entry for a recorded file that the cache vouches
    // for and whose digest is the recorded one, and notes what it found at each recorded path,
    // in the folders it walks itself and in those its jobs walk.
    void walkPassesOverUnchangedRecords() {
        using Found = sync::ScanResult::Found;
        // recorded has three states: no record at all, a record with no digest (inner nullopt), or
        // a record whose content gives the digest.
        struct File {
            QString rel;
            std::optional<QByteArray> onDisk;
            std::optional<std::optional<QByteArray>> recorded; // the recorded content, if any
            bool vouched;                                      // the cache holds its hash
            Found found;
        };
        const std::optional<QByteArray> noDigest;
        // The table expects Unchanged only when the cache vouches and the recorded digest matches
        // the disk. An edit, a missing cache entry or a record without a digest gives Entry. A
        // recorded file gone from disk, or a file with no record, gives Nothing.
        const QList<File> table = {
            {u"arriba.txt"_s, "uno", "uno", true, Found::Unchanged},
            {u"c/d/e/igual.txt"_s, "dos", "dos", true, Found::Unchanged},
            {u"c/d/e/editado.txt"_s, "nuevo", "viejo", true, Found::Entry},
            {u"c/d/e/sin caché.txt"_s, "tres", "tres", false, Found::Entry},
            {u"c/d/sin hash.txt"_s, "cuatro", noDigest, true, Found::Entry},
            {u"c/borrado.txt"_s, std::nullopt, "cinco", false, Found::Nothing},
            {u"c/d/e/nuevo.txt"_s, "seis", std::nullopt, true, Found::Nothing},
        };
        const QString root = _dir->filePath(QStringLiteral("raiz"));
        // Each file is backdated an hour so the cache will keep its hash;
        // hashCacheTrustsOnlyAnUnchangedFile shows that a hash taken in the same second as the
        // last write is not kept.
        const QDateTime past = QDateTime::currentDateTime().addSecs(-3600);
        // Worked count: five rows are vouched and all five have a file on disk, so the cache holds
        // 5; "c/borrado.txt" and "sin caché.txt" are never stored.
        sync::HashCache cache;
        sync::RecordedFiles recorded;
        for (const File& f : table) {
            if (f.onDisk) {
                writeFile(root + QLatin1Char('/') + f.rel, *f.onDisk);
                QFile file(root + QLatin1Char('/') + f.rel);
                QVERIFY(file.open(QIODevice::ReadWrite));
                QVERIFY(file.setFileTime(past, QFileDevice::FileModificationTime));
            }
            if (f.vouched)
                cache.store(f.rel, sync::hashFile(root + QLatin1Char('/') + f.rel));
            if (f.recorded) {
                // Places as the records give them: in order, here with a hole between each.
                const qsizetype place = 2 * recorded.paths.size() + 1;
                recorded.paths.insert(f.rel, place);
                recorded.digests.resize(size_t(place) + 1);
                if (*f.recorded)
                    recorded.digests[size_t(place)] =
                        *sync::ContentHash(sync::sha256Hex(**f.recorded)).digest();
            }
        }
        QCOMPARE(cache.size(), 5); // every vouched file was old enough to be kept

        const sync::ScanResult walked = sync::scanTree(root, cache, nullptr, recorded);
        QVERIFY(walked.error.isEmpty());
        QHash<QString, const sync::ScanEntry*> entries;
        for (const sync::ScanEntry& e : walked.entries) {
            if (!e.isDir)
                entries.insert(e.rel, &e);
        }
        qsizetype known = 0;
        qsizetype unchanged = 0;
        for (const File& f : table) {
            // "c/d/e/nuevo.txt" has no record, so whatever placeOf gives for it, foundAt must
            // report Nothing.
            const qsizetype place = recorded.placeOf(f.rel);
            QCOMPARE(walked.foundAt(place), f.found);
            QCOMPARE(walked.unchangedAt(recorded, f.rel), f.found == Found::Unchanged);
            // A file is listed when it is on disk and was not passed over as unchanged. Listed
            // files carry their hash, and hashedNow is true only where the cache did not vouch.
            const bool listed = f.onDisk && f.found != Found::Unchanged;
            QVERIFY2(entries.contains(f.rel) == listed, qPrintable(f.rel));
            if (listed) {
                QCOMPARE(entries.value(f.rel)->hash, sync::sha256Hex(*f.onDisk));
                QCOMPARE(entries.value(f.rel)->hashedNow, !f.vouched);
            }
            known += f.found != Found::Nothing ? 1 : 0;
            unchanged += f.found == Found::Unchanged ? 1 : 0;
        }
        // Four listed files: "editado", "sin caché", "sin hash" and "nuevo". knownWalked counts
        // the five recorded paths found on disk, and unchanged counts two.
        QCOMPARE(entries.size(), 4);
        QCOMPARE(walked.knownWalked, known);
        QCOMPARE(walked.unchanged, unchanged);
    }

    // The walk's entries are kept in pieces that the walk's jobs fill side by side; whatever
    // the pieces, the entries read back in the order they were put, forwards and backwards.
    void scanEntriesKeepTheirOrder_data() {
        // In `own`, each non-negative number pushes that many entries, and -1 takes a mark.
        // `parts` gives, one per mark, how many entries are later put at that mark.
        QTest::addColumn<QList<int>>("own");   // entries, or -1 for a mark
        QTest::addColumn<QList<int>>("parts"); // entries put at the marks, in order
        QTest::addColumn<int>("keepUpTo");     // the mark after which own entries go, or -1
        QTest::newRow("one piece") << QList<int>{5} << QList<int>{} << -1;
        QTest::newRow("many pieces") << QList<int>{2500} << QList<int>{} << -1;
        // Worked: 3 own entries, 2 at the first mark, 2 own, 1500 at the second mark, then 1 own,
        // which makes 1508 entries in that order.
        QTest::newRow("parts at marks") << QList<int>{3, -1, 2, -1, 1} << QList<int>{2, 1500} << -1;
        QTest::newRow("marks first, empty parts")
            << QList<int>{-1, -1, 1030, -1} << QList<int>{0, 4, 0} << -1;
        QTest::newRow("nothing but parts") << QList<int>{-1, -1} << QList<int>{1100, 3} << -1;
        // Worked: with keepUpTo 1 the loop stops before run 2, so 3 + 2 + 2 + 1500 = 1507 entries
        // are expected, and the one own entry pushed after the second mark is left out.
        QTest::newRow("own entries after a mark dropped")
            << QList<int>{3, -1, 2, -1, 1} << QList<int>{2, 1500} << 1;
    }
    // hashedAtNs serves as a serial number. Part entries are numbered after all own entries, so
    // the expected order interleaves serials, and only entries placed at their marks give that
    // order back.
    void scanEntriesKeepTheirOrder() {
        QFETCH(QList<int>, own);
        QFETCH(QList<int>, parts);
        QFETCH(int, keepUpTo);
        int next = 0;
        const auto entry = [&next] {
            sync::ScanEntry e;
            e.hashedAtNs = next++;
            return e;
        };
        sync::ScanEntries entries;
        std::vector<sync::ScanEntries::Part> filled;
        // runs[k] holds the serials of own entries pushed after mark k; runs[0] holds those pushed
        // before any mark.
        std::vector<std::vector<qint64>> runs{{}}; // own entries between marks
        for (const int n : own) {
            if (n < 0) {
                filled.push_back({entries.mark(), {}});
                runs.emplace_back();
                continue;
            }
            for (int i = 0; i < n; ++i) {
                runs.back().push_back(next);
                entries.push_back(entry());
            }
        }
        QCOMPARE(qsizetype(filled.size()), parts.size());
        std::vector<qint64> expected;
        // Tells whether run m and part m belong in the expected order; with no limit (-1) all of
        // them do.
        const auto kept = [keepUpTo](size_t m) { return keepUpTo < 0 || m <= size_t(keepUpTo); };
        for (size_t m = 0; m <= filled.size() && kept(m); ++m) {
            expected.insert(expected.end(), runs[m].begin(), runs[m].end());
            if (m == filled.size())
                break;
            for (int i = 0; i < parts[qsizetype(m)]; ++i) {
                expected.push_back(next);
                filled[m].entries.push_back(entry());
            }
        }
        // A walk that ends at a part hands over the parts up to that one.
        if (keepUpTo >= 0)
            filled.resize(size_t(keepUpTo) + 1);
        // SIZE_MAX keeps every entry; otherwise the mark of the last kept part is the limit.
        entries.fill(filled, keepUpTo < 0 ? SIZE_MAX : filled.back().mark);

        std::vector<qint64> forward, backward;
        for (const sync::ScanEntry& e : entries)
            forward.push_back(e.hashedAtNs);
        // Going backwards while inserting at the front must rebuild the same sequence as going
        // forwards.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            backward.insert(backward.begin(), it->hashedAtNs);
        QCOMPARE(forward, expected);
        QCOMPARE(backward, expected);
        QCOMPARE(entries.size(), expected.size());
        // Random access is checked at every 97th index across the pieces.
        for (size_t i = 0; i < expected.size(); i += 97)
            QCOMPARE(entries[i].hashedAtNs, expected[i]);

        // A walk through them that lets go of what it has gone through, as the push does.
        std::vector<qint64> walked;
        // Every 300 steps releaseBefore drops what lies behind the iterator. The walk must still
        // see every entry in order, and when there are more than two pieces the size must shrink
        // by more than one piece.
        size_t sinceRelease = 0;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (++sinceRelease == 300) {
                sinceRelease = 0;
                entries.releaseBefore(it);
            }
            walked.push_back(it->hashedAtNs);
        }
        QCOMPARE(walked, expected);
        if (expected.size() > 2 * sync::ScanEntries::pieceSize)
            QVERIFY(entries.size() < expected.size() - sync::ScanEntries::pieceSize);
    }

    // store takes the time the hash was taken. With wallClockNs, which falls in the same second as
    // the write, lookup gives nothing. With mtime + 2,000,000,000 ns, two seconds later, lookup
    // gives the hash back.
    void hashCacheTrustsOnlyAnUnchangedFile() {
        const QString file = _dir->filePath(QStringLiteral("c.txt"));
        writeFile(file, "one");
        sync::HashCache cache;
        sync::FileStat st = sync::statPath(file);
        const sync::ContentHash h1 = sync::sha256Hex("one");
        // A hash taken in the same second as the last write is not kept.
        cache.store(QStringLiteral("c"), st, h1, sync::wallClockNs());
        QVERIFY(!cache.lookup(QStringLiteral("c"), st));
        cache.store(QStringLiteral("c"), st, h1, st.mtimeNs + 2000000000LL);
        QCOMPARE(cache.lookup(QStringLiteral("c"), st), h1);
        // Kept through its file.
        sync::HashCache back;
        // encode and decode carry the entry over to a second cache unchanged.
        QVERIFY(back.decode(cache.encode()));
        QCOMPARE(back.lookup(QStringLiteral("c"), st), h1);
        // Text that is not a digest is not a hash the cache can vouch for.
        cache.store(QStringLiteral("c"), st, QStringLiteral("h1"), st.mtimeNs + 2000000000LL);
        QVERIFY(!cache.lookup(QStringLiteral("c"), st));
        cache.store(QStringLiteral("c"), st, h1, st.mtimeNs + 2000000000LL);
        // The new content has the same length but new times, so both the original cache and the
        // decoded one refuse it.
        writeFile(file, "two"); // same size, new times
        QVERIFY(!cache.lookup(QStringLiteral("c"), sync::statPath(file)));
        QVERIFY(!back.lookup(QStringLiteral("c"), sync::statPath(file)));
    }

    // The single-segment rule: empty, ".", "..", a slash, a backslash or a NUL is refused, while
    // dot names such as ".env" and "..." are accepted.
    void pathRules_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("safe");
        QTest::newRow("plain") << QStringLiteral("Informe.docx") << true;
        QTest::newRow("dot file") << QStringLiteral(".env") << true;
        QTest::newRow("three dots") << QStringLiteral("...") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("dot") << QStringLiteral(".") << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
        QTest::newRow("slash") << QStringLiteral("a/b") << false;
        QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
        QTest::newRow("nul") << QStringLiteral("a") + QChar(0) << false;
    }
    // The same name under "Docs/" must get the same verdict from the whole-path check; names
    // holding '/' are skipped because they would add a segment.
    void pathRules() {
        QFETCH(QString, name);
        QFETCH(bool, safe);
        QCOMPARE(sync::isSafeSegment(name), safe);
        if (!name.contains(QLatin1Char('/')))
            QCOMPARE(sync::isSafeRelativePath(QStringLiteral("Docs/") + name), safe);
    }

    // A leading slash, a doubled slash, a trailing slash or a ".." segment each makes the path
    // refused, as does an empty path.
    void relativePathsHaveNoEmptySegments() {
        QVERIFY(sync::isSafeRelativePath(QStringLiteral("Docs/2024/Plan.xlsx")));
        QVERIFY(!sync::isSafeRelativePath(QString()));
        QVERIFY(!sync::isSafeRelativePath(QStringLiteral("/etc/passwd")));
        QVERIFY(!sync::isSafeRelativePath(QStringLiteral("Docs//Plan.xlsx")));
        QVERIFY(!sync::isSafeRelativePath(QStringLiteral("Docs/")));
        QVERIFY(!sync::isSafeRelativePath(QStringLiteral("Docs/../../x")));
    }

    // The mark goes before the last dot of the last segment. Names with no dot, or only a leading
    // dot, get it at the end, and a dot in a folder name is ignored. For n > 1 the number goes
    // inside the mark.
    void conflictCopyNames_data() {
        QTest::addColumn<QString>("rel");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("copy");
        QTest::newRow("extension") << QStringLiteral("Informe.docx") << 1
                                   << QStringLiteral("Informe (conflicted copy).docx");
        QTest::newRow("two dots") << QStringLiteral("archivo.tar.gz") << 1
                                  << QStringLiteral("archivo.tar (conflicted copy).gz");
        QTest::newRow("leading dot")
            << QStringLiteral(".env") << 1 << QStringLiteral(".env (conflicted copy)");
        QTest::newRow("no dot") << QStringLiteral("LEEME") << 1
                                << QStringLiteral("LEEME (conflicted copy)");
        QTest::newRow("in a folder") << QStringLiteral("Docs/Plan.xlsx") << 1
                                     << QStringLiteral("Docs/Plan (conflicted copy).xlsx");
        QTest::newRow("dot in folder name")
            << QStringLiteral("v1.2/LEEME") << 1 << QStringLiteral("v1.2/LEEME (conflicted copy)");
        QTest::newRow("second copy") << QStringLiteral("Docs/Plan.xlsx") << 2
                                     << QStringLiteral("Docs/Plan (conflicted copy 2).xlsx");
        // A name may hold 255 bytes: the base gives way, the mark and the extension stay.
        QTest::newRow("255 bytes")
            << QString(250, u'a') + QStringLiteral(".docx") << 1
            << QString(232, u'a') + QStringLiteral(" (conflicted copy).docx");
        // Worked: 250 + ".docx" is 255 bytes. " (conflicted copy)" is 18 bytes, so the base is cut
        // to 255 − 18 − 5 = 232. " (conflicted copy 2)" is 20 bytes, giving 230. The "Docs/"
        // prefix does not count, since the limit holds for one name.
        QTest::newRow("255 bytes, second copy")
            << QStringLiteral("Docs/") + QString(250, u'a') + QStringLiteral(".docx") << 2
            << QStringLiteral("Docs/") + QString(230, u'a') +
                   QStringLiteral(" (conflicted copy 2).docx");
        // The long part after the dot ("2024.03 acta…") gives way instead: cutting the base
        // alone would never be enough.
        QTest::newRow("long extension")
            << QStringLiteral("2024.") + QString(245, u'x') << 1
            << QStringLiteral("2024 (conflicted copy).") + QString(232, u'x');
        // ñ takes 2 bytes: 125 × 2 + 4 = 254, and the 18-byte mark brings it to 272, 17 over.
        // Cutting 9 ñ (18 bytes) instead of 8½ gives 116 × 2 + 18 + 4 = 254.
        QTest::newRow("two-byte characters are never cut in half")
            << QString(125, u'ñ') + QStringLiteral(".txt") << 1
            << QString(116, u'ñ') + QStringLiteral(" (conflicted copy).txt");
    }
    // Worked for "long extension": 5 + 245 = 250 bytes, plus the 18-byte mark is 268, 13 over. The
    // 245 x shrink to 232, and 4 + 18 + 1 + 232 = 255.
    void conflictCopyNames() {
        QFETCH(QString, rel);
        QFETCH(int, n);
        QTEST(sync::conflictCopyPath(rel, n), "copy");
    }

    // Matching is case-sensitive: "a.TMP" and ".ds_store" are not ignored. A ".~lock." name needs
    // its trailing '#', and a plain leading '~' without '$' is not enough.
    void ignoreRules_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("ignored");
        QTest::newRow(".DS_Store") << QStringLiteral(".DS_Store") << true;
        QTest::newRow("lock file") << QStringLiteral("~$Informe.docx") << true;
        QTest::newRow("LibreOffice lock file") << QStringLiteral(".~lock.Informe.odt#") << true;
        QTest::newRow("lock-like name without #") << QStringLiteral(".~lock.Informe.odt") << false;
        QTest::newRow(".tmp") << QStringLiteral("a.tmp") << true;
        QTest::newRow("only .tmp") << QStringLiteral(".tmp") << true;
        QTest::newRow(".TMP") << QStringLiteral("a.TMP") << false;
        QTest::newRow("tilde alone") << QStringLiteral("~Informe") << false;
        QTest::newRow("other dot file") << QStringLiteral(".settings") << false;
        QTest::newRow(".ds_store") << QStringLiteral(".ds_store") << false;
    }
    void ignoreRules() {
        QFETCH(QString, name);
        QTEST(sync::isIgnoredName(name), "ignored");
    }

    // The staged write goes to a temporary file beside the target. commit compares the target with
    // the `before` stat, puts the new content in place, keeps the permissions and reports the hash
    // of the bytes written.
    void stagedFileReplacesInOneStep() {
        const QString target = _dir->filePath(QStringLiteral("doc.txt"));
        writeFile(target, "old");
        // An uncommon mode (owner read and write, group read) makes a lost mode visible after the
        // replacement.
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        const auto permissions = QFile::permissions(target);
        const sync::FileStat before = sync::statPath(target);
        {
            sync::StagedFile staged;
            QString error;
            QVERIFY(staged.open(target, &error));
            QCOMPARE(staged.device()->write("new content"), 11);
            // Until the commit the target is untouched; the temporary file is ignored by the push.
            QCOMPARE(readAll(target), QByteArray("old"));
            const QStringList names = filesIn(_dir->path());
            QCOMPARE(names.size(), 2);
            for (const QString& n : names)
                QVERIFY(n == QLatin1String("doc.txt") || sync::isIgnoredName(n));
            QCOMPARE(staged.commit(before, false, &error), sync::StagedFile::Commit::Done);
            QCOMPARE(staged.hash(), sync::sha256Hex("new content"));
        }
        QCOMPARE(readAll(target), QByteArray("new content"));
        QCOMPARE(QFile::permissions(target), permissions); // the user's mode is kept
        QCOMPARE(filesIn(_dir->path()), QStringList{QStringLiteral("doc.txt")});
    }

    // The target is rewritten 20 ms after its stat was taken. commit must return TargetChanged,
    // keep the user's edit and leave no temporary file behind.
    void stagedFileNeverReplacesAChangedTarget() {
        const QString target = _dir->filePath(QStringLiteral("doc.txt"));
        writeFile(target, "old");
        const sync::FileStat before = sync::statPath(target);
        QTest::qWait(20);
        writeFile(target, "edited meanwhile");
        sync::StagedFile staged;
        QString error;
        QVERIFY(staged.open(target, &error));
        staged.device()->write("server");
        QCOMPARE(staged.commit(before, false, &error), sync::StagedFile::Commit::TargetChanged);
        QCOMPARE(readAll(target), QByteArray("edited meanwhile"));
        QCOMPARE(filesIn(_dir->path()), QStringList{QStringLiteral("doc.txt")});
    }

    // With a 1000-byte limit the first 600 bytes are written, and the second write, which would
    // reach 1200, fails as a whole. Destroying staged without a commit must remove the temporary
    // file and leave the target as it was.
    void stagedFileFailingMidwayLeavesTheTarget() {
        const QString target = _dir->filePath(QStringLiteral("doc.txt"));
        writeFile(target, "the user's work");
        {
            sync::StagedFile staged;
            QString error;
            QVERIFY(staged.open(target, &error));
            testing::FileSizeLimit limit(1000);
            const QByteArray chunk(600, 'z');
            QCOMPARE(staged.device()->write(chunk), chunk.size());
            QCOMPARE(staged.device()->write(chunk), -1); // the disk is "full"
        }
        QCOMPARE(readAll(target), QByteArray("the user's work"));
        QCOMPARE(filesIn(_dir->path()), QStringList{QStringLiteral("doc.txt")});
    }

    // The first copy creates b.txt and reports the hash of "source". A second copy onto the now
    // existing b.txt returns TargetChanged and leaves it unchanged, even though the source
    // changed.
    void copiesNeverReplaceAFile() {
        const QString source = _dir->filePath(QStringLiteral("a.txt"));
        const QString target = _dir->filePath(QStringLiteral("b.txt"));
        writeFile(source, "source");
        auto copied = sync::copyFileNew(source, target);
        QCOMPARE(copied.outcome, sync::StagedFile::Commit::Done);
        QCOMPARE(copied.hash, sync::sha256Hex("source"));
        writeFile(source, "changed");
        copied = sync::copyFileNew(source, target);
        QCOMPARE(copied.outcome, sync::StagedFile::Commit::TargetChanged);
        QCOMPARE(readAll(target), QByteArray("source"));
    }

    // "link" is a symbolic link from inside root to a folder outside it. Creating "link/inside"
    // must fail and create nothing outside, while an ordinary path "a/b/c" creates every level.
    void makeDirBelowRefusesSymbolicLinks() {
        QTemporaryDir outside;
        const QString root = _dir->filePath(QStringLiteral("root"));
        QDir().mkpath(root);
        QVERIFY(QFile::link(outside.path(), root + QStringLiteral("/link")));
        QString error;
        QVERIFY(!sync::makeDirBelow(root, QStringLiteral("link/inside"), &error));
        QVERIFY(!QFileInfo::exists(outside.path() + QStringLiteral("/inside")));
        QVERIFY(sync::makeDirBelow(root, QStringLiteral("a/b/c"), &error));
        QVERIFY(QFileInfo(root + QStringLiteral("/a/b/c")).isDir());
    }

private:
    // Points into the folder that init() replaces before each test, so every test starts with no
    // manifest file.
    QString path() const { return _dir->filePath(QStringLiteral("manifest.json")); }
    std::unique_ptr<QTemporaryDir> _dir;
};

// Runs the tests with a QCoreApplication, whose event loop serves the timers, QTRY_ waits and
// coroutine saves used above.
QTEST_GUILESS_MAIN(TestSyncManifest)
#include "test_sync_manifest.moc"
