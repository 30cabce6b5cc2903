// The bound-call convention and its JSON: how a call's argument list is read
// into a record, and how replies are written.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bound_call.h"

using nlohmann::json;

// GoogleTest calls this to show a reply when a comparison fails. It stands outside the unnamed
// namespace so that lookup by argument type can find it.
void PrintTo(const CallReply& reply, std::ostream* os) { *os << "{status " << reply.status << ", " << reply.json << "}"; }

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// ---- The bound-call convention ----

const TextRecord kRecord{"SaveArgs", {"ID", "Data"}};

// A null rejection marks a case that must be accepted. The values follow the field order of the
// record, ID and then Data, whatever order the JSON has.
struct DecodeCase {
    const char* args;
    std::vector<std::string> values;  // expected when accepted
    const char* rejection;            // expected when rejected (a prefix)
};

TEST(BoundCall, DecodesOneObjectOrNullIntoTextFields) {
    // Field names match in any letter case, and the last string wins across spellings: id, ID and
    // Id in one object leave "third". A null leaves the value as it was, so "kept" survives a
    // later null, and a field without a string ends up empty. A wrong kind rejects the call even
    // if a good value for the same field follows. Unknown members may hold anything, including
    // nested objects that repeat the field names.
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
            // The next line dereferences the rejection, so the test must stop here if there is
            // none.
            ASSERT_TRUE(decoded.rejection) << c.args;
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test. The syntax error cases list just the fixed beginning of their message.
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
    // What read_json returns tests true when the text was refused, hence the negation.
    return !read_json(text, count);
}

// The reader accepts exactly what a complete JSON reader accepts (apart from
// lone surrogates, which it repairs): a table of the grammar's corners, then
// many single-byte changes of valid texts.
TEST(CallJson, AcceptsExactlyJson) {
    // No verdicts are listed, since the library's own reader supplies them. Some near misses: a
    // raw DEL is allowed in a string but a raw 0x01 is not, and vertical tab and form feed do not
    // count as white space.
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
    // A small generator with a fixed seed, so that a failing text comes back on every run. The
    // product wraps at 32 bits by design. Dividing by 65536 keeps the upper half, because the low
    // bits of such a generator repeat after a few steps. The argument n must not be zero.
    auto next = [&seed](std::size_t n) { return (seed = seed * 1103515245 + 12345) / 65536 % n; };
    for (const auto& base : bases) {
        for (int i = 0; i < 3000; ++i) {
            std::string text = base;
            // The position is drawn before the kind of change, and each draw moves the seed on.
            // Reordering these calls would produce a different set of texts. An insertion goes in
            // front of an existing byte, so nothing is added after the last one.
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
    // A reader that called itself for each bracket would overflow the call stack at a million
    // levels. The unclosed text checks that the open levels are still counted at that depth.
    const std::size_t depth = 1'000'000;
    EXPECT_TRUE(reads_as_json(std::string(depth, '[') + std::string(depth, ']')));
    EXPECT_FALSE(reads_as_json(std::string(depth, '[')));
    std::string objects;
    // Every round opens one more object as the value of the last, giving 100,000 levels around a
    // single 1.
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
    // One case for each kind of failure: memory running out gets a fixed text, other standard
    // exceptions pass on their own message, and a thrown value that is no exception class gets a
    // general text.
    const ThrowCase cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, "out of memory"},
        {"standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {"anything else", [] { throw 42; }, "unexpected failure"},
    };
    for (const auto& c : cases) {
        CallHandler handler = [&](std::string_view) -> CallReply {
            c.fail();
            // Needed only to give the lambda a return value, as each fail() in the table throws.
            return {};
        };
        EXPECT_EQ(answer_call(handler, "[null]"), reject_reply(c.rejection)) << c.what;
    }
    // The counterpart without a throw: the handler's reply must come back unchanged.
    CallHandler fine = [](std::string_view args) { return CallReply{0, std::string(args)}; };
    EXPECT_EQ(answer_call(fine, "[null]"), (CallReply{0, "[null]"}));
}

TEST(BoundCall, WorkerRunsJobsInOrderOffTheCallingThread) {
    // Both vectors are declared outside the block so that they outlive the worker, whose last job
    // writes to them while it is being destroyed. They have no lock: the test reads them only
    // after a successful drain or after the worker is gone.
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    {
        CallWorker worker;
        for (int i = 0; i < 50; ++i) {
            // The index is captured by value, since the loop has moved on by the time the job
            // runs.
            worker.push([&, i] {
                // Jobs 0, 10, 20, 30 and 40 are held up, so if later jobs could overtake them the
                // recorded order would show it.
                if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow file
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
        // The minute is only an upper limit to keep a broken worker from blocking the test run.
        ASSERT_TRUE(worker.drain_until(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
        ASSERT_EQ(order.size(), 50u) << "drain waits for every job";
        // Nothing drains after this push, so the end of the block has to see the job through.
        worker.push([&] { order.push_back(50); });
    }
    ASSERT_EQ(order.size(), 51u) << "destroying the worker finishes its jobs";
    for (int i = 0; i <= 50; ++i) EXPECT_EQ(order[i], i);
    for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// A job that hangs (a file operation that never returns) keeps the worker
// busy: draining gives up at its deadline instead of waiting for ever.
TEST(BoundCall, DrainGivesUpAtItsDeadlineOnAJobThatHangs) {
    // Declared before the worker and therefore destroyed after it, because the job uses all three
    // until it ends.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    CallWorker worker;
    worker.push([&] {
        std::unique_lock lock(mutex);
        // The condition covers both a wake-up without cause and a release that comes before the
        // job has started to wait.
        released.wait(lock, [&] { return release; });
    });
    // This must not end the test on failure: leaving here would destroy the worker while its job
    // still waits for the release, and the destructor finishes its jobs first.
    EXPECT_FALSE(worker.drain_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    {
        // Setting the flag under the mutex keeps the job from missing the notification between its
        // check and its sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    // Giving up earlier must not have dropped the job: once released, it finishes and a second
    // drain succeeds.
    EXPECT_TRUE(worker.drain_until(std::chrono::steady_clock::now() + std::chrono::minutes(1)));
}

// ---- Invalid UTF-8 ----

// The data member of a reply as the page reads it.
std::string data_as_read(const std::string& data) { return json::parse(resolve_reply({{"data", data}}).json)["data"]; }

TEST(BoundCall, EachByteOutsideAWellFormedSequenceBecomesOneReplacement) {
    // The count goes by bytes, not by broken sequences: E2 82 without its third byte gives two
    // replacements. A good sequence before a stray byte is kept, so C3 A9 A9 gives é and one
    // replacement. Some literals are split, as in "\x80" "b", because the letter would otherwise
    // be read as another hex digit.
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
    // The label needs the replacing error handler, since dump throws on invalid UTF-8 by default
    // and many of these inputs are just that.
    for (const auto& [in, out] : cases) EXPECT_EQ(data_as_read(in), out) << json(in).dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace
