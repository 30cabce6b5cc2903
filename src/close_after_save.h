// How the program ends, the same way whatever asks for it: the window
// manager (the title bar's close button, Alt+F4), the page closing itself
// (window.close()), SIGTERM or SIGINT. Each becomes the window's close
// request (delete-event), and the page is asked first to save what it has
// not saved. The window goes once that save has settled, or at a time limit
// when it has not (a page that hangs, a slot file that cannot be written),
// and the UI loop ends with it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "webview.h"

class CloseAfterSave {
public:
    // Make it after whatever else handles the window's close request (the
    // room's data channels, which close at once): once this has seen the
    // request, the window no longer hears of it. Only a document of
    // page_origin is asked to save.
    CloseAfterSave(webview_t w, std::string page_origin, std::chrono::milliseconds limit);
    ~CloseAfterSave();
    CloseAfterSave(const CloseAfterSave&) = delete;
    CloseAfterSave& operator=(const CloseAfterSave&) = delete;

    // When the close was asked for, plus the time limit: what is still being
    // saved after the window has gone is waited for until then, no longer.
    std::chrono::steady_clock::time_point deadline() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};
