// The page's bound calls on WebView2: replies made on the window's worker
// thread are posted to the window and settled on the page from the UI loop.
#include "call_window.h"

#include <list>
#include <memory>
#include <utility>

#include "browser.h"

// The calls bound on one window, and the worker that answers them.
struct CallWindow {
    explicit CallWindow(webview_t w) : window(w), hwnd(window_of(w)) {}
    webview_t window;
    HWND hwnd;
    CallWorker worker;
};

namespace {

// Posted to the window with a Reply: settle it on the page.
constexpr UINT kSettleMessage = WM_APP + 0x51;

struct Reply {
    std::string seq;
    CallReply reply;
};

}  // namespace

CallWindow& call_window(webview_t w) {
    // Kept as long as the process: the web view keeps bare pointers into
    // these, and a list keeps their addresses.
    static std::list<CallWindow> windows;
    for (auto& window : windows)
        if (window.window == w) return window;
    CallWindow& window = windows.emplace_back(w);
    hook_window(window.hwnd, [w](HWND, UINT message, WPARAM, LPARAM lp) -> std::optional<LRESULT> {
        if (message != kSettleMessage) return std::nullopt;
        std::unique_ptr<Reply> pending(reinterpret_cast<Reply*>(lp));
        webview_return(w, pending->seq.c_str(), pending->reply.status, pending->reply.json.c_str());
        return 0;
    });
    return window;
}

CallWorker& call_worker(CallWindow& window) { return window.worker; }

bool shows_page_of(CallWindow& window, const std::string& origin) { return shows_origin(window.window, origin); }

// Once the window is gone, the message cannot be posted and the reply goes
// nowhere.
void settle_call(CallWindow& window, const std::string& seq, CallReply reply) {
    Reply* pending = nullptr;
    try {
        pending = new Reply{seq, std::move(reply)};
    } catch (...) {
        return;  // not even the rejection fits: the promise stays unsettled
    }
    if (!PostMessageW(window.hwnd, kSettleMessage, 0, reinterpret_cast<LPARAM>(pending))) delete pending;
}
