// The page's two libraries on Windows: the web view's requests for their CDN
// addresses are answered with the program's own copies, so the page never
// waits on the network for them. The copies are the same bytes the CDN
// serves, so the page's integrity check passes.
#include "library_filter.h"

#include <shlwapi.h>

#include <algorithm>

#include "assets.h"
#include "browser.h"
#include "startup.h"
#include "wide_text.h"

namespace {

// The embedded copy for a requested address, if it is one of the two.
const EmbeddedFile* builtin_copy(const std::string& url) {
    if (std::find(CDN_LIBRARY_URLS.begin(), CDN_LIBRARY_URLS.end(), url) == CDN_LIBRARY_URLS.end()) return nullptr;
    const std::string path = builtin_library_path(url);
    for (const auto& file : embedded_files())
        if (file.path == path) return &file;
    return nullptr;
}

HRESULT answer(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args) {
    ICoreWebView2WebResourceRequest* request = nullptr;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(&uri))) {
        if (request) request->Release();
        return S_OK;
    }
    const EmbeddedFile* file = builtin_copy(narrow(uri));
    CoTaskMemFree(uri);
    request->Release();
    if (!file) return S_OK;  // not one of the two: the request goes on
    IStream* body = SHCreateMemStream(reinterpret_cast<const BYTE*>(file->data.data()), static_cast<UINT>(file->data.size()));
    ICoreWebView2WebResourceResponse* response = nullptr;
    // Scripts the page loads with crossorigin and an integrity digest.
    const wchar_t* headers = L"Content-Type: text/javascript; charset=utf-8\r\nAccess-Control-Allow-Origin: *";
    if (body && SUCCEEDED(environment->CreateWebResourceResponse(body, 200, L"OK", headers, &response))) {
        args->put_Response(response);
        response->Release();
    }
    if (body) body->Release();
    return S_OK;
}

}  // namespace

void use_builtin_libraries(webview_t w, std::function<void()> then) {
    ICoreWebView2* browser = browser_of(w);
    ICoreWebView2_2* browser2 = nullptr;
    ICoreWebView2Environment* environment = nullptr;
    if (!browser || FAILED(browser->QueryInterface(kIID_ICoreWebView2_2, reinterpret_cast<void**>(&browser2))) ||
        FAILED(browser2->get_Environment(&environment))) {
        log_line("library requests: this WebView2 runtime cannot answer them; the page asks the CDN first");
        if (browser2) browser2->Release();
        return then();
    }
    browser2->Release();
    for (auto url : CDN_LIBRARY_URLS)
        browser->AddWebResourceRequestedFilter(wide(url).c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    using Handler = EventHandler<ICoreWebView2WebResourceRequestedEventHandler, kIID_WebResourceRequestedHandler, ICoreWebView2*,
                                 ICoreWebView2WebResourceRequestedEventArgs*>;
    // The handler keeps the environment as long as the browser keeps it.
    auto* handler = new Handler([environment](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) { return answer(environment, args); });
    EventRegistrationToken token{};
    browser->add_WebResourceRequested(handler, &token);
    handler->Release();
    then();
}
