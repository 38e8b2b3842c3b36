#pragma once

// The files of a folder where the user may neither change nor add files (no EDIT, no
// UPLOAD) are kept read-only here: the owner's write permission is taken away, as the
// editing guard does while another user holds a file's lock, so that nobody edits a file
// whose changes the server would refuse. Downloads into such a folder arrive read-only
// (SyncContext::commitStaged); this pass looks at the recorded files after each folder
// tree and gives the write permission back once the folder grants writing, unless another
// user's lock still keeps the file read-only.

#include "sync_engine/sync_context.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace ondrel::sync {

QCoro::Task<> guardReadOnlyFiles(std::shared_ptr<SyncContext> context);

} // namespace ondrel::sync
