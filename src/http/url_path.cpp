/*
 * Takes request targets apart, brings paths to one canonical form and escapes text for URLs and
 * HTML. parse_request_target cuts off the scheme, the query and the authority in that order and
 * decodes what remains as the path, so an escaped separator cannot shift those cuts. The cleaning
 * functions split the text they are given at slashes and decode nothing themselves. No state is
 * shared between calls; last_segment returns a view into its argument, so that text must outlive
 * the result.
 */
#include "url_path.h"

#include <vector>

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a character that is_hex accepts; others give a meaningless number. 'F' folds to 'f' and
// gives 15.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// The byte is unsigned so that the shift yields an index from 0 to 15; 0xE9 becomes "%E9".
void append_percent_escape(std::string& out, unsigned char byte, const char* hex = "0123456789ABCDEF") {
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

// "scheme:" at the start of a target; empty when there is none.
std::string_view scheme_of(std::string_view target) {
    for (size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (is_alpha(c)) continue;
        if (is_digit(c) || c == '+' || c == '-' || c == '.') {
            // A scheme starts with a letter; digits and these marks count only after it.
            if (i == 0) return {};
            continue;
        }
        // Any other character before a colon means no scheme, as the slash in "/a:b". A leading
        // colon also gives an empty result, which is why parse_request_target tests for it
        // separately.
        return c == ':' ? target.substr(0, i) : std::string_view();
    }
    return {};
}

// ":digits" or nothing.
bool valid_optional_port(std::string_view port) {
    // A colon without digits passes as well, and the number's size is not checked.
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (const char c : port.substr(1)) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// A host may hold letters, digits, a few marks, and escapes of non-ASCII
// bytes only (or %25, the zone marker).
bool valid_host(std::string_view host) {
    if (host.starts_with('[')) {
        // Colons inside the brackets belong to an IPv6 address, so a port is looked for only after
        // the last ']'.
        const size_t close = host.rfind(']');
        if (close == std::string_view::npos || !valid_optional_port(host.substr(close + 1))) return false;
    } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!valid_optional_port(host.substr(colon))) return false;
    }
    for (size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '%') {
            if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return false;
            // A first digit below 8 means an ASCII byte: "%41" is refused, "%C3" passes.
            if (hex_value(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
            i += 2;
        } else if (static_cast<unsigned char>(c) < 0x80 && !is_alnum(c) && !in("-_.~!$&'()*+,;=:[]<>\"", c)) {
            return false;
        }
    }
    return true;
}

bool valid_userinfo(std::string_view userinfo) {
    for (const char c : userinfo) {
        // '%' is let through here; percent_decode below checks the digits after it.
        if (!is_alnum(c) && !in("-._:~!$&'()*+,;=%@", c)) return false;
    }
    return percent_decode(userinfo).has_value();
}

bool valid_authority(std::string_view authority) {
    // Split at the last '@': the user part may hold one, while valid_host refuses it.
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return valid_host(authority);
    return valid_host(authority.substr(at + 1)) && valid_userinfo(authority.substr(0, at));
}

}  // namespace

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The bounds test comes first, so a text ending in "%" or "%4" is refused without reading
        // past its end.
        if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return std::nullopt;
        out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
        // Decoded bytes are not looked at again: "%2541" gives "%41", not "A".
        i += 2;
    }
    return out;
}

std::optional<RequestTarget> parse_request_target(std::string_view target, bool authority_form) {
    if (target.empty()) return std::nullopt;
    for (const char c : target) {
        // The cast lets bytes from 0x80 up through; as negative chars they would count as
        // controls.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    }
    if (target == "*") return RequestTarget{"", "", true};
    // Declared out here because target, and the views cut from it, point into this string until
    // the function returns.
    std::string prefixed;
    if (authority_form && !target.starts_with('/')) {
        // Without a scheme in front, "host:443" would read as scheme "host" followed by an opaque
        // rest.
        prefixed = "http://";
        prefixed += target;
        target = prefixed;
    }
    const std::string_view scheme = scheme_of(target);
    if (target.starts_with(':')) return std::nullopt;  // a scheme cannot be empty
    std::string_view rest = scheme.empty() ? target : target.substr(scheme.size() + 1);

    RequestTarget result;
    if (const size_t mark = rest.find('?'); mark != std::string_view::npos) {
        result.raw_query = std::string(rest.substr(mark + 1));
        rest = rest.substr(0, mark);
    }
    if (!rest.starts_with('/')) {
        if (scheme.empty()) return std::nullopt;
        return result;  // an opaque URI: no path
    }
    // Without a scheme, "//a/b" is an ordinary path and "a" is no host.
    if (!scheme.empty() && rest.starts_with("//")) {
        const size_t slash = rest.find('/', 2);
        // For "//h:80/a" the slash is at 6, so four characters, "h:80", are taken.
        const std::string_view authority = rest.substr(2, slash == std::string_view::npos ? rest.npos : slash - 2);
        if (!valid_authority(authority)) return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    auto path = percent_decode(rest);
    if (!path) return std::nullopt;
    result.path = std::move(*path);
    return result;
}

std::string clean_name(std::string_view path) {
    std::vector<std::string_view> kept;
    // The bound includes the size so that an empty last segment gets its turn; end + 1 then ends
    // the loop.
    for (size_t begin = 0; begin <= path.size();) {
        size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(begin, end - begin);
        if (segment == "..") {
            // At the root ".." has nothing to remove and is dropped: "/../a" gives "/a", and
            // "/a/./b/../c" gives "/a/c".
            if (!kept.empty()) kept.pop_back();
        } else if (!segment.empty() && segment != ".") {
            kept.push_back(segment);
        }
        begin = end + 1;
    }
    std::string clean;
    for (const auto segment : kept) {
        clean += '/';
        clean += segment;
    }
    if (clean.empty()) clean += '/';
    return clean;
}

std::string clean_path(std::string_view path) {
    std::string clean = clean_name(path);
    // The root already ends in a slash and must not become "//".
    if (path.ends_with('/') && clean != "/") clean += '/';
    return clean;
}

std::string_view last_segment(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is returned.
    // "/" alone gives an empty segment.
    return path.substr(path.rfind('/') + 1);
}

std::string escape_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        if (is_alnum(c) || in("-_.~$&+,/:;=@", c)) {
            out += c;
        } else {
            // '?', '#' and '%' end up here, so a decoded name holding them stays part of the path:
            // "a?b" becomes "a%3Fb".
            append_percent_escape(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::string escape_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that the shift below cannot give a negative index. A slash is escaped too, as
    // "%2F".
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                                c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string escape_query(std::string_view query) {
    std::string out;
    out.reserve(query.size());
    for (const char c : query) {
        const auto byte = static_cast<unsigned char>(c);
        // '%' passes unchanged, so escapes already in the query are not escaped twice.
        if (byte <= 0x20 || byte >= 0x7F) {
            append_percent_escape(out, byte, "0123456789abcdef");  // as Go's redirects write them
        } else {
            out += c;
        }
    }
    return out;
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Each input character is replaced once, so the '&' of an entity just written is not
        // escaped again.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}
