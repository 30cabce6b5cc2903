// The desktop program's command line: `--signal URL` (or `--signal=URL`)
// points the page's peer library at a self-hosted signalling server, for
// play on a local network without the public service, and for tests;
// `--join CODE` (or `--join=CODE`) opens the start menu with that room code
// filled in. Other arguments are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct CommandLine {
    std::optional<std::string> signal;  // an absolute http or https URL
    std::optional<std::string> join;    // a room code: exactly four digits
};

// The command line, or the text of what is wrong with it.
std::variant<CommandLine, std::string> parse_command_line(int argc, const char* const* argv);

// Nothing when url is http://HOST[:PORT][/PATH] or https://... with a host
// name, an IPv4 address or a bracketed IPv6 address, no user part, query
// or fragment; else what is wrong.
std::optional<std::string> check_signal_url(std::string_view url);

// Nothing when code is a room code, exactly four ASCII digits; else what is
// wrong.
std::optional<std::string> check_room_code(std::string_view code);

// The page address's query for the command line: "" or "?" followed by
// "signal=" and the URL percent-encoded, and "join=" and the room code,
// joined by "&".
std::string page_query(const CommandLine& command_line);
