// Slot files on Windows: UTF-16 paths; a new content goes to a temporary file
// that is flushed and then moved over the slot, retried while another program
// (a virus scanner, a backup, an editor) holds the slot open; LockFile keeps
// one writer per saves directory.
#include "slot_files.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <thread>

#include "files.h"
#include "save_slots.h"
#include "wide_text.h"

namespace {

// A save writes its new content to a file of this name with six more
// characters, picked at random.
constexpr std::string_view kTempPrefix = ".slot-";
constexpr std::size_t kTempNameSize = kTempPrefix.size() + 6;

// The file whose lock makes a copy of the program the saves directory's
// writer. Its name does not end in ".json", so no slot identifier can name it.
constexpr std::string_view kLockName = ".lock";

// Reads and writes go in pieces of at most this size (one call moves at most
// 4 GiB - 1 bytes).
constexpr DWORD kMaxIo = DWORD{1} << 30;

// Another program holding the slot open without letting others replace it
// is waited for this long at most, in steps of kRetryStep.
constexpr auto kRetryFor = std::chrono::milliseconds(1000);
constexpr auto kRetryStep = std::chrono::milliseconds(25);

// Names that Windows takes for devices, whatever follows them after a dot
// ("con.json" is the console on many versions), in any letter case.
constexpr std::array<std::string_view, 8> kDeviceNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "COM", "LPT"};

// Characters Windows does not allow in a file name, besides the separators
// and the colon that every system refuses.
constexpr std::string_view kRefusedCharacters = "<>\"|?*";

struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the name's part before its first dot, without trailing spaces, is
// a device name: CON, PRN, AUX, NUL, CONIN$, CONOUT$, or COM or LPT followed
// by a digit or a superscript one, two or three.
bool is_device_name(std::string_view id) {
    std::string_view base = id.substr(0, id.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper(base);
    std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
    for (std::string_view device : kDeviceNames) {
        if (upper == device && device != "COM" && device != "LPT") return true;
        if (device != "COM" && device != "LPT") continue;
        if (!std::string_view(upper).starts_with(device)) continue;
        const std::string_view number = std::string_view(upper).substr(3);
        if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
        if (number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3") return true;
    }
    return false;
}

std::optional<std::string> refusal(const std::string& id, std::string_view why) {
    return "invalid slot identifier \"" + id + "\": " + std::string(why);
}

DWORD attributes_of(const std::string& path) { return GetFileAttributesW(wide(path).c_str()); }
bool is_folder(DWORD attributes) { return attributes != INVALID_FILE_ATTRIBUTES && attributes & FILE_ATTRIBUTE_DIRECTORY; }

// Whether a failure is another program holding the file for a moment.
bool held_by_another(DWORD err) {
    return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
}

// Runs step until it succeeds, fails for another reason than the file being
// held, or kRetryFor has passed. Answers 0 or the last error.
template <typename Step>
DWORD retried(Step step) {
    const auto give_up_at = std::chrono::steady_clock::now() + kRetryFor;
    for (;;) {
        if (step()) return 0;
        const DWORD err = GetLastError();
        if (!held_by_another(err) || std::chrono::steady_clock::now() >= give_up_at) return err;
        std::this_thread::sleep_for(kRetryStep);
    }
}

std::string temporary_name() {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random(std::random_device{}());
    std::string name(kTempPrefix);
    for (int i = 0; i < 6; ++i) name += kLetters[random() % kLetters.size()];
    return name;
}

bool write_all(HANDLE file, std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        if (!WriteFile(file, data.data(), static_cast<DWORD>(std::min<std::size_t>(data.size(), kMaxIo)), &written, nullptr))
            return false;
        data.remove_prefix(written);
    }
    return true;
}

// Makes a new temporary file in dir holding data, flushed to disk. Answers
// its path, or the failed operation and its error.
struct Failure {
    const char* op;
    DWORD err;
};
std::optional<Failure> write_temporary(const std::string& dir, std::string_view data, std::wstring& temp) {
    Handle file{INVALID_HANDLE_VALUE};
    for (int attempt = 0; attempt < 100 && file.h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = wide(dir + "\\" + temporary_name());
        // Shared with no one while it is written: another copy of the program
        // sweeping the folder cannot take it away.
        file.h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file.h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return Failure{"open", GetLastError()};
    }
    if (file.h == INVALID_HANDLE_VALUE) return Failure{"open", ERROR_FILE_EXISTS};
    std::optional<Failure> failure;
    if (!write_all(file.h, data)) failure = Failure{"write", GetLastError()};
    else if (!FlushFileBuffers(file.h)) failure = Failure{"sync", GetLastError()};
    CloseHandle(file.h);
    file.h = INVALID_HANDLE_VALUE;
    if (failure) DeleteFileW(temp.c_str());
    return failure;
}

bool is_temporary_name(std::wstring_view name) {
    return name.size() == kTempNameSize && narrow(name.substr(0, kTempPrefix.size())) == kTempPrefix;
}

}  // namespace

std::optional<std::string> refuse_slot_id(const std::string& saves_dir, const std::string& id) {
    for (char c : id) {
        if (kRefusedCharacters.find(c) != std::string_view::npos || (c > 0 && c < 0x20))
            return refusal(id, "Windows allows no <, >, \", |, ?, * or control characters in a file name");
    }
    if (id.back() == '.' || id.back() == ' ') return refusal(id, "Windows drops the dots and spaces at a name's end");
    if (is_device_name(id)) return refusal(id, "Windows takes this name for a device");
    // Windows finds a file whatever the letter case of its name (and by its
    // short 8.3 alias): a slot stored under another spelling is another
    // slot, never this one.
    WIN32_FIND_DATAW found{};
    const std::wstring name = wide(id + ".json");
    HANDLE search = FindFirstFileExW(wide(saves_dir + "\\").append(name).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return std::nullopt;
    FindClose(search);
    if (found.cFileName == name) return std::nullopt;
    return refusal(id, "Windows would take it for the slot stored as \"" + narrow(found.cFileName) + "\"");
}

std::optional<std::string> replace_file(const std::string& dir, const std::string& path, std::string_view data) {
    if (is_folder(attributes_of(path))) return path_error("rename", path, "is a directory");
    std::wstring temp;
    if (auto failure = write_temporary(dir, data, temp)) return path_error(failure->op, path, static_cast<int>(failure->err));
    const std::wstring target = wide(path);
    const DWORD err = retried([&] { return MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); });
    if (err == 0) return std::nullopt;
    DeleteFileW(temp.c_str());
    return path_error("rename", path, static_cast<int>(err));
}

std::optional<std::string> read_file(const std::string& path, std::string& content) {
    if (is_folder(attributes_of(path))) return path_error("read", path, "is a directory");
    // Shared with everyone, deletion included: a save replacing the slot
    // meanwhile is not held up, and this goes on reading the old content.
    Handle file{CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) return path_error("open", path, static_cast<int>(GetLastError()));
    if (GetFileType(file.h) != FILE_TYPE_DISK) return path_error("read", path, "not a regular file");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.h, &size)) return path_error("read", path, static_cast<int>(GetLastError()));
    content.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) content.resize(content.size() + 65536);  // grown meanwhile
        DWORD got = 0;
        if (!ReadFile(file.h, content.data() + filled, static_cast<DWORD>(std::min<std::size_t>(content.size() - filled, kMaxIo)),
                      &got, nullptr))
            return path_error("read", path, static_cast<int>(GetLastError()));
        if (got == 0) break;
        filled += got;
    }
    content.resize(filled);
    return std::nullopt;
}

std::optional<std::string> remove_file(const std::string&, const std::string& path) {
    const DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
        return path_error("remove", path, static_cast<int>(err));
    }
    // A link to a folder is a folder here too, and is left.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return path_error("remove", path, "is a directory");
    const std::wstring target = wide(path);
    const DWORD err = retried([&] { return DeleteFileW(target.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND; });
    return err == 0 ? std::nullopt : std::optional(path_error("remove", path, static_cast<int>(err)));
}

void sweep_temporary_files(const std::string& saves_dir) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(wide(saves_dir + "\\" + std::string(kTempPrefix) + "*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring_view name = found.cFileName;
        if (!is_temporary_name(name) || found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        // A save under way in another copy holds its file unshared, and the
        // deletion fails.
        DeleteFileW(wide(saves_dir + "\\").append(name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

bool take_writer_lock(const std::string& saves_dir) {
    // Never closed: the lock lasts as long as the process, and the system
    // lets it go however the process ends. Not inherited by child processes
    // (the web view's), which may outlive this one for a moment.
    const HANDLE file = CreateFileW(wide(saves_dir + "\\" + std::string(kLockName)).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return true;
    // LockFile: exclusive, and failing at once when another holds it (as
    // LockFileEx with LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
    // without an OVERLAPPED that the system could still write to later).
    if (LockFile(file, 0, 0, 1, 0)) return true;
    const DWORD err = GetLastError();
    CloseHandle(file);
    return err != ERROR_LOCK_VIOLATION;
}
