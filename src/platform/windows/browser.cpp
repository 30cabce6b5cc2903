/*
 * Gets from a webview handle to its window, its WebView2 browser and the shown address, and lets
 * hooks see a window's messages first. hook_window puts hooked_procedure in place of the window's
 * own procedure, and a map shared by the two holds that procedure and the hooks. A message runs
 * through the hooks until one answers; otherwise it reaches the original procedure.
 */
#include "browser.h"

#include <list>
#include <map>

#include "wide_text.h"

HWND window_of(webview_t w) { return static_cast<HWND>(webview_get_window(w)); }

ICoreWebView2* browser_of(webview_t w) {
    auto* controller = static_cast<ICoreWebView2Controller*>(webview_get_native_handle(w, WEBVIEW_NATIVE_HANDLE_KIND_BROWSER_CONTROLLER));
    ICoreWebView2* browser = nullptr;
    if (!controller || FAILED(controller->get_CoreWebView2(&browser)) || !browser) return nullptr;
    browser->Release();  // the controller keeps it
    return browser;
}

std::string document_address(ICoreWebView2* browser) {
    LPWSTR source = nullptr;
    if (!browser || FAILED(browser->get_Source(&source)) || !source) return {};
    std::string address = narrow(source);
    CoTaskMemFree(source);
    return address;
}

// The slash ends the port: an origin on port 80 does not match a page on port 8080.
bool shows_origin(webview_t w, const std::string& origin) { return document_address(browser_of(w)).starts_with(origin + "/"); }

namespace {

struct HookedWindow {
    WNDPROC original;
    std::list<WindowHook> hooks;  // the latest first
};

// Only the UI thread touches these.
std::map<HWND, HookedWindow>& hooked_windows() {
    static std::map<HWND, HookedWindow> windows;
    return windows;
}

LRESULT CALLBACK hooked_procedure(HWND window, UINT message, WPARAM wp, LPARAM lp) {
    auto found = hooked_windows().find(window);
    if (found == hooked_windows().end()) return DefWindowProcW(window, message, wp, lp);
    const WNDPROC original = found->second.original;
    // The copy also keeps a hook alive that destroys the window, since the nested WM_NCDESTROY
    // clears the list.
    for (auto& hook : std::list<WindowHook>(found->second.hooks)) {  // a copy: hooks may add hooks
        if (auto result = hook(window, message, wp, lp)) return *result;
    }
    // The entry stays (a hook may still be running further up the stack),
    // without hooks: the window gets no more messages.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
        found->second.hooks.clear();
    }
    return CallWindowProcW(original, window, message, wp, lp);
}

}  // namespace

void hook_window(HWND window, WindowHook hook) {
    auto [found, added] = hooked_windows().try_emplace(window);
    // Only the first hook swaps the procedure; a second swap would store hooked_procedure as its
    // own original and recurse without end.
    if (added)
        found->second.original = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(hooked_procedure)));
    found->second.hooks.push_front(std::move(hook));
}
