// The data-channel engine: runs the page's WebRTC commands on a thread of
// its own, so that the UI thread never waits for GStreamer, and keeps the
// page's connections within fixed limits. Its first work, at start, is the
// warm-up (plugins and DTLS certificate).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rtc_command.h"
#include "rtc_peer.h"

class RtcEventQueue;

struct RtcLimits {
    std::size_t connections = 64;  // open peer connections per page
    int channels = 64;             // open data channels per page
    // Between closing a connection's channels and tearing it down, so the
    // remote side hears the close promptly.
    std::chrono::milliseconds close_grace{200};
    // How often the page hears how much of what it sent has left, while
    // some of it waits in webrtcbin's send buffers.
    std::chrono::milliseconds drain_poll{10};
};

class RtcEngine {
public:
    RtcEngine(RtcEventQueue& events, RtcLimits limits = {});
    ~RtcEngine();  // shutdown()
    RtcEngine(const RtcEngine&) = delete;
    RtcEngine& operator=(const RtcEngine&) = delete;

    // Any thread: runs a decoded batch, in order, after what came before.
    void submit(RtcBatch batch);

    // Any thread: closes every connection, as when the page goes away.
    void close_all();

    // Closes every connection's channels, waits the grace time, tears
    // everything down and ends the engine thread. Blocks until done.
    void shutdown();

private:
    using Clock = std::chrono::steady_clock;
    struct Closing {
        std::unique_ptr<RtcPeer> peer;
        Clock::time_point at;
    };
    struct CloseAll {};
    struct OutranPage {
        int64_t pc;
    };
    using Job = std::variant<RtcBatch, CloseAll, OutranPage>;

    void post(Job job);
    void run();
    Clock::time_point next_wake() const;
    void run_job(Job& job);
    void run_batch(RtcBatch& batch);
    void run_command(RtcCommand& command);
    void refuse(const RtcRefusal& refusal);
    void drop_outrunning(int64_t pc);
    const std::string& remember_refusal(int64_t pc, std::string text);
    void close_peer(std::map<int64_t, std::unique_ptr<RtcPeer>>::iterator it);
    void report_drained();
    void destroy_due_peer();

    RtcEventQueue& events_;
    const RtcLimits limits_;
    RtcChannelBudget budget_;
    std::atomic<int64_t> incoming_ids_{-1};
    std::optional<std::string> unavailable_;  // why the engine cannot work, after the warm-up

    // Engine thread only.
    std::map<int64_t, std::unique_ptr<RtcPeer>> peers_;
    std::vector<Closing> closing_;
    // Why connections could not be made or were dropped, so their later
    // commands say so; the oldest are forgotten past a bound.
    std::map<int64_t, std::string> refused_;
    // When to tell the page again what has left the send buffers; unset
    // while nothing waits there.
    std::optional<Clock::time_point> drain_due_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};
