#pragma once

#include "platform/host_services.h"
#include "platform/secure_store.h"

#include <QString>
#include <QtGlobal>

#include <memory>

class QWidget;

namespace ondrel {

// Entry of the application library. The host program calls it once, with the area of
// its main window that the application fills and the native services it offers; both
// must outlive the application. The token is kept in the platform's credential store.
Q_DECL_EXPORT void startApplication(QWidget* centralArea, HostServices* services);

// The same start-up with another credential store (tests keep it in memory).
// `background`: the host left its window hidden (a start at session login); it is shown
// only when there is no stored sign-in to sync with.
Q_DECL_EXPORT void startApplication(QWidget* centralArea, HostServices* services,
                                    std::unique_ptr<SecureStore> secureStore,
                                    bool background = false);

// An action on a file or folder of the sync folder asked from the command line ("share",
// "lock", "unlock", "copy-link", "show", "activity" and an absolute path): done once the
// account's folder syncs. False for an unknown action or before the start.
Q_DECL_EXPORT bool requestFileAction(const QString& action, const QString& path);

// Asked by the host when the user closes its window: true when the window should only be
// hidden because the program goes on syncing in the background (the user chose so, and
// somebody is signed in), false when closing the window ends the program.
Q_DECL_EXPORT bool keepRunningOnClose();

// Ends the program in order: the sync engine stops at its next safe point and saves its
// manifest, then the event loop ends with status 0. Asked again meanwhile: nothing more.
Q_DECL_EXPORT void quitApplication();

} // namespace ondrel
