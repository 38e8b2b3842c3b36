/*
 * Classifies exceptions by dynamic type in a fixed order: network and time-out errors first, then
 * a failed download by its own cause, then server and reply errors, then changes meanwhile. Any
 * other exception counts as local I/O.
 */
#include "sync_engine/item_outcome.h"

namespace ondrel::sync {

ErrorClass errorClass(const std::exception& e) {
    if (dynamic_cast<const NetworkError*>(&e) || dynamic_cast<const TimeoutError*>(&e))
        return ErrorClass::network;
    if (const auto* download = dynamic_cast<const DownloadFailed*>(&e))
        return download->cause();
    if (dynamic_cast<const ApiException*>(&e) || dynamic_cast<const FormatError*>(&e) ||
        dynamic_cast<const TypeError*>(&e))
        return ErrorClass::refused;
    if (dynamic_cast<const ChangedMeanwhile*>(&e))
        return ErrorClass::conflict;
    return ErrorClass::localIo;
}

bool isPermissionRefusal(const std::exception& e) {
    const auto* api = dynamic_cast<const ApiException*>(&e);
    return api && api->status() == 403;
}

} // namespace ondrel::sync
