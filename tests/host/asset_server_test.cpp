// The asset server over real HTTP on loopback: a small fixture tree answered
// through raw sockets (so that nothing normalises the request paths), many
// connections at once, the listener, and the real embedded tree.
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "asset_server.h"
#include "assets.h"
#include "http_client.h"
#include "loopback_socket.h"

namespace {

using namespace std::string_literals;

const std::string html = "text/html; charset=utf-8";
const std::string text = "text/plain; charset=utf-8";
const std::string not_found = "404 page not found";

// The short note a redirect to the canonical path carries for GET.
std::string moved(const std::string& location) { return "<a href=\"" + location + "\">Moved Permanently</a>.\n\n"; }

// ---------------------------------------------------------------------------
// A fixture tree

std::string png_bytes(char fill) { return "\x89PNG\r\n\x1A\n"s + std::string(40, fill); }

// Eight bytes of PNG signature and 40 of fill. The range tests spell the length out, as in "bytes
// 40-47/48", so it cannot be changed on its own.
const std::string a_png = png_bytes('a');  // 48 bytes
const std::string index_html = "<!doctype html><title>fixture</title>\n";
const std::string deep_index = "<p>deep</p>\n";

// The .qqq files have an extension that tells no type, so the type expected for them comes from
// their content. Folders have no entries of their own and exist only through the paths of their
// files. The static strings stay alive after the return, whether or not an entry copies its bytes.
std::vector<EmbeddedFile> fixture_files() {
    static const std::string b_png = png_bytes('b');
    // The s suffix keeps the leading zero byte; a plain literal would end there and give an empty
    // string.
    static const std::string blob = "\x00\x01\x02 binary"s;
    return {
        {"LOUD.PNG", a_png},
        {"app.js", "let x = 1;\n"},
        {"data.json", "{}"},
        {"deep/index.html", deep_index},
        {"empty.txt", ""},
        {"index.html", index_html},
        {"plain/blob.qqq", blob},
        {"plain/notes.qqq", "just words\n"},
        {"plain/page.qqq", "\n  <HtMl><body>x</body></html>"},
        {"plain/sub.dat", "d"},
        {"plain/sub/inner.css", "p{}"},
        {"plain/t:<b>?.txt", "odd name\n"},
        {"plain/x y&z.txt", "spaced\n"},
        {"style.css", "body{}"},
        {"textures/a.png", a_png},
        {"textures/b.png", b_png},
    };
}

const std::string listing_head = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
const std::string textures_listing =
    listing_head + "<a href=\"a.png\">a.png</a>\n<a href=\"b.png\">b.png</a>\n</pre>\n";
// Folders sort by their name without the slash, so "sub/" precedes "sub.dat" although the full
// paths sort the other way round. A name is percent-encoded for the link and then escaped for
// HTML, which gives "x%20y&amp;z.txt". The "./" before "t:" keeps a browser from reading "t" as a
// URL scheme.
const std::string plain_listing = listing_head +
                                  "<a href=\"blob.qqq\">blob.qqq</a>\n"
                                  "<a href=\"notes.qqq\">notes.qqq</a>\n"
                                  "<a href=\"page.qqq\">page.qqq</a>\n"
                                  "<a href=\"sub/\">sub/</a>\n"
                                  "<a href=\"sub.dat\">sub.dat</a>\n"
                                  "<a href=\"./t:%3Cb%3E%3F.txt\">t:&lt;b&gt;?.txt</a>\n"
                                  "<a href=\"x%20y&amp;z.txt\">x y&amp;z.txt</a>\n"
                                  "</pre>\n";

// ---------------------------------------------------------------------------
// A raw HTTP/1.1 connection

struct RawResponse {
    int status = 0;
    // A multimap, so that a header sent twice is kept twice and shows in count().
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The name must be given in lower case. A missing header reads as "", the same as an empty
    // one; count() tells them apart.
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
    size_t count(const std::string& name) const { return headers.count(name); }
};

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Holds one connection across several requests. Bytes that arrive beyond the current answer wait
// in buffer_ for the next receive(), so two answers that come in one read are still told apart.
// Sending and receiving throw on failure, which fails the running test.
class Connection {
public:
    explicit Connection(int port) : fd_(connect_loopback(port)) {}
    ~Connection() { close_socket(fd_); }
    // A copy would close the same socket a second time.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void send(const std::string& data) {
        // One call may take only part of the data, so the loop goes on from where the last one
        // stopped.
        for (size_t sent = 0; sent < data.size();) {
            const auto n = send_some(fd_, data.data() + sent, data.size() - sent);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<size_t>(n);
        }
    }

    // Reads one answer; its body is as long as Content-Length says, none
    // for an answer to HEAD.
    RawResponse receive(bool head = false) {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
        RawResponse res;
        std::istringstream lines(buffer_.substr(0, end));
        std::string line;
        std::getline(lines, line);
        // The three digits after the first space, so "HTTP/1.1 206 Partial Content" gives 206.
        res.status = std::stoi(line.substr(line.find(' ') + 1, 3));
        while (std::getline(lines, line)) {
            // getline cuts at the line feed and leaves the carriage return. The last header has
            // none, since the text was cut just before the blank line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            res.headers.emplace(lower(line.substr(0, colon)), line.substr(line.find_first_not_of(' ', colon + 1)));
        }
        // Removes the head with its four closing bytes, so buffer_ now starts with the body or,
        // after HEAD, with the next answer.
        buffer_.erase(0, end + 4);
        // An answer without Content-Length makes stoul throw rather than being read until the
        // connection ends. After HEAD the length describes a body that is not sent, and waiting
        // for it would fail.
        const size_t length = head ? 0 : std::stoul(res.header("content-length"));
        while (buffer_.size() < length) fill();
        res.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return res;
    }

    RawResponse exchange(const std::string& request, bool head = false) {
        send(request);
        return receive(head);
    }

    // True when the server closes the connection without saying more.
    bool closed() {
        char byte;
        const Read read = read_byte(fd_, byte);
        // Bytes still in buffer_ mean the server did say more. A reset counts as closing too,
        // because TCP may send one when a socket is closed with input still unread.
        return buffer_.empty() && (read == Read::Closed || read == Read::Reset);
    }

    // True when the server has nothing more to say on this connection.
    bool quiet() {
        char byte;
        // A connection the server has closed is not quiet: the outcome must be Read::Nothing, so
        // neither a byte nor an end will do.
        return buffer_.empty() && read_byte(fd_, byte, false) == Read::Nothing;
    }

private:
    // Appends what a single read yields; receive() repeats it until it has enough. The throw keeps
    // those loops from spinning on a connection that has ended.
    void fill() {
        char chunk[16384];
        const auto n = read_some(fd_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("connection ended or timed out before a whole answer");
        buffer_.append(chunk, static_cast<size_t>(n));
    }

    Socket fd_;
    std::string buffer_;
};

// headers must consist of whole lines, each with its own "\r\n", because the blank line that ends
// the head follows directly. No body is added.
std::string request(const std::string& method, const std::string& target, const std::string& headers = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

int port_of(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A file that cannot be opened reads as "", so it shows up as a failed comparison and not as an
// exception.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Headers every answer of this server has, or never has.
void expect_common_headers(const RawResponse& res, const std::string& what) {
    EXPECT_EQ(res.count("content-length"), 1u) << what;
    // An answer with a body names its type and one without does not, except that a 200 always
    // does: the empty file still has a type, while a relative redirect has none.
    EXPECT_EQ(res.count("content-type"), res.body.empty() && res.status != 200 ? 0u : 1u) << what;
    EXPECT_EQ(res.count("date"), 1u) << what;
    EXPECT_EQ(res.count("last-modified"), 0u) << what;
    EXPECT_EQ(res.count("keep-alive"), 0u) << what;
}

// ---------------------------------------------------------------------------
// The fixture tree's answers

class AssetServerAnswers : public ::testing::Test {
protected:
    // Runs once for the suite, so its tests share one server and one port and differ only in the
    // connections they open.
    static void SetUpTestSuite() {
        files_ = new std::vector<EmbeddedFile>(fixture_files());
        server_ = new AssetServer(*files_);
        port_ = port_of(server_->start());
    }
    static void TearDownTestSuite() {
        // The server goes first, since it was built from *files_ and may still be reading from it
        // until it is gone.
        delete server_;
        delete files_;
    }

    // Opens a fresh connection for each request, so nothing left over from one case can reach the
    // next. Not for HEAD, as it waits for a body.
    static RawResponse get(const std::string& target, const std::string& headers = "") {
        Connection connection(port_);
        return connection.exchange(request("GET", target, headers));
    }

    static inline std::vector<EmbeddedFile>* files_ = nullptr;
    static inline AssetServer* server_ = nullptr;
    static inline int port_ = 0;
};

// An empty location or type is checked as well: the header must then be missing, because header()
// returns "" for it.
struct PathCase {
    std::string target;
    int status;
    std::string location;  // for redirects
    std::string type;      // for answers with a body
    // nullopt leaves the body unchecked, unlike "", which demands an empty one.
    std::optional<std::string> body;
};

TEST_F(AssetServerAnswers, AnswersEachPathByTheFirstStepThatApplies) {
    // Redirects come in two kinds. A path with dots or double slashes is cleaned first and goes to
    // an absolute path, with the moved() note as body. A folder without its slash, a file with
    // one, and index.html go to a relative path with no body or type. So "/textures/." leads to
    // "/textures", which leads on to "textures/". Both kinds keep the query, and
    // "/nothere/index.html" is redirected although no such folder exists.
    const PathCase cases[] = {
        {"/", 200, "", html, index_html},
        {"/index.html", 301, "./", "", ""},
        {"/index.html?x=1", 301, "./?x=1", "", ""},
        {"/textures", 301, "textures/", "", ""},
        {"/textures?v=2", 301, "textures/?v=2", "", ""},
        {"/textures/", 200, "", html, textures_listing},
        {"/textures/a.png", 200, "", "image/png", a_png},
        {"/textures/a.png/", 301, "../a.png", "", ""},
        {"/textures/a.png/?q", 301, "../a.png?q", "", ""},
        {"/Index.html", 404, "", text, not_found},
        {"/a/../textures/a.png", 301, "/textures/a.png", html, moved("/textures/a.png")},
        {"//double", 301, "/double", html, moved("/double")},
        {"/textures/./a.png", 301, "/textures/a.png", html, moved("/textures/a.png")},
        {"/textures//a.png?q=1", 301, "/textures/a.png?q=1", html, moved("/textures/a.png?q=1")},
        {"/textures/.", 301, "/textures", html, moved("/textures")},
        {"/../../etc/passwd", 301, "/etc/passwd", html, moved("/etc/passwd")},
        {"/plain/%2e%2e/index.html", 301, "/index.html", html, moved("/index.html")},
        {"//x%0D%0ASet-Cookie:%20a=b", 301, "/x%0D%0ASet-Cookie:%20a=b", html, moved("/x%0D%0ASet-Cookie:%20a=b")},
        {"/missing", 404, "", text, not_found},
        {"/missing/", 404, "", text, not_found},
        {"/textures/c.png", 404, "", text, not_found},
        {"/deep", 301, "deep/", "", ""},
        {"/deep/", 200, "", html, deep_index},
        {"/deep/index.html", 301, "./", "", ""},
        {"/nothere/index.html", 301, "./", "", ""},
        {"/plain/", 200, "", html, plain_listing},
        {"/plain/sub", 301, "sub/", "", ""},
        {"/plain/x%20y%26z.txt", 200, "", text, "spaced\n"},
        {"/plain/t:%3Cb%3E%3F.txt", 200, "", text, "odd name\n"},
        {"/%74extures/a.png", 200, "", "image/png", a_png},
        {"/plain/sub/inner.css", 200, "", "text/css; charset=utf-8", "p{}"},
        {"/plain/blob.qqq", 200, "", "application/octet-stream", std::nullopt},
        {"/plain/notes.qqq", 200, "", text, std::nullopt},
        {"/plain/page.qqq", 200, "", html, std::nullopt},
        {"/plain/sub.dat", 200, "", text, "d"},
        {"/app.js", 200, "", "text/javascript; charset=utf-8", std::nullopt},
        {"/data.json", 200, "", "application/json", std::nullopt},
        {"/style.css", 200, "", "text/css; charset=utf-8", std::nullopt},
        {"/LOUD.PNG", 200, "", "image/png", a_png},
        {"/empty.txt", 200, "", text, ""},
    };
    for (const auto& c : cases) {
        const auto res = get(c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(res.header("location"), c.location) << c.target;
        EXPECT_EQ(res.header("content-type"), c.type) << c.target;
        if (c.body) { EXPECT_EQ(res.body, *c.body) << c.target; }
        // The line break in "//x%0D%0ASet-Cookie:%20a=b" must stay escaped in Location. Written
        // out raw it would begin a header of its own, which this count would find.
        EXPECT_EQ(res.count("set-cookie"), 0u) << c.target;
        EXPECT_EQ(res.header("x-content-type-options"), res.status == 404 ? "nosniff" : "") << c.target;
        // An unchecked body, being nullopt, equals neither listing and so counts as a file. Only
        // files take byte ranges, so a listing must not offer them.
        const bool listing = c.body == textures_listing || c.body == plain_listing;
        EXPECT_EQ(res.header("accept-ranges"), res.status == 200 && !listing ? "bytes" : "") << c.target;
        expect_common_headers(res, c.target);
    }
}

TEST_F(AssetServerAnswers, AnswersHeadWithHeadersOnly) {
    Connection connection(port_);
    const auto file = connection.exchange(request("HEAD", "/textures/a.png"), true);
    EXPECT_EQ(file.status, 200);
    // The length a GET would have, although no body follows.
    EXPECT_EQ(file.header("content-length"), std::to_string(a_png.size()));
    EXPECT_EQ(file.header("content-type"), "image/png");
    EXPECT_EQ(file.header("accept-ranges"), "bytes");
    const auto listing = connection.exchange(request("HEAD", "/textures/"), true);
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.header("content-length"), std::to_string(textures_listing.size()));
    const auto missing = connection.exchange(request("HEAD", "/missing"), true);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("content-length"), std::to_string(not_found.size()));
    // Ranges count for HEAD as well: the length is that of the part, 4 bytes for 0-3, and not 48.
    const auto part = connection.exchange(request("HEAD", "/textures/a.png", "Range: bytes=0-3\r\n"), true);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-length"), "4");
    // No body came with any of them: the next answer on the connection is whole.
    const auto next = connection.exchange(request("GET", "/"));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, index_html);
    EXPECT_TRUE(connection.quiet());
}

struct RangeCase {
    std::string target;
    std::string headers;
    int status;
    std::string content_range;
    std::string body;
};

TEST_F(AssetServerAnswers, HonoursSingleByteRanges) {
    const std::string overlap = "invalid range: failed to overlap";
    const std::string invalid = "invalid range";
    // Both ends are inclusive, so 0-3 is four bytes; -5 is the last five, 43 to 47; an end beyond
    // the file is cut to 47. A range that starts at 48 misses the file: alone it gives 416, but
    // beside a good one it is dropped, which leaves a plain 206 for "0-1, 48-". The pair "0-,0-"
    // asks for 96 bytes of a 48-byte file and gets the file whole, as does a Range whose If-Range
    // does not match.
    const RangeCase cases[] = {
        {"/textures/a.png", "Range: bytes=0-3\r\n", 206, "bytes 0-3/48", a_png.substr(0, 4)},
        {"/textures/a.png", "Range: bytes=40-\r\n", 206, "bytes 40-47/48", a_png.substr(40)},
        {"/textures/a.png", "Range: bytes=-5\r\n", 206, "bytes 43-47/48", a_png.substr(43)},
        {"/textures/a.png", "Range: bytes=-1000\r\n", 206, "bytes 0-47/48", a_png},
        {"/textures/a.png", "Range: bytes=10-1000\r\n", 206, "bytes 10-47/48", a_png.substr(10)},
        {"/textures/a.png", "Range: bytes= 2-3\r\n", 206, "bytes 2-3/48", a_png.substr(2, 2)},
        {"/textures/a.png", "Range: bytes=0-1, 48-\r\n", 206, "bytes 0-1/48", a_png.substr(0, 2)},
        {"/textures/a.png", "Range: bytes=48-\r\n", 416, "bytes */48", overlap},
        {"/textures/a.png", "Range: bytes=-0\r\n", 416, "bytes */48", overlap},
        {"/textures/a.png", "Range: bytes=5-2\r\n", 416, "", invalid},
        {"/textures/a.png", "Range: bytes=abc\r\n", 416, "", invalid},
        {"/textures/a.png", "Range: items=0-1\r\n", 416, "", invalid},
        {"/textures/a.png", "Range: bytes=0-,0-\r\n", 200, "", a_png},
        {"/textures/a.png", "Range: bytes=\r\n", 200, "", a_png},
        {"/textures/a.png", "Range: bytes=0-3\r\nIf-Range: \"x\"\r\n", 200, "", a_png},
        {"/empty.txt", "Range: bytes=0-\r\n", 200, "", ""},
        // Only files are cut into ranges; every other answer stays whole.
        {"/missing", "Range: bytes=0-1\r\n", 404, "", not_found},
        {"/missing", "Range: bytes=5-2\r\n", 404, "", not_found},
        {"/missing", "Range: bytes=0-1,2-3\r\n", 404, "", not_found},
        {"/textures/", "Range: bytes=0-3\r\n", 200, "", textures_listing},
        {"/index.html", "Range: bytes=0-1\r\n", 301, "", ""},
    };
    for (const auto& c : cases) {
        const auto res = get(c.target, c.headers);
        const std::string what = c.target + " " + c.headers;
        EXPECT_EQ(res.status, c.status) << what;
        EXPECT_EQ(res.header("content-range"), c.content_range) << what;
        EXPECT_EQ(res.body, c.body) << what;
        if (res.status == 416) { EXPECT_EQ(res.header("content-type"), text) << what; }
        if (c.target == "/missing") { EXPECT_EQ(res.header("content-type"), text) << what; }
        expect_common_headers(res, what);
    }
}

struct Part {
    std::string content_range;
    std::string content_type;
    std::string data;
};

// Splits a multipart/byteranges body by the boundary its type names.
std::vector<Part> split_parts(const RawResponse& res) {
    const std::string type = res.header("content-type");
    const std::string prefix = "multipart/byteranges; boundary=";
    // rfind from position 0 tries only the start of the string, which makes this a prefix test.
    if (type.rfind(prefix, 0) != 0) throw std::runtime_error("not multipart: " + type);
    // The boundary is used just as it stands, so one written in quotes would not be found in the
    // body.
    const std::string delimiter = "--" + type.substr(prefix.size());
    std::vector<Part> parts;
    size_t at = res.body.find(delimiter);
    // at rests on the dashes of a delimiter each time round. The closing delimiter has "--" right
    // behind it, which ends the loop.
    while (at != std::string::npos && res.body.compare(at + delimiter.size(), 2, "--") != 0) {
        const size_t head_end = res.body.find("\r\n\r\n", at);
        const size_t next = res.body.find("\r\n" + delimiter, head_end);
        const std::string head = res.body.substr(at, head_end - at);
        Part part;
        // head stops before the blank line, so its last field has no "\r\n" behind it; find then
        // gives npos and substr takes all the rest.
        const auto field = [&](const std::string& name) {
            const size_t start = head.find(name + ": ") + name.size() + 2;
            return head.substr(start, head.find("\r\n", start) - start);
        };
        part.content_range = field("Content-Range");
        part.content_type = field("Content-Type");
        // The data starts after the four bytes of the blank line and ends before the line break
        // that belongs to the next delimiter.
        part.data = res.body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(part);
        // Steps over that line break, back onto the dashes the loop expects.
        at = next + 2;
    }
    // Apart from one line break, nothing may follow the closing delimiter.
    if (res.body.substr(at) != delimiter + "--\r\n") throw std::runtime_error("bad multipart ending");
    return parts;
}

TEST_F(AssetServerAnswers, HonoursSeveralByteRangesInOneAnswer) {
    // The range 48- starts past the end and is dropped, so three of the four remain. They are
    // expected in the order asked for, unsorted, with -3 read as 45 to 47.
    const auto res = get("/textures/a.png", "Range: bytes=0-1, 48-,-3,10-12\r\n");
    EXPECT_EQ(res.status, 206);
    EXPECT_EQ(res.header("content-length"), std::to_string(res.body.size()));
    // With several parts, each one carries its own Content-Range and the answer's head has none.
    EXPECT_EQ(res.header("content-range"), "");
    const auto parts = split_parts(res);
    // Has to stop the test on a mismatch: the loop below runs to parts.size() and would read past
    // the end of expected if there were more.
    ASSERT_EQ(parts.size(), 3u);
    const Part expected[] = {
        {"bytes 0-1/48", "image/png", a_png.substr(0, 2)},
        {"bytes 45-47/48", "image/png", a_png.substr(45)},
        {"bytes 10-12/48", "image/png", a_png.substr(10, 3)},
    };
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].content_range, expected[i].content_range) << i;
        EXPECT_EQ(parts[i].content_type, expected[i].content_type) << i;
        EXPECT_EQ(parts[i].data, expected[i].data) << i;
    }
}

TEST_F(AssetServerAnswers, AnswersEveryMethodAlike) {
    // Methods are case-sensitive, so "get" is an unknown one like BREW, and both are answered as
    // GET is. HEAD is left out because exchange() would wait here for a body that never comes.
    for (const std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "BREW", "get"}) {
        Connection connection(port_);
        const auto file = connection.exchange(request(method, "/textures/a.png"));
        EXPECT_EQ(file.status, 200) << method;
        EXPECT_EQ(file.body, a_png) << method;
        const auto redirect = connection.exchange(request(method, "/index.html"));
        EXPECT_EQ(redirect.status, 301) << method;
        EXPECT_EQ(redirect.header("location"), "./") << method;
    }
}

// Ends the head itself and appends the body, so the result goes after a hand-written request line;
// request() would add a second blank line.
std::string with_length(const std::string& headers, const std::string& body) {
    return headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(AssetServerAnswers, ReadsPastRequestBodiesAndKeepsTheConnection) {
    const std::string form = "--xx\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--xx--\r\n";
    const std::string bodies[] = {
        with_length("", "hello"),
        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        with_length("Content-Type: multipart/form-data; boundary=xx\r\n", form),
        with_length("", std::string(200000, 'z')),
        "\r\n",  // no length: no body, answered at once
    };
    // The second request on the same connection is the real check: any byte of the body left
    // unread would be taken for the start of its request line.
    for (const auto& body : bodies) {
        const std::string what = body.substr(0, 40);
        Connection connection(port_);
        const auto posted = connection.exchange("POST /textures/a.png HTTP/1.1\r\nHost: 127.0.0.1\r\n" + body);
        EXPECT_EQ(posted.status, 200) << what;
        EXPECT_EQ(posted.body, a_png) << what;
        const auto next = connection.exchange(request("GET", "/"));
        EXPECT_EQ(next.status, 200) << what;
        EXPECT_EQ(next.body, index_html) << what;
    }
}

// How requests are read off a connection: each request is read whole, its
// body included, before the next one, and a body is never taken for a
// request of its own.
TEST_F(AssetServerAnswers, ReadsEachRequestWholeAndNoMore) {
    const std::string get_root = request("GET", "/");
    {
        SCOPED_TRACE("two requests in one write");
        Connection connection(port_);
        // The second request is on its way before the first answer, so the server must not lose
        // bytes it has read beyond the first.
        connection.send(get_root + get_root);
        EXPECT_EQ(connection.receive().body, index_html);
        EXPECT_EQ(connection.receive().body, index_html);
        EXPECT_TRUE(connection.quiet());
    }
    for (const std::string method : {"GET", "HEAD", "OPTIONS", "TRACE", "DELETE"}) {
        SCOPED_TRACE(method + " with a request for a body");
        // The body is a complete request in itself, so a server that failed to read past it would
        // send a listing as an extra answer.
        const std::string inner = request("GET", "/textures/");
        Connection connection(port_);
        connection.send(method + " /textures/a.png HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(inner.size()) + "\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the body comes late
        connection.send(inner);
        const auto answer = connection.receive(method == "HEAD");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("content-length"), std::to_string(a_png.size()));
        // Gives a wrong second answer time to arrive; asked at once, quiet() could succeed before
        // it was sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(connection.quiet());
        EXPECT_EQ(connection.exchange(get_root).body, index_html);
    }
    {
        SCOPED_TRACE("a chunked body on DELETE");
        Connection connection(port_);
        // The empty chunk "0" and its blank line end the body, and the next request follows in the
        // same write with nothing in between.
        connection.send("DELETE / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n0\r\n\r\n" + get_root);
        EXPECT_EQ(connection.receive().body, index_html);
        EXPECT_EQ(connection.receive().body, index_html);
        EXPECT_TRUE(connection.quiet());
    }
}

struct RawCase {
    std::string what;
    std::string request;
    int status;
    std::string body;      // compared when the answer is not to HEAD
    // Empty means the header must be missing, which does not settle whether the connection stays
    // open; closes tells that.
    std::string connection;  // the Connection header expected
    bool closes;
};

// Requests the old engine refused or misread, answered as Go's file server
// answers them.
TEST_F(AssetServerAnswers, AnswersRequestsOfEveryShape) {
    const std::string bad = "400 Bad Request";
    // HTTP/1.1 keeps the connection and HTTP/1.0 ends it, both without saying so; a 1.0 connection
    // that is kept must say "keep-alive", even when the request also lists "close". Two cases
    // announce a body and never send it: the answer must come all the same, and the connection
    // ends because the body is still outstanding. The 300000 bytes are given up in this way, while
    // the 200000 sent in the earlier test are read past.
    const RawCase cases[] = {
        {"any method token", "BREW /textures/a.png HTTP/1.1\r\nHost: x\r\n\r\n", 200, a_png, "", false},
        {"a second ?", "GET /textures/a.png?a?b HTTP/1.1\r\nHost: x\r\n\r\n", 200, a_png, "", false},
        {"absolute form", "GET http://example.com/textures/a.png HTTP/1.1\r\nHost: x\r\n\r\n", 200, a_png, "", false},
        {"absolute form, no path", "GET http://example.com?q HTTP/1.1\r\nHost: x\r\n\r\n", 301, moved("/?q"), "", false},
        {"a bad escape", "GET /textures/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, bad, "close", true},
        {"a %u escape", "GET /%u0041 HTTP/1.1\r\nHost: x\r\n\r\n", 400, bad, "close", true},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, bad + ": missing required Host header", "close", true},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, bad, "close", true},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", "", false},
        {"the * target", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", "close", true},
        {"HTTP/1.0", "GET /textures/a.png HTTP/1.0\r\n\r\n", 200, a_png, "", true},
        {"HTTP/1.0 kept", "GET /textures/a.png HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\n", 200, a_png, "keep-alive", false},
        {"HTTP/1.0 kept whatever else", "GET /textures/a.png HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", 200, a_png, "keep-alive", false},
        {"closed on request", "GET /textures/a.png HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n", 200, a_png, "close", true},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400, bad, "close", true},
        {"never compressed", "GET /textures/ HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br\r\n\r\n", 200, textures_listing, "", false},
        {"CONNECT", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", 404, not_found, "", false},
        {"a body waiting for 100 Continue", "PUT /textures/a.png HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 200, a_png, "close", true},
        {"an unknown expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417, "", "close", true},
        {"a large body", "POST /textures/a.png HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n", 200, a_png, "close", true},
    };
    for (const auto& c : cases) {
        Connection connection(port_);
        const auto answer = connection.exchange(c.request);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, c.body) << c.what;
        EXPECT_EQ(answer.header("connection"), c.connection) << c.what;
        EXPECT_EQ(answer.count("content-encoding"), 0u) << c.what;
        // Tries what the connection really does, since the plain HTTP/1.0 case closes without a
        // Connection header to announce it.
        if (c.closes) {
            EXPECT_TRUE(connection.closed()) << c.what;
        } else {
            EXPECT_EQ(connection.exchange(request("GET", "/")).body, index_html) << c.what;
        }
    }
}

// Every connection is held open at once and answered while the others stay
// open: a server that serves connections from a small pool of threads
// leaves some of them waiting.
TEST_F(AssetServerAnswers, HoldsManyConnectionsOpenAtOnce) {
    // Held by pointer because a Connection can be neither copied nor moved.
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < 64; ++i) connections.push_back(std::make_unique<Connection>(port_));
    for (int round = 0; round < 2; ++round) {
        // All 64 requests go out before any answer is read. The second round shows that every
        // connection was kept open after the first.
        for (auto& connection : connections) connection->send(request("GET", "/textures/a.png"));
        for (auto& connection : connections) {
            const auto res = connection->receive();
            ASSERT_EQ(res.status, 200);
            ASSERT_EQ(res.body, a_png);
        }
    }
}

TEST_F(AssetServerAnswers, AnswersManyKeepAliveClientsInParallel) {
    constexpr int clients = 64;
    constexpr int requests = 6;
    std::vector<std::future<std::string>> results;
    for (int i = 0; i < clients; ++i) {
        // launch::async gives each client a thread of its own; the default policy could run them
        // one after another inside get(). Faults are gathered as text and checked on the test's
        // own thread, where "" means that all went well.
        results.push_back(std::async(std::launch::async, [] {
            HttpClient client("127.0.0.1:" + std::to_string(port_));
            std::string faults;
            for (int n = 0; n < requests; ++n) {
                auto page = client.get("/");
                auto texture = client.get("/textures/b.png", {{"Range", "bytes=0-7"}});
                if (!page || page->status != 200 || page->body != index_html) faults += "page ";
                // Bytes 0 to 7 are the PNG signature, the same in both pictures, so the start of
                // a_png stands for that of b.png.
                if (!texture || texture->status != 206 || texture->body != a_png.substr(0, 8)) faults += "range ";
            }
            return faults;
        }));
    }
    for (auto& result : results) EXPECT_EQ(result.get(), "");
}

// ---------------------------------------------------------------------------
// The listener

TEST(AssetServerListener, ListensOnLoopbackWithASystemChosenPort) {
    const auto files = fixture_files();
    AssetServer first(files);
    AssetServer second(files);
    const std::string a = first.start();
    // Port 0 asks the system for a free one; start() without arguments is expected to do the same,
    // so both servers can listen side by side.
    const std::string b = second.start("127.0.0.1", 0);
    EXPECT_TRUE(a.starts_with("127.0.0.1:")) << a;
    EXPECT_GT(port_of(a), 0);
    EXPECT_NE(port_of(a), port_of(b));
}

TEST(AssetServerListener, RefusesAPortThatIsTaken) {
    const auto files = fixture_files();
    AssetServer first(files);
    const int port = port_of(first.start());
    AssetServer second(files);
    try {
        second.start("127.0.0.1", port);
        // Reached only if start() did not throw.
        FAIL() << "a second listener opened port " << port;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "listen tcp 127.0.0.1:" + std::to_string(port) + ": address already in use");
    }
    // The failed attempt must not have disturbed the first server, which still answers on the
    // port.
    Connection connection(port);
    EXPECT_EQ(connection.exchange(request("GET", "/")).body, index_html);
}

TEST(AssetServerListener, ClosesTheListenerAtOnceWithConnectionsStillOpen) {
    const auto files = fixture_files();
    // Held by pointer so that the test can destroy the server at a moment of its choosing.
    auto server = std::make_unique<AssetServer>(files);
    const int port = port_of(server->start());
    Connection idle(port);
    // A whole exchange makes sure the server has accepted the connection and is holding it open,
    // not merely queued it.
    EXPECT_EQ(idle.exchange(request("GET", "/")).status, 200);
    const auto before = std::chrono::steady_clock::now();
    server.reset();
    // Destroying the server must not wait for the idle client to leave.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    // Needs the braces: Connection(port) as a statement would declare a new variable named port.
    EXPECT_THROW(Connection{port}, std::runtime_error);
}

// ---------------------------------------------------------------------------
// The real embedded tree

TEST(AssetServerEmbedded, ServesThePageAtTheRootAndEveryFileAsEmbedded) {
    AssetServer server(embedded_files());
    HttpClient client(server.start());

    const auto root = client.get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    EXPECT_EQ(root->header("Content-Type"), html);
    // EXPECT_TRUE on the comparison, because EXPECT_EQ would print both pages in full on a
    // mismatch.
    EXPECT_TRUE(root->body == read_file(BINARY_DIR "/generated/index.html")) << "\"/\" is not the joined page";
    const auto page = client.get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 301);
    EXPECT_EQ(page->header("Location"), "./");

    // With an empty tree the loop below would pass without having checked anything.
    ASSERT_FALSE(embedded_files().empty());
    for (const auto& file : embedded_files()) {
        // An index.html is served at its folder's path.
        std::string path = "/" + std::string(file.path);
        // Cuts the name but keeps the slash, so "/deep/index.html" becomes "/deep/" and
        // "/index.html" becomes "/". Asked for by name, it would be answered with a 301.
        if (path.ends_with("/index.html")) path.resize(path.size() - std::string_view("index.html").size());
        const auto res = client.get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_TRUE(res->body == file.data) << path << " answered " << res->body.size() << " bytes, not "
                                            << file.data.size();
        if (path.ends_with(".png")) { EXPECT_EQ(res->header("Content-Type"), "image/png") << path; }
    }
}

}  // namespace
