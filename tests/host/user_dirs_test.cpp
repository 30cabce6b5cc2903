// The pictures folder on Linux, from the XDG user-dirs file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "user_dirs.h"

namespace {

// The user_dirs member holds the text of the file, not its path, and empty text stands for a
// missing file.
struct DirsCase {
    const char* what;
    const char* user_dirs;
    const char* want;
};

// The last valid entry wins, with $HOME replaced by the home folder passed in. Commented and
// relative entries don't count, which leaves the Pictures folder under home.
TEST(UserDirs, PicturesFolderFromTheFilesText) {
    const DirsCase cases[] = {
        {"a $HOME entry", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"$HOME/Obrazy\"\n", "/home/ala/Obrazy"},
        {"an absolute entry", "XDG_PICTURES_DIR=\"/data/pics\"\n", "/data/pics"},
        {"the last of two entries", "XDG_PICTURES_DIR=\"$HOME/A\"\nXDG_PICTURES_DIR=\"$HOME/B\"\n", "/home/ala/B"},
        {"a commented entry", "# XDG_PICTURES_DIR=\"$HOME/Old\"\n", "/home/ala/Pictures"},
        {"a relative entry", "XDG_PICTURES_DIR=\"pics\"\n", "/home/ala/Pictures"},
        {"no file", "", "/home/ala/Pictures"},
    };
    for (const auto& c : cases) EXPECT_EQ(pictures_dir(c.user_dirs, "/home/ala"), c.want) << c.what;
}

TEST(UserDirs, PicturesFolderFromTheFileInTheConfigFolder) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const auto config = std::filesystem::temp_directory_path() / ("user_dirs_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(config);
    EXPECT_EQ(pictures_dir_in(config.string(), "/home/ala"), "/home/ala/Pictures") << "no file yet";
    // The unnamed stream is destroyed at the end of this statement, so the text is on file before
    // the next line reads it.
    std::ofstream(config / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"$HOME/Obrazy\"\n";
    EXPECT_EQ(pictures_dir_in(config.string(), "/home/ala"), "/home/ala/Obrazy");
    EXPECT_EQ(pictures_dir_in(config.string(), ""), "") << "no home";
    std::filesystem::remove_all(config);
}

}  // namespace
