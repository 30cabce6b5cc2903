#include "rtc_bridge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>

#include "assets.h"
#include "bound_call.h"
#include "rtc_command.h"
#include "rtc_engine.h"
#include "rtc_events.h"
#include "rtc_page_watch.h"
#include "view_guard.h"

namespace {

constexpr std::string_view kShimPath = "rtc-shim.js";

std::string_view shim_source() {
    for (const EmbeddedFile& file : embedded_files())
        if (file.path == kShimPath) return file.data;
    return {};
}

WebKitWebView* web_view(webview_t w) { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(webview_get_window(w)))); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer engine) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<RtcEngine*>(engine)->close_all();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer engine) {
    static_cast<RtcEngine*>(engine)->close_all();
    return FALSE;  // the window closes as usual
}

// The page has run a delivery of events (or it failed, the page being gone):
// the queue may hand on the next one.
void on_events_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<RtcEventQueue>> queue(static_cast<std::weak_ptr<RtcEventQueue>*>(data));
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value) g_object_unref(value);
    if (auto events = queue->lock()) events->delivered();
}

}  // namespace

RtcBridge::RtcBridge(webview_t w, std::string page_origin)
    : page_origin_(std::move(page_origin)), view_(std::make_unique<ViewGuard>(web_view(w))) {
    events_ = std::make_shared<RtcEventQueue>([this](const std::string& batch) {
        if (!view_->view()) return;  // the window took the view down; nobody is left to hear
        timed(longest_delivery_ms_, [&] {
            const std::string script = "window.__sfRtcEvents && __sfRtcEvents(" + batch + ")";
            webkit_web_view_evaluate_javascript(view_->view(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                                nullptr, on_events_delivered, new std::weak_ptr<RtcEventQueue>(events_));
        });
    });
    engine_ = std::make_unique<RtcEngine>(*events_);

    // A batch the engine cannot read at all rejects the call, so that the
    // page fails each of its commands.
    bind_call(w, "sfRtc", page_origin_, [this](std::string_view args_json) {
        std::optional<std::string> refusal;
        timed(longest_call_ms_, [&] {
            auto batch = decode_rtc_batch(args_json);
            if (auto* commands = std::get_if<RtcBatch>(&batch)) engine_->submit(std::move(*commands));
            else refusal = std::get<std::string>(std::move(batch));
        });
        return refusal ? reject_reply(*refusal) : resolve_reply({});
    }, CallThread::Ui);
    // After the binding: the shim takes the bound function when it runs.
    // It is an expression of a function taking the page's origin.
    const std::string origin_json = nlohmann::json(page_origin_).dump();
    webview_init(w, (std::string(shim_source()) + "(" + origin_json + ");").c_str());
    g_signal_connect(web_view(w), "load-changed", G_CALLBACK(on_load_changed), engine_.get());
    // The user closing the window: peers hear of it at once, while the
    // window goes down.
    g_signal_connect(webview_get_window(w), "delete-event", G_CALLBACK(on_delete_event), engine_.get());
    page_watch_ = std::make_unique<RtcPageWatch>(web_view(w), [engine = engine_.get()] { engine->close_all(); });
}

RtcBridge::~RtcBridge() { shutdown(); }

template <typename Work>
void RtcBridge::timed(double& longest_ms, Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

void RtcBridge::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    page_watch_->stop();
    engine_->shutdown();
    if (std::getenv("STONEFOLD_RTC_STATS"))
        std::fprintf(stderr, "rtc: longest UI-thread work: bridge call %.3f ms, event delivery %.3f ms\n", longest_call_ms_,
                     longest_delivery_ms_);
}
