#include "close_after_save.h"

#include <csignal>
#include <optional>

#include <glib-unix.h>

#include "startup.h"
#include "view_guard.h"

using Clock = std::chrono::steady_clock;

struct CloseAfterSave::State {
    GtkWidget* window;
    ViewGuard view;
    std::string page_origin;
    std::chrono::milliseconds limit;
    std::optional<Clock::time_point> asked_at{};
    bool closed = false;
    unsigned timer = 0;
    unsigned signal_sources[2] = {};
};

namespace {

using State = CloseAfterSave::State;

// The page's own saveBeforeClose saves what is unsaved at once and settles
// when that is in its slot or has failed; this waits for it.
constexpr const char* kSaveScript = R"js(if (typeof saveBeforeClose === "function") await saveBeforeClose();)js";

// The webview library ends the UI loop when its window goes.
void close_window(State& state) {
    if (state.closed) return;
    state.closed = true;
    if (state.timer) g_source_remove(state.timer);
    state.timer = 0;
    gtk_widget_destroy(state.window);
}

void on_saved(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        log_line(std::string("close: the page could not save: ") + error->message);
        g_error_free(error);
    }
    close_window(*static_cast<State*>(data));
}

gboolean on_time_limit(gpointer data) {
    auto& state = *static_cast<State*>(data);
    state.timer = 0;
    log_line("close: the page had not saved within " + std::to_string(state.limit.count()) + " ms; closing without waiting for it");
    close_window(state);
    return G_SOURCE_REMOVE;
}

void ask_page_to_save(State& state, WebKitWebView* view) {
    state.timer = g_timeout_add(static_cast<unsigned>(state.limit.count()), on_time_limit, &state);
    webkit_web_view_call_async_javascript_function(view, kSaveScript, -1, nullptr, nullptr, nullptr, nullptr, on_saved, &state);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto& state = *static_cast<State*>(data);
    if (state.asked_at) return TRUE;  // already closing
    state.asked_at = Clock::now();
    WebKitWebView* view = state.view.view();
    if (view && shows_origin(view, state.page_origin)) ask_page_to_save(state, view);
    else close_window(state);
    return TRUE;  // the window stays until the page has saved
}

// Asks as the window manager would, so that every handler of the close
// request hears of it.
void request_close(State& state) { gtk_window_close(GTK_WINDOW(state.window)); }

void on_page_close(WebKitWebView*, gpointer data) { request_close(*static_cast<State*>(data)); }

gboolean on_signal(gpointer data) {
    request_close(*static_cast<State*>(data));
    return G_SOURCE_CONTINUE;
}

}  // namespace

CloseAfterSave::CloseAfterSave(webview_t w, std::string page_origin, std::chrono::milliseconds limit) {
    auto* window = static_cast<GtkWidget*>(webview_get_window(w));
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    state_.reset(new State{window, ViewGuard(view), std::move(page_origin), limit});
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), state_.get());
    g_signal_connect(view, "close", G_CALLBACK(on_page_close), state_.get());
    state_->signal_sources[0] = g_unix_signal_add(SIGTERM, on_signal, state_.get());
    state_->signal_sources[1] = g_unix_signal_add(SIGINT, on_signal, state_.get());
}

CloseAfterSave::~CloseAfterSave() {
    for (unsigned source : state_->signal_sources) g_source_remove(source);
    if (state_->timer) g_source_remove(state_->timer);
    if (!state_->view.view()) return;  // the window went, and its handlers with it
    g_signal_handlers_disconnect_by_data(state_->window, state_.get());
    g_signal_handlers_disconnect_by_data(state_->view.view(), state_.get());
}

Clock::time_point CloseAfterSave::deadline() const { return state_->asked_at.value_or(Clock::now()) + state_->limit; }
