/*
 * Installs a content filter on the web view before the first navigation. use_builtin_libraries
 * starts an asynchronous compile in a temporary folder and returns; on_saved later removes the
 * folder, adds the filter and runs the continuation. A failure is logged and the continuation
 * still runs, provided the view exists.
 */
#include "library_filter.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "startup.h"
#include "view_guard.h"

namespace {

constexpr const char* FILTER_ID = "builtin-libraries";

// The address as a whole-address pattern: every character that the rule
// language reads as an operator is escaped.
std::string exact_pattern(std::string_view url) {
    // The anchors rule out longer addresses, and "three.min.js" becomes "three\.min\.js", so a dot
    // matches only a dot.
    std::string out = "^";
    for (char c : url) {
        if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out + "$";
}

template <typename T>
struct GObjectDeleter {
    void operator()(T* p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// A filter on its way: WebKit compiles the rules into a store on disk while
// the UI loop runs. The compiled filter stays in memory once made, so a
// private folder serves and is removed right after.
struct Compiling {
    std::string dir;
    GObjectPtr<WebKitUserContentFilterStore> store;
    // The view may go while the compile runs; on_saved asks the guard instead of keeping a bare
    // pointer.
    ViewGuard view;
    std::function<void()> then;
};

void report(const std::string& error) { log_line("content filter: " + error); }

// Takes back ownership of the Compiling object released to the save call, so it is freed on every
// path.
void on_saved(GObject* store, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Compiling> compiling(static_cast<Compiling*>(data));
    GError* error = nullptr;
    WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    std::error_code ignored;
    // Runs before the outcome is looked at, so the folder goes after a failure too; the error code
    // keeps a failed removal from throwing into GLib's C code.
    std::filesystem::remove_all(compiling->dir, ignored);
    if (error) {
        report(error->message);
        g_error_free(error);
    }
    WebKitWebView* view = compiling->view.view();
    if (filter && view) webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(view), filter);
    // Drops the reference that the finish call handed over.
    if (filter) webkit_user_content_filter_unref(filter);
    if (view) compiling->then();
}

}  // namespace

std::string block_rules(std::span<const std::string_view> urls) {
    nlohmann::json rules = nlohmann::json::array();
    for (auto url : urls) {
        rules.push_back({{"trigger", {{"url-filter", exact_pattern(url)}, {"url-filter-is-case-sensitive", true}}},
                         {"action", {{"type", "block"}}}});
    }
    return rules.dump();
}

void use_builtin_libraries(webview_t w, std::function<void()> then) {
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(webview_get_window(w))));
    std::string dir = (std::filesystem::temp_directory_path() / "stonefold-filter-XXXXXX").string();
    // mkdtemp writes the final name over the X's in dir itself, so dir holds the real path from
    // here on.
    if (!mkdtemp(dir.data())) {
        report("cannot make a folder in " + std::filesystem::temp_directory_path().string());
        return then();
    }
    GObjectPtr<WebKitUserContentFilterStore> store(webkit_user_content_filter_store_new(dir.c_str()));
    // Owned by on_saved from the save call on; then is moved in here and must not be called below.
    auto* compiling = new Compiling{dir, std::move(store), ViewGuard(view), std::move(then)};
    const std::string rules = block_rules(CDN_LIBRARY_URLS);
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    webkit_user_content_filter_store_save(compiling->store.get(), FILTER_ID, source, nullptr, on_saved, compiling);
    g_bytes_unref(source);
}
