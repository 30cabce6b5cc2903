// The asset server against Go's own file server (tests/host/fileserver.go)
// over the same tree: the same generated raw requests go to both over
// loopback, and their answers must agree on status, Location, Content-Type,
// Content-Length, Content-Range, Accept-Ranges, X-Content-Type-Options and
// body (multipart answers part by part). The differences kept on purpose
// are the exact rules in `Comparison` below; nothing else may differ.
//
// The generator is seeded; DIFFERENTIAL_SEED and DIFFERENTIAL_EXCHANGES
// change the seed and the number of exchanges.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>  // before Boost.Asio, whose coroutine header needs it
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "asset_server.h"
#include "assets.h"
#include "loopback_socket.h"
#include "url_path.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// ---------------------------------------------------------------------------
// The reference: Go's file server over the embedded tree written to disk

std::string run_command(const std::string& command) {
    // The 2>&1 below sends the command's error output into the same pipe, so a failed build shows
    // its messages in the exception text.
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char chunk[4096];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    // The output has been read to its end by now, so the command cannot be stuck on a full pipe
    // while pclose waits for it. Anything but a plain exit with 0 counts as failure.
    if (pclose(pipe) != 0) throw std::runtime_error(command + " failed:\n" + output);
    return output;
}

// Builds the Go program, then runs it as a child process for as long as the object lives. The
// constructor returns only after the child has printed its address, so port() can be used at once.
// Copying is disabled because each copy's destructor would signal and wait for the same process.
class GoFileServer {
public:
    explicit GoFileServer(const fs::path& tree) {
        const fs::path program = fs::path(BINARY_DIR) / "go-fileserver";
        // Standard library only, so the build needs no network; its cache
        // lives in the build tree.
        run_command("cd '" BINARY_DIR "' && env GOCACHE='" BINARY_DIR "/go-cache' GOPATH='" BINARY_DIR
                    "/go-path' GO111MODULE=off GOPROXY=off GOFLAGS= go build -o '" +
                    program.string() + "' '" SOURCE_DIR "/tests/host/fileserver.go'");
        // This pipe carries the child's standard output, on which it reports the port it listens
        // on.
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            // In the child, standard output becomes the pipe's write end; the two original
            // descriptors are then no longer needed.
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(program.c_str(), program.c_str(), tree.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit leaves without running the exit handlers or
            // flushing the stdio buffers copied from the test process. The parent then reads an
            // empty line and throws.
            _exit(127);
        }
        // The parent must give up its own copy of the write end. While it stays open, the read
        // loop below would never see the end of the pipe if the child died before printing a line.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        if (line.rfind("127.0.0.1:", 0) != 0) throw std::runtime_error("the Go file server printed no address");
        port_ = std::stoi(line.substr(line.rfind(':') + 1));
    }
    ~GoFileServer() {
        // The signal asks the child to end, and waitpid then collects it so that no zombie process
        // remains.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    GoFileServer(const GoFileServer&) = delete;
    GoFileServer& operator=(const GoFileServer&) = delete;

    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Copies the embedded files to disk, which gives the Go server the same paths and bytes that the
// asset server holds in memory. Parent folders are made first because ofstream does not create
// them, and binary mode keeps the bytes unchanged.
void write_tree(const fs::path& root) {
    for (const auto& file : embedded_files()) {
        const fs::path path = root / std::string(file.path);
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(file.data.data(), static_cast<std::streamsize>(file.data.size()));
    }
}

// ---------------------------------------------------------------------------
// Generated requests

struct RawRequest {
    // Method, target and version go out exactly as stored, joined by single spaces. Nothing is
    // validated or escaped, so malformed targets reach the servers as generated.
    std::string method;
    std::string target;
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;        // the bytes after the head, framing included
    bool late_body = false;  // the body follows the head after a pause

    // Writes the request line, the headers in stored order and the empty line that ends the head.
    // It is separate from text() so that converse can send the head first and a late body
    // afterwards.
    std::string head() const {
        std::string text = method + " " + target + " " + version + "\r\n";
        for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
        return text + "\r\n";
    }
    // Returns the first header with this name in any letter case, or nothing when there is none.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (equal_ignoring_case(key, name)) return value;
        }
        return std::nullopt;
    }
    // Removes each header with this name, then appends the new value at the end of the list.
    // Passing nullopt only removes.
    void set_header(const std::string& name, const std::optional<std::string>& value) {
        std::erase_if(headers, [&](const auto& field) { return equal_ignoring_case(field.first, name); });
        if (value) headers.emplace_back(name, *value);
    }
    std::string text() const { return head() + body; }
};

// Requests sent on one connection, one after the other without waiting for
// answers.
using Exchange = std::vector<RawRequest>;

// Makes requests from one random engine, so a seed gives the same sequence again for the same
// embedded files, compiler and standard library. Adding, removing or reordering a draw changes the
// requests that come after it, and a failure noted by seed and index then no longer points to the
// same exchange.
class RequestGenerator {
public:
    explicit RequestGenerator(unsigned seed) : random_(seed) {
        for (const auto& file : embedded_files()) {
            const std::string path = "/" + std::string(file.path);
            // Keeps the first six PNG paths; the vendor list has no such limit. Both lists must
            // end up with at least one entry, since path() picks from them.
            if (path.ends_with(".png") && textures_.size() < 6) textures_.push_back(path);
            if (path.starts_with("/vendor/")) vendor_.push_back(path);
        }
    }

    Exchange next() {
        Exchange exchange{request()};
        // About one exchange in five carries a second request on the same connection, which tests
        // where a server thinks the first one ended.
        if (chance(0.2)) exchange.push_back(request());
        return exchange;
    }

private:
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    // Returns 0 to n - 1. n must be at least 1: with 0 the subtraction wraps round to the largest
    // size_t, and pick() would index far outside its list.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[below(items.size())];
    }
    // The upper bound is included, so number(10) gives "0" to "10".
    std::string number(size_t most) { return std::to_string(below(most + 1)); }

    std::string path() {
        const std::vector<std::string> fixed = {"/",         "/index.html", "/textures", "/textures/",  "/vendor",
                                                "/vendor/",  "/nothere",    "/Index.html", "/TEXTURES/", "/textures/STONE.PNG",
                                                "/vendor/three@0.149.0/", "/vendor/peerjs@1.5.2"};
        // The draws come one after the other: 35% textures, then 5% of the remaining 65%, about
        // 3%, vendor files, and the other 62% or so from the fixed list.
        if (chance(0.35)) return pick(textures_);
        if (chance(0.05)) return pick(vendor_);
        return pick(fixed);
    }

    // Changes a path the way a confused, careless or hostile client might.
    std::string mangle(std::string path) {
        // `at` may equal the length, which insert() takes as the end. Case 3 checks for that
        // before it replaces a character, and case 9 wraps it round.
        const size_t at = below(path.size() + 1);
        // Writes a byte as a percent escape and draws the letter case for the whole escape: '/' is
        // 0x2F and becomes "%2F" or "%2f".
        const auto hex = [this](unsigned char byte) {
            const char* digits = chance(0.5) ? "0123456789ABCDEF" : "0123456789abcdef";
            return std::string{'%', digits[byte >> 4], digits[byte & 0xF]};
        };
        switch (below(12)) {
        case 0: return path.insert(at, pick(std::vector<std::string>{"/.", "/..", "/./", "/../", "/../..", "./"}));
        case 1: return path.insert(at, "/");
        case 2: return path + "/";
        case 3:  // an escaped character
            if (at < path.size()) return path.replace(at, 1, hex(static_cast<unsigned char>(path[at])));
            return path;
        case 4: {  // an encoded slash
            // The search starts at index 1 to pass over the leading slash, so "/textures/" becomes
            // "/textures%2F". A path with no further slash gets the escape appended.
            const size_t slash = path.find('/', 1);
            return slash == std::string::npos ? path + "%2F" : path.replace(slash, 1, chance(0.5) ? "%2F" : "%2f");
        }
        case 5: {  // an encoded dot
            const size_t dot = path.find('.');
            return dot == std::string::npos ? path + "/%2e%2e/" : path.replace(dot, 1, "%2e");
        }
        case 6: return path.insert(at, pick(std::vector<std::string>{"%zz", "%4", "%", "%u0041", "%G0", "%%41"}));
        case 7: return path.insert(at, pick(std::vector<std::string>{"%00", "%0D%0A", "%0a", "%20", "%C3%A9", "\xC3\xA9"}));
        case 8: return path.insert(at, pick(std::vector<std::string>{"#top", ";x=1", "\"", "<b>", "{}", "|", "%25"}));
        case 9:  // a letter in the other case
            // Looks for a letter from `at` onwards and wraps round to the start. Flipping bit 0x20
            // swaps the case of an ASCII letter: 'S' is 0x53 and 's' is 0x73. A path without
            // letters, such as "/", stays as it is.
            for (size_t i = 0; i < path.size(); ++i) {
                const size_t k = (at + i) % path.size();
                if (std::isalpha(static_cast<unsigned char>(path[k]))) {
                    path[k] = static_cast<char>(path[k] ^ 0x20);
                    break;
                }
            }
            return path;
        case 10: return path + "/index.html";
        default: return path.insert(at, "/unknown");
        }
    }

    std::string target() {
        if (chance(0.02)) return "*";
        std::string path = this->path();
        // The two draws are independent: about 47% of paths stay unchanged (0.55 * 0.85) and about
        // 7% are mangled twice (0.45 * 0.15).
        if (chance(0.45)) path = mangle(path);
        if (chance(0.15)) path = mangle(path);
        // Mangling can put text before the leading slash or escape the slash itself. It is put
        // back so that the target has the usual form and does not run into the host name when an
        // origin is placed in front.
        if (!path.starts_with('/')) path.insert(0, "/");
        static const std::vector<std::string> queries = {"?",       "?a=1",         "?a?b",  "?x=%zz",
                                                         "?q=\xC3\xA9", "?a=1&b=2#f", "?/../x"};
        if (chance(0.25)) path += pick(queries);
        if (chance(0.1)) {
            static const std::vector<std::string> origins = {"http://127.0.0.1",      "HTTP://Example.COM:80",
                                                             "http://example.com",    "https://x",
                                                             "http://user:pw@h",      "http://[::1]:8080",
                                                             "http://ex%41mple",      "http://h:port",
                                                             "ftp://files.example"};
            const std::string origin = pick(origins);
            // An absolute target may also have no path at all, or go straight from the origin to
            // the query.
            if (chance(0.15)) return origin + (chance(0.5) ? "" : "?q=1");
            return origin + path;
        }
        return path;
    }

    // Makes one range of the list. Cases 0 and 1 share a well-formed range and 12 and 13 fall to
    // the default, so each of those two kinds has 2 chances in 14. The fixed long numbers test
    // overflow: 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold.
    std::string range_piece() {
        switch (below(14)) {
        case 0: case 1: {
            const size_t first = below(400);
            return std::to_string(first) + "-" + std::to_string(first + below(300));
        }
        case 2: return number(400) + "-";
        case 3: return "-" + number(300);
        case 4: return "-0";
        case 5: return number(60) + "-" + number(20);  // often backwards
        case 6: return pick(std::vector<std::string>{"abc", "", " 3 - 5 ", "+3-5", "1--2", "--1", "3"});
        case 7: return "99999999999-";
        case 8: return "0-99999999999";
        case 9: return "-99999999999";
        case 10: return "18446744073709551616-";
        case 11: return number(30000) + "-" + number(30000);
        default: return "0-" + number(10);
        }
    }

    std::string range() {
        std::string header = chance(0.9) ? "bytes=" : pick(std::vector<std::string>{"items=", "bytes =", "Bytes="});
        // One range in 70% of headers; otherwise 1 to 4, as below(4) may add nothing.
        const size_t pieces = 1 + (chance(0.3) ? below(4) : 0);
        for (size_t i = 0; i < pieces; ++i) {
            if (i) header += chance(0.5) ? "," : ", ";
            header += range_piece();
        }
        return header;
    }

    std::string body_text() {
        // This body is itself a complete request. A server that leaves it unread would take it for
        // the next request on the connection.
        if (chance(0.5)) return "GET /textures/ HTTP/1.1\r\nHost: x\r\n\r\n";
        return std::string(below(300), static_cast<char>('a' + below(26)));
    }

    // Appends the body and the header that frames it. It reads the method and version, so both
    // must be set before the call.
    void add_body(RawRequest& req) {
        if (req.method == "CONNECT" || chance(0.7)) return;
        // Chunked coding belongs to HTTP/1.1, so a 1.0 request gets a Content-Length instead.
        const bool chunked = req.version == "HTTP/1.1" && chance(0.4);
        const std::string text = chance(0.03) ? std::string(300000, 'z') : body_text();
        if (chunked) {
            req.headers.emplace_back("Transfer-Encoding", "chunked");
            std::ostringstream body;
            // Cuts the text into chunks of 1 to 40 bytes, each preceded by its size in
            // hexadecimal: 26 bytes are announced as "1a". An empty text skips the loop and leaves
            // only the closing zero chunk, which is still a valid body.
            for (size_t at = 0; at < text.size();) {
                const size_t size = std::min(text.size() - at, 1 + below(40));
                body << std::hex << size << "\r\n" << text.substr(at, size) << "\r\n";
                at += size;
            }
            req.body = body.str() + "0\r\n\r\n";
        } else {
            req.headers.emplace_back("Content-Length", std::to_string(text.size()));
            req.body = text;
        }
        req.late_body = chance(0.1);
    }

    // Fills in a request field by field; add_body comes last because it depends on the method and
    // version. Range and If-Range are drawn whatever the method, and the rules in Comparison rely
    // on such requests turning up.
    RawRequest request() {
        RawRequest req;
        // Repeated entries act as weights: GET fills 9 of the 23 places, so about 39% of requests
        // use it.
        static const std::vector<std::string> methods = {
            "GET", "GET", "GET", "GET", "GET", "GET", "GET", "GET", "GET",    "HEAD", "HEAD", "HEAD",
            "POST", "POST", "PUT", "DELETE", "OPTIONS", "TRACE", "PATCH", "BREW", "get", "M-SEARCH", "CONNECT"};
        req.method = pick(methods);
        req.target = target();
        if (req.method == "CONNECT" && chance(0.5)) req.target = "example.com:443";
        req.version = chance(0.15) ? "HTTP/1.0" : "HTTP/1.1";
        // HTTP/1.1 requires a Host header, so the 4% without one test the refusal. In HTTP/1.0 it
        // is optional and left out half the time.
        if (req.version == "HTTP/1.1" ? chance(0.96) : chance(0.5)) {
            req.headers.emplace_back("Host", pick(std::vector<std::string>{"127.0.0.1", "example.com", "x:1"}));
        }
        if (chance(0.25)) {
            req.headers.emplace_back("Connection",
                                     pick(std::vector<std::string>{"close", "keep-alive", "Keep-Alive", "KEEP-ALIVE",
                                                                   "Upgrade, close", "keep-alive, close"}));
        }
        if (chance(0.35)) req.headers.emplace_back("Range", range());
        if (chance(0.08)) {
            req.headers.emplace_back("If-Range", pick(std::vector<std::string>{"\"abc\"", "W/\"x\"",
                                                                              "Wed, 21 Oct 2015 07:28:00 GMT"}));
        }
        if (chance(0.15)) req.headers.emplace_back("Accept-Encoding", "gzip, br");
        add_body(req);
        return req;
    }

    std::mt19937 random_;
    std::vector<std::string> textures_;
    std::vector<std::string> vendor_;
};

// ---------------------------------------------------------------------------
// Talking to a server

// Sends an exchange, ends the sending side, and returns every byte the
// server answers until it closes the connection.
std::string converse(int port, const Exchange& exchange) {
    // The descriptor belongs to this call and is closed once the server has stopped answering.
    const int fd = connect_loopback(port);
    // A server that closes early makes the rest of the sending fail; what it
    // answered is still read.
    const auto send_all = [fd](const std::string& data) {
        // send() may accept only part of the data, so the loop goes on from the first unsent byte.
        // MSG_NOSIGNAL turns writing to a closed connection into an error return; the default
        // SIGPIPE would end the whole test program.
        for (size_t sent = 0; sent < data.size();) {
            const auto n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    };
    // Collects text so that requests without a late body leave together, as a client that does not
    // wait for answers would send them.
    std::string pending;
    for (const auto& req : exchange) {
        if (!req.late_body) {
            pending += req.text();
            continue;
        }
        // Whatever was collected goes out with this head. After the pause the body becomes the
        // start of the next batch, so a following request comes directly behind it.
        send_all(pending + req.head());
        pending.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        pending = req.body;
    }
    send_all(pending);
    // Ends only the sending side. The server sees that no further request will come and can close,
    // while answers can still be read; without this, a connection kept alive could leave recv
    // waiting.
    shutdown(fd, SHUT_WR);
    std::string received;
    char chunk[65536];
    for (;;) {
        const auto n = recv(fd, chunk, sizeof chunk, 0);
        // The end of the stream and an error such as a reset both stop the reading. The bytes
        // received so far are returned, and split_replies notices if the last answer is
        // incomplete.
        if (n <= 0) break;
        received.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return received;
}

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names, first value
    std::string body;

    // Names are stored in lower case and looked up exactly, so callers must pass lower case;
    // RawRequest::header, by contrast, ignores case.
    std::optional<std::string> header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::nullopt : std::optional(found->second);
    }
};

// A type of its own lets the worker tell an answer that ended too early from one that is
// malformed, and ask Go again only in the first case.
struct CutShort : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Cuts a stream of answers into replies. An answer to HEAD has no body,
// except where the server refused the request before reading it and ended
// the body with the connection.
std::vector<Reply> split_replies(const std::string& raw, const Exchange& exchange) {
    std::vector<Reply> replies;
    size_t at = 0;
    for (const auto& req : exchange) {
        // Fewer answers than requests is not an error here, since a server may close after the
        // first one. The test compares the two counts later.
        if (at >= raw.size()) break;
        // Reads one answer starting at `offset` and moves `offset` past the bytes used. With
        // `skip` set, the parser stops after the head even when a Content-Length is present, as an
        // answer to HEAD requires.
        const auto parse = [&](bool skip, size_t& offset) {
            http::response_parser<http::string_body> parser;
            parser.skip(skip);
            // Eager parsing carries on into the body within the same put() call; by default Beast
            // stops after the head.
            parser.eager(true);
            // Lifts Beast's default body limit, so that a large file is not reported as a parse
            // error.
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            boost::beast::error_code ec;
            while (!parser.is_done()) {
                const size_t used = parser.put(boost::asio::buffer(raw.data() + offset, raw.size() - offset), ec);
                offset += used;
                // The parser needs bytes that are not there, or made no progress. If it used some
                // and more are left, it tries again. Otherwise the stream has ended: put_eof
                // completes a body that runs until the connection closes, and reports an error for
                // one that is shorter than announced.
                if (ec == http::error::need_more || (!ec && used == 0)) {
                    if (offset < raw.size() && used > 0) continue;
                    parser.put_eof(ec);
                    if (ec) throw CutShort("an answer was cut short: " + ec.message());
                    break;
                }
                if (ec) throw std::runtime_error("an answer could not be read: " + ec.message());
            }
            return parser.release();
        };
        // The first pass reads only the head, on a copy of the position. Its result decides how
        // the second pass, which moves the real position, treats the body.
        size_t probe = at;
        const auto head = parse(true, probe);
        // With no length, no chunks and no connection to keep, only the close can end the body.
        // Such an answer to HEAD is read with its body; otherwise those bytes would be taken for
        // the start of the next answer.
        const bool close_delimited = !head.has_content_length() && !head.chunked() && !head.keep_alive();
        const auto message = parse(req.method == "HEAD" && !close_delimited, at);
        Reply reply;
        reply.status = static_cast<int>(message.result_int());
        for (const auto& field : message) {
            std::string name(field.name_string());
            for (auto& c : name) c = ascii_lower(c);
            // emplace does nothing when the name is already present, which is how the first of
            // several equal headers wins.
            reply.headers.emplace(name, std::string(field.value()));
        }
        reply.body = message.body();
        replies.push_back(std::move(reply));
    }
    return replies;
}

// ---------------------------------------------------------------------------
// Comparison

const std::string listing_head = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n";
const std::string multipart_prefix = "multipart/byteranges; boundary=";

// One piece of a multipart answer. Equality covers the part's own headers as well as its bytes, so
// a wrong Content-Range in a part shows up.
struct Part {
    std::string head;
    std::string data;
    bool operator==(const Part&) const = default;
};

// Takes the boundary from the Content-Type, so the caller must first check that the type starts
// with multipart_prefix. For a boundary B, "--B", a head, an empty line, "abc" and "--B--" give
// one part with data "abc".
std::vector<Part> split_parts(const Reply& reply) {
    const std::string delimiter = "--" + reply.header("content-type")->substr(multipart_prefix.size());
    std::vector<Part> parts;
    size_t at = reply.body.find(delimiter);
    // Two dashes straight after the delimiter mark the closing one and end the walk.
    while (at != std::string::npos && reply.body.compare(at + delimiter.size(), 2, "--") != 0) {
        const size_t head_end = reply.body.find("\r\n\r\n", at);
        const size_t next = reply.body.find("\r\n" + delimiter, head_end);
        if (head_end == std::string::npos || next == std::string::npos) throw std::runtime_error("bad multipart body");
        parts.push_back({reply.body.substr(at + delimiter.size(), head_end - at - delimiter.size()),
                         reply.body.substr(head_end + 4, next - head_end - 4)});
        // `next` points at the line break before the delimiter, and two bytes on is the delimiter
        // itself.
        at = next + 2;
    }
    return parts;
}

// A request's Range header with every suffix of zero bytes ("-0") made into
// a range that starts past any file's end.
std::optional<std::string> without_zero_suffixes(const std::string& range) {
    std::string out;
    bool changed = false;
    // Runs once for each piece between commas. The <= lets the empty piece after a trailing comma
    // through, so that comma is kept in the output.
    for (size_t begin = 0; begin <= range.size();) {
        size_t end = range.find(',', begin);
        if (end == std::string::npos) end = range.size();
        std::string piece = range.substr(begin, end - begin);
        std::string trimmed = piece;
        std::erase(trimmed, ' ');
        if (trimmed.starts_with("bytes=")) trimmed.erase(0, 6);
        // Matches "-0" and "-000" but not a lone "-", which has no digits.
        if (trimmed.size() > 1 && trimmed[0] == '-' && trimmed.find_first_not_of('0', 1) == std::string::npos) {
            // Keeps what stands before the dash, so the unit survives: "bytes=-0" becomes
            // "bytes=99999999999-", and "bytes=0-1,-0" becomes "bytes=0-1,99999999999-".
            piece = piece.substr(0, piece.find('-')) + "99999999999-";
            changed = true;
        }
        out += (begin ? "," : "") + piece;
        begin = end + 1;
    }
    // Nothing is returned when no piece changed, which spares the caller a second request to Go.
    return changed ? std::optional(out) : std::nullopt;
}

// Go's Location as this server writes it: the path part escaped, the query
// part passed on as sent.
std::string escaped_location(const std::string& location) {
    // The first '?' separates path and query; later ones belong to the query.
    const size_t mark = location.find('?');
    if (mark == std::string::npos) return escape_path(location);
    return escape_path(location.substr(0, mark)) + "?" + escape_query(location.substr(mark + 1));
}

// Compares one pair of answers. Known differences are handled by changing the copy of Go's answer
// into what this server should send, and each change is noted by name in rules_; whatever still
// differs goes into found_. The request, our answer and the ask function are held by reference and
// must outlive the object. Both lists only grow, so differences() is meant to be called once.
class Comparison {
public:
    // Asks the reference server a request on a connection of its own.
    using AskReference = std::function<Reply(const RawRequest&)>;

    Comparison(const RawRequest& req, const Reply& ours, Reply go, const AskReference& ask)
        : req_(req), ours_(ours), go_(std::move(go)), ask_(ask) {}

    // The differences found, one per line; "" when the answers agree.
    std::string differences() {
        // Has to come first, because it may replace Go's whole answer, status included.
        use_reference_variant();
        same("status", std::to_string(ours_.status), std::to_string(go_.status));
        compare_location();
        compare_body_and_type();
        for (const auto* name : {"content-range", "accept-ranges", "x-content-type-options"}) {
            same(name, ours_.header(name).value_or("(none)"), go_.header(name).value_or("(none)"));
        }
        return found_;
    }

    // Which rules were needed, to show that each is used.
    const std::vector<std::string>& rules() const { return rules_; }

private:
    void same(const std::string& what, const std::string& ours, const std::string& go) {
        if (ours != go) found_ += what + ": ours " + quoted(ours) + ", Go " + quoted(go) + "\n";
    }
    // Makes a value readable in a message and shows its first 300 bytes at most. same() compares
    // the full texts, so two long bodies may look alike in the message and still differ further
    // on.
    static std::string quoted(const std::string& text) {
        std::string out = "\"";
        for (const char c : text.substr(0, 300)) {
            // Where char is signed, a byte such as 0xC3 would be negative and print as FFFFFFC3;
            // the cast gives the two digits wanted.
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", byte);
                out += hex;
            } else {
                out += c;
            }
        }
        return out + (text.size() > 300 ? "...\"" : "\"");
    }
    void rule(const std::string& name) { rules_.push_back(name); }

    // Rules under which this server answers another request the way Go
    // answers this one.
    void use_reference_variant() {
        RawRequest variant = req_;
        const auto range = req_.header("Range");
        // If-Range: no validator could match it, so this server sends the
        // whole file whatever the method; Go looks at If-Range only on GET
        // and HEAD and honours the Range of other methods.
        if (range && !req_.header("If-Range").value_or("").empty() && req_.method != "GET" && req_.method != "HEAD") {
            variant.set_header("Range", std::nullopt);
            rule("If-Range on any method");
        } else if (const auto changed = range ? without_zero_suffixes(*range) : std::nullopt)  {
            // A suffix of zero bytes ("-0") asks for no byte of the file; Go
            // answers it with an empty part and an impossible Content-Range.
            variant.set_header("Range", changed);
            rule("zero suffix");
        } else {
            return;
        }
        // From here on, our answer to the original request is held against Go's answer to the
        // changed one.
        go_ = ask_(variant);
    }

    void compare_location() {
        const auto ours = ours_.header("location");
        const auto go = go_.header("location");
        // This server escapes what it puts in a Location; Go's file server
        // writes the decoded path of its own redirects as it stands.
        if (ours && go && *ours != *go && *ours == escaped_location(*go)) {
            rule("Location escaped");
            return;
        }
        same("location", ours.value_or("(none)"), go.value_or("(none)"));
    }

    void compare_body_and_type() {
        const auto go_type = go_.header("content-type");
        const auto ours_type = ours_.header("content-type");
        const bool head = req_.method == "HEAD";
        std::string go_body = go_.body;
        std::string go_length = go_.header("content-length").value_or("(none)");
        // Leaves the "(none)" placeholder alone when Go sent no length, as it is not a number to
        // add to.
        const auto shift_length = [&](long by) {
            if (go_.header("content-length")) go_length = std::to_string(std::stol(go_length) + by);
        };
        if (go_type && go_type->starts_with(multipart_prefix) && ours_type && ours_type->starts_with(multipart_prefix)) {
            // Boundaries are random: the parts are compared one by one.
            if (!head && split_parts(ours_) != split_parts(go_)) found_ += "multipart parts differ\n";
            // The two bodies can never match byte for byte because of their boundaries. Ours is
            // put in place so the body check below passes, while the lengths are still compared.
            go_body = ours_.body;
        } else {
            same("content-type", ours_type.value_or("(none)"), go_type.value_or("(none)"));
        }
        if (go_.status == 200 && go_type == std::string(html_type_text) && go_.body.starts_with("<pre>\n") && !head) {
            // A folder listing: this server's page is a whole document.
            rule("listing head");
            // The 68 bytes of listing_head go in front and the length grows with them: a Go
            // listing of 500 bytes is expected here as 568.
            go_body.insert(0, listing_head);
            shift_length(static_cast<long>(listing_head.size()));
        } else if (head && go_.status == 200 && go_type == std::string(html_type_text) &&
                   ours_.header("content-length") &&
                   std::stoul(*ours_.header("content-length")) == std::stoul(go_length) + listing_head.size()) {
            rule("listing head");
            shift_length(static_cast<long>(listing_head.size()));
        }
        if ((go_.status == 404 || go_.status == 416) && go_type == std::string("text/plain; charset=utf-8")) {
            // Go's error texts end with a line break; this server's do not.
            rule("error text without line break");
            // Go's "404 page not found" with its line break is 19 bytes long, so 18 are expected.
            // For HEAD only the length changes, since there is no body to shorten.
            if (!head && go_body.ends_with('\n')) go_body.pop_back();
            shift_length(-1);
        }
        // Recognises an error answer that carries neither a length nor a transfer coding and
        // closes the connection, so that its body ends where the connection does.
        const bool refused = !go_.header("content-length") && !go_.header("transfer-encoding") &&
                             go_.header("connection") == std::string("close") && go_.status >= 400;
        if (refused && go_.header("content-type")) {
            // Go writes a refusal without a length and ends it by closing.
            rule("refusal length");
            // The length is taken from the body that was read, and only then is that body dropped
            // for HEAD, where ours should be empty.
            go_length = std::to_string(go_body.size());
            if (head) go_body.clear();
        } else if (head && !go_.header("content-length")) {
            // Go leaves out the length of an answer to HEAD whose handler
            // wrote no body; this server gives the length the GET answer has.
            rule("HEAD length");
            // Asks Go for the same target and headers with GET, and takes the length from that
            // answer.
            RawRequest get = req_;
            get.method = "GET";
            go_length = ask_(get).header("content-length").value_or("(none)");
        }
        // Go's side has been through the rules above by now; our side is always the answer as
        // received.
        same("body", ours_.body, go_body);
        same("content-length", ours_.header("content-length").value_or("(none)"), go_length);
    }

    static constexpr const char* html_type_text = "text/html; charset=utf-8";

    const RawRequest& req_;
    const Reply& ours_;
    Reply go_;
    const AskReference& ask_;
    std::string found_;
    std::vector<std::string> rules_;
};

// Looks for the text anywhere in the value, ignoring the value's letter case, so "Upgrade, close"
// contains "close". The token must be given in lower case, and a missing header contains nothing.
bool contains_token(const std::optional<std::string>& value, const std::string& token) {
    if (!value) return false;
    std::string lower = *value;
    for (auto& c : lower) c = ascii_lower(c);
    return lower.find(token) != std::string::npos;
}

// The exchange without the bodies of requests after which the server
// closes the connection.
Exchange without_bodies_before_closing(Exchange exchange) {
    for (auto& req : exchange) {
        const auto connection = req.header("Connection");
        // HTTP/1.0 closes unless asked to keep the connection, and HTTP/1.1 keeps it unless asked
        // to close.
        const bool closes = req.version == "HTTP/1.0" ? !contains_token(connection, "keep-alive")
                                                      : contains_token(connection, "close");
        if (!closes || req.body.empty()) continue;
        req.body.clear();
        // The framing headers must go with the body; otherwise the server would wait for bytes
        // that are never sent.
        req.set_header("Content-Length", std::nullopt);
        req.set_header("Transfer-Encoding", std::nullopt);
    }
    return exchange;
}

std::string printable(const std::string& text) {
    std::string out;
    // Shows at most 600 bytes, so a request with a 300000-byte body does not flood the log. Each
    // line feed also starts a new indented line, which keeps the headers readable.
    for (const char c : text.substr(0, 600)) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n\n    ";
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

unsigned env_number(const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    // An unset or empty variable gives the fallback. Text that does not start with a number makes
    // stoul throw, which fails the test.
    return text && *text ? static_cast<unsigned>(std::stoul(text)) : fallback;
}

// Writes the tree to disk, starts both servers over it, and generates the exchanges before the
// worker threads start. Each worker sends an exchange to both servers, splits the two streams into
// answers and compares them pair by pair. Failures are collected and reported only after the
// workers have finished.
TEST(AssetServerDifferential, AnswersAsGoFileServerDoes) {
    // The process id keeps runs that happen at the same time in separate folders.
    const fs::path tree = fs::temp_directory_path() / ("asset-tree-" + std::to_string(getpid()));
    write_tree(tree);
    GoFileServer go(tree);
    AssetServer server(embedded_files());
    const int ours_port = std::stoi(server.start().substr(10));
    const unsigned seed = env_number("DIFFERENTIAL_SEED", 20261215);
    const unsigned count = env_number("DIFFERENTIAL_EXCHANGES", 3000);

    RequestGenerator generator(seed);
    std::vector<Exchange> exchanges;
    // Generated up front on this thread, because the generator's engine is not synchronised and
    // the order in which threads drew from it would change the requests.
    for (unsigned i = 0; i < count; ++i) exchanges.push_back(generator.next());

    // Guards the rule counts, the failures and the number compared. The exchanges need no lock
    // because the workers only read them.
    std::mutex lock;
    std::map<std::string, int> rules_used;
    std::vector<std::string> failures;
    size_t compared = 0;
    std::atomic<size_t> next{0};
    const Comparison::AskReference ask = [&](const RawRequest& req) {
        // at(0) throws when Go gave no answer at all, and the worker records that as an error of
        // the exchange.
        return split_replies(converse(go.port(), {req}), {req}).at(0);
    };
    const auto work = [&] {
        // The atomic increment hands each index to one worker only, and a worker stops when the
        // indexes run out.
        for (size_t i; (i = next++) < exchanges.size();) {
            const Exchange& exchange = exchanges[i];
            std::string failure;
            try {
                const auto ours = split_replies(converse(ours_port, exchange), exchange);
                std::vector<Reply> theirs;
                // The retry covers only Go's answers. If ours is cut short, the exception goes to
                // the outer handler and counts as a failure.
                try {
                    theirs = split_replies(converse(go.port(), exchange), exchange);
                } catch (const CutShort&) {
                    // Go closes a connection without reading the body of the
                    // request it answered last, so the reset that follows
                    // can cut off its answer; this server reads the body
                    // first. Go is asked again without that body.
                    const Exchange calmer = without_bodies_before_closing(exchange);
                    theirs = split_replies(converse(go.port(), calmer), calmer);
                    std::lock_guard guard(lock);
                    ++rules_used["Go's answer cut short by a reset"];
                }
                if (ours.size() != theirs.size()) {
                    failure = "answers: ours " + std::to_string(ours.size()) + ", Go " + std::to_string(theirs.size()) + "\n";
                }
                // Stops at the shorter list; a surplus answer is reported by the count message
                // above.
                for (size_t k = 0; k < std::min(ours.size(), theirs.size()); ++k) {
                    Comparison comparison(exchange[k], ours[k], theirs[k], ask);
                    if (const auto found = comparison.differences(); !found.empty()) {
                        failure += "answer " + std::to_string(k + 1) + ":\n" + found;
                    }
                    std::lock_guard guard(lock);
                    for (const auto& name : comparison.rules()) ++rules_used[name];
                    ++compared;
                }
            } catch (const std::exception& e) {
                // Appended, so differences found before the error are still shown.
                failure += std::string("error: ") + e.what() + "\n";
            }
            if (failure.empty()) continue;
            std::string request;
            for (const auto& req : exchange) request += req.text();
            std::lock_guard guard(lock);
            failures.push_back("exchange " + std::to_string(i) + ":\n  " + printable(request) + "\n" + failure);
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) workers.emplace_back(work);
    // Joining comes before the tree is deleted, because Go may still be reading from it, and
    // before the shared results are read below without the lock.
    for (auto& worker : workers) worker.join();
    fs::remove_all(tree);

    std::string used;
    for (const auto& [name, times] : rules_used) used += "  " + name + ": " + std::to_string(times) + "\n";
    std::cout << "seed " << seed << ", " << exchanges.size() << " exchanges, " << compared
              << " answers compared; differences allowed by rule:\n" << used;
    // Guards against a run that passes because hardly anything was answered. At about 1.2 requests
    // per exchange, 3000 exchanges hold some 3600 requests, so more than 3000 compared answers can
    // be expected even when some connections close early.
    EXPECT_GT(compared, exchanges.size());
    // Prints the first 15 failures in full; the check below still counts them all.
    for (size_t i = 0; i < std::min<size_t>(failures.size(), 15); ++i) ADD_FAILURE() << failures[i];
    EXPECT_EQ(failures.size(), 0u) << "exchanges whose answers differ";
}

}  // namespace
