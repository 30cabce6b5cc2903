/*
 * Turns the program's arguments into a CommandLine and that into the query of the page's address.
 * parse_command_line looks each argument up in a table of flags, takes the value from the same or
 * the next argument, runs the checker that the table names and stores the value only when the
 * checker answers nothing. A checker's answer is the text of what is wrong, and the first one ends
 * the parsing. page_query does no checking of its own; it escapes and joins what is set.
 */
#include "signal_option.h"

#include <cctype>
#include <charconv>

#include "url_path.h"

namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool host_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; }
bool ipv6_char(unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }
bool path_char(unsigned char c) {
    return unreserved(c) || std::string_view("/!$&'()*+,;=:@%").find(static_cast<char>(c)) != std::string_view::npos;
}

// Each "%" needs two hex digits after it. "%4" fails because i + 2 reaches the size before a digit
// is read, while "%4a" passes.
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
    // from_chars takes no leading space or "+", and end must reach the end of the text, so "80x"
    // is refused. A number too large for int comes back as an error; 0 and 65536 fail the range.
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || err != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
        return "bad port \"" + std::string(text) + "\"";
    return std::nullopt;
}

// The argument as it may stand in a one-line message.
std::string printable(std::string_view text) {
    // Line breaks and other unprintable bytes each become "?", so a value cannot split the message
    // into several lines.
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
    // Without a "/" path_at is npos: all of rest becomes the authority and path stays empty. A "?"
    // before any "/" therefore lands in the authority and is refused there.
    const std::size_t path_at = rest.find('/');
    std::string_view authority = rest.substr(0, path_at);
    const std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
    if (authority.find('@') != std::string_view::npos) return std::string("a user part is not allowed");
    std::string_view port;
    // A bracketed address is handled apart because its own colons would be taken for the start of
    // a port. Only its characters are checked, not their grouping.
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
    // An empty port was refused above, so port is empty here only when the URL names none.
    if (!port.empty()) {
        if (auto error = check_port(port)) return error;
    }
    if (path.find_first_of("?#") != std::string_view::npos) return std::string("a query or fragment is not allowed");
    for (unsigned char c : path)
        if (!path_char(c)) return std::string("bad character in the path");
    if (!valid_percent_escapes(path)) return std::string("bad percent escape in the path");
    return std::nullopt;
}

std::optional<std::string> check_room_code(std::string_view code) {
    if (code.size() != 4) return std::string("not 4 characters long");
    for (unsigned char c : code)
        if (c < '0' || c > '9') return std::string("not all digits");
    return std::nullopt;
}

namespace {

// A flag that takes a value, how it is checked and where it is kept.
struct ValueFlag {
    std::string_view name;
    std::string_view expected;
    // Answers nothing for a good value, else the reason that goes into the message.
    std::optional<std::string> (*check)(std::string_view);
    std::optional<std::string> CommandLine::*field;
};

const ValueFlag kFlags[] = {
    {"--signal", "expected http://HOST:PORT/PATH or https://HOST:PORT/PATH", check_signal_url, &CommandLine::signal},
    {"--join", "expected a room code of exactly 4 digits", check_room_code, &CommandLine::join},
};

// The flag argument arg names (as "--flag" or "--flag=VALUE"), or nullptr.
const ValueFlag* flag_of(std::string_view arg) {
    // The character after the name decides, so "--joined" is not taken for "--join". It is read
    // only when arg is longer than the name.
    for (const ValueFlag& flag : kFlags)
        if (arg.starts_with(flag.name) && (arg.size() == flag.name.size() || arg[flag.name.size()] == '='))
            return &flag;
    return nullptr;
}

}  // namespace

std::variant<CommandLine, std::string> parse_command_line(int argc, const char* const* argv) {
    CommandLine result;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const ValueFlag* flag = flag_of(arg);
        if (!flag) continue;
        const std::string name(flag->name);
        std::string_view value;
        if (arg.size() > flag->name.size()) {
            value = arg.substr(flag->name.size() + 1);
        } else {
            if (i + 1 >= argc) return name + ": " + std::string(flag->expected) + " after it";
            // The next argument is consumed whatever it looks like: in "--signal --join" the value
            // is "--join", which then fails the URL check.
            value = argv[++i];
        }
        if (auto error = flag->check(value))
            return name + " \"" + printable(value) + "\": " + *error + " (" + std::string(flag->expected) + ")";
        // A repeated flag overwrites the earlier value, though each one given must pass its check.
        result.*(flag->field) = std::string(value);
    }
    return result;
}

std::string page_query(const CommandLine& command_line) {
    std::string query;
    const auto add = [&query](std::string_view name, const std::string& value) {
        query += query.empty() ? '?' : '&';
        query.append(name).append("=").append(escape_component(value));
    };
    if (command_line.signal) add("signal", *command_line.signal);
    if (command_line.join) add("join", *command_line.join);
    return query;
}
