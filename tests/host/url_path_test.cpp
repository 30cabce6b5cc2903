// Request targets, canonical paths and escaping, from tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "url_path.h"

namespace {

using namespace std::string_literals;

// One request target, the connect flag handed to the parser with it, and the parts it must split
// into. An expected value of nullopt means the parser must refuse the target outright.
struct TargetCase {
    std::string target;
    bool connect;
    std::optional<RequestTarget> expected;
};

// The query is cut off at the first question mark and kept raw, and only the path is
// percent-decoded: "/a?b?c" gives "/a" and "b?c", and "%zz" is refused in a path but kept in a
// query.
TEST(UrlPath, ReadsRequestTargetsOfEveryForm) {
    // The s suffix on the "%00" row's literal keeps its NUL byte; as a plain C string the expected
    // path would end just before it.
    const TargetCase cases[] = {
        {"/", false, RequestTarget{"/", "", false}},
        {"/a%20b/c?x=1", false, RequestTarget{"/a b/c", "x=1", false}},
        {"/a?b?c", false, RequestTarget{"/a", "b?c", false}},
        {"/a?", false, RequestTarget{"/a", "", false}},
        {"/%2F%2e%00", false, RequestTarget{"/\x2F.\0"s, "", false}},
        {"/a+b", false, RequestTarget{"/a+b", "", false}},
        {"/a#f", false, RequestTarget{"/a#f", "", false}},
        {"/q?%zz", false, RequestTarget{"/q", "%zz", false}},  // a query is not decoded
        {"*", false, RequestTarget{"", "", true}},
        {"http://example.com/t/a.png?v=2", false, RequestTarget{"/t/a.png", "v=2", false}},
        {"HTTP://Example.COM:80", false, RequestTarget{"", "", false}},
        {"http://example.com?q", false, RequestTarget{"", "q", false}},
        {"ftp://u:p@h/x", false, RequestTarget{"/x", "", false}},
        {"http://[::1]:8080/x", false, RequestTarget{"/x", "", false}},
        {"mailto:a@b", false, RequestTarget{"", "", false}},  // opaque: no path
        {"http:/x", false, RequestTarget{"/x", "", false}},
        {"example.com:443", true, RequestTarget{"", "", false}},
        {"/x", true, RequestTarget{"/x", "", false}},
        // refused
        {"", false, std::nullopt},
        {"x/y", false, std::nullopt},
        {"example.com:443", false, RequestTarget{"", "", false}},  // scheme "example.com", opaque
        {":x/", false, std::nullopt},
        {"/%zz", false, std::nullopt},
        {"/%4", false, std::nullopt},
        {"/%", false, std::nullopt},
        {"/%u0041", false, std::nullopt},
        {"/a\x7F", false, std::nullopt},
        {"http://h:port/x", false, std::nullopt},
        {"http://ex%41mple/x", false, std::nullopt},
        {"http://a b/", false, std::nullopt},
        {"http://[::1/x", false, std::nullopt},
        {"http://u%zz@h/x", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_request_target(c.target, c.connect);
        // Stops the test when only one side holds a value, so the comparisons below never read an
        // empty optional.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.target;
        if (!got) continue;
        EXPECT_EQ(got->path, c.expected->path) << c.target;
        EXPECT_EQ(got->raw_query, c.expected->raw_query) << c.target;
        EXPECT_EQ(got->asterisk, c.expected->asterisk) << c.target;
    }
}

// The two forms differ only in the trailing slash: "/a/b/../" becomes "/a/" as a clean path and
// "/a" as a clean name. A last segment of "." or ".." leaves no slash behind, and ".." at the root
// stays at the root.
TEST(UrlPath, PutsPathsIntoCanonicalForm) {
    const struct {
        std::string path, clean, name;
    } cases[] = {
        {"", "/", "/"},
        {"/", "/", "/"},
        {"a/b", "/a/b", "/a/b"},
        {"//a///b//", "/a/b/", "/a/b"},
        {"/a/./b/.", "/a/b", "/a/b"},
        {"/a/b/..", "/a", "/a"},
        {"/a/b/../", "/a/", "/a"},
        {"/../../x", "/x", "/x"},
        {"/..", "/", "/"},
        {"/../", "/", "/"},
        {"/a/..b/.c", "/a/..b/.c", "/a/..b/.c"},
        {"/t/./", "/t/", "/t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_path(c.path), c.clean) << c.path;
        EXPECT_EQ(clean_name(c.path), c.name) << c.path;
    }
}

// Trailing slashes, however many, don't count as an empty last segment, and an empty path gives
// empty text.
TEST(UrlPath, TakesTheLastSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b", "b"}, {"/a/b/", "b"}, {"/a/b//", "b"}, {"/x", "x"}, {"", ""}};
    for (const auto& [path, last] : cases) EXPECT_EQ(last_segment(path), last) << path;
}

// A path is taken as plain text, so its percent sign becomes "%25". A query is taken as already
// escaped, so "%zz" passes unchanged. Line breaks are escaped in both, so neither can begin a new
// header line.
TEST(UrlPath, EscapesForUrlsAndHtml) {
    const std::pair<std::string, std::string> paths[] = {
        {"/three@0.149.0/a-b_c.~$&+,:;=", "/three@0.149.0/a-b_c.~$&+,:;="},
        {"/a b?#%\"<>", "/a%20b%3F%23%25%22%3C%3E"},
        {"/x\r\nSet-Cookie: a", "/x%0D%0ASet-Cookie:%20a"},
        {"/\xC3\xA9\x7F", "/%C3%A9%7F"},
    };
    for (const auto& [raw, escaped] : paths) EXPECT_EQ(escape_path(raw), escaped) << raw;
    EXPECT_EQ(escape_query("a=1&b=?/%zz"), "a=1&b=?/%zz");
    // The hex digits are lower case here but upper case in escape_path, and each byte of a UTF-8
    // character is escaped by itself.
    EXPECT_EQ(escape_query("q=\xC3\xA9 \r\n\x7F"), "q=%c3%a9%20%0d%0a%7f");
    EXPECT_EQ(escape_html("<a href=\"x\">&'</a>"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(percent_decode("%41%2f%2F+"), "A//+");
    // A percent sign without two hex digits after it fails the whole text; it is not passed
    // through.
    EXPECT_EQ(percent_decode("100%"), std::nullopt);
}

}  // namespace
