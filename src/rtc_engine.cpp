/*
 * Runs connection commands on one worker thread. submit and close_all only queue a job under
 * mutex_ and return; run takes the whole queue, releases the lock and works through the jobs in
 * order, so peers_, refused_ and closing_ are used without a lock, by that thread alone. A command
 * that cannot be carried out goes back to the page as an event, through refuse. A closed peer
 * waits in closing_ for its grace time before it is destroyed.
 */
#include "rtc_engine.h"

#include "rtc_events.h"

using nlohmann::json;

namespace {
constexpr std::size_t kRememberedRefusals = 256;
}  // namespace

RtcEngine::RtcEngine(RtcEventQueue& events, RtcLimits limits)
    : events_(events), limits_(limits), budget_(limits.channels), thread_([this] { run(); }) {}

RtcEngine::~RtcEngine() { shutdown(); }

void RtcEngine::submit(std::vector<RtcDecoded> batch) {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back(std::move(batch));
    wake_.notify_one();
}

void RtcEngine::close_all() {
    std::lock_guard lock(mutex_);
    jobs_.emplace_back(true);
    wake_.notify_one();
}

// May be called again, as the destructor does: after the first join the thread is no longer
// joinable. It must not be called on the engine's own thread, which cannot join itself.
void RtcEngine::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

void RtcEngine::run() {
    // Done on this thread, so the constructor does not wait for it; batches submitted meanwhile
    // stay queued. A value here is the reason with which run_batch refuses every command.
    unavailable_ = rtc_warm_up();
    std::unique_lock lock(mutex_);
    while (true) {
        if (closing_.empty()) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        } else {
            // Each peer is appended with the same grace added to a steady clock, so the front one
            // is due first. On a timeout jobs stays empty and the loop goes straight on to
            // destroy_due_peer.
            wake_.wait_until(lock, closing_.front().at, [this] { return stopping_ || !jobs_.empty(); });
        }
        // Tested before the queue is taken, so jobs still waiting at shutdown are dropped, not
        // run.
        if (stopping_) break;
        std::deque<Job> jobs;
        jobs.swap(jobs_);
        lock.unlock();
        for (Job& job : jobs) {
            if (auto* batch = std::get_if<std::vector<RtcDecoded>>(&job)) {
                run_batch(*batch);
            } else {
                while (!peers_.empty()) close_peer(peers_.begin());
            }
        }
        destroy_due_peer();
        lock.lock();
    }
    lock.unlock();
    // Channels first, then a pause, so that peers see the close at once
    // rather than after their own timeouts.
    while (!peers_.empty()) close_peer(peers_.begin());
    // The last entry has the latest deadline, so one sleep covers them all.
    if (!closing_.empty()) std::this_thread::sleep_until(closing_.back().at);
    closing_.clear();
}

void RtcEngine::run_batch(std::vector<RtcDecoded>& batch) {
    for (RtcDecoded& item : batch) {
        if (auto* refusal = std::get_if<RtcRefusal>(&item)) {
            refuse(*refusal);
        } else if (unavailable_) {
            auto& command = std::get<RtcCommand>(item);
            refuse({command.pc, command.channel, command.request, "WebRTC is not available: " + *unavailable_});
        } else {
            run_command(std::get<RtcCommand>(item));
        }
    }
}

void RtcEngine::refuse(const RtcRefusal& refusal) {
    // A command with a request number is answered by "fail" carrying that number in "req"; with
    // request 0 it becomes a plain "error". A pc or channel of 0 is left out.
    json event = {{"e", refusal.request ? "fail" : "error"}, {"msg", refusal.text}};
    if (refusal.request) event["req"] = refusal.request;
    if (refusal.pc) event["pc"] = refusal.pc;
    if (refusal.channel) event["dc"] = refusal.channel;
    events_.push(event);
}

void RtcEngine::run_command(RtcCommand& c) {
    auto refuse_command = [&](std::string text) { refuse({c.pc, c.channel, c.request, std::move(text)}); };
    auto found = peers_.find(c.pc);
    if (c.op == RtcOp::CreatePeer) {
        if (found != peers_.end()) return refuse_command("connection " + std::to_string(c.pc) + " exists already");
        std::optional<std::string> error;
        auto peer = std::make_unique<RtcPeer>(c.pc, events_, budget_, incoming_ids_);
        if (peers_.size() >= limits_.connections)
            error = "too many open connections (at most " + std::to_string(limits_.connections) + ")";
        else
            error = peer->start(c.ice);
        if (!error) {
            peers_.emplace(c.pc, std::move(peer));
            return;
        }
        // Drops one entry at 256, so the map never grows beyond that. The reason is kept because
        // the page may already have sent more commands for this connection, which are then
        // answered with it.
        if (refused_.size() >= kRememberedRefusals) refused_.erase(refused_.begin());
        refused_[c.pc] = *error;
        return refuse_command(*error);
    }
    if (found == peers_.end()) {
        auto refused = refused_.find(c.pc);
        if (refused == refused_.end()) return refuse_command("no connection " + std::to_string(c.pc));
        // Closing a connection that was never made succeeds silently and forgets its reason.
        if (c.op == RtcOp::ClosePeer) {
            refused_.erase(refused);
            return;
        }
        return refuse_command("connection " + std::to_string(c.pc) + " could not be made: " + refused->second);
    }
    RtcPeer& peer = *found->second;
    std::optional<std::string> error;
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
        // The peer object outlives this call, since close_peer moves it to closing_; only found
        // becomes invalid.
        case RtcOp::ClosePeer: close_peer(found); break;
    }
    if (error) refuse_command(*error);
}

void RtcEngine::close_peer(std::map<int64_t, std::unique_ptr<RtcPeer>>::iterator it) {
    it->second->close_channels();
    // Ownership moves before the erase, which would otherwise destroy the peer at once, without
    // its grace time.
    closing_.push_back({std::move(it->second), std::chrono::steady_clock::now() + limits_.close_grace});
    peers_.erase(it);
}

// One at a time: a teardown can take tens of milliseconds on a loaded
// machine, and work queued meanwhile (the window closing, above all) must
// not wait behind a whole batch of them.
void RtcEngine::destroy_due_peer() {
    if (!closing_.empty() && closing_.front().at <= std::chrono::steady_clock::now()) closing_.erase(closing_.begin());
}
