// Loaded into the desktop program (LD_PRELOAD) to stand for a slot file
// that hangs, as one on a network share that went away does: while the file
// named by HANG_SLOT_SYNC_MARK exists, fsync of anything in a saves folder
// never returns. Everything else goes to the C library's own fsync.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool in_saves_folder(int fd) {
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return false;
    path[n] = '\0';
    return std::strstr(path, "/StonefoldLite/saves") != nullptr;
}

}  // namespace

extern "C" int fsync(int fd) {
    const char* mark = std::getenv("HANG_SLOT_SYNC_MARK");
    if (mark && access(mark, F_OK) == 0 && in_saves_folder(fd))
        for (;;) pause();
    using Fsync = int (*)(int);
    static const auto real_fsync = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    return real_fsync(fd);
}
