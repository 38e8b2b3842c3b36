#pragma once

namespace ondrel {

class AppContext;
class FileManagerBridge;
class OndrelCloudApp;

// What the file manager asks of the screens: the window comes forward on the browser (at the
// folder the bridge opened), on the sync activity, or with the share dialog of a file or
// folder; a public link goes to the clipboard. Messages show in the main screen's queue.
void connectFileManagerScreens(FileManagerBridge& bridge, OndrelCloudApp& shell,
                               AppContext& context);

} // namespace ondrel
