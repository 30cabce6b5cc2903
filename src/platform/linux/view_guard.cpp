/*
 * Checks a web view's address and tracks the view's life by a GObject weak pointer.
 */
#include "view_guard.h"

#include <string_view>

bool shows_origin(WebKitWebView* view, const std::string& origin) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(origin + "/");
}

ViewGuard::ViewGuard(WebKitWebView* view) : view_(view) {
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

ViewGuard::~ViewGuard() {
    // Otherwise GObject would later write null into a destroyed guard.
    if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}
