// A WebView2 runtime that is found but fails to start: the client library
// the web view's engine loads from a runtime's folder, refusing to make an
// environment every time it is asked.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(bool, int, PCWSTR, IUnknown*,
                                                                                                     IUnknown*) {
    return E_FAIL;
}

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return S_FALSE; }
