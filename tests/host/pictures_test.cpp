/*
 * Tests how a picture sent as a name and base64 data ends up as a file below the pictures folder.
 * The fixture gives each test a temporary path, and its save helper packs the arguments as JSON
 * for save_picture. The tests then compare the reply with what is on disk. Refused arguments give
 * status -1, while a missing pictures folder gives status 0 with "ok" set to "false" and a
 * message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "pictures.h"

namespace {

// The eight bytes of a PNG signature and "IHDR", in base64.
const std::string kPngBase64 = "iVBORw0KGgpJSERS";

TEST(Pictures, ScreenshotsGoInStonefoldLiteInThePicturesFolder) {
    const std::string pictures = (std::filesystem::temp_directory_path() / "Obrazy").string();
    EXPECT_EQ(screenshots_dir(pictures), (std::filesystem::path(pictures) / "StonefoldLite").string());
    EXPECT_EQ(screenshots_dir(""), "") << "no pictures folder, no place of its own";
}

class SavePicture : public testing::Test {
protected:
    // Leaves the folder absent, not empty: one test needs save_picture to make it, another checks
    // that refusals do not.
    void SetUp() override {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        // The random number keeps parallel runs of the same test apart.
        dir_ = std::filesystem::temp_directory_path() / (std::string("pictures_test_") + test->name() + "_" +
                                                         std::to_string(std::random_device{}()));
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    CallReply save(const std::string& name, const std::string& data) {
        return save_picture((dir_ / "StonefoldLite").string(),
                            nlohmann::json::array({{{"Name", name}, {"Data", data}}}).dump());
    }
    std::filesystem::path dir_;
};

TEST_F(SavePicture, WritesTheDecodedFileIntoAFolderItMakes) {
    CallReply reply = save("stonefold-2025-01-02_03-04-05.png", kPngBase64);
    ASSERT_EQ(reply.status, 0) << reply.json;
    const auto path = dir_ / "StonefoldLite" / "stonefold-2025-01-02_03-04-05.png";
    EXPECT_EQ(nlohmann::json::parse(reply.json), (nlohmann::json{{"ok", "true"}, {"path", path.string()}}));
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    // Sixteen base64 characters without padding decode to 12 bytes: eight of signature and four of
    // "IHDR".
    EXPECT_EQ(bytes, std::string("\x89PNG\r\n\x1a\nIHDR", 12));
}

TEST_F(SavePicture, RefusesNamesAndDataThatAreNoPngFile) {
    // Each case spoils one thing: the first four pair a bad name with good data, the last two a
    // good name with bad data.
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

TEST(SavePictureNowhere, FailsWithoutAPicturesFolder) {
    CallReply reply = save_picture("", nlohmann::json::array({{{"Name", "shot.png"}, {"Data", kPngBase64}}}).dump());
    ASSERT_EQ(reply.status, 0) << reply.json;
    const auto result = nlohmann::json::parse(reply.json);
    EXPECT_EQ(result["ok"], "false");
    EXPECT_EQ(result["err"], "save shot.png: the system names no pictures folder");
}

}  // namespace
