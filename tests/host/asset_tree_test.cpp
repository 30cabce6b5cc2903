// The tree's answers, asked directly from tables: no connection involved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asset_tree.h"

namespace {

const std::string html = "text/html; charset=utf-8";
const std::string text = "text/plain; charset=utf-8";
const std::string page = "<!doctype html><title>t</title>\n";
// Eight signature bytes and ten digits give offsets 0 to 17, so bytes=-2 has to yield the last two
// digits, 89.
const std::string png = "\x89PNG\r\n\x1A\n0123456789";  // 18 bytes
const std::string listing_head = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

// Built on the first call and kept until the program ends, so the reference stays good for each
// tree made from it. The names are in byte order: sub.txt comes before sub/a.png because a dot
// (0x2E) sorts below a slash (0x2F).
const std::vector<EmbeddedFile>& fixture() {
    static const std::vector<EmbeddedFile> files = {
        {"both", "a file"},
        {"both/inner.txt", "shadowed"},
        {"index.html", page},
        {"sub.txt", "s"},
        {"sub/a.png", png},
        {"sub/deep/x.txt", "x"},
        {"sub/q?.txt", "q"},
    };
    return files;
}

// The first five fields are the request, in the order answer() takes them; the rest is what must
// come back. An empty body means that the body is not compared.
struct AnswerCase {
    std::string method;
    std::string path;
    std::string query;
    std::string range;
    std::string if_range;
    int status;
    std::string location;
    std::string type;
    std::string body;
    std::string content_range;
};

TEST(AssetTree, AnswersFromTheTreeAlone) {
    const AssetTree tree(fixture());
    // The link in the body keeps the raw bytes of the query, while the Location header for the
    // same target has them as %c3%a9.
    const std::string note = "<a href=\"/sub/a.png?v=\xC3\xA9\">Moved Permanently</a>.\n\n";
    // Relative locations resolve against the requested path: ../a.png from /sub/a.png/ leads to
    // /sub/a.png, and sub/ from /sub leads to /sub/. A question mark in a file name becomes %3F
    // there, or the rest of the name would be read as a query. An If-Range value of "x" turns a
    // range request into a plain 200 with the whole file.
    const AnswerCase cases[] = {
        {"GET", "/", "", "", "", 200, "", html, page, ""},
        {"GET", "/index.html", "a=1", "", "", 301, "./?a=1", "", "", ""},
        {"GET", "/sub//a.png", "v=\xC3\xA9", "", "", 301, "/sub/a.png?v=%c3%a9", html, note, ""},
        {"HEAD", "/sub//a.png", "v=\xC3\xA9", "", "", 301, "/sub/a.png?v=%c3%a9", html, note, ""},
        {"POST", "/sub//a.png", "", "", "", 301, "/sub/a.png", "", "", ""},
        {"GET", "", "", "", "", 301, "/", html, "<a href=\"/\">Moved Permanently</a>.\n\n", ""},
        {"GET", "/sub", "", "", "", 301, "sub/", "", "", ""},
        {"GET", "/sub/a.png/", "", "", "", 301, "../a.png", "", "", ""},
        {"GET", "/sub/q?.txt", "", "", "", 200, "", text, "q", ""},
        {"GET", "/sub/q?.txt/", "", "", "", 301, "../q%3F.txt", "", "", ""},
        {"GET", "/sub/", "", "", "", 200, "", html,
         listing_head + "<a href=\"a.png\">a.png</a>\n<a href=\"deep/\">deep/</a>\n<a href=\"q%3F.txt\">q?.txt</a>\n</pre>\n", ""},
        {"GET", "/both", "", "", "", 200, "", text, "a file", ""},  // a file wins over a folder of its name
        {"GET", "/Sub/", "", "", "", 404, "", text, "404 page not found", ""},
        {"GET", "/sub/a.png", "", "bytes=0-3", "", 206, "", "image/png", png.substr(0, 4), "bytes 0-3/18"},
        {"DELETE", "/sub/a.png", "", "bytes=-2", "", 206, "", "image/png", png.substr(16), "bytes 16-17/18"},
        {"GET", "/sub/a.png", "", "bytes=0-3", "\"x\"", 200, "", "image/png", png, ""},
        {"PUT", "/sub/a.png", "", "bytes=0-3", "\"x\"", 200, "", "image/png", png, ""},
        {"GET", "/sub/a.png", "", "bytes=18-", "", 416, "", text, "invalid range: failed to overlap", "bytes */18"},
        {"GET", "/sub/a.png", "", "bytes=x", "", 416, "", text, "invalid range", ""},
        {"GET", "/sub/", "", "bytes=0-3", "", 200, "", html, "", ""},  // listings are never cut
        // CONNECT names its target as it stands: no canonical form.
        {"CONNECT", "", "", "", "", 404, "", text, "404 page not found", ""},
        {"CONNECT", "/sub//a.png", "", "", "", 200, "", "image/png", png, ""},
        {"CONNECT", "/x/../sub/a.png//", "", "", "", 301, "../a.png", "", "", ""},
    };
    for (const auto& c : cases) {
        const std::string what = c.method + " " + c.path + " " + c.range;
        const Answer answer = tree.answer({c.method, c.path, c.query, c.range, c.if_range});
        EXPECT_EQ(answer.status, c.status) << what;
        EXPECT_EQ(answer.location, c.location) << what;
        EXPECT_EQ(answer.type.view(), c.type) << what;
        if (!c.body.empty()) { EXPECT_EQ(answer.body.view(), c.body) << what; }
        EXPECT_EQ(answer.content_range, c.content_range) << what;
        // The conditional binds last: a 200 or 206 must offer ranges unless it is a folder
        // listing, and other statuses must not. Type html alone does not mark a listing, since /
        // serves index.html with that type; /sub/ is expected to give false, / true.
        EXPECT_EQ(answer.accept_ranges, answer.status == 200 || answer.status == 206 ? c.type != html || c.path == "/" : false)
            << what;
        EXPECT_EQ(answer.nosniff, c.status == 404 || c.status == 416) << what;
    }
}

TEST(AssetTree, AnswersSeveralRangesAsOneMultipartBody) {
    const AssetTree tree(fixture());
    const Answer answer = tree.answer({"GET", "/sub/a.png", "", "bytes=0-1,-2", ""});
    ASSERT_EQ(answer.status, 206);
    const std::string prefix = "multipart/byteranges; boundary=";
    // This has to stop the test on failure, because substr below throws when the type is shorter
    // than the prefix.
    ASSERT_TRUE(answer.type.view().starts_with(prefix));
    // The boundary can't be written into the expected text beforehand, so it is taken from the
    // answer itself.
    const std::string boundary(answer.type.view().substr(prefix.size()));
    EXPECT_EQ(answer.body.view(), "--" + boundary + "\r\nContent-Range: bytes 0-1/18\r\nContent-Type: image/png\r\n\r\n" +
                                      png.substr(0, 2) + "\r\n--" + boundary +
                                      "\r\nContent-Range: bytes 16-17/18\r\nContent-Type: image/png\r\n\r\n" +
                                      png.substr(16) + "\r\n--" + boundary + "--\r\n");
    // An answer keeps its own text when copied.
    const Answer copy = answer;
    EXPECT_EQ(copy.body.view(), answer.body.view());
    // Equal text at a different address shows that the copied view points into the copy's own
    // storage, not into that of the original.
    EXPECT_NE(copy.body.view().data(), answer.body.view().data());
}

}  // namespace
