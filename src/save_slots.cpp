#include "save_slots.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "files.h"

using nlohmann::json;

namespace {

const TextRecord kSaveArgs{"SaveArgs", {"ID", "Data"}};
const TextRecord kLoadArgs{"LoadArgs", {"ID"}};

// Reads and writes go in pieces of at most this size, below what one system
// call will move at once on Linux.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

// Turns an empty identifier into "default". Returns the rejection text for an
// identifier that could name a place other than a file of the saves
// directory: one holding a separator, a colon or NUL (which would cut the
// path short), or "." or "..".
std::optional<std::string> check_slot_id(std::string& id) {
    if (id.empty()) id = "default";
    if (id == "." || id == ".." || id.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
        return "invalid slot identifier \"" + id + "\": it may not hold \"/\", \"\\\", \":\" or NUL, nor be \".\" or \"..\"";
    return std::nullopt;
}

// The call's record, its identifier (the first field) checked.
DecodedArgs decode_slot_args(std::string_view args_json, const TextRecord& record) {
    DecodedArgs args = decode_args(args_json, record);
    if (!args.rejection) args.rejection = check_slot_id(args.values[0]);
    return args;
}

std::string slot_path(const std::string& saves_dir, const std::string& id) { return saves_dir + "/" + id + ".json"; }

json slot_result(const std::string& path, const std::optional<std::string>& error) {
    json result;
    result["ok"] = error ? "false" : "true";
    result["path"] = path;
    if (error) result["err"] = *error;
    return result;
}

// A failed file operation: its name and the errno it ended with.
struct FileFailure {
    const char* op;
    int err;
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), std::min(data.size(), kMaxIo));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Gives the new file fd its permission bits (0644 whatever the umask) and
// content, and waits until the content is on disk.
std::optional<FileFailure> fill_file(int fd, std::string_view data) {
    if (fchmod(fd, 0644) != 0) return FileFailure{"chmod", errno};
    if (!write_all(fd, data)) return FileFailure{"write", errno};
    if (fsync(fd) != 0) return FileFailure{"sync", errno};
    return std::nullopt;
}

// Makes the rename durable. The new content is in place and readable whether
// or not this succeeds, so a failure here is not reported as a failed save.
void sync_dir(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Replaces the file at path, which lies in dir, by one holding exactly data.
// Errors name the operation and path, never the temporary file. The temporary
// name is short, so that it fits wherever the slot's name fits, and does not
// end in ".json", so that no slot identifier can name it.
std::optional<std::string> replace_file(const std::string& dir, const std::string& path, std::string_view data) {
    std::string temp = dir + "/.slot-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return path_error("open", path, errno);
    std::optional<FileFailure> failure = fill_file(fd, data);
    if (close(fd) != 0 && !failure) failure = FileFailure{"close", errno};
    if (!failure && rename(temp.c_str(), path.c_str()) != 0) failure = FileFailure{"rename", errno};
    if (failure) {
        unlink(temp.c_str());
        return path_error(failure->op, path, failure->err);
    }
    sync_dir(dir);
    return std::nullopt;
}

// Reads fd to its end into content, sized once from the file's size when the
// file stays as it is.
bool read_all(int fd, std::string& content) {
    struct stat st {};
    std::size_t expected = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    content.resize(expected + 1);  // the spare byte lets the end of file show without growing
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) content.resize(content.size() * 2);
        ssize_t n = read(fd, content.data() + filled, std::min(content.size() - filled, kMaxIo));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    return true;
}

std::optional<std::string> read_file(const std::string& path, std::string& content) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return path_error("open", path, errno);
    std::optional<std::string> error;
    if (!read_all(fd, content)) error = path_error("read", path, errno);
    close(fd);
    return error;
}

bool in_range(const std::string& s, std::size_t i, unsigned char low, unsigned char high) {
    if (i >= s.size()) return false;
    auto byte = static_cast<unsigned char>(s[i]);
    return byte >= low && byte <= high;
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// byte there does not start one: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence.
std::size_t sequence_length(const std::string& s, std::size_t i) {
    auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return in_range(s, i + 1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        unsigned char low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return in_range(s, i + 1, low, high) && in_range(s, i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        unsigned char low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return in_range(s, i + 1, low, high) && in_range(s, i + 2, 0x80, 0xBF) && in_range(s, i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Index of the first byte that does not start a well-formed sequence, or the
// text's size.
std::size_t first_invalid_byte(const std::string& s) {
    std::size_t i = 0;
    for (std::size_t n; i < s.size() && (n = sequence_length(s, i)) != 0; i += n) {
    }
    return i;
}

}  // namespace

std::string to_valid_utf8(std::string text) {
    std::size_t i = first_invalid_byte(text);
    if (i == text.size()) return text;  // the usual case: no copy
    std::string valid(text, 0, i);
    valid.reserve(text.size() + 16);
    while (i < text.size()) {
        std::size_t n = sequence_length(text, i);
        if (n == 0) {
            valid += "\xEF\xBF\xBD";
            n = 1;
        } else {
            valid.append(text, i, n);
        }
        i += n;
    }
    return valid;
}

CallReply save_slot(const std::string& saves_dir, std::string_view args_json) {
    DecodedArgs args = decode_slot_args(args_json, kSaveArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    if (auto error = make_dir_all(saves_dir)) return reject_reply(*error);
    const std::string path = slot_path(saves_dir, args.values[0]);
    return resolve_reply(slot_result(path, replace_file(saves_dir, path, args.values[1])));
}

CallReply load_slot(const std::string& saves_dir, std::string_view args_json) {
    DecodedArgs args = decode_slot_args(args_json, kLoadArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    const std::string path = slot_path(saves_dir, args.values[0]);
    std::string content;
    std::optional<std::string> error = read_file(path, content);
    json result = slot_result(path, error);
    if (!error) result["data"] = to_valid_utf8(std::move(content));
    return resolve_reply(result);
}

void bind_save_slots(webview_t w, const std::string& saves_dir) {
    bind_call(w, "sfSave", [saves_dir](std::string_view args_json) { return save_slot(saves_dir, args_json); });
    bind_call(w, "sfLoad", [saves_dir](std::string_view args_json) { return load_slot(saves_dir, args_json); });
}
