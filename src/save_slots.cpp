#include "save_slots.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "files.h"

namespace {

const TextRecord kSaveArgs{"SaveArgs", {"ID", "Data"}};
const TextRecord kLoadArgs{"LoadArgs", {"ID"}};
const TextRecord kRemoveArgs{"RemoveArgs", {"ID"}};

// A save writes its new content to a file of this name with six more
// characters, which mkostemp picks.
constexpr std::string_view kTempPrefix = ".slot-";
constexpr std::size_t kTempNameSize = kTempPrefix.size() + 6;

// The file whose lock makes a copy of the program the saves directory's
// writer. Its name does not end in ".json", so no slot identifier can name it.
constexpr std::string_view kLockName = ".lock";

// Why a save of a copy that is not the writer is refused.
constexpr std::string_view kNotWriter = "the saves are in use by another running copy of the program";

// Tells the page of a copy that is not the writer, before its own scripts
// run, that its saves are refused.
constexpr const char* kSavesInUseScript = "window.sfSavesInUse = true;";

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

TextObject slot_result(const std::string& path, const std::optional<std::string>& error) {
    TextObject result{{"ok", error ? "false" : "true"}, {"path", path}};
    if (error) result["err"] = *error;
    return result;
}

// An open file descriptor, closed when this goes.
struct OpenFile {
    int fd;
    ~OpenFile() {
        if (fd >= 0) close(fd);
    }
};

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
    std::string temp = dir + "/" + std::string(kTempPrefix) + "XXXXXX";
    OpenFile file{mkostemp(temp.data(), O_CLOEXEC)};
    if (file.fd < 0) return path_error("open", path, errno);
    // Held until the file is renamed or removed, so that another instance of
    // the program starting meanwhile does not sweep it away (see
    // sweep_temporary_files).
    flock(file.fd, LOCK_EX);
    std::optional<FileFailure> failure = fill_file(file.fd, data);
    if (!failure && rename(temp.c_str(), path.c_str()) != 0) failure = FileFailure{"rename", errno};
    if (failure) {
        unlink(temp.c_str());
        return path_error(failure->op, path, failure->err);
    }
    sync_dir(dir);
    return std::nullopt;
}

// Reads the regular file fd, of size bytes, to its end into content, sized
// once when the file stays as it is.
bool read_all(int fd, std::size_t size, std::string& content) {
    content.resize(size + 1);  // the spare byte lets the end of file show without growing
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

// Reads the slot file at path whole. Only a regular file is read: opening
// does not wait (a FIFO would wait for a writer), and anything else is
// refused.
std::optional<std::string> read_file(const std::string& path, std::string& content) {
    OpenFile file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return path_error("open", path, errno);
    struct stat st {};
    if (fstat(file.fd, &st) != 0) return path_error("read", path, errno);
    if (S_ISDIR(st.st_mode)) return path_error("read", path, EISDIR);
    if (!S_ISREG(st.st_mode)) return path_error("read", path, "not a regular file");
    if (!read_all(file.fd, static_cast<std::size_t>(st.st_size), content)) return path_error("read", path, errno);
    return std::nullopt;
}

// Unlinks the slot file at path in dir if it is a regular file (or a link,
// which is removed, never followed). A missing file is no failure.
std::optional<std::string> remove_file(const std::string& dir, const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::nullopt : std::optional(path_error("remove", path, errno));
    if (S_ISDIR(st.st_mode)) return path_error("remove", path, EISDIR);
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return path_error("remove", path, "not a regular file");
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return path_error("remove", path, errno);
    sync_dir(dir);
    return std::nullopt;
}

bool is_temporary_name(std::string_view name) { return name.size() == kTempNameSize && name.starts_with(kTempPrefix); }

// Whether name in the folder dir_fd still is the file st describes.
bool still_named(int dir_fd, const char* name, const struct stat& st) {
    struct stat now {};
    return fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

}  // namespace

CallReply save_slot(const std::string& saves_dir, std::string_view args_json) {
    DecodedArgs args = decode_slot_args(args_json, kSaveArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    if (auto error = make_dir_all(saves_dir)) return reject_reply(*error);
    const std::string path = slot_path(saves_dir, args.values[0]);
    return resolve_reply(slot_result(path, replace_file(saves_dir, path, args.values[1])));
}

CallReply refuse_save(const std::string& saves_dir, std::string_view args_json) {
    DecodedArgs args = decode_slot_args(args_json, kSaveArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    const std::string path = slot_path(saves_dir, args.values[0]);
    return resolve_reply(slot_result(path, path_error("write", path, kNotWriter)));
}

CallReply remove_slot(const std::string& saves_dir, std::string_view args_json) {
    DecodedArgs args = decode_slot_args(args_json, kRemoveArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    const std::string path = slot_path(saves_dir, args.values[0]);
    return resolve_reply(slot_result(path, remove_file(saves_dir, path)));
}

CallReply refuse_remove(const std::string& saves_dir, std::string_view args_json) {
    DecodedArgs args = decode_slot_args(args_json, kRemoveArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    const std::string path = slot_path(saves_dir, args.values[0]);
    return resolve_reply(slot_result(path, path_error("remove", path, kNotWriter)));
}

CallReply load_slot(const std::string& saves_dir, std::string_view args_json) {
    DecodedArgs args = decode_slot_args(args_json, kLoadArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    const std::string path = slot_path(saves_dir, args.values[0]);
    std::string content;
    std::optional<std::string> error = read_file(path, content);
    TextObject result = slot_result(path, error);
    if (!error) result["data"] = std::move(content);
    return resolve_reply(result);
}

void sweep_temporary_files(const std::string& saves_dir) {
    DIR* dir = opendir(saves_dir.c_str());
    if (!dir) return;
    const int dir_fd = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (!is_temporary_name(entry->d_name)) continue;
        OpenFile file{openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat st {};
        if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a save under way
        if (still_named(dir_fd, entry->d_name, st)) unlinkat(dir_fd, entry->d_name, 0);
    }
    closedir(dir);
}

bool take_writer_lock(const std::string& saves_dir) {
    // Never closed: the lock lasts as long as the process. Not passed on to
    // the web view's processes, which may outlive this one for a moment.
    const int fd = open((saves_dir + "/" + std::string(kLockName)).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return true;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    const int err = errno;
    close(fd);
    return err != EWOULDBLOCK;
}

bool bind_save_slots(webview_t w, const std::string& saves_dir, const std::string& page_origin) {
    const bool writer = take_writer_lock(saves_dir);
    if (writer) {
        sweep_temporary_files(saves_dir);
        bind_call(w, "sfSave", page_origin, [saves_dir](std::string_view args_json) { return save_slot(saves_dir, args_json); });
    } else {
        webview_init(w, kSavesInUseScript);
        bind_call(w, "sfSave", page_origin, [saves_dir](std::string_view args_json) { return refuse_save(saves_dir, args_json); });
    }
    bind_call(w, "sfLoad", page_origin, [saves_dir](std::string_view args_json) { return load_slot(saves_dir, args_json); });
    const auto remove = writer ? remove_slot : refuse_remove;
    bind_call(w, "sfRemove", page_origin, [saves_dir, remove](std::string_view args_json) { return remove(saves_dir, args_json); });
    return writer;
}
