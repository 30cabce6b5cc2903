// Minimal first cut: exact paths only, "/" answers index.html.
#include "asset_server.h"

#include <stdexcept>
#include <thread>

#include <httplib.h>

struct AssetServer::Impl {
    std::span<const EmbeddedFile> files;
    httplib::Server http;
    std::thread thread;
};

AssetServer::AssetServer(std::span<const EmbeddedFile> files) : impl_(std::make_unique<Impl>()) {
    impl_->files = files;
}

AssetServer::~AssetServer() {
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string AssetServer::start(const std::string& host, int port) {
    impl_->http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
        for (const auto& f : impl_->files) {
            if (f.path == path) {
                bool html = path.ends_with(".html");
                res.set_content(std::string(f.data), html ? "text/html; charset=utf-8" : "application/octet-stream");
                return;
            }
        }
        res.status = 404;
        res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    });
    int bound = port == 0 ? impl_->http.bind_to_any_port(host) : (impl_->http.bind_to_port(host, port) ? port : -1);
    if (bound < 0) throw std::runtime_error("listen tcp " + host + ":" + std::to_string(port) + ": cannot listen");
    impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
    return host + ":" + std::to_string(bound);
}
