#pragma once

// Sharing one folder or file: its public links and, for a folder, the users and groups
// of the company that hold permissions on it. Talks to the server through the client it
// is lent and reloads everything it shows after each change.

#include "api/api_client.h"
#include "ui/dialogs.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include <QComboBox>

class QVBoxLayout;

class QLabel;
class QTimer;

namespace ondrel {

class ShareDialog : public PopupDialog {
    Q_OBJECT
public:
    ShareDialog(std::shared_ptr<ApiClient> api, QString resourceType, qint64 resourceId,
                QString resourceName, QWidget* parent = nullptr);

    // Permission codes in the order they are offered, and the label of each (a code
    // without a label reads as itself).
    static const QStringList& permissionCodes();
    static QString permissionLabel(const QString& code);

    // State, open for tests.
    bool _loading = true;
    std::optional<QString> _error;
    std::optional<QString> _createdUrl;
    std::vector<ShareLink> _links;
    std::vector<AccessEntry> _acl;
    std::vector<Person> _users;
    std::vector<Person> _groups;
    QString _subjectType = QStringLiteral("user");
    std::optional<qint64> _subjectId;
    QStringList _permissions;

    QCoro::Task<> _load();
    QCoro::Task<> _createLink();
    QCoro::Task<> _deleteLink(qint64 linkId);
    QCoro::Task<> _grant();
    QCoro::Task<> _revoke(qint64 entryId);
    void _copy(const QString& text);
    QString _url(const ShareLink& link) const;
    // The name line of an access entry: the server's name for the recipient, else the
    // recipient as the company's people list knows it, else its kind and id.
    QString _subjectLabel(const AccessEntry& entry) const;

Q_SIGNALS:
    // A transient message for the main window's queue.
    void snackRequested(QString text);

private:
    // The height the sections may take in the main window.
    int _roomForSections() const;
    QLabel* _message = nullptr;
    QTimer* _messageTimer = nullptr;

    void _snack(const QString& text);
    // A link or an access entry taken away, then everything loaded again; a refusal or a
    // failure to send is told as a transient message and changes nothing shown.
    QCoro::Task<> _removeThenLoad(QCoro::Task<ApiClient::Deletion> removal);
    void _rebuild();
    QWidget* _buildPublicLink();
    QWidget* _buildAcl();
    void _fillRecipients();
    void _firstRecipient();

    std::shared_ptr<ApiClient> _api;
    QString _resourceType;
    qint64 _resourceId;
    bool _isFolder;
    QVBoxLayout* _body = nullptr;
    QWidget* _shown = nullptr;
    QPointer<QComboBox> _recipients;
};

} // namespace ondrel
