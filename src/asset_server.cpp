// The asset server: one handler for every path and method over an in-memory
// tree, in front of cpp-httplib's connection handling. The library does a
// few things of its own that this server answers differently (it cuts
// bodies by its own reading of the Range header, refuses some Range headers
// before any handler runs, adds a Keep-Alive header); the glue at the end of
// this file takes those over.
#include "asset_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <httplib.h>

namespace {

using namespace std::string_view_literals;

constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view text_type = "text/plain; charset=utf-8";

// ---------------------------------------------------------------------------
// Paths

// The canonical form of a request path: repeated slashes joined, "." and
// ".." resolved (never above the root), a trailing slash kept.
std::string clean_path(std::string_view path) {
    std::vector<std::string_view> kept;
    for (size_t begin = 0; begin <= path.size();) {
        size_t end = path.find('/', begin);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(begin, end - begin);
        if (segment == "..") {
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
    if (clean.empty() || path.ends_with('/')) clean += '/';
    return clean;
}

// The last segment of a path, trailing slash ignored: "/a/b/" gives "b".
std::string_view last_segment(std::string_view path) {
    if (path.ends_with('/')) path.remove_suffix(1);
    return path.substr(path.rfind('/') + 1);
}

// The tree key of a canonical path: no leading or trailing slash, "" for
// the root.
std::string_view tree_key(std::string_view path) {
    path.remove_prefix(1);
    if (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

// The query text of a request target as the client sent it.
std::string_view raw_query(std::string_view target) {
    const size_t mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// ---------------------------------------------------------------------------
// Characters, by ASCII alone: the web view's toolkit sets the process locale,
// which would change what <cctype> says about bytes above 0x7F.

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// ---------------------------------------------------------------------------
// Escaping

void append_percent_escape(std::string& out, unsigned char byte) {
    constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

// Escapes a path for use in a URL: unreserved characters and the
// sub-delimiters that are safe in a path stay, everything else is %XX.
std::string escape_path(std::string_view path) {
    constexpr std::string_view kept = "-_.~$&+,/:;=@";
    std::string out;
    for (const char c : path) {
        if (is_ascii_alnum(c) || kept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            append_percent_escape(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

// A query text is passed on as sent, except for bytes that may not stand in
// a header value or a URL (controls, space, non-ASCII).
std::string escape_query(std::string_view query) {
    std::string out;
    for (const char c : query) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            append_percent_escape(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string escape_html(std::string_view text) {
    std::string out;
    for (const char c : text) {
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

// ---------------------------------------------------------------------------
// Content types

std::optional<std::string_view> type_by_extension(std::string_view name) {
    static const std::map<std::string, std::string_view, std::less<>> types = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", html_type},
        {".html", html_type},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", text_type},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string extension(name.substr(dot));
    for (auto& c : extension) c = ascii_lower(c);
    const auto found = types.find(extension);
    if (found == types.end()) return std::nullopt;
    return found->second;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
    }
    return true;
}

// Markup is recognised after leading white space: an HTML tag (any letter
// case) followed by a space or '>', or an XML declaration.
std::optional<std::string_view> sniff_markup(std::string_view data) {
    static constexpr std::string_view html_tags[] = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    const size_t first = data.find_first_not_of("\t\n\x0C\r ");
    if (first == std::string_view::npos) return std::nullopt;
    data.remove_prefix(first);
    for (const auto tag : html_tags) {
        if (data.size() > tag.size() && starts_with_ignoring_case(data, tag) &&
            (data[tag.size()] == ' ' || data[tag.size()] == '>')) {
            return html_type;
        }
    }
    if (data.starts_with("<?xml")) return "text/xml; charset=utf-8";
    return std::nullopt;
}

bool looks_binary(std::string_view data) {
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1A) || (byte >= 0x1C && byte <= 0x1F)) {
            return true;
        }
    }
    return false;
}

// The type of content whose name has no registered extension, from its
// first 512 bytes, after the web's content-sniffing rules for the common
// formats.
std::string_view sniff_type(std::string_view data) {
    struct Signature {
        std::string_view prefix;
        std::string_view type;
    };
    static constexpr Signature signatures[] = {
        {"%PDF-", "application/pdf"},
        {"%!PS-Adobe-", "application/postscript"},
        {"\xFE\xFF", "text/plain; charset=utf-16be"},
        {"\xFF\xFE", "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBF", text_type},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x89PNG\r\n\x1A\n", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"BM", "image/bmp"},
        {"\0\0\1\0"sv, "image/x-icon"},
        {"\0\0\2\0"sv, "image/x-icon"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"OTTO", "font/otf"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
        {"\0asm"sv, "application/wasm"},
    };
    data = data.substr(0, 512);
    if (const auto markup = sniff_markup(data)) return *markup;
    for (const auto& signature : signatures) {
        if (data.starts_with(signature.prefix)) return signature.type;
    }
    if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
    return looks_binary(data) ? "application/octet-stream" : text_type;
}

std::string content_type_of(std::string_view name, std::string_view data) {
    return std::string(type_by_extension(name).value_or(sniff_type(data)));
}

// ---------------------------------------------------------------------------
// Byte ranges

struct ByteRange {
    size_t start;
    size_t length;
};

struct RangeRequest {
    enum class Kind { whole, parts, malformed, unsatisfiable } kind;
    std::vector<ByteRange> parts;
};

std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<size_t> parse_offset(std::string_view digits) {
    size_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// One "first-last", "first-" or "-suffix" piece of a Range header over
// content of `size` bytes. An empty optional inside means the piece lies
// wholly outside the content.
std::optional<std::optional<ByteRange>> parse_range_piece(std::string_view piece, size_t size) {
    const size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first_text = trim(piece.substr(0, dash));
    const auto last_text = trim(piece.substr(dash + 1));
    if (first_text.empty()) {
        const auto suffix = parse_offset(last_text);
        if (!suffix) return std::nullopt;
        const size_t length = std::min(*suffix, size);
        if (length == 0) return std::optional<ByteRange>();
        return std::optional<ByteRange>(ByteRange{size - length, length});
    }
    const auto first = parse_offset(first_text);
    if (!first) return std::nullopt;
    if (*first >= size) return std::optional<ByteRange>();
    if (last_text.empty()) return std::optional<ByteRange>(ByteRange{*first, size - *first});
    const auto last = parse_offset(last_text);
    if (!last || *first > *last) return std::nullopt;
    return std::optional<ByteRange>(ByteRange{*first, std::min(*last, size - 1) - *first + 1});
}

// Reads a Range header against content of `size` bytes. Ranges that ask for
// more bytes in total than the content has are not honoured (the whole
// content is cheaper), and empty content is always sent whole.
RangeRequest read_ranges(std::string_view header, size_t size) {
    using Kind = RangeRequest::Kind;
    constexpr std::string_view unit = "bytes=";
    if (header.empty()) return {Kind::whole, {}};
    if (!header.starts_with(unit)) return {Kind::malformed, {}};
    header.remove_prefix(unit.size());
    std::vector<ByteRange> parts;
    bool missed = false;
    size_t total = 0;
    for (size_t begin = 0; begin <= header.size();) {
        size_t end = header.find(',', begin);
        if (end == std::string_view::npos) end = header.size();
        const auto piece = trim(header.substr(begin, end - begin));
        begin = end + 1;
        if (piece.empty()) continue;
        const auto range = parse_range_piece(piece, size);
        if (!range) return {Kind::malformed, {}};
        if (!*range) {
            missed = true;
            continue;
        }
        parts.push_back(**range);
        total += (*range)->length;
    }
    if (parts.empty()) return {missed && size > 0 ? Kind::unsatisfiable : Kind::whole, {}};
    if (total > size) return {Kind::whole, {}};
    return {Kind::parts, std::move(parts)};
}

std::string content_range(const ByteRange& range, size_t size) {
    return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
           std::to_string(size);
}

std::string random_boundary() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    constexpr char hex[] = "0123456789abcdef";
    std::string boundary;
    for (int word = 0; word < 2; ++word) {
        auto bits = generator();
        for (int digit = 0; digit < 16; ++digit, bits >>= 4) boundary += hex[bits & 0xF];
    }
    return boundary;
}

std::string multipart_body(std::string_view data, const std::vector<ByteRange>& parts, std::string_view type,
                           std::string_view boundary) {
    std::string body;
    for (const auto& part : parts) {
        body += body.empty() ? "--" : "\r\n--";
        body += boundary;
        body += "\r\nContent-Range: " + content_range(part, data.size());
        body += "\r\nContent-Type: ";
        body += type;
        body += "\r\n\r\n";
        body += data.substr(part.start, part.length);
    }
    body += "\r\n--";
    body += boundary;
    body += "--\r\n";
    return body;
}

// ---------------------------------------------------------------------------
// The tree and its answers

struct Child {
    std::string name;
    bool folder;
    bool operator<(const Child& other) const { return name < other.name; }
};

std::string listing_page(const std::set<Child>& children) {
    std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& child : children) {
        const std::string shown = child.folder ? child.name + "/" : child.name;
        // A name with a colon would read as a URL scheme without the "./".
        const std::string href = (child.name.find(':') != std::string::npos ? "./" : "") + escape_path(shown);
        page += "<a href=\"" + escape_html(href) + "\">" + escape_html(shown) + "</a>\n";
    }
    page += "</pre>\n";
    return page;
}

struct Entry {
    bool folder = false;
    std::string_view data;         // a file's bytes
    std::string type;              // a file's content type
    const Entry* index = nullptr;  // a folder's index.html file, if it has one
    std::string listing;           // the page listing a folder without index.html
};

struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};

class AssetTree {
public:
    explicit AssetTree(std::span<const EmbeddedFile> files) {
        std::map<std::string, std::set<Child>, std::less<>> children;
        children[""];  // the root exists even over an empty tree
        for (const auto& file : files) {
            Entry& entry = entries_[std::string(file.path)];
            entry.data = file.data;
            entry.type = content_type_of(file.path, file.data);
            add_to_folders(file.path, children);
        }
        for (auto& [folder, names] : children) {
            auto [place, added] = entries_.try_emplace(folder);
            if (!added) continue;  // a file of the same name wins
            Entry& entry = place->second;
            entry.folder = true;
            const auto index = entries_.find(folder.empty() ? "index.html" : folder + "/index.html");
            if (index != entries_.end() && !index->second.folder) {
                entry.index = &index->second;
            } else {
                entry.listing = listing_page(names);
            }
        }
    }

    // Answers one request; the first step that applies decides.
    void answer(const httplib::Request& req, httplib::Response& res) const {
        const std::string_view query = raw_query(req.target);
        const std::string path = clean_path(req.path);
        if (path != req.path) return redirect(res, escape_path(path), query);
        if (path.ends_with("/index.html")) return redirect(res, "./", query);
        const auto found = entries_.find(tree_key(path));
        if (found == entries_.end()) return plain_error(res, 404, "404 page not found");
        const Entry& entry = found->second;
        const bool slash = path.ends_with('/');
        if (entry.folder && !slash) return redirect(res, escape_path(last_segment(path)) + "/", query);
        if (!entry.folder && slash) return redirect(res, "../" + escape_path(last_segment(path)), query);
        if (!entry.folder) return send_file(req, res, entry);
        if (entry.index) return send_file(req, res, *entry.index);
        res.status = 200;
        res.set_content(entry.listing, std::string(html_type));
    }

private:
    // Records every folder above `path` with the child on the way down.
    static void add_to_folders(std::string_view path, std::map<std::string, std::set<Child>, std::less<>>& children) {
        size_t begin = 0;
        for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', begin)) {
            children[std::string(path.substr(0, begin ? begin - 1 : 0))].insert(
                {std::string(path.substr(begin, slash - begin)), true});
            begin = slash + 1;
        }
        children[std::string(path.substr(0, begin ? begin - 1 : 0))].insert({std::string(path.substr(begin)), false});
    }

    static void redirect(httplib::Response& res, std::string location, std::string_view query) {
        if (!query.empty()) location += "?" + escape_query(query);
        res.status = 301;
        res.set_header("Location", location);
    }

    static void plain_error(httplib::Response& res, int status, std::string_view text) {
        res.status = status;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(std::string(text), std::string(text_type));
    }

    static void send_file(const httplib::Request& req, httplib::Response& res, const Entry& file) {
        using Kind = RangeRequest::Kind;
        const size_t size = file.data.size();
        // No validator could ever match an If-Range, so it always asks for the whole file.
        const auto ranges =
            req.has_header("If-Range") ? RangeRequest{Kind::whole, {}} : read_ranges(req.get_header_value("Range"), size);
        switch (ranges.kind) {
        case Kind::malformed: return plain_error(res, 416, "invalid range");
        case Kind::unsatisfiable:
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return plain_error(res, 416, "invalid range: failed to overlap");
        case Kind::whole:
            res.status = 200;
            send_bytes(res, file.data, file.type);
            break;
        case Kind::parts:
            res.status = 206;
            if (ranges.parts.size() == 1) {
                const auto& part = ranges.parts.front();
                res.set_header("Content-Range", content_range(part, size));
                send_bytes(res, file.data.substr(part.start, part.length), file.type);
            } else {
                const std::string boundary = random_boundary();
                res.set_content(multipart_body(file.data, ranges.parts, file.type, boundary),
                                "multipart/byteranges; boundary=" + boundary);
            }
            break;
        }
        res.set_header("Accept-Ranges", "bytes");
    }

    // Streams the bytes straight from the tree rather than copying them into
    // the response.
    static void send_bytes(httplib::Response& res, std::string_view bytes, const std::string& type) {
        if (bytes.empty()) return res.set_content("", type);
        res.set_content_provider(bytes.size(), type, [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(bytes.data() + offset, length);
        });
    }

    std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
};

// ---------------------------------------------------------------------------
// Server glue

// Connection limits. The library cannot wait without limit for an idle
// connection's next request (it polls every few milliseconds while it
// waits), so idle connections are closed after a minute; clients open a new
// one when they need it. A request or answer that stalls for a minute ends
// its connection.
constexpr time_t idle_seconds = 60;
constexpr time_t stall_seconds = 60;

// Runs each connection on a thread of its own, so no pool size caps how many
// connections are served at once. Each thread keeps the server alive until
// its connection ends.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    explicit ThreadPerConnection(std::shared_ptr<void> owner) : owner_(std::move(owner)) {}

    void enqueue(std::function<void()> connection) override {
        auto task = std::make_shared<std::function<void()>>(std::move(connection));
        try {
            std::thread([task, owner = owner_] { (*task)(); }).detach();
        } catch (const std::system_error&) {
            (*task)();  // no thread to be had: serve it here rather than drop it
        }
    }

    void shutdown() override {}

private:
    std::shared_ptr<void> owner_;
};

// The library's server with access to its listening socket.
class LoopbackServer : public httplib::Server {
public:
    // The library listens with a backlog of 5, too short for a burst of
    // connections opened at once.
    void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

    // Closes the listener whether or not the accept loop has started yet.
    void close_listener() {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock == INVALID_SOCKET) return;
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }
};

// The library's default socket options include SO_REUSEPORT, which would let
// a second listener share the port; only the address is made reusable.
void reuse_address_only(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

bool carries_body(const httplib::Request& req) {
    return req.has_header("Transfer-Encoding") || req.get_header_value<uint64_t>("Content-Length") > 0;
}

// The library hands the handler its own request object as const; it slices
// answers by the ranges it parsed into it. This server reads the Range
// header itself, so the library's copy is emptied.
void take_over_ranges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

// The current time as an HTTP date, worked out once a second per thread.
// Written by hand because strftime's names follow the process locale.
const std::string& http_date() {
    static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    thread_local time_t shown = -1;
    thread_local std::string text;
    const time_t now = std::time(nullptr);
    if (now != shown) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                      months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        text = buffer;
        shown = now;
    }
    return text;
}

std::string lowercase_first(std::string text) {
    if (!text.empty()) text[0] = ascii_lower(text[0]);
    return text;
}

}  // namespace

struct AssetServer::Impl {
    explicit Impl(std::span<const EmbeddedFile> files) : tree(files) { configure(); }

    void configure() {
        using Request = httplib::Request;
        using Response = httplib::Response;
        using Handled = httplib::Server::HandlerResponse;
        http.set_socket_options(reuse_address_only);
        http.set_tcp_nodelay(true);
        http.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
        http.set_keep_alive_timeout(idle_seconds);
        http.set_read_timeout(stall_seconds);
        http.set_write_timeout(stall_seconds);

        // Requests without a body, nearly all of them, are answered before
        // the library's routing. The library would wait for the end of the
        // connection to read the body of a POST that has no length.
        http.set_pre_routing_handler([this](const Request& req, Response& res) {
            if (carries_body(req)) return Handled::Unhandled;
            answer(req, res);
            return Handled::Handled;
        });
        // Requests with a body come through the library's routes, which read
        // the body first; the body is thrown away, as no answer depends on it.
        // A decoded path may hold a line break, which "." would not match.
        const std::string any_path = "[\\s\\S]*";
        const httplib::Server::Handler plain = [this](const Request& req, Response& res) { answer(req, res); };
        const httplib::Server::HandlerWithContentReader draining =
            [this](const Request& req, Response& res, const httplib::ContentReader& read) {
                const auto ignore = [](const char*, size_t) { return true; };
                if (req.is_multipart_form_data()) {
                    read([](const httplib::MultipartFormData&) { return true; }, ignore);
                } else {
                    read(ignore);
                }
                answer(req, res);
            };
        http.Get(any_path, plain).Options(any_path, plain);
        http.Post(any_path, draining).Put(any_path, draining).Patch(any_path, draining).Delete(any_path, draining);

        // The library refuses a Range header it cannot read with a bare 416
        // before any handler runs; that answer is recognisable by having no
        // type. The request is answered by this server's own reading instead.
        http.set_error_handler(httplib::Server::HandlerWithResponse([this](const Request& req, Response& res) {
            if (res.status != 416 || res.has_header("Content-Type")) return Handled::Unhandled;
            answer(req, res);
            return Handled::Handled;
        }));
        // The library announces its keep-alive limits on every answer; the
        // figures mean nothing to clients here and are left out.
        http.set_post_routing_handler([](const Request&, Response& res) {
            res.headers.erase("Keep-Alive");
            res.set_header("Date", http_date());
        });
    }

    void answer(const httplib::Request& req, httplib::Response& res) const {
        take_over_ranges(req);
        tree.answer(req, res);
    }

    const AssetTree tree;
    LoopbackServer http;
    bool started = false;
};

AssetServer::AssetServer(std::span<const EmbeddedFile> files) : impl_(std::make_shared<Impl>(files)) {
    impl_->http.new_task_queue = [weak = std::weak_ptr<Impl>(impl_)] { return new ThreadPerConnection(weak.lock()); };
}

AssetServer::~AssetServer() { impl_->http.close_listener(); }

std::string AssetServer::start(const std::string& host, int port) {
    if (impl_->started) throw std::logic_error("asset server already started");
    const std::string address = host + ":" + std::to_string(port);
    errno = 0;
    const int bound = port == 0 ? impl_->http.bind_to_any_port(host) : (impl_->http.bind_to_port(host, port) ? port : -1);
    if (bound < 0) {
        const std::string reason = errno ? lowercase_first(std::strerror(errno)) : "cannot listen";
        throw std::runtime_error("listen tcp " + address + ": " + reason);
    }
    impl_->http.widen_backlog();
    impl_->started = true;
    std::thread([self = impl_] { self->http.listen_after_bind(); }).detach();
    return host + ":" + std::to_string(bound);
}
