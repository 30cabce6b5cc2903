/*
 * Finds the user's folders from the environment, stops the program when no window can be opened,
 * and keeps the page's WebRTC bridge alive inside PageServices. A PageServices has to be made
 * before the page is loaded, because the bridge installs its script for documents still to come.
 */
#include "platform.h"

#include <cstdlib>

#include "rtc_bridge.h"
#include "startup.h"
#include "user_dirs.h"

std::string user_config_dir() { return config_dir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")); }

std::string user_pictures_dir() {
    const char* home = std::getenv("HOME");
    return pictures_dir_in(user_config_dir(), home ? home : "");
}

void no_window() {
    const char* display = std::getenv("DISPLAY");
    // An unset DISPLAY is shown as "", since a null pointer cannot be appended to a string.
    fatal_stop(std::string("create window: cannot open display \"") + (display ? display : "") + "\"");
}

struct PageServices::State {
    State(webview_t w, const std::string& page_origin) : rtc(w, page_origin) {}
    RtcBridge rtc;
};

namespace {

// Lets the page use WebRTC where the web engine was built with it; rooms
// need it for their data channels.
void enable_webrtc(webview_t w) {
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(webview_get_window(w)));
    webkit_settings_set_enable_webrtc(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
}

}  // namespace

PageServices::PageServices(webview_t w, const std::string& page_origin) {
    enable_webrtc(w);
    state_ = std::make_unique<State>(w, page_origin);
}

// Defaulted here because State is a complete type at this point, which destroying it requires.
PageServices::~PageServices() = default;

void PageServices::shutdown() { state_->rtc.shutdown(); }
