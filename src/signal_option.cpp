#include "signal_option.h"

#include <cctype>
#include <charconv>

#include "url_path.h"

namespace {

constexpr std::string_view kSignalFlag = "--signal";
constexpr std::string_view kExpected = "expected http://HOST:PORT/PATH or https://HOST:PORT/PATH";

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool host_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; }
bool ipv6_char(unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }
bool path_char(unsigned char c) {
    return unreserved(c) || std::string_view("/!$&'()*+,;=:@%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_percent_escapes(std::string_view text) {
    for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
    }
    return true;
}

std::optional<std::string> check_port(std::string_view text) {
    int port = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || err != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
        return "bad port \"" + std::string(text) + "\"";
    return std::nullopt;
}

// The argument as it may stand in a one-line message.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
    return out;
}

}  // namespace

std::optional<std::string> check_signal_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://")) rest = url.substr(7);
    else if (url.starts_with("https://")) rest = url.substr(8);
    else return std::string("not an http or https URL");
    const std::size_t path_at = rest.find('/');
    std::string_view authority = rest.substr(0, path_at);
    const std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    if (authority.find('@') != std::string_view::npos) return std::string("a user part is not allowed");
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos || close == 1) return std::string("bad IPv6 address");
        for (unsigned char c : authority.substr(1, close - 1))
            if (!ipv6_char(c)) return std::string("bad IPv6 address");
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::string("bad text after the address");
        if (!after.empty()) port = after.substr(1);
        if (!after.empty() && port.empty()) return std::string("empty port");
    } else {
        const std::size_t colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (host.empty()) return std::string("no host");
        for (unsigned char c : host)
            if (!host_char(c)) return std::string("bad host name");
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return std::string("empty port");
        }
    }
    if (!port.empty()) {
        if (auto error = check_port(port)) return error;
    }
    if (path.find_first_of("?#") != std::string_view::npos) return std::string("a query or fragment is not allowed");
    for (unsigned char c : path)
        if (!path_char(c)) return std::string("bad character in the path");
    if (!valid_percent_escapes(path)) return std::string("bad percent escape in the path");
    return std::nullopt;
}

std::variant<CommandLine, std::string> parse_command_line(int argc, const char* const* argv) {
    CommandLine result;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::optional<std::string_view> value;
        if (arg == kSignalFlag) {
            if (i + 1 >= argc) return "--signal: " + std::string(kExpected) + " after it";
            value = argv[++i];
        } else if (arg.starts_with(kSignalFlag) && arg[kSignalFlag.size()] == '=') {
            value = arg.substr(kSignalFlag.size() + 1);
        } else {
            continue;
        }
        if (auto error = check_signal_url(*value))
            return "--signal \"" + printable(*value) + "\": " + *error + " (" + std::string(kExpected) + ")";
        result.signal = std::string(*value);
    }
    return result;
}

std::string page_query(const CommandLine& command_line) {
    if (!command_line.signal) return "";
    return "?signal=" + escape_component(*command_line.signal);
}
