/*
 * Turns the JSON text of one bridge call into typed commands, or into refusals that say what was
 * wrong. The batch function checks size and shape, then gives each list element to a fresh reader,
 * which looks the op up in a table; the table's bit mask decides which members are read and
 * checked. A bad command costs only itself: its refusal takes its place in the result and the rest
 * are still decoded, while a bad outer list refuses the whole text. Nothing here acts on a
 * command; the engine does that later.
 */
#include "rtc_command.h"

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base64.h"

using nlohmann::json;

namespace {

// What each kind of command carries besides its op.
enum Field : unsigned {
    // Each is a separate bit, so an op's needs are one number: a dc command has 1 + 2 + 8 = 11 and
    // reads pc, channel and label.
    kPc = 1, kChannel = 2, kRequest = 4, kLabel = 8, kDescription = 16, kCandidate = 32, kData = 64, kIce = 128,
};

struct OpInfo {
    RtcOp op;
    unsigned fields;
};

// A new op needs an entry here and a case in the engine's switch; read() refuses an op that is not
// in this table.
const std::map<std::string, OpInfo, std::less<>> kOps = {
    {"pc", {RtcOp::CreatePeer, kPc | kIce}},
    {"dc", {RtcOp::CreateChannel, kPc | kChannel | kLabel}},
    {"offer", {RtcOp::CreateOffer, kPc | kRequest}},
    {"answer", {RtcOp::CreateAnswer, kPc | kRequest}},
    {"local", {RtcOp::SetLocal, kPc | kRequest | kDescription}},
    {"remote", {RtcOp::SetRemote, kPc | kRequest | kDescription}},
    {"cand", {RtcOp::AddCandidate, kPc | kRequest | kCandidate}},
    {"send", {RtcOp::Send, kPc | kChannel | kData}},
    {"dclose", {RtcOp::CloseChannel, kPc | kChannel}},
    {"close", {RtcOp::ClosePeer, kPc}},
};

// An id as the page makes them: a whole number from 1 to 2^53 - 1.
std::optional<int64_t> id_of(const json& value) {
    // The parser stores whole numbers without a sign as unsigned and negative ones as signed, so
    // both kinds are let in. 3.0 is a float to it and is refused.
    if (value.is_number_unsigned() || value.is_number_integer()) {
        const int64_t id = value.get<int64_t>();
        if (id >= 1 && id <= kRtcMaxId && !(value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(kRtcMaxId)))
            return id;
    }
    return std::nullopt;
}

// Incoming channels get negative ids from the engine; the page names them
// that way in later commands.
std::optional<int64_t> channel_id_of(const json& value) {
    // Positive ids go through id_of; 0 passes neither test, which leaves it free to mean no id.
    if (auto id = id_of(value)) return id;
    if (value.is_number_integer() && value.get<int64_t>() < 0 && value.get<int64_t>() >= -kRtcMaxId)
        return value.get<int64_t>();
    return std::nullopt;
}

// Reads one command, once: read() moves its result out. It keeps a reference to the JSON item,
// which must outlive it.
class CommandReader {
public:
    explicit CommandReader(const json& item) : item_(item) {}

    RtcDecoded read() {
        // value() further down throws on anything but an object, so this check has to come first.
        if (!item_.is_object()) return refuse("a command is not an object");
        // Read the ids first, so a refusal can name what it belongs to.
        refusal_.pc = optional_id("pc");
        refusal_.request = optional_id("req");
        if (auto it = item_.find("dc"); it != item_.end()) refusal_.channel = channel_id_of(*it).value_or(0);

        auto op = item_.find("op");
        if (op == item_.end() || !op->is_string()) return refuse("a command has no op");
        auto info = kOps.find(op->get_ref<const std::string&>());
        if (info == kOps.end()) return refuse("unknown op \"" + op->get<std::string>() + "\"");
        command_.op = info->second.op;
        const unsigned fields = info->second.fields;
        const std::string name = info->first;

        // 0 is no valid id, so it stands for both a missing and a malformed one, and the
        // assignment doubles as the test.
        if ((fields & kPc) && !(command_.pc = required_id("pc", id_of))) return refuse(name + ": pc is not an id");
        if ((fields & kChannel) && !(command_.channel = required_id("dc", channel_id_of)))
            return refuse(name + ": dc is not an id");
        if ((fields & kRequest) && !(command_.request = required_id("req", id_of)))
            return refuse(name + ": req is not an id");
        if (fields & kLabel) {
            if (auto error = read_label()) return refuse(name + ": " + *error);
        }
        if (fields & kDescription) {
            if (auto error = read_description()) return refuse(name + ": " + *error);
        }
        if (fields & kCandidate) {
            if (auto error = read_candidate()) return refuse(name + ": " + *error);
        }
        if (fields & kData) {
            if (auto error = read_data()) return refuse(name + ": " + *error);
        }
        if (fields & kIce) {
            // A missing iceServers becomes null, which gives an empty server list rather than an
            // error.
            auto ice = ice_servers_from_config(item_.value("iceServers", json()));
            if (auto* error = std::get_if<std::string>(&ice)) return refuse(name + ": " + *error);
            command_.ice = std::get<IceServers>(std::move(ice));
        }
        return std::move(command_);
    }

private:
    int64_t optional_id(const char* key) const {
        auto it = item_.find(key);
        return it == item_.end() ? 0 : id_of(*it).value_or(0);
    }

    template <typename Reader>
    int64_t required_id(const char* key, Reader reader) const {
        auto it = item_.find(key);
        return it == item_.end() ? 0 : reader(*it).value_or(0);
    }

    // Points into the item, so lengths can be checked before anything is copied. Null when the
    // member is missing or not a string.
    const std::string* text(const char* key) const {
        auto it = item_.find(key);
        return it != item_.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    }

    std::optional<std::string> read_label() {
        const std::string* label = text("label");
        if (!label) return "label is not a text";
        if (label->size() > kRtcMaxLabel) return "label is longer than " + std::to_string(kRtcMaxLabel) + " bytes";
        command_.label = *label;
        auto ordered = item_.find("ordered");
        if (ordered != item_.end() && !ordered->is_boolean()) return "ordered is not a boolean";
        // Without the member the channel is ordered, as in the WebRTC API.
        command_.ordered = ordered == item_.end() || ordered->get<bool>();
        return std::nullopt;
    }

    std::optional<std::string> read_description() {
        const std::string* type = text("type");
        if (!type || (*type != "offer" && *type != "answer")) return "type is neither \"offer\" nor \"answer\"";
        const std::string* sdp = text("sdp");
        if (!sdp) return "sdp is not a text";
        if (sdp->size() > kRtcMaxSdp) return "sdp is longer than " + std::to_string(kRtcMaxSdp) + " bytes";
        command_.type = *type;
        command_.sdp = *sdp;
        return std::nullopt;
    }

    std::optional<std::string> read_candidate() {
        const std::string* candidate = text("candidate");
        if (!candidate) return "candidate is not a text";
        if (candidate->size() > kRtcMaxCandidate)
            return "candidate is longer than " + std::to_string(kRtcMaxCandidate) + " bytes";
        if (candidate->find_first_of("\r\n") != std::string::npos) return "candidate holds a line break";
        auto mline = item_.find("mline");
        // The type test refuses negative and fractional numbers, and comparing as 64 bits keeps a
        // huge value from being cut down to a small one by the later read as unsigned.
        if (mline == item_.end() || !mline->is_number_unsigned() || mline->get<uint64_t>() > 255)
            return "mline is not a whole number from 0 to 255";
        command_.candidate = *candidate;
        command_.mline = mline->get<unsigned>();
        return std::nullopt;
    }

    std::optional<std::string> read_data() {
        auto binary = item_.find("binary");
        if (binary == item_.end() || !binary->is_boolean()) return "binary is not a boolean";
        const std::string* data = text("data");
        if (!data) return "data is not a text";
        command_.binary = binary->get<bool>();
        if (command_.binary) {
            // Base64 makes 4 characters of 3 bytes, so the longest text worth decoding has (65536
            // + 2) / 3 * 4 = 87384 characters. That much can still decode to 65538 bytes, hence
            // the second check after decoding.
            if (data->size() > (kRtcMaxMessage + 2) / 3 * 4) return message_too_long();
            auto bytes = base64_decode(*data);
            if (!bytes) return "data is not base64";
            command_.data = std::move(*bytes);
        } else {
            command_.data = *data;
        }
        if (command_.data.size() > kRtcMaxMessage) return message_too_long();
        return std::nullopt;
    }

    static std::string message_too_long() {
        return "message is larger than " + std::to_string(kRtcMaxMessage) + " bytes";
    }

    RtcDecoded refuse(std::string text) {
        refusal_.text = std::move(text);
        return std::move(refusal_);
    }

    const json& item_;
    RtcCommand command_{};
    RtcRefusal refusal_{};
};

}  // namespace

std::variant<RtcBatch, std::string> decode_rtc_batch(std::string_view args_json) {
    // Checked before parsing, so an oversized text costs no parse.
    if (args_json.size() > kRtcMaxBatchText)
        return "command batch is larger than " + std::to_string(kRtcMaxBatchText) + " bytes";
    json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) return std::string("command batch is not valid JSON");
    // [[{"op":"close","pc":3}]] passes and gives one ClosePeer; [[]] gives an empty batch.
    if (!args.is_array() || args.size() != 1 || !args[0].is_array())
        return std::string("command batch is not a list of commands");
    const json& list = args[0];
    if (list.size() > kRtcMaxBatchCommands)
        return "command batch holds more than " + std::to_string(kRtcMaxBatchCommands) + " commands";
    RtcBatch decoded;
    decoded.reserve(list.size());
    for (const json& item : list) decoded.push_back(CommandReader(item).read());
    return decoded;
}
