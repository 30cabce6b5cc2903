// Serves the embedded asset tree over HTTP on the loopback interface.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "assets.h"

class AssetServer {
public:
    explicit AssetServer(std::span<const EmbeddedFile> files);
    // Closes the listener at once. A connection still open is served on to
    // its end (after its next answer, or when idle) and keeps what it uses
    // alive until then.
    ~AssetServer();
    AssetServer(const AssetServer&) = delete;
    AssetServer& operator=(const AssetServer&) = delete;

    // Opens the listener on host:port (port 0: the system chooses) and serves
    // it from a small fixed pool of background threads. Returns the
    // listener's address text, "127.0.0.1:PORT". Throws std::runtime_error
    // whose text names the operation, the address and the reason
    // ("listen tcp 127.0.0.1:80: permission denied") when it cannot listen.
    std::string start(const std::string& host = "127.0.0.1", int port = 0);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};
