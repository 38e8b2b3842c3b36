#pragma once

// How each item of a sync pass ends. A pass does not stop for one file that cannot be
// moved: the item ends "failed" with the class of what went wrong, the pass goes on, and
// its report says which items failed and why. Exceptions are kept for stopping a pass (the
// engine stopping, the server out of reach, the root folder gone).

#include "api/errors.h"

#include <QString>

#include <exception>
#include <vector>

namespace ondrel::sync {

// What kind of trouble ended an item.
enum class ErrorClass {
    network,  // the server could not be reached, or stopped answering
    refused,  // the server answered with an error, or with a reply that cannot be used
    conflict, // the file changed under the engine's hands: left as it is for a later pass
    localIo,  // the local disk refused (permissions, space, a name this volume cannot hold)
};

// The one rule for what counts as what. A download that failed counts as what made it fail.
ErrorClass errorClass(const std::exception& e);
inline bool isNetworkError(const std::exception& e) {
    return errorClass(e) == ErrorClass::network;
}
// The server said no for want of a permission (403): asking again unchanged ends the same.
bool isPermissionRefusal(const std::exception& e);

// A local file operation that failed.
class LocalIoError : public Error {
public:
    using Error::Error;
};

// A file that changed while the engine was working on it (read, downloaded over, moved).
class ChangedMeanwhile : public Error {
public:
    using Error::Error;
};

// A file of the change feed could not be fetched (network, server error, time-out): the
// pull stops before its event, which the next pull fetches again.
class DownloadFailed : public Error {
public:
    DownloadFailed(QString text, ErrorClass cause, QString path = {}, QString reason = {},
                   bool lasting = false)
        : Error(std::move(text)), _cause(cause), _path(std::move(path)), _reason(std::move(reason)),
          _lasting(lasting) {}
    ErrorClass cause() const { return _cause; }
    // The server declined this file (or gave other bytes than it announced): another try at
    // once would end the same, unlike a server out of reach or failing for a while (5xx).
    bool lasting() const { return _lasting; }
    const QString& path() const { return _path; }     // the file's place here
    const QString& reason() const { return _reason; } // why, without the file's name

private:
    ErrorClass _cause;
    QString _path;
    QString _reason;
    bool _lasting;
};

// Raised inside a pass when the engine is gone or the pass must stop; not an error.
struct Interrupted {};

struct ItemOutcome {
    enum class Kind { done, skipped, failed };
    Kind kind = Kind::done;
    QString path;   // relative to the root
    QString reason; // why it was skipped, or the error's text
    ErrorClass error = ErrorClass::refused;

    static ItemOutcome done(QString path) { return {Kind::done, std::move(path), {}, {}}; }
    static ItemOutcome skipped(QString path, QString reason) {
        return {Kind::skipped, std::move(path), std::move(reason), {}};
    }
    static ItemOutcome failed(QString path, ErrorClass error, QString text) {
        return {Kind::failed, std::move(path), std::move(text), error};
    }
    static ItemOutcome failed(QString path, const std::exception& e) {
        return failed(std::move(path), errorClass(e), errorText(e));
    }
};

// What a pass did: how many items it carried out, and each one it skipped or could not do.
struct PassReport {
    qint64 done = 0;
    std::vector<ItemOutcome> skipped;
    std::vector<ItemOutcome> failed;

    void add(ItemOutcome outcome) {
        switch (outcome.kind) {
        case ItemOutcome::Kind::done:
            ++done;
            break;
        case ItemOutcome::Kind::skipped:
            skipped.push_back(std::move(outcome));
            break;
        case ItemOutcome::Kind::failed:
            failed.push_back(std::move(outcome));
            break;
        }
    }
};

} // namespace ondrel::sync
