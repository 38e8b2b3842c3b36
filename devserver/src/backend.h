// The server's state and rules: accounts, folders, files, uploads, change feed, locks,
// sharing. Every operation checks its input and the actor's permissions (AccessRules) and
// throws ApiError with the status and the Spanish message that the REST layer sends; the
// in-process API calls the same operations. Names are taken as given: the REST routes
// refuse the names a client cannot carry before they get here.
#pragma once

#include "access_rules.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace ondrel::devserver {

struct ApiError {
    int status;
    QString message;
};

struct User {
    qint64 id = 0;
    qint64 companyId = 0;
    QString name;
    QString email;
};

struct Page {
    int page = 1;
    int perPage = 15;
};

// Stored content of a file, for downloads.
struct StoredFile {
    QString path;
    qint64 size = 0;
    QString name;
    QString mimeType;
};

// What the completion of an upload hands to the hashing step and back.
struct UploadAssembly {
    QString uploadUuid;
    QString partPath;
    qint64 size = 0;
    QByteArray hash; // already known when every chunk came once and in order; else empty
};

class Backend : public QObject {
    Q_OBJECT
public:
    Backend(QString dataDir, bool durable, int passwordIterations, QObject* parent = nullptr);
    ~Backend() override;

    bool open(QString* error);
    void close();
    bool isSeeded() const;
    // Runs `work` as one database transaction (rolled back when it throws).
    void inTransaction(const std::function<void()>& work);
    QString dataDir() const { return _dataDir; }
    // A random value (`bytes` random bytes, hexadecimal) made at its first use and kept in
    // the data folder under `name`.
    QString keptRandom(const QString& name, int bytes);

    // Sends a realtime event to every subscriber of a channel.
    std::function<void(const QString& channel, const QString& event, const QJsonObject& data)>
        broadcast;

    // Accounts.
    qint64 createCompany(const QString& name);
    qint64 firstCompanyId() const;
    User createUser(qint64 companyId, const QString& name, const QString& email,
                    const QString& password);
    qint64 createGroup(qint64 companyId, const QString& name, const QList<qint64>& members);
    qint64 groupId(const QString& name) const;
    void setAdmin(qint64 userId, bool admin); // a company administrator holds MANAGE everywhere
    QString issueToken(qint64 userId, const QString& deviceName);
    void revokeToken(const QByteArray& token);
    std::optional<User> userByToken(const QByteArray& token) const;
    std::optional<User> userById(qint64 id) const;
    std::optional<User> userByEmail(const QString& email) const;
    User login(const QString& email, const QString& password) const; // 422 on bad credentials
    QJsonObject userRecord(const User& user) const;
    QJsonObject companyPeople(const User& actor) const;

    // What `actor` may do where: the rules of access_rules.h over this store.
    AccessRules accessOf(const User& actor) const;

    // Folders.
    QJsonObject listFolder(const User& actor, OptionalId parentId) const;
    QJsonArray folderTree(const User& actor) const;
    QJsonObject createFolder(const User& actor, const QString& name, OptionalId parentId);
    QJsonObject updateFolder(const User& actor, qint64 id, std::optional<QString> name,
                             std::optional<OptionalId> parentId);
    void deleteFolder(const User& actor, qint64 id);

    // Files.
    QJsonObject listFiles(const User& actor, const QString& q, std::optional<OptionalId> folderId,
                          Page page) const;
    QJsonObject fileRecordById(const User& actor, qint64 id) const;
    QJsonObject createFile(const User& actor, OptionalId folderId, const QString& name,
                           const QByteArray& content);
    QJsonObject replaceFileContent(const User& actor, const QString& uuid,
                                   const QByteArray& content);
    QJsonObject updateFile(const User& actor, qint64 id, std::optional<QString> name,
                           std::optional<OptionalId> folderId);
    void deleteFileByUuid(const User& actor, const QString& uuid);
    StoredFile storedFile(const User& actor, const QString& uuid) const;
    qint64 fileIdByUuid(const User& actor, const QString& uuid) const;
    bool mayViewFile(const User& actor, const QString& uuid) const; // false when unknown

    // Change feed and devices.
    QJsonArray changes(const User& actor, qint64 since, int limit) const;
    QJsonArray allEvents() const;
    QJsonObject registerDevice(const User& actor, const QString& deviceUuid, const QString& name,
                               const QString& platform, const QString& version, bool* created);

    // Chunked uploads.
    QJsonObject initiateUpload(const User& actor, const QJsonObject& body);
    QJsonObject storeChunk(const User& actor, const QString& uploadUuid, qint64 index,
                           const char* data, qint64 size);
    UploadAssembly beginCompletion(const User& actor, const QString& uploadUuid);
    void abortCompletion(const QString& uploadUuid);
    // Returns the file record; *created tells a new file from a new version.
    QJsonObject finishCompletion(const QString& uploadUuid, const QByteArray& hash, bool* created);
    static QByteArray hashFile(const QString& path); // runs on the thread pool

    // Locks.
    QJsonObject acquireLock(const User& actor, qint64 fileId);
    QJsonObject renewLock(const User& actor, qint64 fileId);
    QJsonObject releaseLock(const User& actor, qint64 fileId);
    QJsonObject lockStatus(const User& actor, qint64 fileId);
    void expireAllLocks();
    void setLockTtlSeconds(int seconds);
    QJsonArray allLocks() const;

    // Sharing.
    QJsonArray aclEntries(const User& actor, qint64 folderId) const;
    QJsonObject grantAcl(const User& actor, qint64 folderId, const QJsonObject& body,
                         bool* created); // 201 or 200 as *created says
    void revokeAcl(const User& actor, qint64 entryId);
    QJsonObject shareLinks(const User& actor, const QString& q, Page page) const;
    QJsonObject createShareLink(const User& actor, const QJsonObject& body);
    void deleteShareLink(const User& actor, qint64 id);
    void setPublicBaseUrl(const QString& url) { _publicBaseUrl = url; }
    // A share link by token: the resource's record and its type, for the public page.
    std::optional<std::pair<QString, qint64>> shareLinkTarget(const QString& token) const;
    StoredFile storedFileById(qint64 fileId) const;
    QJsonObject publicFolderListing(qint64 folderId) const;

    // Whole-state reads for tests.
    QJsonArray allFolders() const;
    QJsonArray allFiles() const;
    std::optional<QByteArray> fileContent(const QString& uuid) const;
    // Puts `bytes` in place of a file's stored content, its recorded size and hash unchanged.
    bool overwriteContent(const QString& uuid, const QByteArray& bytes);
    std::optional<QJsonObject> fileByPath(const QString& relPath) const;
    std::optional<QJsonObject> folderByPath(const QString& relPath) const;

    struct FolderRow;
    struct FileRow;

private:
    class Transaction;
    friend class Transaction;

    std::optional<FolderRow> folderRow(qint64 companyId, qint64 id) const;
    std::optional<FileRow> fileRowById(qint64 companyId, qint64 id) const;
    std::optional<FileRow> fileRowByUuid(qint64 companyId, const QString& uuid) const;
    FolderRow requireFolder(const User& actor, qint64 id) const;
    FileRow requireFile(const User& actor, qint64 id) const;
    FileRow requireFileByUuid(const User& actor, const QString& uuid) const;
    void requireParent(const User& actor, OptionalId folderId, const QString& missingMessage) const;
    void checkFolderNameFree(qint64 companyId, OptionalId parentId, const QString& name,
                             qint64 exceptId) const;
    void checkFileNameFree(qint64 companyId, OptionalId folderId, const QString& name,
                           qint64 exceptId) const;
    // Where an upload goes: over an existing file (`fileUuid`), else a free name in a folder.
    void checkUploadTarget(const User& actor, const QString& fileUuid, OptionalId folderId,
                           const QString& name) const;
    // 403 unless the actor may write where an upload goes: EDIT on the folder of the file it
    // replaces, UPLOAD on the folder of a new file. A target gone is left to the completion.
    void requireUploadPermission(const User& actor, const QString& fileUuid,
                                 OptionalId folderId) const;
    // The records of the folders and files right inside a folder (or at the top); with
    // `rules`, only the sub-folders their user may see.
    QJsonObject folderContents(qint64 companyId, OptionalId folderId,
                               const AccessRules* rules) const;
    QJsonObject folderRecord(const FolderRow& row) const;
    QJsonObject fileRecord(const FileRow& row) const;
    QJsonObject fileMetadata(const FileRow& row) const;
    void appendEvent(const User& actor, const QString& type, const QString& resourceType,
                     qint64 resourceId, const QJsonObject& metadata, const QVariant& audience = {});
    // Who may see a folder, kept with its deletion for the events of the folder once it is
    // gone: null when every member may, else a JSON list of user ids.
    QVariant folderAudience(qint64 companyId, qint64 folderId) const;
    // Whether the user of `rules` is shown a change-feed event; `goneAudience` tells the
    // audience of a deleted folder (nullopt when no deletion was recorded).
    static bool eventVisible(const AccessRules& rules, const QJsonObject& event,
                             const std::function<std::optional<QVariant>(qint64)>& goneAudience);
    // "<type>_renamed" and/or "<type>_moved" for a folder or file, from its metadata before
    // and after; each carries what it was before ("previous_name", "previous_<parentKey>").
    void appendRelocationEvents(const User& actor, const QString& resourceType,
                                const QString& parentKey, const QJsonObject& before,
                                const QJsonObject& after);
    // A new file row with its first version, and its "file_created" event.
    FileRow insertFile(const User& actor, const QString& uuid, OptionalId folderId,
                       const QString& name, qint64 size, const QString& mimeType,
                       const QString& hash, const QString& blob);
    // The next version of a file, now stored in `blob`, and its "file_updated" event.
    FileRow addVersion(const User& actor, const FileRow& old, qint64 size, const QString& hash,
                       const QString& blob);
    // A fresh blob name (relative to the data folder) for a version of a file; makes its folder.
    QString newBlob(const QString& uuid, int version);
    QString writeBlob(const QString& uuid, int version, const QByteArray& content);
    // Moves an assembled upload into a new blob of the file.
    QString takePart(const QString& uploadUuid, const QString& fileUuid, int version);
    QString blobPath(const QString& relative) const;
    QString partPath(const QString& uploadUuid) const;
    // The running hash that a chunk about to be written at `index` extends, if any; drops one
    // that the write would make stale.
    struct RunningHash;
    RunningHash* runningHashFor(const QString& uploadUuid, qint64 index);
    StoredFile storedFile(const FileRow& row) const;
    void deleteFileRow(const User& actor, const FileRow& row);
    void deleteFolderTree(const User& actor, const FolderRow& row);
    // 403 unless the actor may delete the folder and every folder below it.
    void requireDeletableTree(const AccessRules& rules, qint64 companyId, qint64 folderId) const;
    QList<FolderRow> childFolders(qint64 companyId, OptionalId parentId) const;
    QList<FileRow> filesIn(qint64 companyId, OptionalId folderId) const;
    void dropLock(qint64 fileId);
    std::optional<qint64> lockHolder(qint64 fileId) const;
    qint64 lockExpiry() const; // now plus the lock time-to-live, in ms since the epoch
    // Tells the file's presence channel who started, stopped or lost editing it.
    void announceEditing(const QString& fileUuid, const QString& event, qint64 userId,
                         const QString& userName);
    void expireDueLocks();
    void scheduleLockTimer();
    QJsonObject lockRecord(qint64 fileId) const;
    QJsonObject shareLinkRecord(qint64 id) const;
    // The folder whose rules a shared resource follows (a folder: itself; a file: its
    // folder, empty at the top level); nullopt when the resource does not exist.
    std::optional<OptionalId> sharedFolder(qint64 companyId, const QString& type,
                                           qint64 resourceId) const;
    // 422 when the resource does not exist, 403 unless the actor may share it.
    void requireSharing(const User& actor, const QString& type, qint64 resourceId) const;
    QString subjectName(const QString& type, qint64 id) const;
    QJsonArray aclRecords(qint64 folderId) const; // a folder's own entries, unchecked
    QJsonObject paginate(const QJsonArray& all, Page page) const;

    QString _dataDir;
    bool _durable;
    QString _connection;
    int _passwordIterations;
    int _lockTtlSeconds = 120;
    QString _publicBaseUrl;
    QTimer _lockTimer;
    int _txDepth = 0;
    // Per open upload, the SHA-256 of its chunks 0 .. n-1 as they stand in the part file.
    std::map<QString, std::unique_ptr<RunningHash>> _runningHashes;
};

} // namespace ondrel::devserver
