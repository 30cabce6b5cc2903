#include "bound_call.h"

#include <algorithm>
#include <cctype>
#include <list>
#include <utility>

using nlohmann::json;

namespace {

std::string ascii_json(const json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/true, json::error_handler_t::replace);
}

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned unit = 0;
    for (char c : text.substr(at, 4)) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The page's JSON writer escapes a lone UTF-16 surrogate as \uD800 and the
// like, which the JSON reader refuses. It stands for no character, so it
// becomes U+FFFD, as a text decoder would make it. Returns the repaired copy,
// or nothing when the text has no lone surrogate (the usual case: no copy).
std::optional<std::string> replace_lone_surrogates(std::string_view text) {
    std::optional<std::string> repaired;
    std::size_t i = text.find('\\');
    while (i != std::string_view::npos && i + 1 < text.size()) {
        std::optional<unsigned> unit = text[i + 1] == 'u' ? hex4(text, i + 2) : std::nullopt;
        if (!unit) {
            i = text.find('\\', i + 2);  // some other escape, such as \\ or \"
            continue;
        }
        std::optional<unsigned> next = text.substr(i + 6, 2) == "\\u" ? hex4(text, i + 8) : std::nullopt;
        if (is_high_surrogate(*unit) && next && is_low_surrogate(*next)) {
            i = text.find('\\', i + 12);
            continue;
        }
        if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
            if (!repaired) repaired.emplace(text);
            repaired->replace(i, 6, "\\ufffd");  // same length: positions in text stay valid
        }
        i = text.find('\\', i + 6);
    }
    return repaired;
}

enum class Kind { Null, Boolean, Number, String, Array, Object, Binary };

std::string kind_name(Kind kind) {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Boolean: return "a boolean";
        case Kind::Number: return "a number";
        case Kind::String: return "a string";
        case Kind::Array: return "an array";
        case Kind::Object: return "an object";
        case Kind::Binary: return "binary data";
    }
    return "an unknown value";
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Reads the argument list as a stream of parse events, so that members are
// seen in the order they were written (the last duplicate wins) and a large
// text is moved into its field instead of being copied out of a document.
class ArgsReader {
public:
    explicit ArgsReader(const TextRecord& record) : record_(record), values_(record.fields.size()) {}

    bool null() { return value(Kind::Null); }
    bool boolean(bool) { return value(Kind::Boolean); }
    bool number_integer(json::number_integer_t) { return value(Kind::Number); }
    bool number_unsigned(json::number_unsigned_t) { return value(Kind::Number); }
    bool number_float(json::number_float_t, const std::string&) { return value(Kind::Number); }
    bool binary(json::binary_t&) { return value(Kind::Binary); }
    bool string(std::string& text) { return value(Kind::String, &text); }
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        if (depth_ == kMemberDepth) member_ = field_index(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        syntax_error_ = e.what();
        return false;
    }

    DecodedArgs result() && {
        if (syntax_error_) return rejected("argument list is not valid JSON: " + *syntax_error_);
        if (!is_list_) return rejected("argument list is not a JSON array");
        if (elements_ != 1) return rejected("function arguments mismatch");
        if (mismatch_) return rejected(*mismatch_);
        return {std::move(values_), std::nullopt};
    }

private:
    // Nesting of the values this reader looks at: the list, its element and
    // the element's members.
    static constexpr int kListDepth = 0, kElementDepth = 1, kMemberDepth = 2;

    bool open(Kind kind) {
        value(kind);
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    // Every value, a container's opening included; text is set for strings.
    bool value(Kind kind, std::string* text = nullptr) {
        if (depth_ == kListDepth) {
            is_list_ = kind == Kind::Array;
        } else if (depth_ == kElementDepth) {
            ++elements_;
            if (kind != Kind::Object && kind != Kind::Null)
                note_mismatch(std::string(record_.name) + ": expected an object or null, got " + kind_name(kind));
        } else if (depth_ == kMemberDepth && member_) {
            if (kind == Kind::String) {
                values_[*member_] = std::move(*text);
            } else if (kind != Kind::Null) {
                note_mismatch(std::string(record_.name) + "." + std::string(record_.fields[*member_]) +
                              ": expected a string or null, got " + kind_name(kind));
            }
            member_.reset();
        }
        return true;
    }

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
    std::optional<std::string> syntax_error_;
};

struct BoundCall {
    webview_t window;
    CallHandler handler;
};

// The web view's bridge cannot read a call whose JSON text holds a raw U+007F
// (the page's JSON writer leaves it unescaped), and hands the handler an empty
// argument list instead. Before any page script runs, this wraps the bridge's
// sending function so that each such character travels as the equivalent
// escape \u007f; it can stand only inside a string there.
constexpr const char* kEscapeDeleteScript = R"js(
(function () {
  var send = window.external.invoke;
  window.external.invoke = function (s) { return send(s.replace(/\x7f/g, "\\u007f")); };
})();
)js";

void answer_call(const char* seq, const char* args_json, void* arg) {
    const auto& call = *static_cast<const BoundCall*>(arg);
    CallReply reply = call.handler(args_json);
    webview_return(call.window, seq, reply.status, reply.json.c_str());
}

}  // namespace

CallReply resolve_reply(const json& result) { return {0, ascii_json(result)}; }

CallReply reject_reply(std::string_view text) { return {-1, ascii_json(std::string(text))}; }

DecodedArgs decode_args(std::string_view args_json, const TextRecord& record) {
    std::optional<std::string> repaired = replace_lone_surrogates(args_json);
    ArgsReader reader(record);
    json::sax_parse(repaired ? std::string_view(*repaired) : args_json, &reader);
    return std::move(reader).result();
}

void bind_call(webview_t w, const std::string& name, CallHandler handler) {
    // The web view keeps a bare pointer to each binding's context for as long
    // as it lives, so contexts are never freed; a list keeps their addresses.
    static std::list<BoundCall> calls;
    bool first_on_window = std::none_of(calls.begin(), calls.end(), [w](const BoundCall& c) { return c.window == w; });
    if (first_on_window) webview_init(w, kEscapeDeleteScript);
    calls.push_back({w, std::move(handler)});
    webview_bind(w, name.c_str(), answer_call, &calls.back());
}
