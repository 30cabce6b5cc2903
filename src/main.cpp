// Stonefold Lite desktop host: serves the embedded page on the loopback
// interface and shows it in one web-view window until the user closes it.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "asset_server.h"
#include "assets.h"
#include "bound_call.h"
#include "close_after_save.h"
#include "files.h"
#include "library_filter.h"
#include "rtc_bridge.h"
#include "save_slots.h"
#include "signal_option.h"
#include "startup.h"
#include "webview.h"
#include "world_calls.h"

namespace {

struct WindowDeleter {
    void operator()(void* w) const { webview_destroy(static_cast<webview_t>(w)); }
};
using Window = std::unique_ptr<void, WindowDeleter>;

// Lets the page use WebRTC where the web engine was built with it; rooms
// need it for their data channels.
void enable_webrtc(webview_t w) {
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(webview_get_window(w)));
    webkit_settings_set_enable_webrtc(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
}

// How long closing waits for the page's last save: long enough for a big
// world, short enough that a hung slot file does not keep the program
// alive.
constexpr std::chrono::seconds kCloseLimit{3};

std::string no_window_text() {
    const char* display = std::getenv("DISPLAY");
    return std::string("create window: cannot open display \"") + (display ? display : "") + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    auto command_line = parse_command_line(argc, argv);
    if (auto* error = std::get_if<std::string>(&command_line)) fatal_stop(*error);

    // The server lives as long as the process; it is never stopped.
    static AssetServer server(embedded_files());
    std::string address;
    try {
        address = server.start("127.0.0.1", 0);
    } catch (const std::exception& e) {
        fatal_stop(e.what());
    }
    const std::string origin = "http://" + address;
    const std::string page = origin + "/index.html" + page_query(std::get<CommandLine>(command_line));

    const std::string saves = saves_dir(config_dir(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
    if (auto error = make_dir_all(saves)) fatal_stop(*error);

    Window window(webview_create(debug_mode(std::getenv("DEBUG")), nullptr));
    if (!window) fatal_stop(no_window_text());
    webview_t w = window.get();
    webview_set_title(w, "Stonefold Lite");
    webview_set_size(w, 1280, 720, WEBVIEW_HINT_NONE);
    bind_world_calls(w, saves, origin, bind_save_slots(w, saves, origin));
    enable_webrtc(w);
    RtcBridge rtc(w, origin);
    CloseAfterSave closing(w, origin, kCloseLimit);  // after the bridge: peers hear of a close at once
    use_builtin_libraries(w, [w, &page] { webview_navigate(w, page.c_str()); });
    webview_run(w);
    if (!finish_calls_by(w, closing.deadline()))
        end_now("close: a save was still under way at the time limit; the program ends without it");
    rtc.shutdown();  // peers hear of the close before the process ends
    return 0;
}
