// The desktop program's --join flag: a room code of exactly four ASCII
// digits reaches the page address as its `join` parameter, beside `signal`;
// anything else is refused with one line that names the flag.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "signal_option.h"

namespace {

// Each row goes through parse_command_line, and an accepted one then goes through page_query. The
// parser returns a variant: a string holds the refusal text, a CommandLine holds the options.
// Which of the two came back is therefore checked before it is read.
TEST(CommandLine, JoinFlagIsCheckedAndBecomesTheJoinQuery) {
    struct Case {
        std::vector<const char*> args;
        const char* query;  // nullptr: refused
    };
    // The accepted rows also pin down that a repeated flag keeps its last value (1111 then 2222
    // gives 2222), that `signal` comes before `join` in the query whatever order the flags came
    // in, and that --joiner does not count as --join.
    const Case cases[] = {
        {{"--join", "1234"}, "?join=1234"},
        {{"--join=0000"}, "?join=0000"},
        {{"--join", "1111", "--join", "2222"}, "?join=2222"},
        {{"--joiner", "x"}, ""},
        {{"--join", "4321", "--signal", "http://10.0.0.5:9000/"}, "?signal=http%3A%2F%2F10.0.0.5%3A9000%2F&join=4321"},
        {{"--signal=http://lan-box", "--join=9999"}, "?signal=http%3A%2F%2Flan-box&join=9999"},
        {{"--join"}, nullptr},
        {{"--join", ""}, nullptr},
        {{"--join="}, nullptr},
        {{"--join", "123"}, nullptr},
        {{"--join", "12345"}, nullptr},
        {{"--join", "12a4"}, nullptr},
        {{"--join", " 1234"}, nullptr},
        {{"--join", "+123"}, nullptr},
        {{"--join", "-123"}, nullptr},
        {{"--join", "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4"}, nullptr},  // Arabic-Indic digits
        {{"--join", "12\n4"}, nullptr},
        {{"--join", "1234", "--signal", "ftp://a/"}, nullptr},
    };
    for (const Case& c : cases) {
        // The program name takes index 0, as in main, so the row's own arguments start at index 1.
        std::vector<const char*> argv{"stonefold-lite"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
        std::string shown;
        for (const char* arg : c.args) shown += std::string(arg) + " ";
        if (!c.query) {
            // ASSERT ends the test here on a mismatch; going on would make std::get throw on the
            // wrong alternative.
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << shown;
            const std::string& text = std::get<std::string>(parsed);
            // The last refused row has a good --join and a bad --signal, so either flag may open
            // the message.
            EXPECT_TRUE(text.starts_with("--join") || text.starts_with("--signal")) << text;
            EXPECT_EQ(text.find('\n'), std::string::npos) << "one line only: " << text;
        } else {
            ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << shown << ": " << std::get<std::string>(parsed);
            EXPECT_EQ(page_query(std::get<CommandLine>(parsed)), c.query) << shown;
        }
    }
}

TEST(CommandLine, RefusedJoinSaysWhatIsExpected) {
    const char* argv[] = {"stonefold-lite", "--join", "12a4"};
    auto parsed = parse_command_line(3, argv);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_EQ(std::get<std::string>(parsed), "--join \"12a4\": not all digits (expected a room code of exactly 4 digits)");
}

}  // namespace
