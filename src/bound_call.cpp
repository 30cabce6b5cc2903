#include "bound_call.h"

#include <algorithm>
#include <list>
#include <new>
#include <utility>

#include "call_window.h"

namespace {

std::string kind_name(JsonKind kind) {
    switch (kind) {
        case JsonKind::Null: return "null";
        case JsonKind::Boolean: return "a boolean";
        case JsonKind::Number: return "a number";
        case JsonKind::String: return "a string";
        case JsonKind::Array: return "an array";
        case JsonKind::Object: return "an object";
    }
    return "an unknown value";
}

// ASCII letters only, whatever the locale: in a Turkish one, tolower('I') is
// not 'i', and "id" would no longer match ID.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes the argument list's parts as they are read, so that members are seen
// in the order they were written (the last duplicate wins) and a large text
// is moved into its field instead of being copied out of a document.
class ArgsReader final : public JsonEvents {
public:
    explicit ArgsReader(const TextRecord& record) : record_(record), values_(record.fields.size()) {}

    void value(JsonKind kind, std::string* text) override {
        if (depth_ == kListDepth) {
            is_list_ = kind == JsonKind::Array;
        } else if (depth_ == kElementDepth) {
            ++elements_;
            if (kind != JsonKind::Object && kind != JsonKind::Null)
                note_mismatch(std::string(record_.name) + ": expected an object or null, got " + kind_name(kind));
        } else if (depth_ == kMemberDepth && member_) {
            if (kind == JsonKind::String) {
                values_[*member_] = std::move(*text);
            } else if (kind != JsonKind::Null) {
                note_mismatch(std::string(record_.name) + "." + std::string(record_.fields[*member_]) +
                              ": expected a string or null, got " + kind_name(kind));
            }
            member_.reset();
        }
        if (kind == JsonKind::Array || kind == JsonKind::Object) ++depth_;
    }
    void key(const std::string& name) override {
        if (depth_ == kMemberDepth) member_ = field_index(name);
    }
    void close() override { --depth_; }

    DecodedArgs result(std::optional<std::string> syntax_error) && {
        if (syntax_error) return rejected("argument list is not valid JSON: " + *syntax_error);
        if (!is_list_) return rejected("argument list is not a JSON array");
        if (elements_ != 1) return rejected("function arguments mismatch");
        if (mismatch_) return rejected(*mismatch_);
        return {std::move(values_), std::nullopt};
    }

private:
    // Nesting of the values this reader looks at: the list, its element and
    // the element's members.
    static constexpr int kListDepth = 0, kElementDepth = 1, kMemberDepth = 2;

    std::optional<std::size_t> field_index(std::string_view name) const {
        for (std::size_t i = 0; i < record_.fields.size(); ++i) {
            if (same_ignoring_case(name, record_.fields[i])) return i;
        }
        return std::nullopt;
    }

    void note_mismatch(std::string text) {
        if (!mismatch_) mismatch_ = std::move(text);
    }

    static DecodedArgs rejected(std::string text) { return {{}, std::move(text)}; }

    const TextRecord& record_;
    std::vector<std::string> values_;
    int depth_ = kListDepth;
    bool is_list_ = false;
    int elements_ = 0;
    std::optional<std::size_t> member_;
    std::optional<std::string> mismatch_;
};


struct BoundCall {
    CallWindow* window;
    CallHandler handler;
    std::string page_origin;
    std::string refusal;  // the rejection of a call from another origin
};

// The call's reply: the handler's, or the refusal for a document of another
// origin (decided on the UI thread, when the call is made).
CallReply reply_to(const BoundCall& call, bool from_page, std::string_view args_json) {
    return from_page ? answer_call(call.handler, args_json) : reject_reply(call.refusal);
}

// Runs on the UI thread: hands the call to the window's worker, with copies of
// what the web view lends only for the duration of this function. A call too
// large to copy is rejected, in its turn.
void queue_call(const char* seq, const char* args_json, void* arg) {
    auto* call = static_cast<const BoundCall*>(arg);
    CallWindow& window = *call->window;
    const bool from_page = shows_page_of(window, call->page_origin);
    try {
        call_worker(window).push([call, &window, from_page, seq = std::string(seq), args = std::string(args_json)] {
            settle_call(window, seq, reply_to(*call, from_page, args));
        });
    } catch (...) {
        call_worker(window).push([&window, seq = std::string(seq)] { settle_call(window, seq, kOutOfMemory); });
    }
}

// Runs on the UI thread and answers there at once: for calls that only hand
// their work on and must not wait behind the file work of other calls.
void answer_now(const char* seq, const char* args_json, void* arg) {
    auto* call = static_cast<const BoundCall*>(arg);
    settle_call(*call->window, seq, reply_to(*call, shows_page_of(*call->window, call->page_origin), args_json));
}

}  // namespace

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

CallReply resolve_reply(const TextObject& result) { return {0, ascii_json(result)}; }

CallReply reject_reply(std::string_view text) { return {-1, ascii_json(text)}; }

DecodedArgs decode_args(std::string_view args_json, const TextRecord& record) {
    ArgsReader reader(record);
    std::optional<std::string> syntax_error = read_json(args_json, reader);
    return std::move(reader).result(std::move(syntax_error));
}

std::string failure_text(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unexpected failure";
    }
}

CallReply answer_call(const CallHandler& handler, std::string_view args_json) noexcept {
    try {
        return handler(args_json);
    } catch (...) {
        try {
            return reject_reply(failure_text(std::current_exception()));
        } catch (...) {
            return kOutOfMemory;
        }
    }
}

CallWorker::CallWorker() : thread_([this] { run(); }) {}

CallWorker::~CallWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void CallWorker::push(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

bool CallWorker::drain_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [this] { return jobs_.empty() && !busy_; });
}

void CallWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and every job done
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job answers its own failures; one that cannot must not end
            // the program.
        }
        job = nullptr;  // what it holds goes before the worker counts as idle
        lock.lock();
        busy_ = false;
        if (jobs_.empty()) idle_.notify_all();
    }
}

void bind_call(webview_t w, const std::string& name, const std::string& page_origin, CallHandler handler, CallThread thread) {
    // Kept as long as the process: the web view keeps bare pointers into
    // these, and a list keeps their addresses.
    static std::list<BoundCall> calls;
    calls.push_back({&call_window(w), std::move(handler), page_origin, name + " is offered to the program's own page only"});
    webview_bind(w, name.c_str(), thread == CallThread::Worker ? queue_call : answer_now, &calls.back());
}

bool finish_calls_by(webview_t w, std::chrono::steady_clock::time_point deadline) {
    return call_worker(call_window(w)).drain_until(deadline);
}
