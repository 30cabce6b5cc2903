// File-system helpers whose errors read "operation path: reason".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The system's reason for its error number err (errno on POSIX systems,
// GetLastError's on Windows), in lower case ("not a directory"), in English
// whatever the locale.
std::string reason_text(int err);

// "op path: reason" for the system's error number err.
std::string path_error(const std::string& op, const std::string& path, int err);
std::string path_error(const std::string& op, const std::string& path, std::string_view reason);

// Makes dir and every missing parent (on POSIX systems with permission bits
// 0755). A directory
// that already exists is accepted. Returns the failure's text, if any.
std::optional<std::string> make_dir_all(const std::string& dir);

// Paths are UTF-8 texts everywhere in the program (SQLite takes them so on
// every system). std::filesystem reads a plain std::string in the ANSI code
// page on Windows, so paths reach it, and come back from it, as char8_t.
inline std::filesystem::path upath(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }
inline std::string ustr(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}
