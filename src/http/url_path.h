// Request targets and URL paths: reading a request target, the canonical
// form of a path, and escaping text for URLs and HTML. The rules are those of
// Go's net/url and net/http, whose file server this server answers like.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct RequestTarget {
    std::string path;       // percent-decoded; "" when an absolute or authority form has none
    std::string raw_query;  // as sent, after the first '?'
    bool asterisk = false;  // the target "*"
};

// Reads a request target: origin form ("/a?b"), absolute form
// ("http://host/a?b", any scheme), the asterisk form, and for CONNECT
// (`authority_form`) a bare "host:port". Nothing for anything else, a
// malformed host or a malformed escape in the path.
std::optional<RequestTarget> parse_request_target(std::string_view target, bool authority_form = false);

// Decodes %XX escapes ('+' stays '+'). Nothing when a '%' is not followed by
// two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// The canonical form of a request path: rooted, repeated slashes joined,
// "." and ".." resolved (never above the root), a trailing slash kept.
std::string clean_path(std::string_view path);

// Like clean_path, but without keeping a trailing slash ("/a/b/" gives "/a/b").
std::string clean_name(std::string_view path);

// The last segment of a path, trailing slashes ignored: "/a/b/" gives "b".
std::string_view last_segment(std::string_view path);

// Escapes a path for use in a URL: letters, digits and -_.~$&+,/:;=@ stay,
// every other byte becomes %XX.
std::string escape_path(std::string_view path);

// A query text is passed on as sent, except for bytes that may not stand in
// a header value or a URL (controls, space, non-ASCII), which become %xx.
std::string escape_query(std::string_view query);

// Escapes every byte but the unreserved ones (ASCII letters, digits and
// -._~) as %XX: a text that then stands as one part of a URL, whatever it
// holds.
std::string escape_component(std::string_view text);

// Escapes & < > " ' for HTML text and attribute values.
std::string escape_html(std::string_view text);

// ASCII letter case folding; the process locale (which the web view's
// toolkit sets) must not change what a byte means.
char ascii_lower(char c);
bool equal_ignoring_case(std::string_view a, std::string_view b);
