// A plain HTTP/1.1 client for tests, on Boost.Beast: one keep-alive
// connection to 127.0.0.1:PORT, whole answers.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>  // before Boost.Asio, whose coroutine header needs it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

struct HttpReply {
    int status = 0;
    std::string body;
    std::multimap<std::string, std::string> headers;  // names in lower case

    // Takes its argument by value so it can lower it in place: "Content-Type" is looked up as
    // "content-type". An absent header and an empty one both give "". A repeated header gives just
    // one of its values, so read headers directly to see them all.
    std::string header(std::string name) const {
        for (auto& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

class HttpClient {
public:
    // `address` is "127.0.0.1:PORT".
    explicit HttpClient(const std::string& address) : port_(std::stoi(address.substr(address.rfind(':') + 1))) {}

    // Nothing when the connection fails or the answer cannot be read.
    std::optional<HttpReply> get(const std::string& target, const std::multimap<std::string, std::string>& headers = {}) {
        namespace http = boost::beast::http;
        // A failed exchange closes the stream, so the second round connects afresh. The server may
        // therefore see the same GET twice. A failed connect returns at once, without another
        // round.
        for (int attempt = 0; attempt < 2; ++attempt) {  // a kept connection may have been closed meanwhile
            boost::beast::error_code ec;
            if (!stream_.socket().is_open()) {
                stream_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port_)}, ec);
                if (ec) return std::nullopt;
            }
            http::request<http::empty_body> req{http::verb::get, target, 11};
            req.set(http::field::host, "127.0.0.1");
            // set replaces, so a caller's Host wins over the one above, and a name given twice
            // keeps its last value.
            for (const auto& [name, value] : headers) req.set(name, value);
            http::write(stream_, req, ec);
            http::response_parser<http::string_body> parser;
            // Lifts Beast's default body limit, which would turn a large answer into a read error.
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            if (!ec) http::read(stream_, buffer_, parser, ec);
            if (ec) {
                stream_.close();
                continue;
            }
            HttpReply reply;
            reply.status = static_cast<int>(parser.get().result_int());
            reply.body = std::move(parser.get().body());
            for (const auto& field : parser.get()) {
                std::string name(field.name_string());
                for (auto& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                reply.headers.emplace(name, std::string(field.value()));
            }
            // Closing here makes the next get open a new connection instead of writing to one the
            // server is ending.
            if (!parser.get().keep_alive()) stream_.close();
            return reply;
        }
        return std::nullopt;
    }

private:
    int port_;
    boost::asio::io_context io_;
    // Built from io_, so it must stay declared after it.
    boost::beast::tcp_stream stream_{io_};
    // Kept between calls because a read may take in bytes beyond the current answer.
    boost::beast::flat_buffer buffer_;
};
