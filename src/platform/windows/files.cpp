// Folders on Windows: UTF-16 paths, either separator.
#include "files.h"

#include <windows.h>

#include "wide_text.h"

std::string reason_text(int err) { return windows_reason(static_cast<unsigned long>(err)); }

std::string path_error(const std::string& op, const std::string& path, std::string_view reason) {
    return op + " " + path + ": " + std::string(reason);
}

std::string path_error(const std::string& op, const std::string& path, int err) { return path_error(op, path, reason_text(err)); }

namespace {

// Whether path is a folder; else err says why not (ERROR_DIRECTORY for
// something else standing there).
bool is_dir(const std::wstring& path, DWORD& err) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        err = GetLastError();
        return false;
    }
    err = attributes & FILE_ATTRIBUTE_DIRECTORY ? 0 : ERROR_DIRECTORY;
    return err == 0;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::optional<std::string> make_dir_all(const std::string& dir) {
    const std::wstring path = wide(dir);
    DWORD err = 0;
    if (is_dir(path, err)) return std::nullopt;
    if (err == ERROR_DIRECTORY) return path_error("mkdir", dir, static_cast<int>(ERROR_DIRECTORY));

    std::string::size_type end = dir.size();
    while (end > 0 && is_separator(dir[end - 1])) --end;
    std::string::size_type slash = end;
    while (slash > 0 && !is_separator(dir[slash - 1])) --slash;
    // A parent that is a drive ("C:") or the root exists or cannot be made.
    if (slash > 1 && dir[slash - 2] != ':') {
        if (auto parent_error = make_dir_all(dir.substr(0, slash - 1))) return parent_error;
    }
    if (!CreateDirectoryW(path.c_str(), nullptr)) {
        const DWORD mkdir_err = GetLastError();
        if (is_dir(path, err)) return std::nullopt;  // made meanwhile by someone else
        return path_error("mkdir", dir, static_cast<int>(mkdir_err));
    }
    return std::nullopt;
}
