// The tree of "Elegir carpetas": what each click makes of the choice, and the check state
// every row shows for it. No server: the tree is given as the server would send it.

#include "ui/folder_choice_model.h"

#include <QAbstractItemModelTester>
#include <QTest>

using namespace ondrel;
using namespace Qt::StringLiterals;

using sync::SyncSelection;

namespace {

// Builds a folder with only id, name and parent set; leaving the parent out makes it a top-level
// folder, and every other field keeps its default.
RemoteFolder folder(qint64 id, const QString& name, std::optional<qint64> parent = std::nullopt) {
    RemoteFolder f;
    f.id = id;
    f.name = name;
    f.parentId = parent;
    return f;
}

// Proyectos/{2023,2024/{q1,q2}}, archivo, Zeta; listed out of order, as a server may.
std::vector<RemoteFolder> tree() {
    // The ids form this tree: 1 Proyectos, 2 2023 and 3 2024 under 1, 4 q1 and 5 q2 under 3, and 6
    // archivo and 7 Zeta at the top. q2 comes before its parent 3 and its grandparent 1, so the
    // model cannot count on a parent arriving before its children.
    return {folder(5, u"q2"_s, 3),   folder(1, u"Proyectos"_s), folder(2, u"2023"_s, 1),
            folder(3, u"2024"_s, 1), folder(4, u"q1"_s, 3),     folder(6, u"archivo"_s),
            folder(7, u"Zeta"_s)};
}

// Sorted so that the comparison does not depend on the order in which the model records
// exclusions; the expected lists in the data rows are written already sorted.
QStringList excludedPaths(const SyncSelection& s) {
    QStringList out;
    for (const auto& e : s.excluded)
        out.append(e.path);
    out.sort();
    return out;
}

// The tests below call this without any fetchMore and still expect it to reach nested rows such as
// "Proyectos/2024/q1".
Qt::CheckState stateOf(FolderChoiceModel& model, const QString& path) {
    return model.indexOfPath(path).data(Qt::CheckStateRole).value<Qt::CheckState>();
}

} // namespace

// Each test builds its own model from tree(), so no check state carries over from one test to the
// next.
class TestFolderChoice : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rowsAreMadeWhenOpenedInReadingOrder() {
        FolderChoiceModel model(tree(), SyncSelection{});
        // The model fills its rows lazily, so until fetchMore the root reports no rows even though
        // canFetchMore says there are some.
        QCOMPARE(model.rowCount(), 0); // nothing until the view asks
        QVERIFY(model.canFetchMore({}));
        model.fetchMore({});
        QCOMPARE(model.rowCount(), 3);
        // Case-insensitive, as people read.
        QCOMPARE(model.index(0, 0).data().toString(), u"archivo"_s);
        QCOMPARE(model.index(1, 0).data().toString(), u"Proyectos"_s);
        QCOMPARE(model.index(2, 0).data().toString(), u"Zeta"_s);
        const QModelIndex proyectos = model.index(1, 0);
        // hasChildren is already true while rowCount is still 0, which lets a view draw an
        // expander before the children are fetched.
        QVERIFY(model.hasChildren(proyectos));
        QCOMPARE(model.rowCount(proyectos), 0);
        model.fetchMore(proyectos);
        QCOMPARE(model.rowCount(proyectos), 2);
        // pathOf joins the names from the top down with '/'; row 1 is 2024 because "2023" sorts
        // before it.
        QCOMPARE(model.pathOf(model.index(1, 0, proyectos)), u"Proyectos/2024"_s);
        // parent() must give back the very index the child was reached from, or views and the
        // tester below would lose their place in the tree.
        QCOMPARE(model.parent(model.index(1, 0, proyectos)), proyectos);
        // And holds to the rules of item models, every row opened.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The tester watches the signals this change sends, including those for the rows above q1
        // whose check state it alters; q1 lies under 2024, which was never opened here.
        model.setData(model.indexOfPath(u"Proyectos/2024/q1"_s), Qt::Unchecked, Qt::CheckStateRole);
    }

    // uncheck lists the paths unchecked first, check the paths checked afterwards, excluded the
    // sorted paths expected in the choice, and partial the rows expected to be partly checked.
    void clicksMakeTheChoice_data() {
        QTest::addColumn<QStringList>("uncheck");
        QTest::addColumn<QStringList>("check");
        QTest::addColumn<QStringList>("excluded");
        QTest::addColumn<QStringList>("partial");

        QTest::newRow("one folder out")
            << QStringList{u"Proyectos/2023"_s} << QStringList{} << QStringList{u"Proyectos/2023"_s}
            << QStringList{u"Proyectos"_s};
        // Unchecking Proyectos and then checking q1 breaks the exclusion into what lies around q1:
        // 2023 and q2 stay out, while Proyectos and 2024 each hold some kept folder, so both are
        // partly checked.
        QTest::newRow("a folder, then one inside it back")
            << QStringList{u"Proyectos"_s} << QStringList{u"Proyectos/2024/q1"_s}
            << QStringList{u"Proyectos/2023"_s, u"Proyectos/2024/q2"_s}
            << QStringList{u"Proyectos"_s, u"Proyectos/2024"_s};
        // The later exclusion of Proyectos absorbs the earlier one of q1, so a single entry is
        // left and nothing is partly checked.
        QTest::newRow("out below, then the whole folder out")
            << QStringList{u"Proyectos/2024/q1"_s, u"Proyectos"_s} << QStringList{}
            << QStringList{u"Proyectos"_s} << QStringList{};
        // Checking archivo again must remove its entry altogether rather than leave an empty or
        // duplicate one.
        QTest::newRow("out and back: everything")
            << QStringList{u"archivo"_s} << QStringList{u"archivo"_s} << QStringList{}
            << QStringList{};
    }

    void clicksMakeTheChoice() {
        QFETCH(QStringList, uncheck);
        QFETCH(QStringList, check);
        QFETCH(QStringList, excluded);
        QFETCH(QStringList, partial);
        FolderChoiceModel model(tree(), SyncSelection{});
        // setData must accept every click; a false result fails the row before any state is
        // compared.
        for (const QString& path : uncheck)
            QVERIFY(model.setData(model.indexOfPath(path), Qt::Unchecked, Qt::CheckStateRole));
        for (const QString& path : check)
            QVERIFY(model.setData(model.indexOfPath(path), Qt::Checked, Qt::CheckStateRole));
        QCOMPARE(excludedPaths(model.choice()), excluded);
        // Zeta is untouched in every row and is left out of this list.
        for (const QString& path : {u"Proyectos"_s, u"Proyectos/2023"_s, u"Proyectos/2024"_s,
                                    u"Proyectos/2024/q1"_s, u"Proyectos/2024/q2"_s, u"archivo"_s}) {
            // A path is out when it equals an excluded entry or lies below one; the added '/'
            // keeps a sibling such as "Proyectos/2023x" from matching "Proyectos/2023".
            const bool out = std::any_of(excluded.cbegin(), excluded.cend(), [&](const QString& e) {
                return path == e || path.startsWith(e + u'/');
            });
            // Take the second row: q1 is neither out nor in partial, so it is Checked; 2024 is in
            // partial, so it is PartiallyChecked; q2 lies under an excluded entry, so it is
            // Unchecked.
            const Qt::CheckState expected = out                      ? Qt::Unchecked
                                            : partial.contains(path) ? Qt::PartiallyChecked
                                                                     : Qt::Checked;
            QCOMPARE(stateOf(model, path), expected);
        }
    }

    // A choice of only some folders: the folders above them hold them (partly checked);
    // checking another one adds it, unchecking the last one leaves nothing kept.
    void onlySomeFolders() {
        SyncSelection only;
        // A non-empty only list restricts the choice to these folders and everything below them.
        only.only = QStringList{u"Proyectos/2024"_s};
        FolderChoiceModel model(tree(), only);
        // Proyectos is partly checked because it holds 2024, q1 is checked because it lies inside
        // it, and Zeta is unchecked because it is outside every listed folder.
        QCOMPARE(stateOf(model, u"Proyectos"_s), Qt::PartiallyChecked);
        QCOMPARE(stateOf(model, u"Proyectos/2024/q1"_s), Qt::Checked);
        QCOMPARE(stateOf(model, u"Zeta"_s), Qt::Unchecked);
        model.setData(model.indexOfPath(u"Zeta"_s), Qt::Checked, Qt::CheckStateRole);
        // Checking a folder outside the list appends it, so the order is [2024, Zeta].
        QCOMPARE(model.choice().only, (QStringList{u"Proyectos/2024"_s, u"Zeta"_s}));
        // Unchecking q2 inside a kept folder adds an exclusion and leaves only unchanged, so 2024
        // turns partly checked.
        model.setData(model.indexOfPath(u"Proyectos/2024/q2"_s), Qt::Unchecked, Qt::CheckStateRole);
        QCOMPARE(excludedPaths(model.choice()), QStringList{u"Proyectos/2024/q2"_s});
        QCOMPARE(stateOf(model, u"Proyectos/2024"_s), Qt::PartiallyChecked);
    }
};

// No widget is shown here, so an application without a GUI is enough to run these tests.
QTEST_GUILESS_MAIN(TestFolderChoice)
#include "test_folder_choice.moc"
