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

using nlohmann::json;
namespace fs = std::filesystem;

void PrintTo(const CallReply& reply, std::ostream* os) { *os << "{status " << reply.status << ", " << reply.json << "}"; }

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// ---- The bound-call convention ----

const TextRecord kRecord{"SaveArgs", {"ID", "Data"}};

struct DecodeCase {
    const char* args;
    std::vector<std::string> values;  // expected when accepted
    const char* rejection;            // expected when rejected (a prefix)
};

TEST(BoundCall, DecodesOneObjectOrNullIntoTextFields) {
    const DecodeCase cases[] = {
        {R"([{"ID":"world1","Data":"abc"}])", {"world1", "abc"}, nullptr},
        {R"([{"id":"world1","data":"abc"}])", {"world1", "abc"}, nullptr},
        {R"([{"iD":"a","DATA":"b","extra":5,"nested":{"ID":7,"x":[1,{"Data":{}}]}}])", {"a", "b"}, nullptr},
        {R"([{"id":"first","ID":"second","Id":"third"}])", {"third", ""}, nullptr},
        {R"([{"ID":"a","ID":"b","id":"c","ID":"d"}])", {"d", ""}, nullptr},
        {R"([{"id":"kept","ID":null}])", {"kept", ""}, nullptr},
        {R"([{"ID":null,"Data":null}])", {"", ""}, nullptr},
        {R"([{}])", {"", ""}, nullptr},
        {R"([null])", {"", ""}, nullptr},
        {R"( [ { "Data" : "x\ny\u0000z\"" } ] )", {"", std::string("x\ny\0z\"", 6)}, nullptr},
        {R"([{"ID":"za\u017c\u00f3\u0142\u0107"}])", {"zażółć", ""}, nullptr},
        // Lone surrogates stand for no character; pairs are kept.
        {R"([{"ID":"\ud800x"}])", {R + "x", ""}, nullptr},
        {R"([{"ID":"\udc00\ud800"}])", {R + R, ""}, nullptr},
        {R"([{"ID":"\ud800\u0041"}])", {R + "A", ""}, nullptr},
        {R"([{"ID":"\ud83d\ude00"}])", {"\xF0\x9F\x98\x80", ""}, nullptr},
        {R"([{"ID":"\\ud800"}])", {"\\ud800", ""}, nullptr},
        {R"([{"ID":"a\\","Data":"\ud800"}])", {"a\\", R}, nullptr},
        // Count first, then kind.
        {R"([])", {}, "function arguments mismatch"},
        {R"([{},{}])", {}, "function arguments mismatch"},
        {R"([null,null])", {}, "function arguments mismatch"},
        {R"([5,6])", {}, "function arguments mismatch"},
        {R"(["abc"])", {}, "SaveArgs: expected an object or null, got a string"},
        {R"([5])", {}, "SaveArgs: expected an object or null, got a number"},
        {R"([true])", {}, "SaveArgs: expected an object or null, got a boolean"},
        {R"([[{"ID":"a"}]])", {}, "SaveArgs: expected an object or null, got an array"},
        {R"([{"ID":5}])", {}, "SaveArgs.ID: expected a string or null, got a number"},
        {R"([{"id":1.5}])", {}, "SaveArgs.ID: expected a string or null, got a number"},
        {R"([{"data":{"a":1}}])", {}, "SaveArgs.Data: expected a string or null, got an object"},
        {R"([{"Data":["x"]}])", {}, "SaveArgs.Data: expected a string or null, got an array"},
        {R"([{"ID":false}])", {}, "SaveArgs.ID: expected a string or null, got a boolean"},
        {R"([{"ID":5,"ID":"x"}])", {}, "SaveArgs.ID: expected a string or null, got a number"},
        // Not something the page's JSON writer makes, but still answered.
        {R"({"ID":"a"})", {}, "argument list is not a JSON array"},
        {R"(null)", {}, "argument list is not a JSON array"},
        {R"([{"ID":"a"})", {}, "argument list is not valid JSON: "},
        {R"([{"ID":"a"}] x)", {}, "argument list is not valid JSON: "},
        {"", {}, "argument list is not valid JSON: "},
    };
    for (const auto& c : cases) {
        DecodedArgs decoded = decode_args(c.args, kRecord);
        if (c.rejection) {
            ASSERT_TRUE(decoded.rejection) << c.args;
            EXPECT_EQ(decoded.rejection->rfind(c.rejection, 0), 0u) << c.args << " → " << *decoded.rejection;
        } else {
            EXPECT_FALSE(decoded.rejection) << c.args << " → " << decoded.rejection.value_or("");
            EXPECT_EQ(decoded.values, c.values) << c.args;
        }
    }
}

TEST(BoundCall, RepliesArePureAsciiJsonInAlphabeticalOrder) {
    TextObject result;
    result["path"] = "/s/zażółć.json";
    result["ok"] = "true";
    result["data"] = "a\"\\\n\x7f\xE2\x80\xA8</script>";
    EXPECT_EQ(resolve_reply(result),
              (CallReply{0, R"({"data":"a\"\\\n\u007f\u2028</script>","ok":"true","path":"/s/za\u017c\u00f3\u0142\u0107.json"})"}));
    EXPECT_EQ(reject_reply("function arguments mismatch"), (CallReply{-1, R"("function arguments mismatch")"}));
    EXPECT_EQ(reject_reply("mkdir /\xFF/saves: not a directory"), (CallReply{-1, R"("mkdir /\ufffd/saves: not a directory")"}));
}

// Counts the values read, so that a text is read to its end.
struct ValueCount final : JsonEvents {
    void value(JsonKind, std::string*) override { ++values; }
    void key(const std::string&) override {}
    void close() override {}
    int values = 0;
};

bool reads_as_json(const std::string& text) {
    ValueCount count;
    return !read_json(text, count);
}

// The reader accepts exactly what a complete JSON reader accepts (apart from
// lone surrogates, which it repairs): a table of the grammar's corners, then
// many single-byte changes of valid texts.
TEST(CallJson, AcceptsExactlyJson) {
    const std::string texts[] = {
        "0", "-0", "01", "-", "1.", ".5", "1.5", "1e5", "1E+5", "1e-05", "1e", "1e+", "-01", "2.5e3x", "1.5.2",
        "true", "tru", "truex", "false", "null", "nul", "None",
        R"("")", R"("abc)", R"("a\"b")", R"("\/\b\f\n\r\t\\")", R"("\x")", R"("\u00e9")", R"("\u00G9")", R"("\u12")",
        "\"a\tb\"", "\"a\x01\"", "\"a\x7f\"", "\"zażółć\"", "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xf0\x9f\x98\x80\"",
        "[]", "[ ]", "[1,2]", "[1,]", "[,1]", "[1 2]", "[", "]", "[[[]]]", "[[]", "{}", "{ }", R"({"a":1})", R"({"a" : [1, {"b": null}]})",
        R"({"a":1,})", R"({"a"})", R"({"a":})", R"({a:1})", R"({"a":1 "b":2})", R"({,})", R"({"a":1}})", R"([1]])",
        " \t\r\n[1] \n", "[1] x", "", " ", "\v[1]", "[1]\f",
    };
    for (const auto& text : texts) EXPECT_EQ(reads_as_json(text), json::accept(text)) << text;

    const std::string bases[] = {R"([{"ID":"wor\"ld1","Data":"a\\b\n\u0041","x":[1,-2.5e3,true,null,{}]}])", R"([null])"};
    const std::string alphabet = "[]{}\",:\\ 0-.e+tfnlx\x01\x80";
    std::uint32_t seed = 12345;
    auto next = [&seed](std::size_t n) { return (seed = seed * 1103515245 + 12345) / 65536 % n; };
    for (const auto& base : bases) {
        for (int i = 0; i < 3000; ++i) {
            std::string text = base;
            std::size_t at = next(text.size());
            switch (next(3)) {
                case 0: text[at] = alphabet[next(alphabet.size())]; break;
                case 1: text.insert(at, 1, alphabet[next(alphabet.size())]); break;
                default: text.erase(at, 1);
            }
            ASSERT_EQ(reads_as_json(text), json::accept(text)) << text;
        }
    }
}

TEST(CallJson, DeepNestingTakesNoStack) {
    const std::size_t depth = 1'000'000;
    EXPECT_TRUE(reads_as_json(std::string(depth, '[') + std::string(depth, ']')));
    EXPECT_FALSE(reads_as_json(std::string(depth, '[')));
    std::string objects;
    for (std::size_t i = 0; i < depth / 10; ++i) objects += R"({"a":)";
    objects += "1" + std::string(depth / 10, '}');
    EXPECT_TRUE(reads_as_json(objects));
}

struct ThrowCase {
    const char* what;
    std::function<void()> fail;
    const char* rejection;
};

TEST(BoundCall, HandlerThatThrowsRejectsWithAPlainText) {
    const ThrowCase cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, "out of memory"},
        {"standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"anything else", [] { throw 42; }, "unexpected failure"},
    };
    for (const auto& c : cases) {
        CallHandler handler = [&](std::string_view) -> CallReply {
            c.fail();
            return {};
        };
        EXPECT_EQ(answer_call(handler, "[null]"), reject_reply(c.rejection)) << c.what;
    }
    CallHandler fine = [](std::string_view args) { return CallReply{0, std::string(args)}; };
    EXPECT_EQ(answer_call(fine, "[null]"), (CallReply{0, "[null]"}));
}

TEST(BoundCall, WorkerRunsJobsInOrderOffTheCallingThread) {
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    {
        CallWorker worker;
        for (int i = 0; i < 50; ++i) {
            worker.push([&, i] {
                if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow file
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
        ASSERT_TRUE(worker.drain_until(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
        ASSERT_EQ(order.size(), 50u) << "drain waits for every job";
        worker.push([&] { order.push_back(50); });
    }
    ASSERT_EQ(order.size(), 51u) << "destroying the worker finishes its jobs";
    for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[i], i);
    for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// A job that hangs (a file operation that never returns) keeps the worker
// busy: draining gives up at its deadline instead of waiting for ever.
TEST(BoundCall, DrainGivesUpAtItsDeadlineOnAJobThatHangs) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    CallWorker worker;
    worker.push([&] {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
    });
    EXPECT_FALSE(worker.drain_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_TRUE(worker.drain_until(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
}

// ---- Invalid UTF-8 ----

// The data member of a reply as the page reads it.
std::string data_as_read(const std::string& data) { return json::parse(resolve_reply({{"data", data}}).json)["data"]; }

TEST(BoundCall, EachByteOutsideAWellFormedSequenceBecomesOneReplacement) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"abc", "abc"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"zażółć \xF0\x9F\x98\x80 \xE2\x82\xAC", "zażółć \xF0\x9F\x98\x80 \xE2\x82\xAC"},
        {"\xFF", R},
        {"a\x80" "b", "a" + R + "b"},
        {"\xC0\xAF", R + R},                  // overlong "/"
        {"\xE0\x80\xAF", R + R + R},          // overlong, three bytes
        {"\xF0\x80\x80\xAF", R + R + R + R},  // overlong, four bytes
        {"\xED\xA0\x80", R + R + R},          // surrogate U+D800
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\xF5\x80", R + R},
        {"\xE2\x82", R + R},                  // truncated at the end
        {"\xE2\x82" "A", R + R + "A"},        // truncated before ASCII: one per byte
        {"\xF0\x9F\x98", R + R + R},
        {"\xC3", R},
        {"\xC3\xA9\xA9", "\xC3\xA9" + R},
        {"ok\xE2\x82\xAC\xFEok", "ok\xE2\x82\xAC" + R + "ok"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(data_as_read(in), out) << json(in).dump(-1, ' ', true, json::error_handler_t::replace);
}

// ---- The handlers on real files ----

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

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
