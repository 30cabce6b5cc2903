/*
 * Pins down what the start-up helpers return, with fixed inputs and expected texts. The folder
 * tests run tables of cases through config_dir and saves_dir. The time test sets the process's
 * zone before it asks fatal_line for a line, and the last test covers the debug switch.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "startup.h"

namespace {

struct ConfigDirCase {
    const char* xdg;
    const char* home;
    const char* expected;
};

TEST(Startup, ConfigDirFollowsXdgThenHome) {
    // An empty variable counts as unset and falls through to HOME. A relative XDG path does not:
    // it gives an empty result even when HOME is usable.
    const ConfigDirCase cases[] = {
        {"/xdg/conf", "/home/u", "/xdg/conf"},
        {nullptr, "/home/u", "/home/u/.config"},
        {"", "/home/u", "/home/u/.config"},
        {"relative/conf", "/home/u", ""},
        {nullptr, nullptr, ""},
        {"", "", ""},
        {"/xdg", nullptr, "/xdg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config_dir(c.xdg, c.home), c.expected)
            << "XDG_CONFIG_HOME=" << (c.xdg ? c.xdg : "(unset)") << " HOME=" << (c.home ? c.home : "(unset)");
    }
}

// The path with the system's separator in place of each "/".
std::string native(std::string path) {
    std::replace(path.begin(), path.end(), '/', static_cast<char>(std::filesystem::path::preferred_separator));
    return path;
}

TEST(Startup, SavesDirIsCleanedJoin) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/.config", "/home/u/.config/StonefoldLite/saves"},
        {"/home/u/.config/", "/home/u/.config/StonefoldLite/saves"},
        {"/home/zażółć/.config", "/home/zażółć/.config/StonefoldLite/saves"},
        {"", "StonefoldLite/saves"},
        {".", "StonefoldLite/saves"},
    };
    for (const auto& [base, expected] : cases) EXPECT_EQ(saves_dir(base), native(expected)) << base;
}

TEST(Startup, FatalLineHasDateTimeAndText) {
#ifdef _WIN32
    // The expected texts below are UTC, so the zone is fixed before the first call, and tzset
    // makes the C library read it again.
    _putenv_s("TZ", "UTC");
    _tzset();
#else
    setenv("TZ", "UTC", 1);
    tzset();
#endif
    EXPECT_EQ(fatal_line(0, "mkdir /x: not a directory"), "1970/01/01 00:00:00 mkdir /x: not a directory");
    // 1765791296 is 20437 whole days and 34496 seconds, which is 09:34:56.
    EXPECT_EQ(fatal_line(1765791296, "t"), "2025/12/15 09:34:56 t");
    std::string now = fatal_line(std::time(nullptr), "boom");
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} boom)"))) << now;
}

TEST(Startup, DebugModeIsAnyNonEmptyValue) {
    EXPECT_FALSE(debug_mode(nullptr));
    EXPECT_FALSE(debug_mode(""));
    // The text's meaning is not looked at, so "0" and "false" switch it on too.
    EXPECT_TRUE(debug_mode("0"));
    EXPECT_TRUE(debug_mode("false"));
    EXPECT_TRUE(debug_mode("1"));
}

}  // namespace
