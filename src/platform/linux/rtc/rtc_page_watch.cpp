#include "rtc_page_watch.h"

struct RtcPageWatch::State {
    WebKitWebView* view;  // cleared by GObject when the view is finalized
    std::function<void()> on_silent;
    std::chrono::milliseconds silence_limit;
    std::chrono::steady_clock::time_point asked_at{};
    bool waiting = false;   // a question is out
    int ticks_waited = 0;   // ticks seen since it went out
    bool reported = false;  // this spell of silence has been reported
    bool stopped = false;
    unsigned timer = 0;
    gulong terminated_handler = 0;

    void report() {
        if (reported || stopped) return;
        reported = true;
        on_silent();
    }
};

namespace {

using State = RtcPageWatch::State;

// What an unanswered question holds: the watch's state, kept alive until
// the answer (or its cancellation) arrives.
struct Question {
    std::shared_ptr<State> state;
};

void on_answer(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Question> question(static_cast<Question*>(data));
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value) g_object_unref(value);
    State& state = *question->state;
    state.waiting = false;
    state.reported = false;
}

gboolean on_tick(gpointer data) {
    State& state = *static_cast<std::shared_ptr<State>*>(data)->get();
    if (!state.view) return G_SOURCE_CONTINUE;  // the window is going down; stop() ends the timer
    if (state.waiting) {
        // Both the time and the ticks must have passed: after the UI thread
        // itself was busy for a while, the answer may be waiting behind
        // this tick.
        const auto waited = std::chrono::steady_clock::now() - state.asked_at;
        if (++state.ticks_waited * std::chrono::seconds(1) >= state.silence_limit && waited >= state.silence_limit)
            state.report();
        return G_SOURCE_CONTINUE;
    }
    state.waiting = true;
    state.ticks_waited = 0;
    state.asked_at = std::chrono::steady_clock::now();
    webkit_web_view_evaluate_javascript(state.view, "0", -1, nullptr, nullptr, nullptr, on_answer,
                                        new Question{*static_cast<std::shared_ptr<State>*>(data)});
    return G_SOURCE_CONTINUE;
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<State*>(data)->report();
}

}  // namespace

RtcPageWatch::RtcPageWatch(WebKitWebView* view, std::function<void()> on_silent, std::chrono::milliseconds silence_limit)
    : state_(std::make_shared<State>(State{view, std::move(on_silent), silence_limit})) {
    state_->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, 1000, on_tick, new std::shared_ptr<State>(state_),
                                       [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    state_->terminated_handler = g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), state_.get());
    // The window takes the view down with it, before the program stops the
    // watch on its way out.
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&state_->view));
}

RtcPageWatch::~RtcPageWatch() { stop(); }

void RtcPageWatch::stop() {
    if (state_->stopped) return;
    state_->stopped = true;
    g_source_remove(state_->timer);
    if (!state_->view) return;
    g_signal_handler_disconnect(state_->view, state_->terminated_handler);
    g_object_remove_weak_pointer(G_OBJECT(state_->view), reinterpret_cast<gpointer*>(&state_->view));
}
