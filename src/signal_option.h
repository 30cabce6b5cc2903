// The desktop program's command line: `--signal URL` (or `--signal=URL`)
// points the page's peer library at a self-hosted signalling server, for
// play on a local network without the public service, and for tests.
// Other arguments are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct CommandLine {
    std::optional<std::string> signal;  // an absolute http or https URL
};

// The command line, or the text of what is wrong with it.
std::variant<CommandLine, std::string> parse_command_line(int argc, const char* const* argv);

// Nothing when url is http://HOST[:PORT][/PATH] or https://... with a host
// name, an IPv4 address or a bracketed IPv6 address, no user part, query
// or fragment; else what is wrong.
std::optional<std::string> check_signal_url(std::string_view url);

// The page address's query for the command line: "" or "?signal=" and the
// URL percent-encoded.
std::string page_query(const CommandLine& command_line);
