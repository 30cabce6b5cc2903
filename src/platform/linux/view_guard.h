// Work aimed at the web view (an event to deliver, a reply to settle) can
// come due after the window has taken the view down with it; driving a view
// that is gone crashes the program. A guard tells whether the view is still
// there. And what the view shows decides who may use the program's calls.
#pragma once

#include <string>

#include <webkit2/webkit2.h>

// The view's current document belongs to origin ("http://127.0.0.1:PORT").
bool shows_origin(WebKitWebView* view, const std::string& origin);

class ViewGuard {
public:
    explicit ViewGuard(WebKitWebView* view);
    ~ViewGuard();
    ViewGuard(const ViewGuard&) = delete;
    ViewGuard& operator=(const ViewGuard&) = delete;

    // The view while it is alive; null once GTK has disposed of it.
    WebKitWebView* view() const { return view_; }

private:
    WebKitWebView* view_;  // cleared by GObject when the view is disposed of
};
