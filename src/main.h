#pragma once

#include "platform/host_services.h"

#include <QtGlobal>

class QWidget;

namespace ondrel {

// Entry of the application library. The host program calls it once, with the area of
// its main window that the application fills and the native services it offers; both
// must outlive the application.
Q_DECL_EXPORT void startApplication(QWidget* centralArea, HostServices* services);

} // namespace ondrel
