// The convention of the page's bound calls: how a call's argument list, JSON
// text made by the page, becomes a record of text fields, and how the host's
// answer settles the promise the page holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "call_json.h"
#include "webview.h"

// What settles one call: status 0 resolves the page's promise with json (an
// object), -1 rejects it with json (a string, so the page gets a plain text).
struct CallReply {
    int status;
    std::string json;
    bool operator==(const CallReply&) const = default;
};

// Both replies are pure ASCII JSON, which every way into the page carries
// unchanged (the web view's own reply path mangles bytes 0x7f-0x9f, which are
// part of most non-ASCII UTF-8 characters). Each byte of invalid UTF-8 (in
// a slot file or a path, say) becomes one U+FFFD rather than failing.
CallReply resolve_reply(const TextObject& result);
CallReply reject_reply(std::string_view text);

// The rejection when even making a reply runs out of memory.
inline const CallReply kOutOfMemory{-1, R"("out of memory")"};

// A record whose fields all hold texts, such as SaveArgs with ID and Data.
struct TextRecord {
    std::string_view name;
    std::vector<std::string_view> fields;
};

// The argument list decoded into a record: each field's text in the order of
// TextRecord::fields, or the text the call is rejected with.
struct DecodedArgs {
    std::vector<std::string> values;
    std::optional<std::string> rejection;
};

// The list must hold exactly one element ("function arguments mismatch"
// otherwise), an object or null. Object members match fields whatever their
// letter case, and the last of duplicates wins; a missing or null member
// leaves its field as it is (empty); other members are ignored. Any other
// element kind, or a matched member that is neither a string nor null, is
// rejected with a text naming the field and the kind it got.
DecodedArgs decode_args(std::string_view args_json, const TextRecord& record);

// Whether two member names match in any letter case (ASCII only), as the
// calls' members are matched.
bool same_ignoring_case(std::string_view a, std::string_view b);

// Answers one call from its argument list's JSON text.
using CallHandler = std::function<CallReply(std::string_view args_json)>;

// The text a call is rejected with when its handler ends with failure, an
// exception: "out of memory" for std::bad_alloc, what() for other standard
// exceptions.
std::string failure_text(std::exception_ptr failure);

// handler's reply to args_json; an exception becomes a rejection with its
// failure_text instead of ending the program.
CallReply answer_call(const CallHandler& handler, std::string_view args_json) noexcept;

// One background thread that runs jobs one at a time, in the order they were
// pushed. Destroying it finishes the jobs already pushed.
class CallWorker {
public:
    CallWorker();
    ~CallWorker();
    CallWorker(const CallWorker&) = delete;
    CallWorker& operator=(const CallWorker&) = delete;

    void push(std::function<void()> job);
    // Waits until every job pushed so far has finished, or until deadline;
    // answers whether they all finished.
    bool drain_until(std::chrono::steady_clock::time_point deadline);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false, stopping_ = false;
    std::thread thread_;  // last: it starts once the members above exist
};

// Binds name on w, for the program's own page: a call from a document of
// any other origin than page_origin ("http://127.0.0.1:PORT") is rejected
// with "NAME is offered to the program's own page only", and handler never
// runs. Each call is answered by handler on a background thread that the
// window's calls share, so file work never stalls the UI thread; the calls
// are answered one at a time in the order the page made them (a load made
// right after a save sees the saved content), and each reply settles its
// call's promise when the UI loop next runs. Once the window is destroyed,
// the calls already made are still carried out but no longer answered. The
// binding lasts as long as the process. Bind before navigating: the first
// binding on a window also installs a page script that lets the bridge carry
// U+007F.
//
// CallThread::Ui instead answers each call on the UI thread as it arrives,
// for calls that only hand their work on and must not wait behind another
// call's file work.
enum class CallThread { Worker, Ui };
void bind_call(webview_t w, const std::string& name, const std::string& page_origin, CallHandler handler,
               CallThread thread = CallThread::Worker);

// Waits until the calls made on w so far have been carried out (a save the
// page made as it closed must not be cut short), but no longer than
// deadline: a file operation that hangs must not keep the program from
// ending. Answers whether they all were.
bool finish_calls_by(webview_t w, std::chrono::steady_clock::time_point deadline);
