/*
 * Queues events as JSON text under mutex_ and hands them out as JSON arrays, from a GLib idle
 * source or directly through flush. Both use take_batch, and deliver_ is always called with the
 * mutex released.
 */
#include "rtc_events.h"

#include <glib.h>

namespace {
// One delivery carries at most this much text, so that a burst of large
// frames is spread over several main-loop turns instead of one long stall.
constexpr std::size_t kMaxBatchText = 1 << 20;
}  // namespace

RtcEventQueue::RtcEventQueue(std::function<void(const std::string&)> deliver) : deliver_(std::move(deliver)) {}

RtcEventQueue::~RtcEventQueue() {
    std::lock_guard lock(mutex_);
    // The source holds a bare pointer to this queue and must not fire after it is gone.
    if (source_) g_source_remove(source_);
}

void RtcEventQueue::push(const nlohmann::json& event) {
    std::string text = event.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(text));
    if (!source_) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &RtcEventQueue::deliver_scheduled, this, nullptr);
}

int RtcEventQueue::deliver_scheduled(void* self) {
    auto* queue = static_cast<RtcEventQueue*>(self);
    std::string batch = queue->take_batch();
    bool more;
    {
        std::lock_guard lock(queue->mutex_);
        more = queue->head_ < queue->queued_.size();
        // Cleared under the lock that push takes, so a later event schedules a new source.
        if (!more) queue->source_ = 0;
    }
    // "[]" has size 2: flush may already have taken everything.
    if (batch.size() > 2) queue->deliver_(batch);
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

std::string RtcEventQueue::take_batch() {
    std::lock_guard lock(mutex_);
    std::string batch = "[";
    // The first event is taken whatever its size; otherwise one above the limit would block the
    // queue forever.
    while (head_ < queued_.size() && (batch.size() == 1 || batch.size() + queued_[head_].size() < kMaxBatchText)) {
        if (batch.size() > 1) batch += ',';
        batch += queued_[head_++];
    }
    if (head_ == queued_.size()) {
        queued_.clear();
        head_ = 0;
    }
    return batch + "]";
}

void RtcEventQueue::flush() {
    for (std::string batch = take_batch(); batch.size() > 2; batch = take_batch()) deliver_(batch);
}
