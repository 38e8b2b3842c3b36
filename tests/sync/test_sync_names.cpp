// Server names that one volume takes for one file: names that differ only in case, or only
// in Unicode normalisation ("é" composed, or "e" and a combining accent). The volumes the
// tests run on tell every name apart, so the engine is told the volume folds them; one
// test asks the real volume.

#include "sync_world.h"

#include <QJsonDocument>

using namespace ondrel;
using namespace ondrel::testing;
using namespace Qt::StringLiterals;

namespace {

// A volume like a Mac's: neither case nor normalisation tells two names apart.
sync::NameFolding macLike() {
    return sync::NameFolding{true, true};
}

const QString cafeComposed = u"caf\u00e9.txt"_s;
const QString cafeDecomposed = u"cafe\u0301.txt"_s;

} // namespace

class TestSyncNames : public QObject {
    Q_OBJECT

    SyncWorld w;

    std::unique_ptr<SyncEngine> foldingEngine() {
        auto e = w.engine();
        e->declareNameFolding(macLike());
        return e;
    }

    // Two server files whose names the volume takes for one, in `folder` ("" = top level);
    // gives their relative paths and uuids.
    struct Pair {
        QString first, second, numbered; // relative paths
        QString secondName;
        QString firstUuid, secondUuid;
    };
    Pair makePair(const QString& folder, const QString& first, const QString& second) {
        std::optional<qint64> folderId;
        if (!folder.isEmpty())
            folderId =
                w.server->createFolder(w.ana, folder, std::nullopt).value(u"id"_s).toInteger();
        Pair p;
        p.first = sync::joinPath(folder, first);
        p.second = sync::joinPath(folder, second);
        p.numbered = sync::numberedPath(p.second, 2);
        p.secondName = second;
        p.firstUuid =
            w.server->createFile(w.ana, folderId, first, "uno").value(u"uuid"_s).toString();
        p.secondUuid =
            w.server->createFile(w.ana, folderId, second, "dos").value(u"uuid"_s).toString();
        return p;
    }

    // The pair of the current row of pairData(), made on the server.
    Pair pairOfRow() {
        QFETCH(QString, folder);
        QFETCH(QString, first);
        QFETCH(QString, second);
        return makePair(folder, first, second);
    }

    void pairData() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("case, top level") << QString() << u"Informe.txt"_s << u"informe.txt"_s;
        QTest::newRow("case, in a folder") << u"Docs"_s << u"Plan.xlsx"_s << u"PLAN.XLSX"_s;
        QTest::newRow("normalisation") << QString() << cafeComposed << cafeDecomposed;
        QTest::newRow("case and normalisation") << u"Docs"_s << cafeComposed << u"CAFE\u0301.txt"_s;
    }

    QByteArray contentOf(const QString& uuid) const {
        return w.server->fileContent(uuid).value_or(QByteArray("(missing)"));
    }

private Q_SLOTS:
    void init() { QVERIFY(w.setUp()); }
    void cleanup() { w.tearDown(); }

    void numberedPath_data() {
        QTest::addColumn<QString>("rel");
        QTest::addColumn<QString>("numbered");
        QTest::newRow("extension") << u"Informe.docx"_s << u"Informe (2).docx"_s;
        QTest::newRow("two dots") << u"Docs/archivo.tar.gz"_s << u"Docs/archivo.tar (2).gz"_s;
        QTest::newRow("no dot") << u"LEEME"_s << u"LEEME (2)"_s;
        QTest::newRow("leading dot only") << u".env"_s << u".env (2)"_s;
    }
    void numberedPath() {
        QFETCH(QString, rel);
        QFETCH(QString, numbered);
        QCOMPARE(sync::numberedPath(rel, 2), numbered);
    }

    void foldedKeys_data() {
        QTest::addColumn<bool>("caseInsensitive");
        QTest::addColumn<bool>("normalizationInsensitive");
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("case, folding case") << true << false << u"A.txt"_s << u"a.txt"_s << true;
        QTest::newRow("case, folding nothing")
            << false << false << u"A.txt"_s << u"a.txt"_s << false;
        QTest::newRow("normalisation, folding case only")
            << true << false << cafeComposed << cafeDecomposed << false;
        QTest::newRow("normalisation, folding it")
            << false << true << cafeComposed << cafeDecomposed << true;
        QTest::newRow("both") << true << true << u"CAFE\u0301.TXT"_s << cafeComposed << true;
        QTest::newRow("other names") << true << true << u"a.txt"_s << u"b.txt"_s << false;
    }
    void foldedKeys() {
        QFETCH(bool, caseInsensitive);
        QFETCH(bool, normalizationInsensitive);
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        const sync::NameFolding folding{caseInsensitive, normalizationInsensitive};
        QCOMPARE(folding.key(a) == folding.key(b), same);
    }

    // The real volume of the tests tells every name apart: nothing changes there, both names
    // are files of their own, and the probe leaves nothing behind.
    void volumeThatFoldsNothingKeepsBothNames() {
        const QString firstUuid = w.server->createFile(w.ana, std::nullopt, u"Informe.txt"_s, "uno")
                                      .value(u"uuid"_s)
                                      .toString();
        w.server->createFile(w.ana, std::nullopt, u"informe.txt"_s, "dos");
        w.server->createFile(w.ana, std::nullopt, cafeComposed, "tres");
        w.server->createFile(w.ana, std::nullopt, cafeDecomposed, "cuatro");
        auto e = w.engine();
        wait(e->start());
        QVERIFY(e->isRunning());
        QVERIFY(!e->nameFolding().folds());
        QCOMPARE(w.localFiles(), (Files{{u"Informe.txt"_s, "uno"},
                                        {u"informe.txt"_s, "dos"},
                                        {cafeComposed, "tres"},
                                        {cafeDecomposed, "cuatro"}}));
        QCOMPARE(w.localFiles(), w.serverFiles());
        QCOMPARE(leftovers(w.root), QStringList());
        w.write(u"Informe.txt"_s, "uno, editado");
        wait(e->syncNow());
        QCOMPARE(contentOf(firstUuid), QByteArray("uno, editado"));
        QCOMPARE(w.localFiles(), w.serverFiles());
        wait(e->stop());
    }

    // Both land with their own content; an edit of the numbered one goes to the second
    // server file; the tie survives a restart, both ways.
    void collidingNamesLandApartAndStayTied_data() { pairData(); }
    void collidingNamesLandApartAndStayTied() {
        const Pair p = pairOfRow();
        {
            auto e = foldingEngine();
            wait(e->syncNow());
            Files expected{{p.first, "uno"}, {p.numbered, "dos"}};
            QCOMPARE(w.localFiles(), expected);
            QCOMPARE(w.recorded(p.numbered)->uuid.value_or(QString()), p.secondUuid);
            QCOMPARE(w.recorded(p.numbered)->serverName.value_or(QString()), p.secondName);
            QCOMPARE(w.recorded(p.first)->uuid.value_or(QString()), p.firstUuid);
            QVERIFY(!w.recorded(p.first)->serverName);

            // A pass with nothing new changes nothing on either side.
            w.server->clearRequests();
            wait(e->syncNow());
            QCOMPARE(w.localFiles(), expected);
            QCOMPARE(w.requests("POST", u"/api/v1/files/upload/initiate"_s), 0);
            QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);

            w.write(p.numbered, "dos, editado aquí");
            w.server->clearRequests();
            wait(e->syncNow());
            QCOMPARE(contentOf(p.secondUuid), QByteArray("dos, editado aquí"));
            QCOMPARE(contentOf(p.firstUuid), QByteArray("uno"));
            QCOMPARE(w.server->files().size(), 2);
            QVERIFY(w.server->fileByPath(p.second).has_value());
            const auto initiated = w.server->requests("POST", u"/api/v1/files/upload/initiate"_s);
            QCOMPARE(initiated.size(), 1);
            const QJsonObject body = QJsonDocument::fromJson(initiated.first().body).object();
            QCOMPARE(body.value(u"file_uuid"_s).toString(), p.secondUuid);
            QCOMPARE(body.value(u"name"_s).toString(), p.secondName);
            QCOMPARE(w.localFiles(), (Files{{p.first, "uno"}, {p.numbered, "dos, editado aquí"}}));
            wait(e->stop());
        }

        // Another run: the record still ties the numbered file to the second server file.
        auto again = foldingEngine();
        w.server->updateFile(w.bruno, p.secondUuid, "dos, editado en el servidor");
        w.server->updateFile(w.bruno, p.firstUuid, "uno, editado en el servidor");
        wait(again->start());
        QCOMPARE(w.localFiles(), (Files{{p.first, "uno, editado en el servidor"},
                                        {p.numbered, "dos, editado en el servidor"}}));
        w.write(p.numbered, "dos, otra vez aquí");
        wait(again->syncNow());
        QCOMPARE(contentOf(p.secondUuid), QByteArray("dos, otra vez aquí"));
        QCOMPARE(contentOf(p.firstUuid), QByteArray("uno, editado en el servidor"));
        QCOMPARE(w.server->files().size(), 2);
        QCOMPARE(w.recordedFiles().size(), 2);
        wait(again->stop());
    }

    // Deleting the numbered file here deletes the second server file, and only it.
    void deletingTheNumberedFileDeletesOnlyItsServerFile_data() { pairData(); }
    void deletingTheNumberedFileDeletesOnlyItsServerFile() {
        const Pair p = pairOfRow();
        auto e = foldingEngine();
        wait(e->syncNow());
        QVERIFY(QFile::remove(w.at(p.numbered)));
        wait(e->syncNow());
        QCOMPARE(w.serverFiles(), (Files{{p.first, "uno"}}));
        QCOMPARE(w.server->fileByPath(p.first)->value(u"uuid"_s).toString(), p.firstUuid);
        QCOMPARE(w.localFiles(), (Files{{p.first, "uno"}}));
        QCOMPARE(w.recordedFiles(), QStringList{p.first});
    }

    // The server deletes the first: the second, kept under its numbered name, stays on both
    // sides; then a deletion of the second on the server removes the numbered file.
    void serverDeletionOfOneNeverTakesTheOther_data() { pairData(); }
    void serverDeletionOfOneNeverTakesTheOther() {
        const Pair p = pairOfRow();
        auto e = foldingEngine();
        wait(e->syncNow());
        w.server->deleteFile(w.bruno, p.firstUuid);
        wait(e->syncNow());
        QCOMPARE(w.localFiles(), (Files{{p.numbered, "dos"}}));
        QCOMPARE(w.serverFiles(), (Files{{p.second, "dos"}}));
        QCOMPARE(contentOf(p.secondUuid), QByteArray("dos"));
        wait(e->syncNow());
        QCOMPARE(w.serverFiles(), (Files{{p.second, "dos"}}));

        w.server->deleteFile(w.bruno, p.secondUuid);
        wait(e->syncNow());
        QCOMPARE(w.localFiles(), Files());
        QCOMPARE(w.recordedFiles(), QStringList());
    }

    // A file that took another case of its name here (a program saved "informe.txt" over
    // "Informe.txt") is the same file: nothing is deleted or uploaded as new, and its next
    // edit goes to its server file.
    void nameTakenInAnotherCaseIsTheSameFile() {
        const QString uuid = w.server->createFile(w.ana, std::nullopt, u"Informe.txt"_s, "uno")
                                 .value(u"uuid"_s)
                                 .toString();
        auto e = foldingEngine();
        wait(e->syncNow());
        QVERIFY(QFile::rename(w.at(u"Informe.txt"_s), w.at(u"informe.txt"_s)));
        w.server->clearRequests();
        wait(e->syncNow());
        QCOMPARE(w.requests("DELETE", u"/api/v1/"_s), 0);
        QCOMPARE(w.requests("POST", u"/api/v1/files/upload/initiate"_s), 0);
        QCOMPARE(w.serverFiles(), (Files{{u"Informe.txt"_s, "uno"}}));
        QCOMPARE(w.localFiles(), (Files{{u"informe.txt"_s, "uno"}}));
        QCOMPARE(w.recorded(u"informe.txt"_s)->uuid.value_or(QString()), uuid);

        w.write(u"informe.txt"_s, "uno, editado");
        wait(e->syncNow());
        QCOMPARE(w.serverFiles(), (Files{{u"Informe.txt"_s, "uno, editado"}}));
        QCOMPARE(w.server->fileByPath(u"Informe.txt"_s)->value(u"uuid"_s).toString(), uuid);

        // The server's next version comes to the name the file has here.
        w.server->updateFile(w.bruno, uuid, "uno, del servidor");
        wait(e->syncNow());
        QCOMPARE(w.localFiles(), (Files{{u"informe.txt"_s, "uno, del servidor"}}));
    }
};

QTEST_GUILESS_MAIN(TestSyncNames)
#include "test_sync_names.moc"
