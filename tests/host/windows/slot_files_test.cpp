// Save slots on Windows' own terms: UTF-16 file names, names Windows would
// take for something else, replacing a slot that another program is reading,
// and one writer per saves folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bound_call.h"
#include "files.h"
#include "pictures.h"
#include "platform.h"
#include "save_slots.h"
#include "startup.h"
#include "test_files.h"

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string utf8_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// Opens path for reading as another program would: sharing deletion (and so
// replacement) or not.
HANDLE open_for_reading(const fs::path& path, bool share_delete) {
    const DWORD share = FILE_SHARE_READ | (share_delete ? FILE_SHARE_DELETE : 0);
    return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string read_handle(HANDLE file) {
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char buffer[256];
    DWORD got = 0;
    ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    return {buffer, got};
}

class WindowsSlots : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("save-slots-" + std::to_string(std::random_device{}()));
        fs::create_directories(base);
        saves = utf8_text(base / "StonefoldLite" / "saves");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    json save(const json& arg) const { return reply(save_slot(saves, json::array({arg}).dump())); }
    json load(const json& arg) const { return reply(load_slot(saves, json::array({arg}).dump())); }
    json remove(const json& arg) const { return reply(remove_slot(saves, json::array({arg}).dump())); }
    std::string slot(const std::string& name) const { return saves + "\\" + name; }
    fs::path slot_file(const std::string& name) const { return utf8_path(slot(name)); }

    // A resolved call's object, or {"rejected": text}.
    static json reply(const CallReply& reply) {
        const json body = json::parse(reply.json);
        return reply.status == 0 ? body : json{{"rejected", body}};
    }

    fs::path base;
    std::string saves;
};

TEST_F(WindowsSlots, SavesUnderUtf16NamesWithTheSystemsSeparator) {
    const std::pair<std::string, std::string> cases[] = {
        {"world1", "abc"},
        {"zażółć", "gęślą jaźń \xF0\x9F\x98\x80"},
        {"world-a.r0_-1", std::string("a\0b", 3)},
    };
    for (const auto& [id, data] : cases) {
        EXPECT_EQ(save({{"ID", id}, {"Data", data}}), (json{{"ok", "true"}, {"path", slot(id + ".json")}})) << id;
        EXPECT_EQ(read_bytes(slot_file(id + ".json")), data) << id;
        EXPECT_EQ(load({{"id", id}}), (json{{"data", data}, {"ok", "true"}, {"path", slot(id + ".json")}})) << id;
    }
    EXPECT_EQ(names_in(saves), (std::set<std::string>{"world1.json", "zażółć.json", "world-a.r0_-1.json"}))
        << "no temporary file left, names as UTF-16 spells them";
}

TEST_F(WindowsSlots, NamesWindowsTakesForSomethingElseRejectAndTouchNothing) {
    const std::string refused[] = {
        "CON", "con", "Con.backup", "NUL ", "nul .x", "aux", "PRN", "COM1", "com9", "LPT1", "lpt0", "COM\xC2\xB9", "LPT\xC2\xB3",
        "CONIN$", "conout$", "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "tab\there", "bell\x07", "world.", "world ", "a. .",
    };
    for (const auto& id : refused) {
        const json answer = save({{"ID", id}, {"Data", "x"}});
        ASSERT_TRUE(answer.contains("rejected")) << id << " → " << answer;
        EXPECT_TRUE(answer["rejected"].get<std::string>().starts_with("invalid slot identifier \"" + id + "\"")) << answer;
        EXPECT_EQ(load({{"ID", id}}), answer) << id;
        EXPECT_EQ(remove({{"ID", id}}), answer) << id;
    }
    EXPECT_TRUE(fs::is_empty(base)) << "no folder or file made";
    for (const std::string allowed : {"CONSOLE", "COM10", "LPT", "com", "nul-world", "auxiliary.x", ".x", "x..y", "a b"})
        EXPECT_EQ(save({{"ID", allowed}, {"Data", allowed}})["ok"], "true") << allowed;
}

// Windows finds "world.json" under any letter case; the slot "World" is not
// the slot "world", so neither may be read, replaced or removed as the other.
TEST_F(WindowsSlots, SlotsDifferingOnlyInLetterCaseAreNotTakenForEachOther) {
    ASSERT_EQ(save({{"ID", "World"}, {"Data", "the first world"}})["ok"], "true");
    for (const std::string other : {"world", "WORLD", "wORLD"}) {
        EXPECT_TRUE(save({{"ID", other}, {"Data", "another world"}}).contains("rejected")) << other;
        EXPECT_TRUE(load({{"ID", other}}).contains("rejected")) << other;
        EXPECT_TRUE(remove({{"ID", other}}).contains("rejected")) << other;
    }
    EXPECT_EQ(load({{"ID", "World"}})["data"], "the first world");
    EXPECT_EQ(names_in(saves), std::set<std::string>{"World.json"});
    EXPECT_EQ(load({{"ID", "never"}})["ok"], "false") << "no file: nothing to be taken for";
}

struct ReaderCase {
    const char* what;
    bool share_delete;
    std::chrono::milliseconds held_for;  // then the reader lets go
    bool saved;
};

// A virus scanner, a backup or an editor may hold a slot open while the game
// saves it. One that lets go soon is waited for (and one that allows
// deletion goes on reading what it opened); one that does not let go fails
// the save well within the close's time limit, and the slot keeps its last
// whole content. No temporary file is left either way.
TEST_F(WindowsSlots, ReplacesASlotWhileAnotherProgramReadsIt) {
    const ReaderCase cases[] = {
        {"a reader allowing deletion, letting go soon", true, 300ms, true},
        {"a reader letting go soon", false, 300ms, true},
        {"a reader never letting go", false, 5000ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(save({{"ID", "world"}, {"Data", "old"}})["ok"], "true");
        HANDLE reader = open_for_reading(slot_file("world.json"), c.share_delete);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        std::string read_meanwhile;
        std::thread letting_go([&, reader, held = c.held_for] {
            std::this_thread::sleep_for(held);
            read_meanwhile = read_handle(reader);
            CloseHandle(reader);
        });
        const auto before = std::chrono::steady_clock::now();
        const json answer = save({{"ID", "world"}, {"Data", "new"}});
        const auto took = std::chrono::steady_clock::now() - before;
        letting_go.join();
        EXPECT_EQ(read_meanwhile, "old") << "the reader goes on reading what it opened";
        if (c.saved) {
            EXPECT_EQ(answer, (json{{"ok", "true"}, {"path", slot("world.json")}}));
            EXPECT_EQ(read_bytes(slot_file("world.json")), "new");
        } else {
            EXPECT_EQ(answer["ok"], "false");
            EXPECT_TRUE(answer["err"].get<std::string>().starts_with("rename " + slot("world.json") + ": ")) << answer;
            EXPECT_EQ(read_bytes(slot_file("world.json")), "old");
            EXPECT_LT(took, 3s) << "given up well within the close's time limit";
        }
        EXPECT_EQ(names_in(saves), std::set<std::string>{"world.json"});
    }
}

TEST(WindowsReasons, AreOneLowerCaseLineWithoutAStop) {
    for (int err : {int{ERROR_FILE_NOT_FOUND}, int{ERROR_ACCESS_DENIED}, int{ERROR_SHARING_VIOLATION}, int{ERROR_DIRECTORY}, 0x7fff}) {
        const std::string reason = reason_text(err);
        EXPECT_FALSE(reason.empty()) << err;
        EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reason;
        EXPECT_FALSE(reason.ends_with(".")) << reason;
        EXPECT_FALSE(reason[0] >= 'A' && reason[0] <= 'Z') << reason;
    }
}

TEST_F(WindowsSlots, FailuresNameTheOperationThePathAndTheSystemsReason) {
    fs::create_directories(utf8_path(saves) / "dir.json");
    const json missing = load({{"ID", "never"}});
    EXPECT_EQ(missing, (json{{"err", "open " + slot("never.json") + ": " + reason_text(ERROR_FILE_NOT_FOUND)},
                             {"ok", "false"},
                             {"path", slot("never.json")}}));
    EXPECT_EQ(save({{"ID", "dir"}, {"Data", "x"}})["err"], "rename " + slot("dir.json") + ": is a directory");
    EXPECT_EQ(load({{"ID", "dir"}})["err"], "read " + slot("dir.json") + ": is a directory");
    EXPECT_EQ(remove({{"ID", "dir"}})["err"], "remove " + slot("dir.json") + ": is a directory");
    EXPECT_EQ(remove({{"ID", "never"}})["ok"], "true") << "already gone";
    EXPECT_EQ(names_in(saves), std::set<std::string>{"dir.json"});

    fs::remove_all(utf8_path(saves));
    write_bytes(utf8_path(saves), "a file");
    EXPECT_EQ(save({{"ID", "a"}, {"Data", "x"}}), (json{{"rejected", "mkdir " + saves + ": " + reason_text(ERROR_DIRECTORY)}}));
    EXPECT_EQ(read_bytes(utf8_path(saves)), "a file");
}

// The lock lasts as long as the process, so its folder is one of its own,
// left in the temporary folder: removing a folder whose file is held locked
// is not to be tried.
TEST(WindowsWriterLock, OneCopyAtATimeWritesTheSlots) {
    const fs::path dir = fs::temp_directory_path() / ("writer-lock-" + std::to_string(std::random_device{}())) / "saves";
    fs::create_directories(dir);
    EXPECT_TRUE(take_writer_lock(utf8_text(dir)));
    EXPECT_FALSE(take_writer_lock(utf8_text(dir))) << "a second copy";
    EXPECT_EQ(names_in(dir), std::set<std::string>{".lock"});
}

// What a crash between writing and renaming leaves is removed at start; what
// merely looks alike, and a save under way in another copy, stay.
TEST_F(WindowsSlots, StrayTemporaryFilesAreSwept) {
    const fs::path dir = utf8_path(saves);
    fs::create_directories(dir / ".slot-dir456");
    for (const char* name : {".slot-a1B2c3", ".slot-Zz9Zz9", ".slot-locked", ".slot-abc", ".slot-abc123.json", "world1.json"})
        write_bytes(dir / name, name);
    HANDLE saving = CreateFileW((dir / ".slot-locked").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(saving, INVALID_HANDLE_VALUE);
    sweep_temporary_files(saves);
    CloseHandle(saving);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{".slot-dir456", ".slot-locked", ".slot-abc", ".slot-abc123.json", "world1.json"}));
    sweep_temporary_files(saves);
    EXPECT_FALSE(fs::exists(dir / ".slot-locked")) << "swept once no save holds it";
    sweep_temporary_files(utf8_text(base / "missing"));
}

TEST(WindowsStartup, SavesLiveInTheRoamingAppDataFolder) {
    const std::string config = user_config_dir();
    ASSERT_FALSE(config.empty());
    EXPECT_TRUE(config.ends_with("\\AppData\\Roaming")) << config;
    EXPECT_EQ(saves_dir(config), config + "\\StonefoldLite\\saves");
}

TEST(WindowsStartup, ScreenshotsGoInThePicturesKnownFolder) {
    const std::string pictures = user_pictures_dir();
    ASSERT_FALSE(pictures.empty());
    EXPECT_TRUE(pictures.ends_with("\\Pictures")) << pictures;
    EXPECT_EQ(screenshots_dir(pictures), pictures + "\\StonefoldLite");
}

}  // namespace
