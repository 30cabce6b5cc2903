// Notices when the page stops answering (its web process frozen, stopped or
// gone) so that its connections can be closed and the other players hear of
// it, instead of keeping a dead member in their room. Every second it asks
// the page for a trivial value; that runs on the page's own thread whatever
// the page's timers and frames do, so a merely hidden window still answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <webkit2/webkit2.h>

class RtcPageWatch {
public:
    // on_silent runs on the UI thread once the page has left a question
    // unanswered for silence_limit (and again after the next such spell),
    // or at once when its web process ends.
    RtcPageWatch(WebKitWebView* view, std::function<void()> on_silent,
                 std::chrono::milliseconds silence_limit = std::chrono::seconds(5));
    ~RtcPageWatch();  // stop()
    RtcPageWatch(const RtcPageWatch&) = delete;
    RtcPageWatch& operator=(const RtcPageWatch&) = delete;

    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};
