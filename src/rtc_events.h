// Events from the data-channel engine to the page. They are made on
// GStreamer's threads and the engine's own; the queue keeps them in order
// and hands them to the UI thread in batches: the first event into an empty
// queue schedules one delivery on the default main context, and that
// delivery takes everything queued by then (up to a size limit, the rest
// follows in the next one).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class RtcEventQueue {
public:
    // deliver runs on the thread of the default main context (the UI
    // thread) with a JSON list of events.
    explicit RtcEventQueue(std::function<void(const std::string& batch)> deliver);
    ~RtcEventQueue();
    RtcEventQueue(const RtcEventQueue&) = delete;
    RtcEventQueue& operator=(const RtcEventQueue&) = delete;

    // Any thread.
    void push(const nlohmann::json& event);

    // UI thread: delivers what is queued now, without waiting for the main
    // loop (at shutdown).
    void flush();

private:
    static int deliver_scheduled(void* self);
    std::string take_batch();

    std::function<void(const std::string&)> deliver_;
    std::mutex mutex_;
    std::vector<std::string> queued_;
    std::size_t head_ = 0;
    unsigned source_ = 0;  // the scheduled delivery, 0 when none
};
