// The window's WebView2 browser beyond the webview library's plain interface,
// and the window's messages before the library's own window procedure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "webview.h"

// The interface ids this program asks for or implements (MinGW's headers
// have no __uuidof for the SDK's interfaces).
inline constexpr IID kIID_ICoreWebView2_2{0x9E8F0CF8, 0xE670, 0x4B5E, {0xB2, 0xBC, 0x73, 0xE0, 0x61, 0xE3, 0x18, 0x4C}};
inline constexpr IID kIID_WebResourceRequestedHandler{0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr IID kIID_WindowCloseRequestedHandler{0x5c19e9e0, 0x092f, 0x486b, {0xaf, 0xfa, 0xca, 0x82, 0x31, 0x91, 0x30, 0x39}};

// A COM object that answers one WebView2 event (or completion) interface with
// a function. Made with a reference count of 1; the caller releases it once
// it has handed it to the browser.
template <typename Interface, const IID& iid, typename... Args>
class EventHandler final : public Interface {
public:
    explicit EventHandler(std::function<HRESULT(Args...)> handle) : handle_(std::move(handle)) {}
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = InterlockedDecrement(&references_);
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, iid) || IsEqualIID(riid, IID_IUnknown)) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return handle_(args...); }

private:
    std::function<HRESULT(Args...)> handle_;
    LONG references_ = 1;
};

// The window of w.
HWND window_of(webview_t w);

// The browser of w (not AddRef'd); null when its runtime did not start.
ICoreWebView2* browser_of(webview_t w);

// The address of the document the browser shows, "" when there is none.
std::string document_address(ICoreWebView2* browser);

// The browser of w shows a document of origin ("http://127.0.0.1:PORT").
bool shows_origin(webview_t w, const std::string& origin);

// Runs hook on each message to the window before the webview library's own
// window procedure; a hook that answers a result keeps the message from the
// procedure (and from the hooks added before it). Hooks last as long as the
// window.
using WindowHook = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;
void hook_window(HWND window, WindowHook hook);
