#include <gtest/gtest.h>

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

TEST(Startup, SavesDirIsCleanedJoin) {
    EXPECT_EQ(saves_dir("/home/u/.config"), "/home/u/.config/StonefoldLite/saves");
    EXPECT_EQ(saves_dir("/home/u/.config/"), "/home/u/.config/StonefoldLite/saves");
    EXPECT_EQ(saves_dir(""), "StonefoldLite/saves");
    EXPECT_EQ(saves_dir("."), "StonefoldLite/saves");
}

TEST(Startup, FatalLineHasDateTimeAndText) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(fatal_line(0, "mkdir /x: not a directory"), "1970/01/01 00:00:00 mkdir /x: not a directory");
    EXPECT_EQ(fatal_line(1765791296, "t"), "2025/12/15 09:34:56 t");
    std::string now = fatal_line(std::time(nullptr), "boom");
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} boom)"))) << now;
}

TEST(Startup, DebugModeIsAnyNonEmptyValue) {
    EXPECT_FALSE(debug_mode(nullptr));
    EXPECT_FALSE(debug_mode(""));
    EXPECT_TRUE(debug_mode("0"));
    EXPECT_TRUE(debug_mode("false"));
    EXPECT_TRUE(debug_mode("1"));
}

}  // namespace
