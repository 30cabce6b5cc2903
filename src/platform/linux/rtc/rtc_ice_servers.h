// The page's ICE server list (RTCConfiguration.iceServers) in the form the
// GStreamer WebRTC element takes: one STUN server URI and any number of TURN
// server URIs with the credentials inside.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

struct IceServers {
    std::string stun;               // "stun://host:port", or empty for none
    std::vector<std::string> turn;  // "turn://user:pass@host:port" or "turns://..."
    bool operator==(const IceServers&) const = default;
};

// servers is the iceServers array: entries {urls (a text or a list of
// texts), username, credential}. STUN and TURN URLs (RFC 7064, RFC 7065)
// with a host name, an IPv4 address or a bracketed IPv6 address are taken;
// TURN needs username and credential. The element holds a single STUN
// server, so further ones are skipped. Anything else is refused with a text
// that names the entry.
std::variant<IceServers, std::string> ice_servers_from_config(const nlohmann::json& servers);
