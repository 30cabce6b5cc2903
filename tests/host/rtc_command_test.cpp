// The checks every command from the page passes before the data-channel
// engine acts on it, the ICE server list, base64, and the --signal flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"
#include "rtc_command.h"
#include "rtc_ice_servers.h"
#include "signal_option.h"

using nlohmann::json;

namespace {

RtcBatch decode(const json& commands) {
    auto batch = decode_rtc_batch(json::array({commands}).dump());
    if (auto* refusal = std::get_if<std::string>(&batch)) ADD_FAILURE() << "batch refused: " << *refusal;
    return std::get_if<RtcBatch>(&batch) ? std::get<RtcBatch>(std::move(batch)) : RtcBatch{};
}

const RtcRefusal* refusal(const RtcDecoded& d) { return std::get_if<RtcRefusal>(&d); }

TEST(RtcCommand, WellFormedCommandsOfEveryKind) {
    const std::string b64 = base64_encode(std::string("\x00\xff{\"t\":1}", 9));
    auto decoded = decode(json::array({
        {{"op", "pc"}, {"pc", 1}, {"iceServers", json::array({{{"urls", "stun:stun.example.org:3478"}}})}},
        {{"op", "dc"}, {"pc", 1}, {"dc", 2}, {"label", "dc_x"}, {"ordered", false}},
        {{"op", "offer"}, {"pc", 1}, {"req", 3}},
        {{"op", "answer"}, {"pc", 1}, {"req", 4}},
        {{"op", "local"}, {"pc", 1}, {"req", 5}, {"type", "offer"}, {"sdp", "v=0\r\n"}},
        {{"op", "remote"}, {"pc", 1}, {"req", 6}, {"type", "answer"}, {"sdp", "v=0\r\n"}},
        {{"op", "cand"}, {"pc", 1}, {"req", 7}, {"candidate", "candidate:1 1 UDP 1 10.0.0.1 5000 typ host"}, {"mline", 0}},
        {{"op", "send"}, {"pc", 1}, {"dc", -4}, {"binary", true}, {"data", b64}},
        {{"op", "send"}, {"pc", 1}, {"dc", 2}, {"binary", false}, {"data", "żółw"}},
        {{"op", "dclose"}, {"pc", 1}, {"dc", 2}},
        {{"op", "close"}, {"pc", 1}},
    }));
    ASSERT_EQ(decoded.size(), 11u);
    for (const auto& d : decoded) ASSERT_EQ(refusal(d), nullptr) << refusal(d)->text;
    const auto& pc = std::get<RtcCommand>(decoded[0]);
    EXPECT_EQ(pc.op, RtcOp::CreatePeer);
    EXPECT_EQ(pc.ice.stun, "stun://stun.example.org:3478");
    const auto& dc = std::get<RtcCommand>(decoded[1]);
    EXPECT_EQ(dc.label, "dc_x");
    EXPECT_FALSE(dc.ordered);
    EXPECT_EQ(std::get<RtcCommand>(decoded[6]).mline, 0u);
    const auto& binary = std::get<RtcCommand>(decoded[7]);
    EXPECT_EQ(binary.channel, -4);
    EXPECT_TRUE(binary.binary);
    EXPECT_EQ(binary.data, std::string("\x00\xff{\"t\":1}", 9));
    EXPECT_EQ(std::get<RtcCommand>(decoded[8]).data, "żółw");
}

TEST(RtcCommand, MalformedCommandsAreRefusedWithTheirIds) {
    const std::string big(kRtcMaxMessage + 1, 'x');
    const std::string just_fits(kRtcMaxMessage, 'x');
    struct Case {
        json command;
        std::string text;  // part of the refusal text
        int64_t pc, channel, request;
    };
    const Case cases[] = {
        {42, "not an object", 0, 0, 0},
        {json::object(), "no op", 0, 0, 0},
        {{{"op", "explode"}, {"pc", 1}}, "unknown op \"explode\"", 1, 0, 0},
        {{{"op", 7}}, "no op", 0, 0, 0},
        {{{"op", "close"}}, "pc is not an id", 0, 0, 0},
        {{{"op", "close"}, {"pc", 0}}, "pc is not an id", 0, 0, 0},
        {{{"op", "close"}, {"pc", -1}}, "pc is not an id", 0, 0, 0},
        {{{"op", "close"}, {"pc", 1.5}}, "pc is not an id", 0, 0, 0},
        {{{"op", "close"}, {"pc", "1"}}, "pc is not an id", 0, 0, 0},
        {{{"op", "close"}, {"pc", 9007199254740992.0}}, "pc is not an id", 0, 0, 0},
        {{{"op", "close"}, {"pc", 9007199254740992}}, "pc is not an id", 0, 0, 0},
        {{{"op", "offer"}, {"pc", 2}}, "req is not an id", 2, 0, 0},
        {{{"op", "dc"}, {"pc", 2}, {"dc", 3}}, "label is not a text", 2, 3, 0},
        {{{"op", "dc"}, {"pc", 2}, {"dc", 3}, {"label", std::string(kRtcMaxLabel + 1, 'l')}}, "label is longer", 2, 3, 0},
        {{{"op", "dc"}, {"pc", 2}, {"dc", 3}, {"label", "a"}, {"ordered", 1}}, "ordered is not a boolean", 2, 3, 0},
        {{{"op", "local"}, {"pc", 2}, {"req", 5}, {"type", "pranswer"}, {"sdp", ""}}, "type is neither", 2, 0, 5},
        {{{"op", "remote"}, {"pc", 2}, {"req", 5}, {"type", "offer"}}, "sdp is not a text", 2, 0, 5},
        {{{"op", "remote"}, {"pc", 2}, {"req", 5}, {"type", "offer"}, {"sdp", std::string(kRtcMaxSdp + 1, 's')}}, "sdp is longer", 2, 0, 5},
        {{{"op", "cand"}, {"pc", 2}, {"req", 6}, {"candidate", "c"}}, "mline is not", 2, 0, 6},
        {{{"op", "cand"}, {"pc", 2}, {"req", 6}, {"candidate", "c"}, {"mline", 256}}, "mline is not", 2, 0, 6},
        {{{"op", "cand"}, {"pc", 2}, {"req", 6}, {"candidate", "c\r\na=x"}, {"mline", 0}}, "line break", 2, 0, 6},
        {{{"op", "cand"}, {"pc", 2}, {"req", 6}, {"candidate", std::string(kRtcMaxCandidate + 1, 'c')}, {"mline", 0}}, "candidate is longer", 2, 0, 6},
        {{{"op", "send"}, {"pc", 2}, {"dc", 3}, {"data", "x"}}, "binary is not a boolean", 2, 3, 0},
        {{{"op", "send"}, {"pc", 2}, {"dc", 3}, {"binary", true}, {"data", "!!!!"}}, "not base64", 2, 3, 0},
        {{{"op", "send"}, {"pc", 2}, {"dc", 3}, {"binary", true}, {"data", base64_encode(big)}}, "larger than 65536", 2, 3, 0},
        {{{"op", "send"}, {"pc", 2}, {"dc", 3}, {"binary", false}, {"data", big}}, "larger than 65536", 2, 3, 0},
        {{{"op", "send"}, {"pc", 2}, {"dc", 0}, {"binary", false}, {"data", "x"}}, "dc is not an id", 2, 0, 0},
        {{{"op", "pc"}, {"pc", 2}, {"iceServers", {{{"urls", "http://x"}}}}}, "unsupported scheme", 2, 0, 0},
    };
    for (const Case& c : cases) {
        auto decoded = decode(json::array({c.command}));
        ASSERT_EQ(decoded.size(), 1u);
        const RtcRefusal* r = refusal(decoded[0]);
        ASSERT_NE(r, nullptr) << c.command.dump().substr(0, 200);
        EXPECT_NE(r->text.find(c.text), std::string::npos) << r->text;
        EXPECT_EQ(r->pc, c.pc) << r->text;
        EXPECT_EQ(r->channel, c.channel) << r->text;
        EXPECT_EQ(r->request, c.request) << r->text;
    }
    // The largest message passes, both kinds.
    auto fits = decode(json::array({{{"op", "send"}, {"pc", 1}, {"dc", 1}, {"binary", true}, {"data", base64_encode(just_fits)}},
                                    {{"op", "send"}, {"pc", 1}, {"dc", 1}, {"binary", false}, {"data", just_fits}}}));
    for (const auto& d : fits) EXPECT_EQ(refusal(d), nullptr);
}

TEST(RtcCommand, ABatchThatCannotBeReadOrIsOverTheLimitsIsRefusedWhole) {
    json many = json::array();
    for (std::size_t i = 0; i <= kRtcMaxBatchCommands; ++i) many.push_back({{"op", "close"}, {"pc", 1}});
    const std::pair<std::string, std::string> cases[] = {
        {"", "not valid JSON"}, {"not json", "not valid JSON"}, {"{}", "not a list"}, {"[]", "not a list"},
        {"[1]", "not a list"}, {"[[1],[2]]", "not a list"}, {"[{\"op\":\"close\"}]", "not a list"},
        {"[[" + std::string(kRtcMaxBatchText, ' ') + "]]", "larger than 8388608 bytes"},
        {json::array({many}).dump(), "more than 1024 commands"},
    };
    for (const auto& [text, why] : cases) {
        auto batch = decode_rtc_batch(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(batch)) << text.substr(0, 40);
        EXPECT_NE(std::get<std::string>(batch).find(why), std::string::npos) << std::get<std::string>(batch);
    }
    // Right at the limits the batch is read.
    many.erase(many.begin());
    EXPECT_EQ(decode(many).size(), kRtcMaxBatchCommands);
    // One bad command does not cost the others.
    auto decoded = decode(json::array({{{"op", "close"}, {"pc", 1}}, "x", {{"op", "close"}, {"pc", 2}}}));
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(refusal(decoded[0]), nullptr);
    EXPECT_NE(refusal(decoded[1]), nullptr);
    EXPECT_EQ(refusal(decoded[2]), nullptr);
}

TEST(RtcIceServers, ConfigurationBecomesElementUris) {
    const json peerjs_default = json::parse(R"([
        {"urls": "stun:stun.l.google.com:19302"},
        {"urls": ["turn:eu-0.turn.peerjs.com:3478", "turn:us-0.turn.peerjs.com:3478"], "username": "peerjs", "credential": "peerjsp"}])");
    EXPECT_EQ(std::get<IceServers>(ice_servers_from_config(peerjs_default)),
              (IceServers{"stun://stun.l.google.com:19302",
                          {"turn://peerjs:peerjsp@eu-0.turn.peerjs.com:3478", "turn://peerjs:peerjsp@us-0.turn.peerjs.com:3478"}}));
    struct Case {
        const char* config;
        IceServers expected;
    };
    const Case cases[] = {
        {"null", {}},
        {"[]", {}},
        {R"([{"urls":"stun:10.0.0.1"}])", {"stun://10.0.0.1:3478", {}}},
        {R"([{"url":"stun:[::1]:9"}])", {"stun://[::1]:9", {}}},
        {R"([{"urls":["stun:a.example","stun:b.example"]}])", {"stun://a.example:3478", {}}},
        {R"([{"urls":"stuns:a.example"}])", {}},
        {R"([{"urls":"turns:t.example?transport=tcp","username":"u@x:y","credential":"p/w%"}])",
         {"", {"turns://u%40x%3Ay:p%2Fw%25@t.example:5349?transport=tcp"}}},
    };
    for (const Case& c : cases) {
        auto result = ice_servers_from_config(json::parse(c.config));
        ASSERT_TRUE(std::holds_alternative<IceServers>(result)) << c.config << ": " << std::get<std::string>(result);
        EXPECT_EQ(std::get<IceServers>(result), c.expected) << c.config;
    }
}

TEST(RtcIceServers, BadEntriesAreRefused) {
    const char* cases[] = {
        R"({"urls":"stun:a"})", R"([1])", R"([{}])", R"([{"urls":[]}])", R"([{"urls":[5]}])",
        R"([{"urls":"http://a"}])", R"([{"urls":"stun:"}])", R"([{"urls":"stun:a:0"}])", R"([{"urls":"stun:a:70000"}])",
        R"([{"urls":"stun:a:"}])", R"([{"urls":"stun:a b"}])", R"([{"urls":"stun:a?transport=udp"}])",
        R"([{"urls":"turn:a"}])", R"([{"urls":"turn:a","username":"u"}])", R"([{"urls":"turn:a?x=1","username":"u","credential":"p"}])",
        R"([{"urls":"turn:a","username":5,"credential":"p"}])", R"([{"urls":"stun:[zz]"}])", R"([{"urls":"stun:a@b"}])",
    };
    for (const char* config : cases)
        EXPECT_TRUE(std::holds_alternative<std::string>(ice_servers_from_config(json::parse(config)))) << config;
    json many = json::array();
    for (int i = 0; i < 17; ++i) many.push_back({{"urls", "stun:a"}});
    EXPECT_TRUE(std::holds_alternative<std::string>(ice_servers_from_config(many)));
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
    const std::string bytes[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\x00\x01\xfe\xff", 4)};
    const char* texts[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "AAH+/w=="};
    for (std::size_t i = 0; i < std::size(bytes); ++i) {
        EXPECT_EQ(base64_encode(bytes[i]), texts[i]);
        EXPECT_EQ(base64_decode(texts[i]), bytes[i]) << texts[i];
    }
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm9v!A==", "=Zg=", "Zg==Zg==", "Zm 9v"})
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

TEST(SignalOption, FlagIsCheckedAndBecomesTheSignalQuery) {
    struct Case {
        std::vector<const char*> args;
        const char* query;  // nullptr: refused
    };
    const Case cases[] = {
        {{}, ""},
        {{"--other", "x"}, ""},
        {{"--signal", "http://127.0.0.1:9000/"}, "?signal=http%3A%2F%2F127.0.0.1%3A9000%2F"},
        {{"--signal=https://peers.example.org/game/"}, "?signal=https%3A%2F%2Fpeers.example.org%2Fgame%2F"},
        {{"--signal", "http://[::1]:9000/p"}, "?signal=http%3A%2F%2F%5B%3A%3A1%5D%3A9000%2Fp"},
        {{"--signal", "http://lan-box"}, "?signal=http%3A%2F%2Flan-box"},
        {{"--signal"}, nullptr},
        {{"--signal", ""}, nullptr},
        {{"--signal", "ftp://a/"}, nullptr},
        {{"--signal", "127.0.0.1:9000"}, nullptr},
        {{"--signal", "http://:9000/"}, nullptr},
        {{"--signal", "http://a:0/"}, nullptr},
        {{"--signal", "http://a:65536/"}, nullptr},
        {{"--signal", "http://a:/"}, nullptr},
        {{"--signal", "http://u:p@a/"}, nullptr},
        {{"--signal", "http://a/?x=1"}, nullptr},
        {{"--signal", "http://a/#x"}, nullptr},
        {{"--signal", "http://a b/"}, nullptr},
        {{"--signal", "http://a/p q"}, nullptr},
        {{"--signal", "http://a/%zz"}, nullptr},
        {{"--signal", "http://a/\n"}, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"stonefold-lite"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
        const std::string shown = c.args.size() > 1 ? c.args[1] : (c.args.empty() ? "(none)" : c.args[0]);
        if (!c.query) {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << shown;
            const std::string& text = std::get<std::string>(parsed);
            EXPECT_TRUE(text.starts_with("--signal")) << text;
            EXPECT_EQ(text.find('\n'), std::string::npos) << "one line only";
        } else {
            ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << shown << ": " << std::get<std::string>(parsed);
            EXPECT_EQ(page_query(std::get<CommandLine>(parsed)), c.query) << shown;
        }
    }
}

}  // namespace
