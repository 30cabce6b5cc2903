/*
 * Queues event texts from any thread and hands them out in batches from a GLib source on the
 * default main context. At most one source is scheduled at a time, and none while the allowed
 * number of deliveries is still with the page; delivered() frees a place and schedules again. The
 * state that changes is guarded by one mutex.
 */
#include "rtc_events.h"

#include <glib.h>

namespace {

std::string event_text(const nlohmann::json& event) {
    // Invalid UTF-8 is replaced, where dump would otherwise throw.
    return event.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

std::size_t cost(const std::string& text) { return text.size() + kRtcEventOverhead; }

}  // namespace

RtcEventQueue::RtcEventQueue(std::function<void(const std::string&)> deliver, RtcQueueLimits limits)
    : deliver_(std::move(deliver)), limits_(limits) {}

RtcEventQueue::~RtcEventQueue() {
    std::lock_guard lock(mutex_);
    // The source holds a bare pointer to this queue, so it must not fire afterwards.
    if (source_) g_source_remove(source_);
}

void RtcEventQueue::push(const nlohmann::json& event) { queue(0, event_text(event)); }

bool RtcEventQueue::push(int64_t connection, const nlohmann::json& event) {
    std::string text = event_text(event);
    {
        std::lock_guard lock(mutex_);
        std::size_t& waiting = waiting_[connection];
        if (waiting + cost(text) > limits_.connection_bytes) return false;
        // Counted before it is queued, so take_batch cannot subtract an event that was not yet
        // added.
        waiting += cost(text);
    }
    queue(connection, std::move(text));
    return true;
}

void RtcEventQueue::queue(int64_t connection, std::string text) {
    std::lock_guard lock(mutex_);
    queued_.push_back({connection, std::move(text)});
    schedule();
}

void RtcEventQueue::drop(int64_t connection) {
    std::lock_guard lock(mutex_);
    std::erase_if(queued_, [connection](const Entry& entry) { return entry.connection == connection; });
    waiting_.erase(connection);
}

void RtcEventQueue::delivered() {
    std::lock_guard lock(mutex_);
    if (in_flight_ > 0) --in_flight_;
    schedule();
}

void RtcEventQueue::schedule() {
    if (source_ || queued_.empty() || in_flight_ >= limits_.deliveries) return;
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &RtcEventQueue::deliver_scheduled, this, nullptr);
}

int RtcEventQueue::deliver_scheduled(void* self) {
    auto* queue = static_cast<RtcEventQueue*>(self);
    std::string batch;
    {
        std::lock_guard lock(queue->mutex_);
        queue->source_ = 0;
        if (queue->queued_.empty()) return G_SOURCE_REMOVE;  // dropped meanwhile
        batch = queue->take_batch();
        ++queue->in_flight_;
        queue->schedule();
    }
    // Called without the lock, so that deliver_ can call back into push() or delivered() without a
    // deadlock.
    queue->deliver_(batch);
    return G_SOURCE_REMOVE;
}

// Each event leaves the queue, and its connection's count, as it is taken:
// from here on the delivery's own text holds it.
std::string RtcEventQueue::take_batch() {
    std::string batch = "[";
    // With a limit of 100, texts of 60 and 50 go apart: 61 + 50 is not below 100. An empty batch
    // takes its first event at any size.
    while (!queued_.empty() && (batch.size() == 1 || batch.size() + queued_.front().text.size() < limits_.batch_text)) {
        Entry& entry = queued_.front();
        if (batch.size() > 1) batch += ',';
        batch += entry.text;
        if (entry.connection) {
            auto waiting = waiting_.find(entry.connection);
            // drop() may have removed the count already.
            if (waiting != waiting_.end() && (waiting->second -= cost(entry.text)) == 0) waiting_.erase(waiting);
        }
        queued_.pop_front();
    }
    return batch + "]";
}
