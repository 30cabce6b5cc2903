#include "rtc_peer.h"

#include <algorithm>
#include <map>
#include <mutex>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "base64.h"
#include "rtc_events.h"

using nlohmann::json;

bool RtcChannelBudget::take() {
    int open = open_.load();
    while (open < limit_) {
        if (open_.compare_exchange_weak(open, open + 1)) return true;
    }
    return false;
}

namespace {

struct Channel {
    GstWebRTCDataChannel* object;
    bool opened = false;
    bool closed = false;
    // Bytes of the page's messages handed to webrtcbin, and how many of
    // them the page has been told left its send buffer (engine thread).
    uint64_t handed = 0;
    uint64_t reported = 0;
};

const char* connection_state_text(GstWebRTCPeerConnectionState state) {
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return "new";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return "connecting";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return "connected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return "disconnected";
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return "failed";
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return "closed";
    }
    return "new";
}

}  // namespace

struct RtcPeer::Shared {
    int64_t pc;
    RtcEventQueue& events;
    RtcChannelBudget& budget;
    std::atomic<int64_t>& incoming_ids;
    std::function<void()> outran_page;
    std::mutex mutex;
    std::map<int64_t, Channel> channels;
    std::atomic<bool> silent{false};  // set at teardown: no more events
    std::atomic<bool> outran{false};  // the page fell too far behind: no more messages

    void push(json event) {
        if (!silent) events.push(event);
    }

    // A message from the remote side, counted against this connection.
    void push_message(json event) {
        if (silent || outran) return;
        if (!events.push(pc, event) && !outran.exchange(true)) outran_page();
    }

    void channel_opened(int64_t id) {
        {
            std::lock_guard lock(mutex);
            auto it = channels.find(id);
            if (it == channels.end() || it->second.opened || it->second.closed) return;
            it->second.opened = true;
        }
        push({{"e", "open"}, {"dc", id}});
    }

    void channel_closed(int64_t id) {
        {
            std::lock_guard lock(mutex);
            auto it = channels.find(id);
            if (it == channels.end() || it->second.closed) return;
            it->second.closed = true;
        }
        budget.give_back();
        push({{"e", "dclose"}, {"dc", id}});
    }

    // The remote side ended the association: webrtcbin reports it only as
    // an error on the bus, not as channel closes.
    void all_channels_closed() {
        std::vector<int64_t> ids;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, channel] : channels)
                if (!channel.closed) ids.push_back(id);
        }
        for (int64_t id : ids) channel_closed(id);
    }
};

namespace {

using Shared = RtcPeer::Shared;

// What a channel's signal handlers hold: the peer's shared part and the
// channel's id. Freed by GObject when the handler goes.
struct ChannelRef {
    std::shared_ptr<Shared> shared;
    int64_t id;
};

void free_channel_ref(gpointer data, GClosure*) { delete static_cast<ChannelRef*>(data); }

void on_channel_open(GstWebRTCDataChannel*, ChannelRef* ref) { ref->shared->channel_opened(ref->id); }
void on_channel_close(GstWebRTCDataChannel*, ChannelRef* ref) { ref->shared->channel_closed(ref->id); }
void on_channel_error(GstWebRTCDataChannel*, GError* error, ChannelRef* ref) {
    ref->shared->push({{"e", "error"}, {"dc", ref->id}, {"msg", error ? error->message : "channel error"}});
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, ChannelRef* ref) {
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    ref->shared->push_message({{"e", "msg"}, {"dc", ref->id}, {"binary", true}, {"data", base64_encode({data ? data : "", size})}});
}

void on_message_string(GstWebRTCDataChannel*, const char* text, ChannelRef* ref) {
    ref->shared->push_message({{"e", "msg"}, {"dc", ref->id}, {"binary", false}, {"data", text ? text : ""}});
}

template <typename Handler>
void connect_channel(GstWebRTCDataChannel* channel, const char* signal, Handler handler, const std::shared_ptr<Shared>& shared,
                     int64_t id) {
    g_signal_connect_data(channel, signal, G_CALLBACK(handler), new ChannelRef{shared, id}, free_channel_ref, GConnectFlags(0));
}

void watch_channel(GstWebRTCDataChannel* channel, const std::shared_ptr<Shared>& shared, int64_t id) {
    connect_channel(channel, "on-open", on_channel_open, shared, id);
    connect_channel(channel, "on-close", on_channel_close, shared, id);
    connect_channel(channel, "on-error", on_channel_error, shared, id);
    connect_channel(channel, "on-message-data", on_message_data, shared, id);
    connect_channel(channel, "on-message-string", on_message_string, shared, id);
}

// What the element-level handlers and promises hold.
struct PeerRef {
    std::shared_ptr<Shared> shared;
};
void free_peer_ref(gpointer data, GClosure*) { delete static_cast<PeerRef*>(data); }

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, PeerRef* ref) {
    ref->shared->push({{"e", "cand"}, {"pc", ref->shared->pc}, {"candidate", candidate ? candidate : ""}, {"mline", mline}});
}

void on_gathering_state(GstElement* webrtc, GParamSpec*, PeerRef* ref) {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    // webrtcbin has no end-of-candidates signal of its own.
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) ref->shared->push({{"e", "cand"}, {"pc", ref->shared->pc}});
}

void on_connection_state(GstElement* webrtc, GParamSpec*, PeerRef* ref) {
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    ref->shared->push({{"e", "state"}, {"pc", ref->shared->pc}, {"state", connection_state_text(state)}});
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, PeerRef* ref) {
    Shared& shared = *ref->shared;
    if (!shared.budget.take()) {
        g_signal_emit_by_name(channel, "close");
        shared.push({{"e", "error"}, {"pc", shared.pc}, {"msg", "too many open data channels: an incoming one was refused"}});
        return;
    }
    const int64_t id = shared.incoming_ids.fetch_sub(1);
    gchar* label = nullptr;
    gboolean ordered = TRUE;
    GstWebRTCDataChannelState state;
    g_object_get(channel, "label", &label, "ordered", &ordered, "ready-state", &state, nullptr);
    {
        std::lock_guard lock(shared.mutex);
        shared.channels.emplace(id, Channel{GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))});
    }
    watch_channel(channel, ref->shared, id);
    shared.push({{"e", "channel"}, {"pc", shared.pc}, {"dc", id}, {"label", label ? label : ""}, {"ordered", bool(ordered)}});
    g_free(label);
    // Incoming channels usually arrive open already, with no open signal.
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) shared.channel_opened(id);
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) static_cast<PeerRef*>(data)->shared->all_channels_closed();
    return GST_BUS_DROP;
}

template <typename Handler>
void connect_peer(GstElement* webrtc, const char* signal, Handler handler, const std::shared_ptr<Shared>& shared) {
    g_signal_connect_data(webrtc, signal, G_CALLBACK(handler), new PeerRef{shared}, free_peer_ref, GConnectFlags(0));
}

struct PromiseRef {
    std::shared_ptr<Shared> shared;
    int64_t request;
    const char* answer_field;  // "offer"/"answer" for created descriptions, nullptr for set-*
};

// The error a settled promise carries, if any.
std::optional<std::string> promise_error(GstPromise* promise) {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "the operation was interrupted";
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply) return std::nullopt;
    GError* error = nullptr;
    if (gst_structure_has_field(reply, "error") && gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr)) {
        std::string text = error ? error->message : "failed";
        g_clear_error(&error);
        return text;
    }
    return std::nullopt;
}

void on_promise_settled(GstPromise* promise, gpointer data) {
    auto* ref = static_cast<PromiseRef*>(data);
    Shared& shared = *ref->shared;
    if (auto error = promise_error(promise)) {
        shared.push({{"e", "fail"}, {"req", ref->request}, {"msg", *error}});
    } else if (!ref->answer_field) {
        shared.push({{"e", "done"}, {"req", ref->request}});
    } else {
        GstWebRTCSessionDescription* description = nullptr;
        gst_structure_get(gst_promise_get_reply(promise), ref->answer_field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                          nullptr);
        if (!description) {
            shared.push({{"e", "fail"}, {"req", ref->request}, {"msg", "no session description was made"}});
        } else {
            gchar* sdp = gst_sdp_message_as_text(description->sdp);
            shared.push({{"e", "done"}, {"req", ref->request}, {"type", ref->answer_field}, {"sdp", sdp}});
            g_free(sdp);
            gst_webrtc_session_description_free(description);
        }
    }
    gst_promise_unref(promise);
}

GstPromise* make_promise(const std::shared_ptr<Shared>& shared, int64_t request, const char* answer_field) {
    return gst_promise_new_with_change_func(on_promise_settled, new PromiseRef{shared, request, answer_field},
                                            [](gpointer data) { delete static_cast<PromiseRef*>(data); });
}

}  // namespace

RtcPeer::RtcPeer(int64_t id, RtcEventQueue& events, RtcChannelBudget& budget, std::atomic<int64_t>& incoming_ids,
                 std::function<void()> outran_page)
    : id_(id), shared_(new Shared{id, events, budget, incoming_ids, std::move(outran_page), {}, {}, {}, {}}) {}

std::optional<std::string> RtcPeer::start(const IceServers& ice) {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) {
        if (webrtc_) gst_object_unref(webrtc_);
        webrtc_ = nullptr;
        return "GStreamer's webrtcbin is not available";
    }
    gst_object_ref_sink(pipeline_);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!ice.stun.empty()) g_object_set(webrtc_, "stun-server", ice.stun.c_str(), nullptr);
    for (const std::string& turn : ice.turn) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
        if (!added) return std::string("the TURN server was refused");
    }
    GObject* agent = nullptr;
    g_object_get(webrtc_, "ice-agent", &agent, nullptr);
    if (agent) {
        g_object_set(agent, "ice-tcp", FALSE, nullptr);
        g_object_unref(agent);
    }
    connect_peer(webrtc_, "on-ice-candidate", on_ice_candidate, shared_);
    connect_peer(webrtc_, "notify::ice-gathering-state", on_gathering_state, shared_);
    connect_peer(webrtc_, "notify::connection-state", on_connection_state, shared_);
    connect_peer(webrtc_, "on-data-channel", on_data_channel, shared_);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, on_bus_message, new PeerRef{shared_}, [](gpointer data) { delete static_cast<PeerRef*>(data); });
    gst_object_unref(bus);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return std::string("the connection could not start");
    return std::nullopt;
}

RtcPeer::~RtcPeer() {
    shared_->silent = true;
    if (pipeline_) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    std::map<int64_t, Channel> channels;
    {
        std::lock_guard lock(shared_->mutex);
        channels.swap(shared_->channels);
    }
    for (auto& [id, channel] : channels) {
        if (!channel.closed) shared_->budget.give_back();
        g_object_unref(channel.object);
    }
}

std::optional<std::string> RtcPeer::create_channel(int64_t id, const std::string& label, bool ordered) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->channels.count(id)) return "data channel " + std::to_string(id) + " exists already";
    }
    if (!shared_->budget.take()) return std::string("too many open data channels");
    GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(ordered), nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (!channel) {
        shared_->budget.give_back();
        return std::string("the data channel could not be made");
    }
    {
        std::lock_guard lock(shared_->mutex);
        shared_->channels.emplace(id, Channel{channel});
    }
    watch_channel(channel, shared_, id);
    return std::nullopt;
}

void RtcPeer::create_session_description(bool offer, int64_t request) {
    const char* kind = offer ? "offer" : "answer";
    g_signal_emit_by_name(webrtc_, offer ? "create-offer" : "create-answer", nullptr, make_promise(shared_, request, kind));
}

void RtcPeer::create_offer(int64_t request) { create_session_description(true, request); }
void RtcPeer::create_answer(int64_t request) { create_session_description(false, request); }

void RtcPeer::set_description(bool local, int64_t request, const std::string& type, const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &message);
    if (!message || gst_sdp_message_medias_len(message) == 0) {
        if (message) gst_sdp_message_free(message);
        shared_->push({{"e", "fail"}, {"req", request}, {"msg", "the session description cannot be read"}});
        return;
    }
    auto* description = gst_webrtc_session_description_new(
        type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    g_signal_emit_by_name(webrtc_, local ? "set-local-description" : "set-remote-description", description,
                          make_promise(shared_, request, nullptr));
    gst_webrtc_session_description_free(description);
}

void RtcPeer::add_candidate(int64_t request, unsigned mline, const std::string& candidate) {
    // An empty candidate marks the end of the remote side's candidates,
    // which webrtcbin does not need.
    if (!candidate.empty()) g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
    shared_->push({{"e", "done"}, {"req", request}});
}

std::optional<std::string> RtcPeer::send(int64_t id, const std::string& data, bool binary) {
    GstWebRTCDataChannel* channel = nullptr;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->channels.find(id);
        if (it == shared_->channels.end()) return "no data channel " + std::to_string(id);
        if (!it->second.opened || it->second.closed) return "data channel " + std::to_string(id) + " is not open";
        if (!binary && data.find('\0') != std::string::npos) return std::string("a text message may not hold NUL");
        channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(it->second.object));
        it->second.handed += data.size();
    }
    if (binary) {
        GBytes* bytes = g_bytes_new(data.data(), data.size());
        g_signal_emit_by_name(channel, "send-data", bytes);
        g_bytes_unref(bytes);
    } else {
        g_signal_emit_by_name(channel, "send-string", data.c_str());
    }
    g_object_unref(channel);
    return std::nullopt;
}

std::optional<std::string> RtcPeer::close_channel(int64_t id) {
    GstWebRTCDataChannel* channel = nullptr;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->channels.find(id);
        if (it == shared_->channels.end()) return "no data channel " + std::to_string(id);
        if (it->second.closed) return std::nullopt;
        channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(it->second.object));
    }
    g_signal_emit_by_name(channel, "close");
    g_object_unref(channel);
    // webrtcbin reports the close of a channel that never opened late or
    // not at all: report it now (once).
    shared_->channel_closed(id);
    return std::nullopt;
}

void RtcPeer::close_channels() {
    std::vector<int64_t> ids;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto& [id, channel] : shared_->channels)
            if (!channel.closed) ids.push_back(id);
    }
    for (int64_t id : ids) close_channel(id);
}

bool RtcPeer::report_drained() {
    struct Sending {
        int64_t id;
        GstWebRTCDataChannel* object;  // kept by the peer until it is destroyed, on this thread
        uint64_t handed, reported;
    };
    std::vector<Sending> sending;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto& [id, channel] : shared_->channels)
            if (!channel.closed && channel.handed > channel.reported)
                sending.push_back({id, channel.object, channel.handed, channel.reported});
    }
    bool pending = false;
    // The buffered amount is read without the peer's lock: webrtcbin takes
    // the channel's own lock for it.
    for (const Sending& s : sending) {
        guint64 buffered = 0;
        g_object_get(s.object, "buffered-amount", &buffered, nullptr);
        // The channel's own control messages count in the buffered amount
        // too; they leave first, so at worst a report comes a little late.
        const uint64_t drained = s.handed - std::min<uint64_t>(s.handed, buffered);
        pending = pending || drained < s.handed;
        if (drained <= s.reported) continue;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->channels.at(s.id).reported = drained;
        }
        shared_->push({{"e", "drain"}, {"dc", s.id}, {"n", drained - s.reported}});
    }
    return pending;
}

std::optional<std::string> rtc_warm_up() {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        std::string text = error ? error->message : "GStreamer could not start";
        g_clear_error(&error);
        return text;
    }
    // Making a DTLS element generates the process's certificate; a data
    // channel and an offer in a running webrtcbin load the ICE, DTLS, SRTP
    // and SCTP plugins and make their elements once.
    GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr);
    if (!dtls) return std::string("GStreamer's DTLS plugin is missing");
    gst_object_unref(gst_object_ref_sink(dtls));
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc) {
        gst_object_unref(pipeline);
        return std::string("GStreamer's webrtcbin is missing");
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", "warm-up", nullptr, &channel);
    GstPromise* offer = gst_promise_new();
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, offer);
    gst_promise_wait(offer);
    gst_promise_unref(offer);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (channel) g_object_unref(channel);
    gst_object_unref(pipeline);
    return std::nullopt;
}
