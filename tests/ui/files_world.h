#pragma once

// The file browser of a signed-in user against the in-process reference server: the
// sign-in goes through the REST interface, the realtime service connects to the
// server's WebSocket, and the view is shown offscreen. Helpers find the dialogs the
// view opens and press the buttons drawn in the listing with the mouse.

#include "app_context.h"
#include "app_state.h"
#include "memory_host.h"
#include "realtime/realtime_service.h"
#include "ui/dialogs.h"
#include "ui/file_list_delegate.h"
#include "ui/file_list_model.h"
#include "ui/files_view.h"
#include "ui/share_dialog.h"
#include "wait.h"

#include <QApplication>
#include <QDir>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <devserver/dev_server.h>

#include <chrono>
#include <memory>

namespace ondrel::testing {

template <typename T = QWidget> T* child(const QObject* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

// The dialog of that name currently open over `root`, if any.
template <typename T = QDialog> T* openDialog(const QWidget* root, const char* name) {
    for (T* dialog : root->findChildren<T*>(QString::fromLatin1(name)))
        if (dialog->isVisible())
            return dialog;
    return nullptr;
}

inline QString screenshotDir() {
    const QString fromEnv = qEnvironmentVariable("ONDREL_SCREENSHOT_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(ONDREL_SCREENSHOT_DEFAULT_DIR) : fromEnv;
}

inline bool saveShot(QWidget* widget, const QString& name) {
    // Layouts and shows that the loop still owes are done first, as before a real frame.
    QCoreApplication::processEvents();
    QDir dir(screenshotDir());
    dir.mkpath(QStringLiteral("."));
    return widget->grab().save(dir.filePath(name));
}

// The reference server, started on the loopback interface, and what tests read back.
struct ServerWorld {
    devserver::DevServer server;
    bool started = false;

    ServerWorld() {
        QString error;
        started = server.start(&error);
        if (!started)
            qWarning("reference server: %s", qPrintable(error));
    }
    static qint64 id(const QJsonObject& record) {
        return record.value(QStringLiteral("id")).toInteger();
    }
    int count(const QByteArray& method, const QString& prefix) const {
        return int(server.requests(method, prefix).size());
    }
};

// A signed-in user with the file browser on screen.
struct Browser {
    MemoryHost host;
    QTemporaryDir syncFolder;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<FilesView> view;
    QStringList messages;

    Browser(const devserver::DevServer& server, const devserver::Account& who,
            bool withSyncFolder = true) {
        host.preferences.insert(QStringLiteral("server_url"), server.baseUrl());
        if (withSyncFolder)
            host.preferences.insert(QStringLiteral("root_folder"), syncFolder.path());
        context = std::make_unique<AppContext>(host, std::make_unique<MemorySecureStore>());
        wait(context->appState().init());
        wait(context->appState().login(who.email, who.password));
        RealtimeService::Timing timing;
        timing.reverb.firstRetryDelay = std::chrono::milliseconds(20);
        service().setTiming(timing);
        view = std::make_unique<FilesView>(*context);
        QObject::connect(view.get(), &FilesView::messageRequested,
                         [this](const QString& text) { messages.append(text); });
        view->resize(1100, 720);
        view->show();
    }
    ~Browser() {
        view.reset();
        context.reset();
    }

    RealtimeService& service() { return context->realtimeService(); }
    void connect() {
        wait(service().connect(context->appState().api, context->appState().userId().value_or(0)));
    }
    // Opens the folder and lets the screen catch up.
    void open(std::optional<qint64> folderId) {
        wait(service().loadFolder(folderId));
        QCoreApplication::processEvents();
    }

    // Makes the browser's window the active one (as keyboard shortcuts and the periodic
    // refresh want); false when it did not become active.
    bool activate() {
        view->activateWindow();
        return QTest::qWaitFor([this] { return view->isActiveWindow(); });
    }

    FileListView* list() const { return child<FileListView>(view.get(), "fileList"); }
    FileListView* searchList() const { return child<FileListView>(view.get(), "searchList"); }
    FileListModel* model() const { return view->folderModel(); }

    // Titles of the rows shown, in order.
    QStringList titles(const FileListModel* m = nullptr) const {
        const FileListModel* from = m ? m : model();
        QStringList out;
        for (int i = 0; i < from->rowCount(); ++i)
            out.append(from->row(i).title);
        return out;
    }
    int rowOf(const QString& title, const FileListModel* m = nullptr) const {
        return int(titles(m).indexOf(title));
    }
    QString text(int row, int role) const {
        return model()->data(model()->index(row), role).toString();
    }
    QStringList actions(int row, const FileListModel* m = nullptr) const {
        const FileListModel* from = m ? m : model();
        return from->data(from->index(row), FileListModel::ActionsRole).toStringList();
    }

    // Presses the drawn button of the row with the mouse; false when the row has none.
    bool press(FileListView* on, int row, FileListModel::Action action) {
        const QModelIndex index = on->model()->index(row, 0);
        on->scrollTo(index);
        const QRect rect = on->visualRect(index);
        const QRect button = on->delegate()->actionRect(index, rect, action);
        if (button.isEmpty())
            return false;
        QTest::mouseClick(on->viewport(), Qt::LeftButton, {}, button.center());
        return true;
    }
    bool press(int row, FileListModel::Action action) { return press(list(), row, action); }
    // Clicks the row itself, away from its buttons.
    void click(FileListView* on, int row) {
        const QRect rect = on->visualRect(on->model()->index(row, 0));
        QTest::mouseClick(on->viewport(), Qt::LeftButton, {},
                          rect.topLeft() + QPoint(70, rect.height() / 2));
    }

    void type(const char* field, const QString& text) {
        auto* edit = child<QLineEdit>(view.get(), field);
        edit->selectAll();
        if (text.isEmpty())
            QTest::keyClick(edit, Qt::Key_Backspace);
        else
            QTest::keyClicks(edit, text);
    }
};

// The share dialog of a folder or file opened from the listing's "Compartir" button, once
// its first load has ended.
inline ShareDialog* openShare(Browser& b, const QString& name) {
    if (!b.press(b.rowOf(name), FileListModel::Action::Share))
        return nullptr;
    ShareDialog* dialog = openDialog<ShareDialog>(b.view.get(), "shareDialog");
    if (!dialog)
        return nullptr;
    return QTest::qWaitFor([dialog] { return !dialog->_loading; }, 10000) ? dialog : nullptr;
}

// The texts of the visible labels of that name below `root`.
inline QStringList labels(const QWidget* root, const char* name) {
    QStringList out;
    for (auto* label : root->findChildren<QLabel*>(QString::fromLatin1(name)))
        if (label->isVisible())
            out.append(label->text());
    return out;
}

inline QList<QAbstractButton*> visibleButtons(const QWidget* root, const char* name) {
    QList<QAbstractButton*> out;
    for (auto* button : root->findChildren<QAbstractButton*>(QString::fromLatin1(name)))
        if (button->isVisible())
            out.append(button);
    return out;
}

inline void pressVisible(const QWidget* root, const char* name, int at = 0) {
    const auto buttons = visibleButtons(root, name);
    QVERIFY2(buttons.size() > at, name);
    QTest::mouseClick(buttons.at(at), Qt::LeftButton);
}

// A file of `size` bytes whose content is not all alike, so that a chunk out of place
// would show in the stored content.
inline QString writeFile(const QTemporaryDir& dir, const QString& name, qint64 size) {
    const QString path = dir.filePath(name);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return {};
    QByteArray block(1 << 16, Qt::Uninitialized);
    qint64 written = 0;
    quint32 x = 2463534242u;
    while (written < size) {
        for (char& c : block) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
        const qint64 n = std::min<qint64>(block.size(), size - written);
        out.write(block.constData(), n);
        written += n;
    }
    return path;
}

} // namespace ondrel::testing
