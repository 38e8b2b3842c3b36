#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ondrel {

class AppState;
class ProgressCircle;

// The sign-in screen: e-mail, password and, on demand, the server address. Its only way
// out is a successful sign-in, after which the shell replaces it.
class LoginPage : public QWidget {
    Q_OBJECT
public:
    explicit LoginPage(AppState& state, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* _brandPanel();
    QWidget* _formPanel();
    QLineEdit* _field(const QString& objectName, const QString& icon, const QString& fallback);

    // Runs the checks of the e-mail and password fields and shows their messages.
    bool _validate();
    // The sign-in action of the "Ingresar" button.
    QCoro::Task<> _submit();
    void _setLoading(bool loading);
    void _setError(std::optional<QString> error);
    void _setObscure(bool obscure);
    void _setShowServer(bool show);

    AppState& _state;

    QLineEdit* _email = nullptr;
    QLineEdit* _password = nullptr;
    QLineEdit* _server = nullptr;
    QLabel* _emailError = nullptr;
    QLabel* _passwordError = nullptr;
    QWidget* _serverSection = nullptr;
    QLabel* _serverWarning = nullptr;
    QAction* _obscureToggle = nullptr;
    QLabel* _errorBox = nullptr;
    QPushButton* _submitButton = nullptr;
    ProgressCircle* _progress = nullptr;

    bool _showServer = false;
    bool _loading = false;
    bool _obscure = true;
    std::optional<QString> _error;
    bool _focused = false;
};

} // namespace ondrel
