// The page asks a public CDN for its two script libraries first and loads the
// copies inside the program only when that fails. In the desktop program the
// web view never asks the CDN for them: on Linux a content filter refuses
// exactly those two addresses, so the page takes the built-in copies at once;
// on Windows the web view's requests for them are answered with the built-in
// copies themselves. Start-up never waits on the network for them.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "webview.h"

// The page's CDN addresses of three.js and PeerJS, exactly as it names them.
inline constexpr std::array<std::string_view, 2> CDN_LIBRARY_URLS = {
    "https://unpkg.com/three@0.149.0/build/three.min.js",
    "https://unpkg.com/peerjs@1.5.2/dist/peerjs.min.js",
};

// The asset tree's path of the built-in copy of a CDN library address:
// "vendor/" + the package and version + "/" + the file name
// ("vendor/three@0.149.0/three.min.js").
inline std::string builtin_library_path(std::string_view url) {
    const std::string_view host = "https://unpkg.com/";
    if (!url.starts_with(host)) return {};
    url.remove_prefix(host.size());
    const auto package_end = url.find('/');
    const auto name_start = url.rfind('/');
    if (package_end == std::string_view::npos) return {};
    return "vendor/" + std::string(url.substr(0, package_end)) + "/" + std::string(url.substr(name_start + 1));
}

// The content-filter rules (WebKit's JSON rule-list format) that block exactly
// the given addresses: any other address, even one with a query or fragment
// added, does not match.
std::string block_rules(std::span<const std::string_view> urls);

// Linux: installs the filter for CDN_LIBRARY_URLS on w's web view, then runs then
// (which navigates): the filter must be in place before the page loads.
// WebKit makes the filter while the UI loop runs, so nothing of the program
// runs inside a second, nested loop meanwhile; then does not run once the
// view is gone. When the filter cannot be made, one line on standard error
// says why and then still runs: the page works, only it asks the CDN first.
// Windows: answers the web view's requests for CDN_LIBRARY_URLS from the
// embedded copies, then runs then at once.
void use_builtin_libraries(webview_t w, std::function<void()> then);
