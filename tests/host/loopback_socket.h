// A raw TCP connection to 127.0.0.1 for tests that send bytes a client
// library would normalise or refuse, on POSIX sockets or Winsock.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#ifdef _WIN32
using Socket = SOCKET;
#else
using Socket = int;
#endif

// The connected socket; a read that waits over 10 s fails, so a stuck
// answer fails the test instead of hanging it.
inline Socket connect_loopback(int port) {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
    const Socket fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const DWORD wait = 10000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
#else
    const Socket fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval wait{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
#ifdef _WIN32
        closesocket(fd);
#else
        close(fd);
#endif
        throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
    }
    return fd;
}

inline void close_socket(Socket fd) {
#ifdef _WIN32
    closesocket(fd);
#else
    close(fd);
#endif
}

// Sends what one call takes; never raises SIGPIPE.
inline long send_some(Socket fd, const char* data, std::size_t size) {
#ifdef _WIN32
    return send(fd, data, static_cast<int>(size), 0);
#else
    return ::send(fd, data, size, MSG_NOSIGNAL);
#endif
}

// The kinds of outcome of reading one byte at most.
enum class Read { Byte, Closed, Reset, Nothing, Failed };

// Reads one byte into byte; with wait false, answers Nothing at once when no
// byte is there.
inline Read read_byte(Socket fd, char& byte, bool wait = true) {
#ifdef _WIN32
    u_long nonblocking = wait ? 0 : 1;
    ioctlsocket(fd, FIONBIO, &nonblocking);
    const int n = recv(fd, &byte, 1, 0);
    const int err = WSAGetLastError();
    nonblocking = 0;
    ioctlsocket(fd, FIONBIO, &nonblocking);
    if (n > 0) return Read::Byte;
    if (n == 0) return Read::Closed;
    if (err == WSAECONNRESET) return Read::Reset;
    return err == WSAEWOULDBLOCK ? Read::Nothing : Read::Failed;
#else
    const auto n = recv(fd, &byte, 1, wait ? 0 : MSG_DONTWAIT);
    if (n > 0) return Read::Byte;
    if (n == 0) return Read::Closed;
    if (errno == ECONNRESET) return Read::Reset;
    return errno == EAGAIN ? Read::Nothing : Read::Failed;
#endif
}

// Reads what is there, up to size bytes; 0 or less when the connection
// ended, failed or timed out.
inline long read_some(Socket fd, char* buffer, std::size_t size) { return recv(fd, buffer, static_cast<int>(size), 0); }
