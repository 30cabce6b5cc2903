// Events from the data-channel engine to the page. They are made on
// GStreamer's threads and the engine's own; the queue keeps them in order
// and hands them to the UI thread in batches: an event into an idle queue
// schedules one delivery on the default main context, and that delivery
// takes everything queued by then (up to a size limit, the rest follows in
// the next one).
//
// The page may read slower than a peer sends. Only a few deliveries wait
// for the page at once, so what it has not read stays here rather than in
// the web view's own message queue, and here each connection's share is
// capped: a peer that outruns the page is refused, not stored.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

struct RtcQueueLimits {
    // Text of one delivery; a single larger event goes alone.
    std::size_t batch_text = 1 << 20;
    // What one connection may have waiting for the page, counted as the
    // events' text plus kRtcEventOverhead each.
    std::size_t connection_bytes = 16 << 20;
    // Deliveries handed to the page and not yet run by it.
    int deliveries = 2;
};

// What one queued event costs besides its text (the string and its place in
// the queue), so that a flood of tiny messages is counted fairly too.
inline constexpr std::size_t kRtcEventOverhead = 64;

class RtcEventQueue {
public:
    // deliver runs on the thread of the default main context (the UI
    // thread) with a JSON list of events; delivered() tells the queue when
    // the page has run it.
    explicit RtcEventQueue(std::function<void(const std::string& batch)> deliver, RtcQueueLimits limits = {});
    ~RtcEventQueue();
    RtcEventQueue(const RtcEventQueue&) = delete;
    RtcEventQueue& operator=(const RtcEventQueue&) = delete;

    // Any thread: an event of the engine's own, not counted against a
    // connection.
    void push(const nlohmann::json& event);

    // Any thread: an event that connection brought about. False, and the
    // event is not queued, while the connection already has its limit
    // waiting for the page.
    bool push(int64_t connection, const nlohmann::json& event);

    // Any thread: forgets what the connection has waiting for the page.
    void drop(int64_t connection);

    // UI thread: the page has run one delivery (or it failed).
    void delivered();

    std::size_t connection_limit() const { return limits_.connection_bytes; }

private:
    struct Entry {
        int64_t connection;  // 0: the engine's own
        std::string text;
    };

    static int deliver_scheduled(void* self);
    void queue(int64_t connection, std::string text);
    void schedule();  // with mutex_ held
    std::string take_batch();  // with mutex_ held

    std::function<void(const std::string&)> deliver_;
    const RtcQueueLimits limits_;
    std::mutex mutex_;
    std::deque<Entry> queued_;
    std::map<int64_t, std::size_t> waiting_;  // connection -> bytes queued
    int in_flight_ = 0;                       // deliveries the page has not run yet
    unsigned source_ = 0;                     // the scheduled delivery, 0 when none
};
