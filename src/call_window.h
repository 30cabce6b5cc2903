// What bind_call (bound_call.cpp) needs of the system's web view for the
// calls of one window; src/platform/*/bind_call.cpp make it for each system.
#pragma once

#include <string>

#include "bound_call.h"

// The calls of one window: its worker and what settling a call on its page
// takes. Made on first use and kept as long as the process.
struct CallWindow;
CallWindow& call_window(webview_t w);
CallWorker& call_worker(CallWindow& window);

// On the UI thread: the window's page is a document of origin.
bool shows_page_of(CallWindow& window, const std::string& origin);

// From any thread: settles the call seq on the window's page with reply when
// the UI loop next runs; once the window is gone, nothing.
void settle_call(CallWindow& window, const std::string& seq, CallReply reply);
