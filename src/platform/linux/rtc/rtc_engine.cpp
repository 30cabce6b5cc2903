/*
 * Runs all work on connections on one thread, fed by a job queue. Other threads only append jobs
 * under the mutex; the loop takes the whole queue, runs it unlocked, reports what has left the
 * send buffers and destroys at most one closed peer per round. A peer lives in peers_ while open,
 * then in closing_ for the grace time before it is destroyed. Failures go to the page as events,
 * and a connection that could not be made or was dropped leaves its reason behind for later
 * commands.
 */
#include "rtc_engine.h"

#include <cstdio>
#include <ctime>

#include "rtc_events.h"
#include "startup.h"

using nlohmann::json;

namespace {

constexpr std::size_t kRememberedRefusals = 256;

// The refusal of a command, carrying its ids and, for a send, its size.
RtcRefusal refusal_of(const RtcCommand& c, std::string text) {
    // For a binary send this is the decoded size: 3 bytes for the base64 text AAAA, not 4.
    return {c.pc, c.channel, c.request, std::move(text), c.op == RtcOp::Send ? c.data.size() : 0};
}

}  // namespace

// thread_ is the last member, so everything run() uses is built before it starts.
RtcEngine::RtcEngine(RtcEventQueue& events, RtcLimits limits)
    : events_(events), limits_(limits), budget_(limits.channels), thread_([this] { run(); }) {}

RtcEngine::~RtcEngine() { shutdown(); }

void RtcEngine::submit(RtcBatch batch) { post(std::move(batch)); }

void RtcEngine::close_all() { post(CloseAll{}); }

void RtcEngine::post(Job job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    wake_.notify_one();
}

// Jobs still queued when the flag is seen are not run. The joinable test lets the destructor
// follow an explicit call. The engine's own thread must not call this, as it would join itself.
void RtcEngine::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void RtcEngine::run() {
    unavailable_ = rtc_warm_up();
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait_until(lock, next_wake(), [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) break;
        // The lock is given up while jobs run, so submitters do not wait for them and a peer can
        // post a job from inside one.
        std::deque<Job> jobs;
        jobs.swap(jobs_);
        lock.unlock();
        for (Job& job : jobs) run_job(job);
        if (drain_due_ && *drain_due_ <= Clock::now()) report_drained();
        destroy_due_peer();
        lock.lock();
    }
    lock.unlock();
    // Channels first, then a pause, so that peers see the close at once
    // rather than after their own timeouts.
    while (!peers_.empty()) close_peer(peers_.begin());
    // Each peer gets the same grace on a steady clock, so closing_ is in order of time and its
    // last entry is due last.
    if (!closing_.empty()) std::this_thread::sleep_until(closing_.back().at);
    closing_.clear();
}

RtcEngine::Clock::time_point RtcEngine::next_wake() const {
    Clock::time_point wake = Clock::time_point::max();
    if (!closing_.empty()) wake = closing_.front().at;
    if (drain_due_) wake = std::min(wake, *drain_due_);
    return wake;
}

void RtcEngine::run_job(Job& job) {
    if (auto* batch = std::get_if<RtcBatch>(&job)) {
        run_batch(*batch);
    } else if (auto* outran = std::get_if<OutranPage>(&job)) {
        drop_outrunning(outran->pc);
    } else {
        while (!peers_.empty()) close_peer(peers_.begin());
    }
}

void RtcEngine::run_batch(RtcBatch& batch) {
    bool sent = false;
    for (RtcDecoded& item : batch) {
        if (auto* refusal = std::get_if<RtcRefusal>(&item)) {
            refuse(*refusal);
        } else if (auto& command = std::get<RtcCommand>(item); unavailable_) {
            refuse(refusal_of(command, "WebRTC is not available: " + *unavailable_));
        } else {
            run_command(command);
            sent = sent || command.op == RtcOp::Send;
        }
    }
    // What webrtcbin passed on at once is reported with the batch.
    if (sent) report_drained();
}

void RtcEngine::refuse(const RtcRefusal& refusal) {
    // A fail event answers a request, an error event a command without one. Ids of 0 are left out:
    // a refused 500-byte send on connection 3, channel 1 gives pc 3, dc 1 and n 500. The event
    // counts against no connection, so drop() leaves it queued.
    json event = {{"e", refusal.request ? "fail" : "error"}, {"msg", refusal.text}};
    if (refusal.request) event["req"] = refusal.request;
    if (refusal.pc) event["pc"] = refusal.pc;
    if (refusal.channel) event["dc"] = refusal.channel;
    if (refusal.unsent) event["n"] = refusal.unsent;
    events_.push(event);
}

void RtcEngine::run_command(RtcCommand& c) {
    auto refuse_command = [&](std::string text) { refuse(refusal_of(c, std::move(text))); };
    auto found = peers_.find(c.pc);
    if (c.op == RtcOp::CreatePeer) {
        if (found != peers_.end()) return refuse_command("connection " + std::to_string(c.pc) + " exists already");
        std::optional<std::string> error;
        // The callback only posts, so the peer is closed later on the engine thread and not from
        // within its own call.
        auto peer = std::make_unique<RtcPeer>(c.pc, events_, budget_, incoming_ids_, [this, pc = c.pc] { post(OutranPage{pc}); });
        if (peers_.size() >= limits_.connections)
            error = "too many open connections (at most " + std::to_string(limits_.connections) + ")";
        else
            error = peer->start(c.ice);
        if (!error) {
            peers_.emplace(c.pc, std::move(peer));
            return;
        }
        return refuse_command(remember_refusal(c.pc, "connection " + std::to_string(c.pc) + " could not be made: " + *error));
    }
    if (found == peers_.end()) {
        // The page may go on using an id whose connection failed or was dropped, and hears the
        // reason while it is remembered. Closing such an id is accepted silently and forgets the
        // reason.
        auto refused = refused_.find(c.pc);
        if (refused == refused_.end()) return refuse_command("no connection " + std::to_string(c.pc));
        if (c.op == RtcOp::ClosePeer) {
            refused_.erase(refused);
            return;
        }
        return refuse_command(refused->second);
    }
    RtcPeer& peer = *found->second;
    std::optional<std::string> error;
    // Only creating or closing a channel and sending hand back an error here; the calls with a
    // request are given its id instead. close_peer erases found, so it must not be used after the
    // switch.
    switch (c.op) {
        case RtcOp::CreatePeer: break;
        case RtcOp::CreateChannel: error = peer.create_channel(c.channel, c.label, c.ordered); break;
        case RtcOp::CreateOffer: peer.create_offer(c.request); break;
        case RtcOp::CreateAnswer: peer.create_answer(c.request); break;
        case RtcOp::SetLocal: peer.set_description(true, c.request, c.type, c.sdp); break;
        case RtcOp::SetRemote: peer.set_description(false, c.request, c.type, c.sdp); break;
        case RtcOp::AddCandidate: peer.add_candidate(c.request, c.mline, c.candidate); break;
        case RtcOp::Send: error = peer.send(c.channel, c.data, c.binary); break;
        case RtcOp::CloseChannel: error = peer.close_channel(c.channel); break;
        case RtcOp::ClosePeer: close_peer(found); break;
    }
    if (error) refuse_command(*error);
}

// A remote side that sends faster than the page reads, for longer than the
// queue's allowance, is cut off: its messages waiting for the page are
// forgotten and its channels closed, which the page sees as their close.
void RtcEngine::drop_outrunning(int64_t pc) {
    auto found = peers_.find(pc);
    if (found == peers_.end()) return;  // closed meanwhile
    const std::string reason = "its peer sent more than the page could read (over " +
                               std::to_string(events_.connection_limit() >> 20) + " MiB waiting for the page)";
    const std::string line = fatal_line(std::time(nullptr), "rtc: connection " + std::to_string(pc) + " dropped: " + reason) + "\n";
    std::fputs(line.c_str(), stderr);
    // Done before the closing, so that whatever close_peer queues for the page is not wiped out
    // with the waiting messages.
    events_.drop(pc);
    close_peer(found);
    remember_refusal(pc, "connection " + std::to_string(pc) + " was dropped: " + reason);
}

const std::string& RtcEngine::remember_refusal(int64_t pc, std::string text) {
    // The map is ordered by id, so at 256 entries the smallest id goes, which is the oldest as
    // long as the page counts upward.
    if (refused_.size() >= kRememberedRefusals) refused_.erase(refused_.begin());
    return refused_[pc] = std::move(text);
}

void RtcEngine::close_peer(std::map<int64_t, std::unique_ptr<RtcPeer>>::iterator it) {
    // The peer leaves peers_ at once, so its id takes no more commands and no longer counts toward
    // the limit, while the object lives on until its time.
    it->second->close_channels();
    closing_.push_back({std::move(it->second), Clock::now() + limits_.close_grace});
    peers_.erase(it);
}

void RtcEngine::report_drained() {
    bool pending = false;
    // The call stands left of ||, since pending first would skip the remaining peers once one had
    // data waiting.
    for (auto& [id, peer] : peers_) pending = peer->report_drained() || pending;
    drain_due_.reset();
    if (pending) drain_due_ = Clock::now() + limits_.drain_poll;
}

// One at a time: a teardown can take tens of milliseconds on a loaded
// machine, and work queued meanwhile (the window closing, above all) must
// not wait behind a whole batch of them.
void RtcEngine::destroy_due_peer() {
    if (!closing_.empty() && closing_.front().at <= Clock::now()) closing_.erase(closing_.begin());
}
