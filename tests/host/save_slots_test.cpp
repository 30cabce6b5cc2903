#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bound_call.h"
#include "save_slots.h"
#include "test_files.h"

using nlohmann::json;
namespace fs = std::filesystem;

void PrintTo(const CallReply& reply, std::ostream* os);  // call_json_test.cpp

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

const TextRecord kRecord{"SaveArgs", {"ID", "Data"}};

// ---- The handlers on real files ----

class SaveSlotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "save-slots-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base = pattern;
        saves = base / "StonefoldLite" / "saves";
    }
    void TearDown() override { fs::remove_all(base); }

    CallReply save(const json& arg) const { return save_slot(saves, json::array({arg}).dump()); }
    CallReply load(const json& arg) const { return load_slot(saves, json::array({arg}).dump()); }
    std::string slot(const std::string& name) const { return (saves / name).string(); }

    static json resolved(const CallReply& reply) {
        EXPECT_EQ(reply.status, 0) << reply.json;
        return json::parse(reply.json);
    }
    static std::string rejected(const CallReply& reply) {
        EXPECT_EQ(reply.status, -1) << reply.json;
        return json::parse(reply.json).get<std::string>();
    }

    fs::path base;
    fs::path saves;
};

TEST_F(SaveSlotsTest, SaveWritesExactlyDataAndLoadReturnsIt) {
    EXPECT_EQ(save({{"ID", "world1"}, {"Data", "abc"}}), (CallReply{0, R"({"ok":"true","path":")" + slot("world1.json") + R"("})"}));
    EXPECT_EQ(read_bytes(saves / "world1.json"), "abc");
    struct stat st {};
    ASSERT_EQ(stat(slot("world1.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(load({{"ID", "world1"}}), (CallReply{0, R"({"data":"abc","ok":"true","path":")" + slot("world1.json") + R"("})"}));
    EXPECT_EQ(names_in(saves), std::set<std::string>{"world1.json"}) << "no temporary file left";
}

struct StoredCase {
    json arg;
    std::string file;
    std::string content;
};

TEST_F(SaveSlotsTest, ArgumentsNameTheFileAndContentIsStoredAsItStands) {
    const StoredCase cases[] = {
        {{{"id", "spelt"}, {"data", "lower"}}, "spelt.json", "lower"},
        {{{"Id", "extra"}, {"DATA", "x"}, {"other", 5}}, "extra.json", "x"},
        {{{"ID", ""}, {"Data", "empty id"}}, "default.json", "empty id"},
        {nullptr, "default.json", ""},
        {json::object(), "default.json", ""},
        {{{"ID", "notjson"}, {"Data", "{not json\x01\n"}}, "notjson.json", "{not json\x01\n"},
        {{{"ID", "zażółć"}, {"Data", "gęślą jaźń \xF0\x9F\x98\x80"}}, "zażółć.json", "gęślą jaźń \xF0\x9F\x98\x80"},
        {{{"ID", "nul"}, {"Data", std::string("a\0b", 3)}}, "nul.json", std::string("a\0b", 3)},
        {{{"ID", std::string(250, 'n')}, {"Data", "longest name"}}, std::string(250, 'n') + ".json", "longest name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolved(save(c.arg)), (json{{"ok", "true"}, {"path", slot(c.file)}})) << c.arg;
        EXPECT_EQ(read_bytes(saves / c.file), c.content) << c.arg;
        const std::string id = fs::path(c.file).stem();
        EXPECT_EQ(resolved(load({{"id", id}})), (json{{"data", c.content}, {"ok", "true"}, {"path", slot(c.file)}})) << c.arg;
    }
}

TEST_F(SaveSlotsTest, LaterSaveReplacesTheWholeSlot) {
    save({{"ID", "a"}, {"Data", "a long first content"}});
    save({{"ID", "a"}, {"Data", "short"}});
    EXPECT_EQ(read_bytes(saves / "a.json"), "short");
}

TEST_F(SaveSlotsTest, WrongArgumentsRejectAndTouchNothing) {
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "function arguments mismatch"},
        {R"([{"ID":"a"},{"ID":"b"}])", "function arguments mismatch"},
        {R"([{"ID":5,"Data":"x"}])", "SaveArgs.ID: expected a string or null, got a number"},
        {R"([{"ID":"a","Data":{"x":1}}])", "SaveArgs.Data: expected a string or null, got an object"},
        {R"(["a"])", "SaveArgs: expected an object or null, got a string"},
    };
    for (const auto& [args, text] : cases) EXPECT_EQ(save_slot(saves, args), reject_reply(text)) << args;
    EXPECT_EQ(load_slot(saves, "[]"), reject_reply("function arguments mismatch"));
    EXPECT_EQ(load_slot(saves, R"([{"ID":"a"},null])"), reject_reply("function arguments mismatch"));
    EXPECT_EQ(load_slot(saves, R"([{"id":[]}])"), reject_reply("LoadArgs.ID: expected a string or null, got an array"));
    EXPECT_TRUE(fs::is_empty(base)) << "no folder or file made";
}

TEST_F(SaveSlotsTest, RefusedIdentifiersRejectAndTouchNothing) {
    const std::string ids[] = {"a/b", "../x", "/etc/passwd", "a\\b", "c:x", ":", ".", "..", std::string("a\0b", 3)};
    for (const auto& id : ids) {
        std::string text = rejected(save({{"ID", id}, {"Data", "x"}}));
        EXPECT_EQ(text.rfind("invalid slot identifier \"" + id + "\"", 0), 0u) << text;
        EXPECT_EQ(load({{"ID", id}}), reject_reply(text));
    }
    EXPECT_TRUE(fs::is_empty(base)) << "no folder or file made";
    for (const auto& allowed : {"...", ".x", "a.b", "x.."}) EXPECT_EQ(resolved(save({{"ID", allowed}}))["ok"], "true") << allowed;
}

TEST_F(SaveSlotsTest, LoadOfAMissingSlotResolvesWithTheFailure) {
    fs::create_directories(saves);
    EXPECT_EQ(load({{"ID", "never"}}), (CallReply{0, R"({"err":"open )" + slot("never.json") + R"(: no such file or directory","ok":"false","path":")" +
                                                         slot("never.json") + R"("})"}));
}

TEST_F(SaveSlotsTest, LoadReplacesInvalidUtf8BytesOneForEach) {
    fs::create_directories(saves);
    write_bytes(saves / "bad.json", "a\xFF" "b\xE2\x82" "c\xC0\xAF" "d");
    json body = resolved(load({{"ID", "bad"}}));
    EXPECT_EQ(body["data"], "a" + R + "b" + R + R + "c" + R + R + "d");
}

TEST_F(SaveSlotsTest, SavesDirectoryRemovedWhileRunningIsMadeAgainBySave) {
    save({{"ID", "a"}, {"Data", "x"}});
    fs::remove_all(base / "StonefoldLite");
    json body = resolved(load({{"ID", "a"}}));
    EXPECT_EQ(body["ok"], "false");
    EXPECT_EQ(body["err"], "open " + slot("a.json") + ": no such file or directory");
    EXPECT_EQ(resolved(save({{"ID", "a"}, {"Data", "again"}}))["ok"], "true");
    EXPECT_EQ(read_bytes(saves / "a.json"), "again");
    struct stat st {};
    ASSERT_EQ(stat(saves.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SaveSlotsTest, FileWhereTheSavesDirectoryBelongsRejectsSave) {
    fs::create_directories(saves.parent_path());
    write_bytes(saves, "a file");
    EXPECT_EQ(save({{"ID", "a"}, {"Data", "x"}}), reject_reply("mkdir " + saves.string() + ": not a directory"));
    EXPECT_EQ(read_bytes(saves), "a file");
}

struct UnwritableCase {
    const char* what;
    std::string id;
    const char* err;  // op and reason around the slot's path
};

// Tests run as root, so permission bits cannot make a slot unwritable; a
// folder standing in the slot's place and an over-long name can.
TEST_F(SaveSlotsTest, SlotThatCannotBeWrittenResolvesNotOkAndLeavesNoTemporaryFile) {
    fs::create_directories(saves / "dir.json" / "inner");
    const UnwritableCase cases[] = {
        {"a folder in its place", "dir", "rename %: is a directory"},
        {"a name too long", std::string(251, 'n'), "rename %: file name too long"},
    };
    for (const auto& c : cases) {
        const std::string path = slot(c.id + ".json");
        std::string err = c.err;
        err.replace(err.find('%'), 1, path);
        EXPECT_EQ(resolved(save({{"ID", c.id}, {"Data", "x"}})), (json{{"err", err}, {"ok", "false"}, {"path", path}})) << c.what;
        EXPECT_EQ(resolved(load({{"ID", c.id}}))["ok"], "false") << c.what;
    }
    EXPECT_EQ(names_in(saves), std::set<std::string>{"dir.json"});
    EXPECT_EQ(resolved(load({{"ID", "dir"}}))["err"], "read " + slot("dir.json") + ": is a directory");
}

// Lowers the largest file this process may write, as a full disk would stop a
// write part-way (the signal that would end the process is ignored, so the
// write fails with EFBIG instead).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int);
};

TEST_F(SaveSlotsTest, SaveThatFailsPartWayKeepsThePreviousContent) {
    save({{"ID", "world1"}, {"Data", "previous content"}});
    json body;
    {
        FileSizeLimit limit(64 * 1024);
        body = resolved(save({{"ID", "world1"}, {"Data", std::string(1 << 20, 'x')}}));
    }
    EXPECT_EQ(body, (json{{"err", "write " + slot("world1.json") + ": file too large"}, {"ok", "false"}, {"path", slot("world1.json")}}));
    const std::string kept = read_bytes(saves / "world1.json");
    EXPECT_TRUE(kept == "previous content") << kept.size() << " bytes: " << kept.substr(0, 40);
    EXPECT_EQ(names_in(saves), std::set<std::string>{"world1.json"}) << "temporary file removed";
}

TEST_F(SaveSlotsTest, SlotFileIs0644WhateverTheUmask) {
    mode_t old = umask(077);
    save({{"ID", "a"}});
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(slot("a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SaveSlotsTest, HundredMegabyteSlotSavesAndLoads) {
    std::string data(100 << 20, 'x');
    for (std::size_t i = 0; i < data.size(); i += 4099) data[i] = static_cast<char>('a' + i % 26);
    std::string args = R"([{"ID":"big","Data":")" + data + R"("}])";
    EXPECT_EQ(resolved(save_slot(saves, args))["ok"], "true");
    EXPECT_EQ(fs::file_size(saves / "big.json"), data.size());
    CallReply reply = load({{"ID", "big"}});
    ASSERT_EQ(reply.status, 0);
    EXPECT_TRUE(json::parse(reply.json)["data"] == data);
}

}  // namespace

namespace {

// ---- Slots that must not bring the program down ----

// Reading a slot larger than the memory the process may have fails inside
// the handler; the call is rejected and the program goes on. Run in a child
// process whose address space is limited, so the allocation fails for sure.
TEST_F(SaveSlotsTest, SlotTooLargeForMemoryRejectsTheLoad) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::create_directories(saves);
    write_bytes(saves / "huge.json", "");
    fs::resize_file(saves / "huge.json", std::uintmax_t{8} << 30);  // sparse: no disk used
    const CallHandler load_handler = [this](std::string_view args) { return load_slot(saves, args); };
    EXPECT_EXIT(
        {
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = rlim_t{4} << 30;
            setrlimit(RLIMIT_AS, &limit);
            CallReply reply = answer_call(load_handler, R"([{"ID":"huge"}])");
            std::fprintf(stderr, "reply %d %s\n", reply.status, reply.json.c_str());
            std::exit(reply == reject_reply("out of memory") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Binds a Unix socket at path, as a stand-in for anything that is not a file.
void make_socket(const fs::path& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

struct NotAFileCase {
    const char* id;
    const char* err;  // after "OP PATH: "
};

// A FIFO would stall the reader until some writer came, and a device such as
// /dev/zero would never end; each must fail at once with an error instead.
TEST_F(SaveSlotsTest, OnlyRegularFilesAreLoaded) {
    fs::create_directories(saves);
    ASSERT_EQ(mkfifo(slot("fifo.json").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", saves / "zero.json");
    fs::create_directory(saves / "dir.json");
    make_socket(saves / "socket.json");
    write_bytes(saves / "target", "linked");
    fs::create_symlink(saves / "target", saves / "link.json");
    const NotAFileCase cases[] = {
        {"fifo", "read %: not a regular file"},
        {"zero", "read %: not a regular file"},
        {"dir", "read %: is a directory"},
        {"socket", "open %: no such device or address"},
    };
    for (const auto& c : cases) {
        const std::string path = slot(std::string(c.id) + ".json");
        std::string err = c.err;
        err.replace(err.find('%'), 1, path);
        EXPECT_EQ(resolved(load({{"ID", c.id}})), (json{{"err", err}, {"ok", "false"}, {"path", path}})) << c.id;
    }
    EXPECT_EQ(resolved(load({{"ID", "link"}}))["data"], "linked") << "a link to a file is followed";
    EXPECT_EQ(resolved(save({{"ID", "fifo"}, {"Data", "now a file"}}))["ok"], "true") << "a save replaces the FIFO";
    EXPECT_EQ(resolved(load({{"ID", "fifo"}}))["data"], "now a file");
}

// Sets the process's locale for as long as it lives, as GTK sets it from the
// environment. The locale is compiled into a private folder when the system
// lacks it (this needs the locale sources of Debian's package locales).
class ScopedLocale {
public:
    explicit ScopedLocale(const std::string& name) : saved_(std::setlocale(LC_ALL, nullptr)) {
        if (std::setlocale(LC_ALL, name.c_str())) return;
        std::string dir = (fs::temp_directory_path() / "save-slots-locales").string();
        fs::create_directories(dir);
        const auto dot = name.find('.');
        std::string compile = "localedef -i " + name.substr(0, dot) + " -f " + name.substr(dot + 1) + " " + dir + "/" + name;
        if (!fs::exists(dir + "/" + name)) std::system((compile + " > /dev/null 2>&1").c_str());
        setenv("LOCPATH", dir.c_str(), 1);
        active_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
        unsetenv("LOCPATH");
        if (!active_) ADD_FAILURE() << "no locale " << name << ", and " << compile << " failed";
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
    bool active() const { return active_; }

private:
    std::string saved_;
    bool active_ = true;
};

// A Polish system translates the system's error texts; a Turkish one also
// lowers "I" to a dotless "ı", so "id" would not match ID. Neither may change
// what the page gets.
TEST_F(SaveSlotsTest, RepliesDoNotDependOnTheLocale) {
    for (const char* name : {"pl_PL.UTF-8", "tr_TR.UTF-8"}) {
        ScopedLocale locale(name);
        if (!locale.active()) continue;
        EXPECT_NE(std::string(strerror(ENOENT)), "No such file or directory") << name << " is not in effect";
        fs::remove_all(base);
        EXPECT_EQ(resolved(save({{"id", "world1"}, {"DATA", "abc"}})), (json{{"ok", "true"}, {"path", slot("world1.json")}})) << name;
        EXPECT_EQ(resolved(load({{"iD", "world1"}}))["data"], "abc") << name;
        EXPECT_EQ(decode_args(R"([{"Id":"a","data":"b"}])", kRecord).values, (std::vector<std::string>{"a", "b"})) << name;
        EXPECT_EQ(resolved(load({{"Id", "never"}}))["err"], "open " + slot("never.json") + ": no such file or directory") << name;
        fs::remove_all(saves);
        write_bytes(saves, "a file");
        EXPECT_EQ(rejected(save({{"ID", "a"}})), "mkdir " + saves.string() + ": not a directory") << name;
    }
}

// One writer per saves directory: while one copy of the program holds the
// lock, another does not get it, and its saves are refused without touching
// anything, after the same checks of their arguments.
TEST_F(SaveSlotsTest, OnlyOneCopyAtATimeWritesTheSlots) {
    fs::create_directories(saves);
    write_bytes(saves / "world.json", "the first copy's world");
    EXPECT_TRUE(take_writer_lock(saves));
    EXPECT_FALSE(take_writer_lock(saves)) << "a second copy";
    const CallReply refused = refuse_save(saves, json::array({{{"ID", "world"}, {"Data", "the second copy's world"}}}).dump());
    EXPECT_EQ(resolved(refused), json({{"err", "write " + slot("world.json") + ": the saves are in use by another running copy of the program"},
                                       {"ok", "false"},
                                       {"path", slot("world.json")}}));
    EXPECT_TRUE(rejected(refuse_save(saves, R"([{"ID":"..","Data":"x"}])")).starts_with("invalid slot identifier"));
    EXPECT_EQ(rejected(refuse_save(saves, "[]")), "function arguments mismatch");
    EXPECT_EQ(read_bytes(saves / "world.json"), "the first copy's world");
    EXPECT_EQ(names_in(saves), (std::set<std::string>{".lock", "world.json"}));

    fs::remove_all(base / "StonefoldLite");
    EXPECT_EQ(resolved(refuse_save(saves, R"([{"ID":"world","Data":"x"}])"))["ok"], "false");
    EXPECT_FALSE(fs::exists(saves)) << "no folder made";
}

// A deleted world's slots go; nothing but a slot file of the saves directory
// can be removed, and a copy that is not the writer removes nothing.
TEST_F(SaveSlotsTest, RemoveTakesOnlyASlotFile) {
    const auto remove = [this](const json& arg) { return remove_slot(saves, json::array({arg}).dump()); };
    ASSERT_EQ(resolved(save({{"ID", "world-a.r0_0"}, {"Data", "cells"}}))["ok"], "true");
    ASSERT_EQ(resolved(save({{"ID", "world-b"}, {"Data", "kept"}}))["ok"], "true");
    EXPECT_EQ(resolved(remove({{"id", "world-a.r0_0"}})), json({{"ok", "true"}, {"path", slot("world-a.r0_0.json")}}));
    EXPECT_EQ(resolved(remove({{"ID", "world-a.r0_0"}}))["ok"], "true") << "already gone";
    EXPECT_EQ(resolved(load({{"ID", "world-a.r0_0"}}))["ok"], "false");

    fs::create_directory(saves / "folder.json");
    write_bytes(saves / "outside", "not a slot");
    fs::create_symlink(saves / "outside", saves / "link.json");
    EXPECT_EQ(resolved(remove({{"ID", "folder"}})), json({{"err", "remove " + slot("folder.json") + ": is a directory"}, {"ok", "false"}, {"path", slot("folder.json")}}));
    EXPECT_EQ(resolved(remove({{"ID", "link"}}))["ok"], "true");
    EXPECT_EQ(read_bytes(saves / "outside"), "not a slot") << "a link is removed, never followed";

    const std::pair<const char*, const char*> refused[] = {
        {R"([{"ID":".."}])", "invalid slot identifier"},
        {R"([{"ID":"../world-b"}])", "invalid slot identifier"},
        {R"([{"ID":"a\\b"}])", "invalid slot identifier"},
        {R"([{"ID":"c:world-b"}])", "invalid slot identifier"},
        {R"([{"ID":7}])", "RemoveArgs.ID: expected a string or null"},
        {R"([])", "function arguments mismatch"},
    };
    for (const auto& [args, text] : refused) {
        EXPECT_TRUE(rejected(remove_slot(saves, args)).starts_with(text)) << args;
        EXPECT_TRUE(rejected(refuse_remove(saves, args)).starts_with(text)) << args;
    }
    EXPECT_EQ(resolved(refuse_remove(saves, R"([{"ID":"world-b"}])")),
              json({{"err", "remove " + slot("world-b.json") + ": the saves are in use by another running copy of the program"},
                    {"ok", "false"},
                    {"path", slot("world-b.json")}}));
    EXPECT_EQ(names_in(saves), (std::set<std::string>{"world-b.json", "folder.json", "outside"}));
}

// What a crash between writing and renaming leaves is removed at start; what
// merely looks alike, and a save under way in another instance, stay.
TEST_F(SaveSlotsTest, StrayTemporaryFilesAreSwept) {
    fs::create_directories(saves);
    write_bytes(saves / ".slot-a1B2c3", "cut short");
    write_bytes(saves / ".slot-Zz9Zz9", "");
    write_bytes(saves / ".slot-locked", "still being written");
    write_bytes(saves / ".slot-abc", "other name");
    write_bytes(saves / ".slot-abc123.json", "a slot whose name starts alike");
    write_bytes(saves / "world1.json", "a slot");
    fs::create_directory(saves / ".slot-dir456");
    fs::create_symlink(saves / "world1.json", saves / ".slot-lnk789");
    const int locked = open(slot(".slot-locked").c_str(), O_RDONLY);
    ASSERT_EQ(flock(locked, LOCK_EX), 0);
    sweep_temporary_files(saves);
    close(locked);
    EXPECT_EQ(names_in(saves), (std::set<std::string>{".slot-locked", ".slot-abc", ".slot-abc123.json", "world1.json", ".slot-dir456", ".slot-lnk789"}));
    EXPECT_EQ(read_bytes(saves / "world1.json"), "a slot");
    sweep_temporary_files(saves);
    EXPECT_FALSE(fs::exists(saves / ".slot-locked")) << "swept once no save holds it";
    sweep_temporary_files(base / "missing");  // nothing to sweep, no failure
}

}  // namespace
