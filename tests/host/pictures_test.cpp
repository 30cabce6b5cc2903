#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "pictures.h"

namespace {

struct DirsCase {
    const char* what;
    const char* user_dirs;
    const char* want;
};

TEST(Pictures, FolderFromTheUserDirsFile) {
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

class SavePicture : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("pictures_test_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    CallReply save(const std::string& name, const std::string& data) {
        return save_picture((dir_ / "StonefoldLite").string(),
                            nlohmann::json::array({{{"Name", name}, {"Data", data}}}).dump());
    }
    std::filesystem::path dir_;
};

// The eight bytes of a PNG signature and "IHDR", in base64.
const std::string kPngBase64 = "iVBORw0KGgpJSERS";

TEST_F(SavePicture, WritesTheDecodedFileIntoAFolderItMakes) {
    CallReply reply = save("stonefold-2025-01-02_03-04-05.png", kPngBase64);
    ASSERT_EQ(reply.status, 0) << reply.json;
    const auto path = dir_ / "StonefoldLite" / "stonefold-2025-01-02_03-04-05.png";
    EXPECT_EQ(nlohmann::json::parse(reply.json), (nlohmann::json{{"ok", "true"}, {"path", path.string()}}));
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(bytes, std::string("\x89PNG\r\n\x1a\nIHDR", 12));
}

TEST_F(SavePicture, RefusesNamesAndDataThatAreNoPngFile) {
    const std::pair<std::string, std::string> cases[] = {
        {"../escape.png", kPngBase64},
        {"/etc/passwd.png", kPngBase64},
        {"shot.txt", kPngBase64},
        {".hidden.png", kPngBase64},
        {"shot.png", "bm90IGEgcG5n"},  // "not a png"
        {"shot.png", "iVBOR*0KGgo="},
    };
    for (const auto& [name, data] : cases) {
        EXPECT_EQ(save(name, data).status, -1) << name << " " << data;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_));
}

}  // namespace
