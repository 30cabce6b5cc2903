// Loaded into the desktop program (LD_PRELOAD) to stand for saves that hang,
// as a world on a network share that went away does: while the file named
// by HANG_SAVES_SYNC_MARK exists, fsync and fdatasync (SQLite's sync at each
// commit) of anything in a saves folder never return. Everything else goes
// to the C library's own calls.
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

using Sync = int (*)(int);

int hang_or(const char* name, int fd) {
    const char* mark = std::getenv("HANG_SAVES_SYNC_MARK");
    if (mark && access(mark, F_OK) == 0 && in_saves_folder(fd))
        for (;;) pause();
    return reinterpret_cast<Sync>(dlsym(RTLD_NEXT, name))(fd);
}

}  // namespace

extern "C" int fsync(int fd) { return hang_or("fsync", fd); }
extern "C" int fdatasync(int fd) { return hang_or("fdatasync", fd); }
