// The commands the page's WebRTC shim sends to the native data-channel
// engine, one batch per bridge call, and how a batch's JSON text is read and
// checked before anything acts on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rtc_ice_servers.h"

enum class RtcOp {
    CreatePeer,     // pc, ice
    CreateChannel,  // pc, channel, label, ordered
    CreateOffer,    // pc, request
    CreateAnswer,   // pc, request
    SetLocal,       // pc, request, type, sdp
    SetRemote,      // pc, request, type, sdp
    AddCandidate,   // pc, request, candidate (empty: end of candidates), mline
    Send,           // pc, channel, data, binary
    CloseChannel,   // pc, channel
    ClosePeer,      // pc
};

struct RtcCommand {
    RtcOp op;
    int64_t pc = 0;
    int64_t channel = 0;
    int64_t request = 0;
    std::string label;
    bool ordered = true;
    std::string type;  // "offer" or "answer"
    std::string sdp;
    std::string candidate;
    unsigned mline = 0;
    std::string data;  // the frame's bytes (decoded from base64 when binary)
    bool binary = false;
    IceServers ice;
};

// A command that was refused, with whatever ids could be read from it so the
// page can settle the right promise or fail the right channel (0: unknown).
struct RtcRefusal {
    int64_t pc = 0;
    int64_t channel = 0;
    int64_t request = 0;
    std::string text;
    // The bytes of a refused send, which the page then no longer counts as
    // buffered.
    std::size_t unsent = 0;
};

using RtcDecoded = std::variant<RtcCommand, RtcRefusal>;
using RtcBatch = std::vector<RtcDecoded>;

// Limits on what one command may carry.
inline constexpr std::size_t kRtcMaxMessage = 65536;      // bytes of one frame, as announced to the page
inline constexpr std::size_t kRtcMaxSdp = 65536;
inline constexpr std::size_t kRtcMaxCandidate = 1024;
inline constexpr std::size_t kRtcMaxLabel = 1024;
inline constexpr std::size_t kRtcMaxBatchText = 8 << 20;  // bytes of one bridge call's argument list
inline constexpr std::size_t kRtcMaxBatchCommands = 1024;
inline constexpr int64_t kRtcMaxId = (int64_t{1} << 53) - 1;  // the page's ids are safe integers

// Reads a bridge call's argument list, which must be [[command, ...]].
// Each element becomes a command or a refusal, in order. A list that cannot
// be read at all, or is over the limits, is refused whole: the text says
// why.
std::variant<RtcBatch, std::string> decode_rtc_batch(std::string_view args_json);
