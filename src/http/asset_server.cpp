// The asset server's connections: HTTP/1.x on Boost.Beast over Boost.Asio,
// served by a small fixed pool of threads, each running an event loop of its
// own. The answers are those of Go's net/http FileServer behind a ServeMux
// whose one pattern is "/": the odd rules below (any method token; a body on
// any method read and thrown away; "OPTIONS *" answered empty and any other
// method on "*" refused; 400 for HTTP/1.1 without Host; bodies from 256 KiB
// on answered but the connection closed; the texts of refusals) come from
// that file server's behaviour. The few places where this server answers
// differently on purpose are each stated as a rule in
// tests/host/file_server_differential_test.cpp.
#include "asset_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>  // before Boost.Asio, whose coroutine header needs it and does not include it
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "asset_tree.h"
#include "content_type.h"
#include "url_path.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A connection idle between requests, or stalled inside a request or an
// answer, is closed after a minute; clients simply reconnect.
constexpr auto read_limit = std::chrono::seconds(60);
constexpr auto write_limit = std::chrono::seconds(60);
// After the last answer on a closing connection, what the client still sends
// is read and dropped for a moment, so that the answer is not cut off by a
// reset.
constexpr auto linger_limit = std::chrono::seconds(2);
constexpr size_t header_limit = 1 << 20;
// A request body is read and thrown away; from 256 KiB on, the request is
// answered without reading further, and the connection closed.
constexpr uint64_t body_limit = 256 * 1024;

// A request body nobody reads: its bytes are dropped as they arrive, and a
// body longer than the limit ends the reading.
struct DiscardedBody {
    struct value_type {
        uint64_t seen = 0;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        size_t put(const Buffers& buffers, beast::error_code& ec) {
            const size_t size = asio::buffer_size(buffers);
            body_.seen += size;
            ec = body_.seen > body_limit ? http::error::body_limit : beast::error_code();
            return size;
        }
        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using Request = http::request<DiscardedBody>;

beast::string_view text_of(std::string_view text) { return {text.data(), text.size()}; }
std::string_view text_of(beast::string_view text) { return {text.data(), text.size()}; }
using Response = http::response<http::span_body<const char>>;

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

bool has_token(const Request& req, http::field field, std::string_view token) {
    const auto [first, last] = req.equal_range(field);
    for (auto value = first; value != last; ++value) {
        for (const auto& item : http::token_list(value->value())) {
            if (equal_ignoring_case(text_of(item), token)) return true;
        }
    }
    return false;
}

// HTTP/1.1 keeps the connection unless asked to close it; HTTP/1.0 closes
// it unless asked to keep it.
bool wants_close(const Request& req) {
    if (req.version() == 10) return !has_token(req, http::field::connection, "keep-alive");
    return has_token(req, http::field::connection, "close");
}

std::string_view first_value(const Request& req, http::field field) {
    const auto found = req.find(field);
    return found == req.end() ? std::string_view() : text_of(found->value());
}

bool valid_host_text(std::string_view host) {
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
    });
}

// A request refused before any answer is looked up: the status, and the
// text that follows the status in the body ("" for none).
struct Refusal {
    http::status status;
    std::string_view reason;
};

std::optional<Refusal> refusal_of(const Request& req, const std::optional<RequestTarget>& target) {
    if (!target) return Refusal{http::status::bad_request, ""};
    if (req.count(http::field::host) > 1) return Refusal{http::status::bad_request, ""};
    if (req.version() == 11 && req.count(http::field::host) == 0 && req.method() != http::verb::connect) {
        return Refusal{http::status::bad_request, "missing required Host header"};
    }
    if (!valid_host_text(first_value(req, http::field::host))) {
        return Refusal{http::status::bad_request, "malformed Host header"};
    }
    return std::nullopt;
}

// The refusal for a request that could not be read.
Refusal refusal_of(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return {http::status::request_header_fields_too_large, ""};
    if (ec == http::error::bad_transfer_encoding) return {http::status::not_implemented, ""};
    return {http::status::bad_request, ""};
}

std::string refusal_text(const Refusal& refusal) {
    if (refusal.status == http::status::not_implemented) return "Unsupported transfer encoding";
    std::string text = std::to_string(static_cast<int>(refusal.status)) + " ";
    text += text_of(http::obsolete_reason(refusal.status));
    if (!refusal.reason.empty()) text += ": " + std::string(refusal.reason);
    return text;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, std::shared_ptr<const AssetTree> tree)
        : stream_(std::move(socket)), tree_(std::move(tree)) {}

    void start() { read_request(); }
    auto get_executor() { return stream_.get_executor(); }

private:
    void read_request() {
        parser_.emplace();
        parser_->header_limit(header_limit);
        parser_->body_limit(std::numeric_limits<uint64_t>::max());  // DiscardedBody keeps its own
        header_checked_ = false;
        read_some();
    }

    void read_some() {
        stream_.expires_after(read_limit);
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(const beast::error_code& ec) {
        if (ec) return on_read_error(ec);
        if (!header_checked_ && parser_->is_header_done()) {
            header_checked_ = true;
            const Request& req = parser_->get();
            target_ = parse_request_target(text_of(req.target()), req.method() == http::verb::connect);
            if (const auto refusal = refusal_of(req, target_)) return refuse(*refusal);
            if (parser_->content_length().value_or(0) >= body_limit) return respond(true);
            if (const auto expect = first_value(parser_->get(), http::field::expect); !expect.empty()) {
                // The body would follow only after a "100 Continue" that is
                // never sent, so the request is answered without it.
                if (!has_token(parser_->get(), http::field::expect, "100-continue")) {
                    return refuse({http::status::expectation_failed, ""}, false);
                }
                const bool body = parser_->chunked() || parser_->content_length().value_or(0) > 0;
                if (parser_->get().version() == 11 && body) return respond(true);
            }
        }
        if (!parser_->is_done()) return read_some();
        respond(false);
    }

    void on_read_error(const beast::error_code& ec) {
        if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
            ec == http::error::end_of_stream) {
            return close();  // the connection ended or timed out between requests
        }
        // A request whose body is too long or ends early is still answered.
        if (header_checked_ && (ec == http::error::body_limit || ec == http::error::partial_message)) {
            return respond(true);
        }
        refuse(refusal_of(ec));
    }

    void refuse(const Refusal& refusal, bool with_text = true) {
        response_ = {};
        answer_ = Answer{};
        response_.result(refusal.status);
        response_.version(11);
        response_.set(http::field::date, http_date());
        if (with_text) {
            answer_.body = refusal_text(refusal);
            response_.set(http::field::content_type, text_of(text_type));
        }
        response_.set(http::field::connection, "close");
        response_.content_length(answer_.body.view().size());
        // An answer to HEAD has no body, if the request got far enough to
        // show its method.
        if (parser_->get().method() != http::verb::head) {
            response_.body() = {answer_.body.view().data(), answer_.body.view().size()};
        }
        close_after_ = true;
        write();
    }

    void respond(bool close) {
        const Request& req = parser_->get();
        const std::string_view method = text_of(req.method_string());
        close = close || wants_close(req);
        if (target_->asterisk) {
            // A server-wide OPTIONS is answered with nothing to say; any
            // other method has nothing to act on. A long body is not read.
            answer_ = Answer{};
            if (method == "OPTIONS") {
                close = close || req.body().seen > 4096;
            } else {
                answer_.status = 400;
                close = close || req.version() == 11;
            }
        } else {
            answer_ = tree_->answer({method, target_->path, target_->raw_query, first_value(req, http::field::range),
                                     first_value(req, http::field::if_range)});
        }
        write_answer(req.version(), method == "HEAD", close);
    }

    void write_answer(unsigned version, bool head, bool close) {
        response_ = {};
        response_.result(answer_.status);
        response_.version(version == 10 ? 10 : 11);
        response_.set(http::field::date, http_date());
        if (!answer_.type.empty()) response_.set(http::field::content_type, text_of(answer_.type.view()));
        if (!answer_.location.empty()) response_.set(http::field::location, answer_.location);
        if (!answer_.content_range.empty()) response_.set(http::field::content_range, answer_.content_range);
        if (answer_.accept_ranges) response_.set(http::field::accept_ranges, "bytes");
        if (answer_.nosniff) response_.set("X-Content-Type-Options", "nosniff");
        if (close && version == 11) response_.set(http::field::connection, "close");
        if (!close && version == 10) response_.set(http::field::connection, "keep-alive");
        const std::string_view body = answer_.body.view();
        response_.content_length(body.size());
        if (!head) response_.body() = {body.data(), body.size()};
        close_after_ = close;
        write();
    }

    void write() {
        serializer_.emplace(response_);
        write_some();
    }

    void write_some() {
        stream_.expires_after(write_limit);
        http::async_write_some(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            if (!self->serializer_->is_done()) return self->write_some();
            if (self->close_after_) return self->linger();
            self->read_request();
        });
    }

    // Ends the sending side, then drops what the client still sends until it
    // closes its side too or the moment passes.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(linger_limit);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    std::shared_ptr<const AssetTree> tree_;
    beast::flat_buffer buffer_;  // kept across requests: it may hold the next one already
    std::optional<http::request_parser<DiscardedBody>> parser_;
    bool header_checked_ = false;
    std::optional<RequestTarget> target_;
    Answer answer_;
    Response response_;
    std::optional<http::serializer<false, http::span_body<const char>>> serializer_;
    bool close_after_ = false;
    std::array<char, 4096> scratch_;
};

std::string lowercase_first(std::string text) {
    if (!text.empty()) text[0] = ascii_lower(text[0]);
    return text;
}

unsigned pool_size() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

// The listener's address is its own. On POSIX systems it is made reusable
// only (a port left in TIME_WAIT can be listened on again at once; a shared
// port, SO_REUSEPORT, would let a second listener take part of the traffic).
// On Windows, where reusing an address lets another socket take over the
// port, no other socket may bind it while the listener is open.
#ifdef _WIN32
using OwnAddress = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
#else
using OwnAddress = tcp::acceptor::reuse_address;
#endif

}  // namespace

struct AssetServer::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(std::span<const EmbeddedFile> files) : tree(std::make_shared<const AssetTree>(files)) {}

    static std::vector<std::unique_ptr<asio::io_context>> make_loops() {
        std::vector<std::unique_ptr<asio::io_context>> loops;
        for (unsigned i = 0; i < pool_size(); ++i) loops.push_back(std::make_unique<asio::io_context>(1));
        return loops;
    }

    void accept() {
        asio::io_context& loop = *loops[next_loop];
        next_loop = (next_loop + 1) % loops.size();
        acceptor->async_accept(loop, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
            if (ec) return self->retry_accept();  // out of descriptors, say: try again shortly
            socket.set_option(tcp::no_delay(true), ec);
            auto connection = std::make_shared<Connection>(std::move(socket), self->tree);
            asio::post(connection->get_executor(), [connection] { connection->start(); });
            self->accept();
        });
    }

    void retry_accept() {
        retry_timer.expires_after(std::chrono::milliseconds(50));
        retry_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && self->acceptor->is_open()) self->accept();
        });
    }

    // Closes the listener on its own thread and waits until it is closed.
    void stop_listening() {
        std::promise<void> closed;
        asio::post(*loops.front(), [this, &closed] {
            beast::error_code ignored;
            acceptor->close(ignored);
            retry_timer.cancel();
            closed.set_value();
        });
        closed.get_future().wait();
        keep_running.clear();  // each loop ends once its last connection has
    }

    const std::shared_ptr<const AssetTree> tree;
    std::vector<std::unique_ptr<asio::io_context>> loops = make_loops();
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    std::optional<tcp::acceptor> acceptor;
    asio::steady_timer retry_timer{*loops.front()};
    size_t next_loop = 0;
};

AssetServer::AssetServer(std::span<const EmbeddedFile> files) : impl_(std::make_shared<Impl>(files)) {}

AssetServer::~AssetServer() {
    if (impl_->acceptor) impl_->stop_listening();
}

std::string AssetServer::start(const std::string& host, int port) {
    if (impl_->acceptor) throw std::logic_error("asset server already started");
    const std::string address = host + ":" + std::to_string(port);
    tcp::acceptor acceptor(*impl_->loops.front());
    beast::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    if (!ec) acceptor.open(ip.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) acceptor.set_option(OwnAddress(true), ec);
    if (!ec) acceptor.bind({ip, static_cast<unsigned short>(port)}, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) throw std::runtime_error("listen tcp " + address + ": address already in use");
    if (ec) throw std::runtime_error("listen tcp " + address + ": " + lowercase_first(ec.message()));
    const unsigned short bound = acceptor.local_endpoint().port();
    impl_->acceptor.emplace(std::move(acceptor));
    for (auto& loop : impl_->loops) {
        impl_->keep_running.push_back(asio::make_work_guard(*loop));
        std::thread([self = impl_, &loop = *loop] { loop.run(); }).detach();
    }
    asio::post(*impl_->loops.front(), [self = impl_] { self->accept(); });
    return host + ":" + std::to_string(bound);
}
