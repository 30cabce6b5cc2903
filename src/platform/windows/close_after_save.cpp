// Closing on Windows: the window's close (the title bar's button, Alt+F4,
// the taskbar's Close) and the page closing itself (window.close()) become
// the window's WM_CLOSE, which asks the page to save first. The window goes
// once the page has answered, or at the time limit.
#include "close_after_save.h"

#include <optional>

#include "bound_call.h"
#include "browser.h"
#include "startup.h"
#include "wide_text.h"

using Clock = std::chrono::steady_clock;

namespace {

// The page calls this back once its last save has settled.
constexpr const char* kSavedCall = "sfClosingSaved";

// The page's own saveBeforeClose saves what is unsaved at once and settles
// when that is in its slot or has failed.
constexpr const char* kSaveScript = R"js((async () => {
  try { if (typeof saveBeforeClose === "function") await saveBeforeClose(); }
  finally { window.sfClosingSaved(); }
})();)js";

// The timer of the time limit, on the window.
constexpr UINT_PTR kLimitTimer = 0x5f1;

// Posted to the window once the page has saved.
constexpr UINT kSavedMessage = WM_APP + 0x52;

}  // namespace

struct CloseAfterSave::State {
    webview_t w;
    HWND window;
    std::string page_origin;
    std::chrono::milliseconds limit;
    std::optional<Clock::time_point> asked_at{};
    bool closed = false;
};

namespace {

using State = CloseAfterSave::State;

// The webview library ends the UI loop when its window goes.
void close_window(State& state) {
    if (state.closed) return;
    state.closed = true;
    KillTimer(state.window, kLimitTimer);
    DestroyWindow(state.window);
}

std::optional<LRESULT> on_message(State& state, UINT message, WPARAM wp) {
    if (message == WM_TIMER && wp == kLimitTimer) {
        log_line("close: the page had not saved within " + std::to_string(state.limit.count()) + " ms; closing without waiting for it");
        close_window(state);
        return 0;
    }
    if (message == kSavedMessage) {
        close_window(state);
        return 0;
    }
    if (message != WM_CLOSE) return std::nullopt;
    if (state.asked_at) return 0;  // already closing
    state.asked_at = Clock::now();
    ICoreWebView2* browser = browser_of(state.w);
    if (!browser || !shows_origin(state.w, state.page_origin)) {
        close_window(state);
        return 0;
    }
    SetTimer(state.window, kLimitTimer, static_cast<UINT>(state.limit.count()), nullptr);
    if (FAILED(browser->ExecuteScript(wide(kSaveScript).c_str(), nullptr))) close_window(state);
    return 0;  // the window stays until the page has saved
}

// The page's window.close() asks for the window's close, as the title bar's
// button does.
void listen_for_page_close(State& state) {
    ICoreWebView2* browser = browser_of(state.w);
    if (!browser) return;
    using Handler = EventHandler<ICoreWebView2WindowCloseRequestedEventHandler, kIID_WindowCloseRequestedHandler, ICoreWebView2*, IUnknown*>;
    auto* handler = new Handler([window = state.window](ICoreWebView2*, IUnknown*) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return S_OK;
    });
    EventRegistrationToken token{};
    browser->add_WindowCloseRequested(handler, &token);
    handler->Release();
}

}  // namespace

CloseAfterSave::CloseAfterSave(webview_t w, std::string page_origin, std::chrono::milliseconds limit) {
    state_.reset(new State{w, window_of(w), std::move(page_origin), limit});
    State* state = state_.get();
    hook_window(state->window, [state](HWND, UINT message, WPARAM wp, LPARAM) { return on_message(*state, message, wp); });
    listen_for_page_close(*state);
    bind_call(
        w, kSavedCall, state->page_origin,
        [state](std::string_view) {
            if (state->asked_at) PostMessageW(state->window, kSavedMessage, 0, 0);
            return resolve_reply({});
        },
        CallThread::Ui);
}

CloseAfterSave::~CloseAfterSave() = default;

Clock::time_point CloseAfterSave::deadline() const { return state_->asked_at.value_or(Clock::now()) + state_->limit; }
