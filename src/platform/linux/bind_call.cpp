// The page's bound calls on WebKitGTK: each call is checked for the page's
// origin on the UI thread, answered on the window's worker thread and settled
// on the page from the UI loop.
#include "call_window.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <utility>

#include "view_guard.h"

// The calls bound on one window, and the worker that answers them.
struct CallWindow {
    explicit CallWindow(webview_t w) : window(w), view(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(webview_get_window(w))))) {}
    webview_t window;
    WebKitWebView* view;
    CallWorker worker;
    std::atomic<bool> open{true};  // false once the window is gone: no more replies
};

namespace {

// The web view's bridge cannot read a call whose JSON text holds a raw U+007F
// (the page's JSON writer leaves it unescaped), and hands the handler an empty
// argument list instead. Before any page script runs, this wraps the bridge's
// sending function so that each such character travels as the equivalent
// escape \u007f; it can stand only inside a string there.
constexpr const char* kEscapeDeleteScript = R"js(
(function () {
  var send = window.external.invoke;
  window.external.invoke = function (s) { return send(s.replace(/\x7f/g, "\\u007f")); };
})();
)js";

// Settles a call on the page as the web view's own reply script would (its
// promise waits in window._rpc under the call's sequence number), but takes
// the reply as an argument instead of as a string literal in the script's
// text: the web view would escape the reply once more on the way and the page
// would parse it twice, which for a large slot costs more than all the file
// work.
constexpr const char* kSettleBody = R"js(
var call = window._rpc[seq];
delete window._rpc[seq];
var result = JSON.parse(reply);
if (status === 0) call.resolve(result); else call.reject(result);
)js";

// The arguments of kSettleBody for one reply. The reply's text is lent to the
// variant, not copied, and freed with it.
GVariant* settle_arguments(const std::string& seq, CallReply reply) {
    auto* text = new std::string(std::move(reply.json));
    GVariant* reply_text = g_variant_new_from_data(G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, /*trusted=*/TRUE,
                                                   [](gpointer t) { delete static_cast<std::string*>(t); }, text);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "seq", g_variant_new_string(seq.c_str()));
    g_variant_builder_add(&builder, "{sv}", "status", g_variant_new_int32(reply.status));
    g_variant_builder_add(&builder, "{sv}", "reply", reply_text);
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

struct PendingReply {
    CallWindow* calls;
    GVariant* arguments;
};

// Runs on the UI thread, which alone may drive the web view. Replies queued
// one after another run in that order, as the page's scripts do.
gboolean settle_on_page(gpointer arg) {
    auto* pending = static_cast<PendingReply*>(arg);
    if (pending->calls->open)
        webkit_web_view_call_async_javascript_function(pending->calls->view, kSettleBody, -1, pending->arguments, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr);
    g_variant_unref(pending->arguments);
    delete pending;
    return G_SOURCE_REMOVE;
}

// Settles the call seq with reply, from any thread. Should even this run out
// of memory, the call is rejected with a short text.
void send_reply(CallWindow& calls, const std::string& seq, CallReply reply) {
    GVariant* arguments;
    try {
        arguments = settle_arguments(seq, std::move(reply));
    } catch (...) {
        arguments = settle_arguments(seq, kOutOfMemory);
    }
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, settle_on_page, new PendingReply{&calls, arguments}, nullptr);
}

// When the window goes, the web view goes with it: the calls already made
// are still carried out (finish_calls_by waits for them), but no longer
// answered.
void stop_answering(GtkWidget*, gpointer arg) { static_cast<CallWindow*>(arg)->open = false; }

}  // namespace

CallWindow& call_window(webview_t w) {
    // Kept as long as the process: the web view keeps bare pointers into
    // these, and a list keeps their addresses.
    static std::list<CallWindow> windows;
    auto found = std::find_if(windows.begin(), windows.end(), [w](const CallWindow& c) { return c.window == w; });
    if (found != windows.end()) return *found;
    CallWindow& calls = windows.emplace_back(w);
    webview_init(w, kEscapeDeleteScript);
    g_signal_connect(webview_get_window(w), "destroy", G_CALLBACK(stop_answering), &calls);
    return calls;
}

CallWorker& call_worker(CallWindow& window) { return window.worker; }

bool shows_page_of(CallWindow& window, const std::string& origin) { return shows_origin(window.view, origin); }

void settle_call(CallWindow& window, const std::string& seq, CallReply reply) {
    if (window.open) send_reply(window, seq, std::move(reply));
}
