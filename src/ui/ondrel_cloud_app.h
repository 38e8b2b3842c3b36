#pragma once

#include <QPointer>
#include <QWidget>

namespace ondrel {

class AppContext;

// The root of the user interface: sets the window title and the theme, and shows the
// login screen while nobody is signed in and the main screen while somebody is. The
// choice is made again at every change of the sign-in state.
class OndrelCloudApp : public QWidget {
    Q_OBJECT
public:
    explicit OndrelCloudApp(AppContext& context, QWidget* parent = nullptr);

    // The screen shown now (LoginPage or HomePage).
    QWidget* currentPage() const { return _page; }

private:
    void _update();

    AppContext& _context;
    QPointer<QWidget> _page;
    bool _pageSignedIn = false;
};

} // namespace ondrel
