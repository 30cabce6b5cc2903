/*
 * Checks a page's iceServers list and rewrites it as the URIs in IceServers. Each entry's URLs are
 * gathered first, then its username and credential, and then each URL is split into scheme, host,
 * port and transport and put together anew from the checked parts. A mistake in one entry refuses
 * the whole list, with a text that names the entry. Of the STUN servers the first plain one is
 * kept; TURN servers are all kept, in order.
 */
#include "rtc_ice_servers.h"

#include <cctype>
#include <charconv>
#include <optional>

#include "url_path.h"

using nlohmann::json;

namespace {

constexpr std::size_t kMaxServers = 16;
constexpr std::size_t kMaxUrlsPerServer = 16;
constexpr std::size_t kMaxText = 512;

struct ParsedUrl {
    std::string scheme;  // stun, stuns, turn or turns
    std::string host;    // as written, IPv6 with its brackets
    int port = 0;
    std::string transport;  // "", "udp" or "tcp"
};

// The cast matters: isalnum is undefined for most negative values, which a plain char can have.
// Leaving out /, @ and ? also keeps a host from changing the meaning of the URI built around it.
bool host_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }
bool ipv6_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

std::optional<int> parse_port(std::string_view text) {
    int port = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole text must be the number: 80x stops early, 70000 is out of range, and a value too
    // big for int comes back as an error.
    if (err != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
    return port;
}

std::variant<ParsedUrl, std::string> parse_url(std::string_view url) {
    ParsedUrl parsed;
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::string("not a STUN or TURN URL");
    parsed.scheme = std::string(url.substr(0, colon));
    // Compared as written, so an upper-case scheme is refused.
    if (parsed.scheme != "stun" && parsed.scheme != "stuns" && parsed.scheme != "turn" && parsed.scheme != "turns")
        return "unsupported scheme \"" + parsed.scheme + "\"";
    std::string_view rest = url.substr(colon + 1);
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        const std::string_view query = rest.substr(q + 1);
        // The query is cut off first, so that it cannot end up in the host or port.
        rest = rest.substr(0, q);
        if (parsed.scheme.starts_with("stun")) return std::string("a STUN URL takes no query");
        if (query == "transport=udp") parsed.transport = "udp";
        else if (query == "transport=tcp") parsed.transport = "tcp";
        else return "unsupported query \"" + std::string(query) + "\"";
    }
    std::string_view port_text;
    // Brackets are looked for first because the address itself holds colons. For [::]:80 the
    // closing bracket is at 3, the host is [::] and the port text 80; close == 1 would be empty
    // brackets.
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close == 1) return std::string("bad IPv6 address");
        for (char c : rest.substr(1, close - 1))
            if (!ipv6_char(c)) return std::string("bad IPv6 address");
        parsed.host = std::string(rest.substr(0, close + 1));
        rest = rest.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::string("bad text after the address");
        if (!rest.empty()) port_text = rest.substr(1);
        else port_text = {};
        if (!rest.empty() && port_text.empty()) return std::string("empty port");
    } else {
        const std::size_t p = rest.find(':');
        parsed.host = std::string(rest.substr(0, p));
        if (p != std::string_view::npos) {
            port_text = rest.substr(p + 1);
            if (port_text.empty()) return std::string("empty port");
        }
        if (parsed.host.empty()) return std::string("no host");
        // A URL written with // after the scheme is refused here, as the slash is no host
        // character.
        for (char c : parsed.host)
            if (!host_name_char(c)) return std::string("bad host name");
    }
    if (!port_text.empty()) {
        auto port = parse_port(port_text);
        if (!port) return "bad port \"" + std::string(port_text) + "\"";
        parsed.port = *port;
    } else {
        // The standard ports: 5349 for the two TLS schemes, which end in s, and 3478 for the plain
        // ones.
        parsed.port = parsed.scheme.ends_with('s') ? 5349 : 3478;
    }
    return parsed;
}


// Nothing returned means no error, not that the member was there: missing or null leaves out
// untouched, so the caller sees its empty string.
std::optional<std::string> text_member(const json& server, const char* name, std::string& out) {
    auto it = server.find(name);
    if (it == server.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::string(name) + " is not a text";
    out = it->get<std::string>();
    if (out.size() > kMaxText) return std::string(name) + " is too long";
    return std::nullopt;
}

std::variant<std::vector<std::string>, std::string> urls_of(const json& server) {
    auto it = server.find("urls");
    // url is the older name of the member and counts only when urls is missing.
    if (it == server.end()) it = server.find("url");
    if (it == server.end()) return std::string("no urls");
    std::vector<std::string> urls;
    if (it->is_string()) {
        urls.push_back(it->get<std::string>());
    } else if (it->is_array() && !it->empty() && it->size() <= kMaxUrlsPerServer) {
        for (const json& url : *it) {
            if (!url.is_string()) return std::string("urls holds a value that is not a text");
            urls.push_back(url.get<std::string>());
        }
    } else {
        return std::string("urls is neither a text nor a list of 1 to 16 texts");
    }
    for (const std::string& url : urls)
        if (url.size() > kMaxText) return std::string("a URL is too long");
    return urls;
}

}  // namespace

std::variant<IceServers, std::string> ice_servers_from_config(const json& servers) {
    IceServers result;
    // No list at all is valid and gives no servers.
    if (servers.is_null()) return result;
    if (!servers.is_array()) return std::string("iceServers is not a list");
    if (servers.size() > kMaxServers) return std::string("iceServers holds more than 16 entries");
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const std::string where = "iceServers[" + std::to_string(i) + "]: ";
        const json& server = servers[i];
        if (!server.is_object()) return where + "not an object";
        auto urls = urls_of(server);
        if (auto* error = std::get_if<std::string>(&urls)) return where + *error;
        std::string username, credential;
        if (auto error = text_member(server, "username", username)) return where + *error;
        if (auto error = text_member(server, "credential", credential)) return where + *error;
        for (const std::string& url : std::get<std::vector<std::string>>(urls)) {
            // Parsed even when it will not be used, so a malformed stuns URL or second STUN URL
            // still refuses the list.
            auto parsed = parse_url(url);
            if (auto* error = std::get_if<std::string>(&parsed)) return where + *error + " in \"" + url + "\"";
            const ParsedUrl& u = std::get<ParsedUrl>(parsed);
            const std::string host_port = u.host + ":" + std::to_string(u.port);
            if (u.scheme.starts_with("stun")) {
                // The element speaks plain STUN only; STUN over TLS is skipped.
                if (u.scheme == "stun" && result.stun.empty()) result.stun = "stun://" + host_port;
                // Comes before the credential check, so a STUN entry needs neither username nor
                // credential.
                continue;
            }
            if (username.empty() || credential.empty())
                return where + "a TURN server needs a username and a credential";
            // Escaped whole, so a credential cannot end the user part early.
            std::string uri = u.scheme + "://" + escape_component(username) + ":" + escape_component(credential) + "@" + host_port;
            if (!u.transport.empty()) uri += "?transport=" + u.transport;
            result.turn.push_back(std::move(uri));
        }
    }
    return result;
}
