/*
 * Builds error texts of the form "mkdir /a/b: permission denied" and makes folders together with
 * their missing parents.
 */
#include "files.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

std::string reason_text(int err) {
    // strerror follows the user's locale (GTK sets it from the environment),
    // and these texts must read the same on every system.
    const char* described = strerrordesc_np(err);
    std::string text = described ? described : "unknown error " + std::to_string(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string path_error(const std::string& op, const std::string& path, std::string_view reason) {
    return op + " " + path + ": " + std::string(reason);
}

std::string path_error(const std::string& op, const std::string& path, int err) { return path_error(op, path, reason_text(err)); }

// Sets err to 0 for a folder, ENOTDIR for anything else that exists, or stat's own error. stat
// follows links, so a link to a folder counts as one.
static bool is_dir(const std::string& path, int& err) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        err = errno;
        return false;
    }
    err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return err == 0;
}

std::optional<std::string> make_dir_all(const std::string& dir) {
    int err = 0;
    if (is_dir(dir, err)) return std::nullopt;
    if (err == ENOTDIR) return path_error("mkdir", dir, ENOTDIR);

    // Trailing slashes are skipped to find the parent: for "/a/b//" end is 3 and slash is 2, so
    // "/a" is made first. The recursion stops at the root or at a name without a slash.
    std::string::size_type end = dir.find_last_not_of('/');
    if (end != std::string::npos) {
        std::string::size_type slash = dir.rfind('/', end);
        if (slash != std::string::npos && slash > 0) {
            if (auto parent_error = make_dir_all(dir.substr(0, slash))) return parent_error;
        }
    }
    if (mkdir(dir.c_str(), 0755) != 0) {
        // Kept before is_dir runs, since its stat may overwrite errno.
        int mkdir_err = errno;
        if (is_dir(dir, err)) return std::nullopt;  // made meanwhile by someone else
        return path_error("mkdir", dir, mkdir_err);
    }
    return std::nullopt;
}
