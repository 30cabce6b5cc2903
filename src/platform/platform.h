// What the program's main flow does differently on each system. Each folder
// beside this file implements it for one system (linux/: GTK and WebKitGTK;
// windows/: Win32 and WebView2), together with the system's side of these
// headers of src/: files.h (folders and error texts), slot_files.h (slot
// files), bound_call.h (bind_call, finish_calls_by), close_after_save.h and
// library_filter.h (use_builtin_libraries) and export_dialog.h.
#pragma once

#include <memory>
#include <string>

#include "webview.h"

// The per-user configuration directory the saves folder goes in, or "" when
// the system names none.
std::string user_config_dir();

// The user's pictures folder, where screenshots go, or "" when the system
// names none.
std::string user_pictures_dir();

// webview_create made no window: says why where the player sees it, then
// ends the process with status 1.
[[noreturn]] void no_window();

// What the page needs of the window beyond its bound calls, for as long as
// the window lives: on Linux, WebRTC switched on and the data-channel bridge
// for a web engine built without WebRTC; on Windows nothing, the web view
// has data channels of its own. Make it before CloseAfterSave.
class PageServices {
public:
    PageServices(webview_t w, const std::string& page_origin);
    ~PageServices();
    PageServices(const PageServices&) = delete;
    PageServices& operator=(const PageServices&) = delete;

    // After the UI loop has ended: lets peers hear of the close before the
    // process ends.
    void shutdown();

    struct State;

private:
    std::unique_ptr<State> state_;
};
