#pragma once

#include <QWidget>

class QLabel;

namespace ondrel {

class AppContext;

// The screen shown while somebody is signed in. For now it greets the user and offers
// "Cerrar sesión"; the file browser and the sync screen take its place as they arrive.
class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(AppContext& context, QWidget* parent = nullptr);

private:
    void _rebuild();
    void _logout();

    AppContext& _context;
    QLabel* _userName = nullptr;
};

} // namespace ondrel
