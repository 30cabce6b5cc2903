// One peer connection of the data-channel engine: a GStreamer pipeline
// holding one webrtcbin, its data channels, and the translation of
// webrtcbin's signals into page events. Commands run on the engine thread;
// webrtcbin's callbacks arrive on its own threads and only push events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc_ice_servers.h"

class RtcEventQueue;
typedef struct _GstElement GstElement;

// Open data channels of the whole page, against a fixed limit; shared by
// every connection, taken from webrtcbin's threads too.
class RtcChannelBudget {
public:
    explicit RtcChannelBudget(int limit) : limit_(limit) {}
    bool take();
    void give_back() { --open_; }
    int open() const { return open_; }

private:
    const int limit_;
    std::atomic<int> open_{0};
};

class RtcPeer {
public:
    // incoming_ids hands out the (negative) ids of channels the remote side
    // opens. outran_page runs once, on a GStreamer thread, when the remote
    // side's messages are refused because the connection has its limit
    // waiting for the page (see RtcEventQueue); no more messages go to the
    // page after that.
    RtcPeer(int64_t id, RtcEventQueue& events, RtcChannelBudget& budget, std::atomic<int64_t>& incoming_ids,
            std::function<void()> outran_page);
    ~RtcPeer();  // tears the pipeline down at once; no events follow
    RtcPeer(const RtcPeer&) = delete;
    RtcPeer& operator=(const RtcPeer&) = delete;

    // Builds the pipeline with the given ICE servers (TCP candidates off) and
    // starts it. The error text when GStreamer cannot.
    std::optional<std::string> start(const IceServers& ice);

    // Each of these reports its outcome as events (done/fail, channel
    // events); the returned text is a refusal that happened at once.
    std::optional<std::string> create_channel(int64_t channel, const std::string& label, bool ordered);
    void create_offer(int64_t request);
    void create_answer(int64_t request);
    void set_description(bool local, int64_t request, const std::string& type, const std::string& sdp);
    void add_candidate(int64_t request, unsigned mline, const std::string& candidate);
    std::optional<std::string> send(int64_t channel, const std::string& data, bool binary);
    std::optional<std::string> close_channel(int64_t channel);

    // The first step of closing: every channel is closed, so the remote side
    // hears of it. Destroy the peer a little later (see RtcEngine).
    void close_channels();

    // Tells the page, per open channel, how many more of the bytes it sent
    // have left webrtcbin's send buffer for the SCTP stack ("drain" events),
    // which the page takes off its bufferedAmount. True while some of them
    // are still buffered: ask again a little later.
    bool report_drained();

    int64_t id() const { return id_; }

    struct Shared;  // what webrtcbin's callbacks may reach, kept alive by them

private:
    void create_session_description(bool offer, int64_t request);

    const int64_t id_;
    std::shared_ptr<Shared> shared_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
};

// Loads the plugins webrtcbin needs and makes the process's DTLS
// certificate, so the first connection does not wait for them (call on a
// background thread). Returns the error text when GStreamer or a plugin is
// missing.
std::optional<std::string> rtc_warm_up();
