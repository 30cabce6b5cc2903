// The desktop program's start-up rules: where saves live and how a failed
// start is reported.
#pragma once

#include <ctime>
#include <string>

// The per-user configuration directory: $XDG_CONFIG_HOME when it is set and
// absolute, else $HOME/.config; "" when XDG_CONFIG_HOME is relative or both
// are unset or empty.
// Pass the two variables' values (nullptr for unset).
std::string config_dir(const char* xdg_config_home, const char* home);

// base/StonefoldLite/saves, cleaned; an empty base stands for ".", which gives
// the relative path "StonefoldLite/saves".
std::string saves_dir(const std::string& base);

// "YYYY/MM/DD HH:MM:SS text" in local time.
std::string fatal_line(std::time_t when, const std::string& text);

// Writes the line for now ("YYYY/MM/DD HH:MM:SS text") to standard error.
void log_line(const std::string& text);

// Writes the fatal line for now to standard error and ends the process with
// status 1.
[[noreturn]] void fatal_stop(const std::string& text);

// After the window has closed: writes the line for now to standard error and
// ends the process with status 0 at once, without waiting for its other
// threads, one of which is stuck (in a file operation that hangs, say).
[[noreturn]] void end_now(const std::string& text);

// DEBUG set to anything but the empty text turns the developer tools on.
bool debug_mode(const char* debug_env);
