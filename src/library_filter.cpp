/*
 * Makes the web view refuse to load the addresses in CDN_LIBRARY_URLS. block_rules writes a JSON
 * rule for each address, and compile_and_add has WebKit compile the rules and attaches the
 * resulting filter to the view's content manager. Compiling is asynchronous, so the main loop is
 * run until on_saved reports back through a shared Compiled. A failure is printed to stderr and
 * the function returns normally, leaving the view without the filter.
 */
#include "library_filter.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "startup.h"

namespace {

constexpr const char* FILTER_ID = "builtin-libraries";

// The address as a whole-address pattern: every character that the rule
// language reads as an operator is escaped.
std::string exact_pattern(std::string_view url) {
    std::string out = "^";
    for (char c : url) {
        // "x.js" becomes "^x\.js$"; unescaped, the dot would match any character, and without the
        // anchors longer addresses would match too.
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

// Lives on the stack of compile_and_add, which must not return before on_saved has filled it.
struct Compiled {
    bool done = false;
    WebKitUserContentFilter* filter = nullptr;
    std::string error;
};

void on_saved(GObject* store, GAsyncResult* result, gpointer data) {
    auto* out = static_cast<Compiled*>(data);
    GError* error = nullptr;
    out->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    if (error) {
        out->error = error->message;
        g_error_free(error);
    }
    // Set on failure too, since the waiting loop has no other way to end.
    out->done = true;
}

// WebKit compiles rules into a store on disk; the compiled filter stays in
// memory once made, so a private folder serves and is removed right after.
std::optional<std::string> compile_and_add(WebKitUserContentManager* manager, const std::string& rules) {
    std::string dir = (std::filesystem::temp_directory_path() / "stonefold-filter-XXXXXX").string();
    // mkdtemp replaces the X's inside dir itself, so dir names the real folder from here on.
    if (!mkdtemp(dir.data())) return "content filter: cannot make a folder in " + std::filesystem::temp_directory_path().string();
    GObjectPtr<WebKitUserContentFilterStore> store(webkit_user_content_filter_store_new(dir.c_str()));
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    Compiled compiled;
    webkit_user_content_filter_store_save(store.get(), FILTER_ID, source, nullptr, on_saved, &compiled);
    g_bytes_unref(source);
    while (!compiled.done) g_main_context_iteration(nullptr, TRUE);
    std::error_code ignored;
    // Runs before the result is checked, so the folder goes after a failed compile too. With an
    // error code given, a failed removal is ignored instead of thrown.
    std::filesystem::remove_all(dir, ignored);
    if (!compiled.filter) return "content filter: " + compiled.error;
    webkit_user_content_manager_add_filter(manager, compiled.filter);
    // The manager holds its own reference, so the one from save_finish is released.
    webkit_user_content_filter_unref(compiled.filter);
    return std::nullopt;
}

}  // namespace

std::string block_rules(std::span<const std::string_view> urls) {
    nlohmann::json rules = nlohmann::json::array();
    for (auto url : urls) {
        // The nested braces become JSON objects. Case sensitivity is asked for because WebKit's
        // url-filter otherwise ignores letter case.
        rules.push_back({{"trigger", {{"url-filter", exact_pattern(url)}, {"url-filter-is-case-sensitive", true}}},
                         {"action", {{"type", "block"}}}});
    }
    return rules.dump();
}

void use_builtin_libraries(webview_t w) {
    // Relies on the web view being the direct child of the window. Call this on the thread that
    // runs the main loop; other events may be handled while the rules compile.
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(webview_get_window(w)));
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    if (auto error = compile_and_add(manager, block_rules(CDN_LIBRARY_URLS))) {
        std::string line = fatal_line(std::time(nullptr), *error) + "\n";
        std::fputs(line.c_str(), stderr);
    }
}
