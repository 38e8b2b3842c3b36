// The two Debian packages as a user gets them: made by cpack from this build's binaries, then
// looked at with the tools of the distribution. Skipped only where lintian is missing
// (scripts/setup installs it).

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Result of one tool run. code is -1 when the tool did not end in time or did not exit normally;
// otherwise it is the exit code.
struct Ran {
    int code = -1;
    QString out; // standard output and standard error together
};

// Runs a program to completion with a default limit of 600000 ms (ten minutes). Merging the
// channels keeps diagnostics in the order the tool wrote them. On timeout, out holds a message
// naming the program and Qt's error text instead of the tool's output.
Ran runTool(const QString& program, const QStringList& arguments, int timeoutMs = 600000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    if (!p.waitForFinished(timeoutMs))
        return {-1, u"%1 did not end: %2"_s.arg(program, p.errorString())};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAll())};
}

// True when the program is found on the executable search path.
bool available(const QString& program) {
    return !QStandardPaths::findExecutable(program).isEmpty();
}

} // namespace

// initTestCase builds both packages once and unpacks each into its own tree under _dir. Every
// later test reads the .deb files and trees through _debs and _trees, keyed by package name.
class TestPackage : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QMap<QString, QString> _debs;  // package name -> .deb
    QMap<QString, QString> _trees; // package name -> its files, unpacked

    // Reads one control field of a built package, such as Depends, with surrounding whitespace
    // trimmed.
    QString field(const QString& package, const QString& name) const {
        return runTool(u"dpkg-deb"_s, {u"--field"_s, _debs.value(package), name}).out.trimmed();
    }

    // The libraries `binary` loads, one "name => path" line each.
    static QString libraries(const QString& binary) { return runTool(u"ldd"_s, {binary}).out; }

private Q_SLOTS:
    void initTestCase() {
        // Only a missing lintian skips the whole class; the other optional tools skip just their
        // own test.
        if (!available(u"lintian"_s))
            QSKIP("lintian is not installed (scripts/setup installs it)");
        QVERIFY(_dir.isValid());
        const Ran packed =
            runTool(QStringLiteral(ONDREL_CPACK),
                    {u"-G"_s, u"DEB"_s, u"--config"_s, QStringLiteral(ONDREL_CPACK_CONFIG), u"-B"_s,
                     _dir.filePath(u"debs"_s)});
        QVERIFY2(packed.code == 0, qPrintable(packed.out));
        for (const QFileInfo& deb :
             QDir(_dir.filePath(u"debs"_s)).entryInfoList({u"*.deb"_s}, QDir::Files)) {
            // The package name is the part of the file name before the first underscore, so
            // pkg_1.0_amd64.deb is stored as pkg.
            const QString name = deb.fileName().section(u'_', 0, 0);
            _debs.insert(name, deb.filePath());
            const QString tree = _dir.filePath(u"tree-"_s + name);
            // dpkg-deb -x extracts the data files without installing them, so each tree mirrors
            // the paths the package would install.
            const Ran unpacked = runTool(u"dpkg-deb"_s, {u"-x"_s, deb.filePath(), tree});
            QVERIFY2(unpacked.code == 0, qPrintable(unpacked.out));
            _trees.insert(name, tree);
        }
        // Exactly these two packages must come out. QMap keys are sorted, so the compared order is
        // alphabetical.
        QCOMPARE(_debs.keys(), (QStringList{u"ondrel-cloud"_s, u"ondrel-cloud-sync"_s}));
    }

    // No error and no warning. The build under test is a Debug one with AddressSanitizer:
    // what that changes (no optimisation, hence no fortified functions; libasan in the
    // dependencies) lintian reports as information only, which it does not show by default.
    void lintianIsClean_data() {
        QTest::addColumn<QString>("package");
        QTest::newRow("ondrel-cloud") << u"ondrel-cloud"_s;
        QTest::newRow("ondrel-cloud-sync") << u"ondrel-cloud-sync"_s;
    }
    void lintianIsClean() {
        QFETCH(QString, package);
        // --fail-on makes lintian exit nonzero on any error or warning. The pattern also looks for
        // lines starting with E: or W:, so a complaint fails the test even if the exit code does
        // not show it.
        const Ran lint =
            runTool(u"lintian"_s, {u"--fail-on"_s, u"error,warning"_s, _debs.value(package)});
        static const QRegularExpression complaint(u"^[EW]: "_s,
                                                  QRegularExpression::MultilineOption);
        QVERIFY2(!complaint.match(lint.out).hasMatch(), qPrintable(lint.out));
        QVERIFY2(lint.code == 0, qPrintable(lint.out));
    }

    // Where each file lands, and in which package: the two never hold the same file.
    void contents_data() {
        QTest::addColumn<QString>("package");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("held");
        const QString desktop = u"ondrel-cloud"_s;
        const QString sync = u"ondrel-cloud-sync"_s;
        const QString privateLib = u"/usr/"_s + QStringLiteral(ONDREL_PRIVATE_LIBDIR);
        QTest::newRow("desktop: program") << desktop << u"/usr/bin/ondrel_cloud_desktop"_s << true;
        QTest::newRow("desktop: private library")
            << desktop << privateLib + u"/libondrel_app.so"_s << true;
        QTest::newRow("desktop: no library in the public folder")
            << desktop << u"/usr/lib/libondrel_app.so"_s << false;
        QTest::newRow("desktop: manual page")
            << desktop << u"/usr/share/man/man1/ondrel_cloud_desktop.1.gz"_s << true;
        QTest::newRow("desktop: menu entry")
            << desktop << u"/usr/share/applications/ondrel-cloud.desktop"_s << true;
        QTest::newRow("desktop: metainfo")
            << desktop << u"/usr/share/metainfo/example.ondrel.Cloud.metainfo.xml"_s << true;
        QTest::newRow("desktop: copyright")
            << desktop << u"/usr/share/doc/ondrel-cloud/copyright"_s << true;
        QTest::newRow("desktop: changelog")
            << desktop << u"/usr/share/doc/ondrel-cloud/changelog.gz"_s << true;
        QTest::newRow("desktop: GNOME Files extension")
            << desktop << u"/usr/share/nautilus-python/extensions/ondrel-cloud.py"_s << true;
        QTest::newRow("desktop: KDE service menu")
            << desktop << u"/usr/share/kio/servicemenus/ondrel-cloud.desktop"_s << true;
        QTest::newRow("desktop: not the command line")
            << desktop << u"/usr/bin/ondrel-cloud-sync"_s << false;
        QTest::newRow("sync: program") << sync << u"/usr/bin/ondrel-cloud-sync"_s << true;
        QTest::newRow("sync: manual page")
            << sync << u"/usr/share/man/man1/ondrel-cloud-sync.1.gz"_s << true;
        QTest::newRow("sync: bash completion")
            << sync << u"/usr/share/bash-completion/completions/ondrel-cloud-sync"_s << true;
        QTest::newRow("sync: zsh completion")
            << sync << u"/usr/share/zsh/vendor-completions/_ondrel-cloud-sync"_s << true;
        QTest::newRow("sync: systemd user unit")
            << sync << u"/usr/lib/systemd/user/ondrel-cloud-sync@.service"_s << true;
        QTest::newRow("sync: copyright")
            << sync << u"/usr/share/doc/ondrel-cloud-sync/copyright"_s << true;
        QTest::newRow("sync: changelog")
            << sync << u"/usr/share/doc/ondrel-cloud-sync/changelog.gz"_s << true;
        QTest::newRow("sync: not the window")
            << sync << u"/usr/bin/ondrel_cloud_desktop"_s << false;
        QTest::newRow("sync: not the application library")
            << sync << privateLib + u"/libondrel_app.so"_s << false;
    }
    void contents() {
        QFETCH(QString, package);
        QFETCH(QString, path);
        QFETCH(bool, held);
        // Each row checks one path under that package's unpacked tree. The false rows prove a file
        // is absent from one package while the true rows place it in the other.
        QCOMPARE(QFileInfo::exists(_trees.value(package) + path), held);
    }

    // A server installs the command line without X11, GL or fonts: neither its computed
    // dependencies nor the libraries its program loads name the windowing layer. The desktop
    // package's dependencies are computed too (the WebSockets ABI among them).
    void commandLineNeedsNoWindowing() {
        // The pattern matches substrings, so versioned names count too: libqt6gui6 is caught by
        // libqt6gui.
        const QString depends = field(u"ondrel-cloud-sync"_s, u"Depends"_s);
        QVERIFY2(depends.contains(u"libqt6core6"_s), qPrintable(depends));
        QVERIFY2(depends.contains(u"qt6-websockets-abi"_s), qPrintable(depends));
        static const QRegularExpression windowing(
            u"libqt6gui|libqt6widgets|libqt6svg|libx11|libxcb|libgl|libopengl|libfont"_s);
        QVERIFY2(!windowing.match(depends).hasMatch(), qPrintable(depends));
        // ldd lists the whole load list of the installed program, so a windowing library pulled in
        // through another library is caught as well.
        const QString loaded =
            libraries(_trees.value(u"ondrel-cloud-sync"_s) + u"/usr/bin/ondrel-cloud-sync"_s);
        QVERIFY2(loaded.contains(u"libQt6Core"_s), qPrintable(loaded));
        static const QRegularExpression windowingLibrary(
            u"libQt6Gui|libQt6Widgets|libX11|libxcb|libGL|libOpenGL|libEGL|libfontconfig"_s);
        QVERIFY2(!windowingLibrary.match(loaded).hasMatch(), qPrintable(loaded));

        // Every needed name is checked as a substring of the desktop package's Depends field.
        const QString desktopDepends = field(u"ondrel-cloud"_s, u"Depends"_s);
        for (const QString& needed : {u"libqt6gui6"_s, u"libqt6widgets6"_s, u"libqt6svg6"_s,
                                      u"qt6-websockets-abi"_s, u"xdg-utils"_s, u"lsof"_s})
            QVERIFY2(desktopDepends.contains(needed), qPrintable(desktopDepends));
    }

    // Installed, the desktop program finds its library in the private folder through its
    // RUNPATH, wherever the tree is unpacked.
    void desktopProgramFindsItsLibrary() {
        const QString tree = _trees.value(u"ondrel-cloud"_s);
        // ldd resolves the private library through the program's RUNPATH, so the path it finds
        // must lie inside the unpacked tree. Both sides go through cleanPath to compare normalised
        // paths.
        const QString loaded = libraries(tree + u"/usr/bin/ondrel_cloud_desktop"_s);
        const QString expected =
            QDir::cleanPath(tree + u"/usr/"_s + QStringLiteral(ONDREL_PRIVATE_LIBDIR)) +
            u"/libondrel_app.so"_s;
        // Captures the path after => in an ldd line. A "not found" line captures "not", which
        // fails the comparison.
        static const QRegularExpression found(u"libondrel_app\\.so => (\\S+)"_s);
        const auto m = found.match(loaded);
        QVERIFY2(m.hasMatch(), qPrintable(loaded));
        QCOMPARE(QDir::cleanPath(m.captured(1)), expected);
    }

    void metainfoValidates() {
        if (!available(u"appstreamcli"_s))
            QSKIP("appstreamcli is not installed");
        // --no-net keeps the validation offline.
        const Ran check = runTool(u"appstreamcli"_s,
                                  {u"validate"_s, u"--no-net"_s,
                                   _trees.value(u"ondrel-cloud"_s) +
                                       u"/usr/share/metainfo/example.ondrel.Cloud.metainfo.xml"_s});
        QVERIFY2(check.code == 0, qPrintable(check.out));
    }

    // The unit as systemd reads it, for one folder, with the program the package holds.
    void systemdUnitVerifies() {
        if (!available(u"systemd-analyze"_s))
            QSKIP("systemd-analyze is not installed");
        const QString tree = _trees.value(u"ondrel-cloud-sync"_s);
        QFile unit(tree + u"/usr/lib/systemd/user/ondrel-cloud-sync@.service"_s);
        QVERIFY(unit.open(QIODevice::ReadOnly));
        QByteArray text = unit.readAll();
        // The line is checked first in its exact form, because otherwise the replace below would
        // silently change nothing. The rewrite points ExecStart into the unpacked tree so that
        // systemd-analyze can find the program.
        QVERIFY(text.contains("\nExecStart=/usr/bin/ondrel-cloud-sync "));
        text.replace("\nExecStart=/usr/bin/", "\nExecStart=" + tree.toUtf8() + "/usr/bin/");
        // The text after @ makes this an instance of the template unit for one folder. It is
        // written under _dir, so nothing is installed.
        const QString instance = _dir.filePath(u"units/ondrel-cloud-sync@home-ana-Nube.service"_s);
        QVERIFY(QDir().mkpath(QFileInfo(instance).path()));
        QFile out(instance);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(text);
        out.close();
        const Ran check = runTool(u"systemd-analyze"_s, {u"verify"_s, u"--man=no"_s, instance});
        // The test passes only with exit code 0 and no output at all, so warnings fail it too.
        // --man=no skips the checks of manual-page references.
        QVERIFY2(check.code == 0 && check.out.trimmed().isEmpty(), qPrintable(check.out));
    }
};

QTEST_GUILESS_MAIN(TestPackage)
#include "test_package.moc"
