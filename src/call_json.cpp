/*
 * Reads JSON text as a stream of events and writes texts and flat objects of texts as ASCII JSON.
 * The reader walks the text once and reports values, member names and closings as it meets them,
 * so a receiver may have taken many events before an error turns up and must wait for the returned
 * result before relying on them. Reading and writing share one check of UTF-8 sequences but treat
 * a malformed one differently: the reader stops with an error, while the writer puts U+FFFD in its
 * place and goes on.
 */
#include "call_json.h"

#include <array>
#include <cstdint>
#include <vector>

namespace {

// A table of the bytes for which pred holds.
template <typename Pred>
constexpr std::array<bool, 256> byte_table(Pred pred) {
    std::array<bool, 256> table{};
    for (unsigned b = 0; b < 256; ++b) table[b] = pred(b);
    return table;
}

// Bytes that stand for themselves inside a JSON string read from the page.
constexpr auto kPlainIn = byte_table([](unsigned b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; });
// Bytes written as they are inside a reply's strings: printable ASCII.
constexpr auto kPlainOut = byte_table([](unsigned b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; });

bool in_range(std::string_view s, std::size_t i, unsigned char low, unsigned char high) {
    // Answering false past the end is what makes a truncated sequence count as malformed, with no
    // length check in the caller.
    if (i >= s.size()) return false;
    auto byte = static_cast<unsigned char>(s[i]);
    return byte >= low && byte <= high;
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// byte there does not start one: no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) return in_range(s, i + 1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
        // spell a surrogate.
        unsigned char low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
        return in_range(s, i + 1, low, high) && in_range(s, i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After F0, a second byte below 90 would be an overlong form; after F4, one above 8F would
        // pass U+10FFFF.
        unsigned char low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
        return in_range(s, i + 1, low, high) && in_range(s, i + 2, 0x80, 0xBF) && in_range(s, i + 3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The code point of the well-formed sequence of length n at s[i].
char32_t decode_sequence(std::string_view s, std::size_t i, std::size_t n) {
    // Indexed by the sequence length, each mask keeps the lead byte's payload bits. For C3 A9, n
    // is 2: C3 & 1F is 3, and 3 << 6 | 29 (hex) gives U+00E9.
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(s[i]) & kLeadBits[n];
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// Does no checking of its own: cp must be at most U+10FFFF and not a surrogate, which escape()
// sees to before calling.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

constexpr char32_t kReplacement = 0xFFFD;

// A pull-free parser in two alternating steps, value() and after_value(). Open arrays and objects
// are kept in a vector instead of on the call stack, so deeply nested text cannot exhaust the
// stack. It holds only a view of the text and a reference to the receiver, and both must outlive
// run().
class Reader {
public:
    Reader(std::string_view text, JsonEvents& events) : s_(text), events_(events) {}

    std::optional<std::string> run() {
        // Starting with a value means that empty or blank text fails with "unexpected end".
        Next next = Next::Value;
        while (next != Next::End) next = next == Next::Value ? value() : after_value();
        return error_;
    }

private:
    // What the text holds next: a value, what may follow a value, or nothing
    // more to read (its end, or an error).
    enum class Next { Value, AfterValue, End };

    // Reads one value; an array or object is only opened, and its first
    // member's name read.
    Next value() {
        skip_space();
        if (i_ >= s_.size()) return fail("unexpected end");
        switch (s_[i_]) {
            case '[':
            case '{': return open();
            case '"':
                if (!string(text_)) return Next::End;
                // The receiver gets a pointer to the buffer and may move the text out of it;
                // string() clears the buffer before using it again.
                events_.value(JsonKind::String, &text_);
                return Next::AfterValue;
            case 't': return literal("true", JsonKind::Boolean);
            case 'f': return literal("false", JsonKind::Boolean);
            case 'n': return literal("null", JsonKind::Null);
            // Whatever starts no other kind of value lands here too, and number() refuses it as an
            // unexpected character.
            default: return number();
        }
    }

    Next open() {
        const bool object = s_[i_++] == '{';
        events_.value(object ? JsonKind::Object : JsonKind::Array, nullptr);
        open_objects_.push_back(object);
        skip_space();
        // An empty array or object has to be closed here, because the next step would insist on a
        // value. That is also why "[]" is accepted and "[1,]" is not.
        if (i_ < s_.size() && s_[i_] == (object ? '}' : ']')) {
            ++i_;
            open_objects_.pop_back();
            events_.close();
            return Next::AfterValue;
        }
        return !object || member_name() ? Next::Value : Next::End;
    }

    // Closes what ends after a value and moves on to the next value.
    Next after_value() {
        // Loops so that a run of closings such as "]}]" is taken in one call, until a comma, an
        // error or the end of the outermost value.
        for (;;) {
            skip_space();
            if (open_objects_.empty()) return i_ == s_.size() ? Next::End : fail("unexpected text after the value");
            if (i_ >= s_.size()) return fail("unexpected end");
            const bool object = open_objects_.back();
            const char c = s_[i_++];
            if (c == ',') return !object || member_name() ? Next::Value : Next::End;
            if (c != (object ? '}' : ']')) return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
            open_objects_.pop_back();
            events_.close();
        }
    }

    bool member_name() {
        skip_space();
        if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a member name");
        if (!string(name_)) return false;
        // The name is reported before its colon has been checked, so a key event may be followed
        // by an error instead of a value.
        events_.key(name_);
        skip_space();
        if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':'");
        ++i_;
        return true;
    }

    Next literal(std::string_view word, JsonKind kind) {
        // A word cut short by the end of the text compares unequal. Trailing letters, as in
        // "truex", are left for after_value() to refuse.
        if (s_.substr(i_, word.size()) != word) return fail("unexpected character");
        i_ += word.size();
        events_.value(kind, nullptr);
        return Next::AfterValue;
    }

    std::size_t digits() {
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ - start;
    }

    // Checks only the grammar; the receiver learns that a number stood here but not which one.
    Next number() {
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        const std::size_t start = i_;
        const std::size_t whole = digits();
        if (whole == 0) return fail("unexpected character");
        // start lies after the sign, so "-01" is refused like "01", while "0" and "0.5" pass
        // because their whole part is one digit.
        if (whole > 1 && s_[start] == '0') return fail("leading zero in a number");
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (digits() == 0) return fail("expected a digit after '.'");
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (digits() == 0) return fail("expected a digit in the exponent");
        }
        events_.value(JsonKind::Number, nullptr);
        return Next::AfterValue;
    }

    // Reads the string starting at the quote here into out.
    bool string(std::string& out) {
        out.clear();
        ++i_;
        for (;;) {
            const std::size_t run = i_;
            while (i_ < s_.size() && kPlainIn[static_cast<unsigned char>(s_[i_])]) ++i_;
            // Plain bytes are copied a run at a time, so a large text with few escapes costs few
            // appends.
            out.append(s_, run, i_ - run);
            if (i_ >= s_.size()) return fail("unterminated string");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (c < 0x20) {
                return fail("control character in a string");
            } else {
                // Only bytes from 0x80 up get here: the lower ones are plain, a quote, a backslash
                // or a control character, all handled above.
                const std::size_t n = sequence_length(s_, i_);
                if (n == 0) return fail("invalid UTF-8 in a string");
                out.append(s_, i_, n);
                i_ += n;
            }
        }
    }

    // Moves i_ only on success, so an error reported by the caller points at the first of the
    // expected digits.
    std::optional<char32_t> hex4() {
        if (i_ + 4 > s_.size()) return std::nullopt;
        char32_t unit = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int digit = hex_digit(s_[i_ + k]);
            if (digit < 0) return std::nullopt;
            unit = unit * 16 + static_cast<char32_t>(digit);
        }
        i_ += 4;
        return unit;
    }

    bool escape(std::string& out) {
        if (++i_ >= s_.size()) return fail("unterminated string");
        const char c = s_[i_++];
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return fail("invalid escape in a string");
        }
        std::optional<char32_t> unit = hex4();
        if (!unit) return fail("expected four hexadecimal digits after \\u");
        if (is_high_surrogate(*unit) && s_.substr(i_, 2) == "\\u") {
            const std::size_t mark = i_;
            i_ += 2;
            std::optional<char32_t> low = hex4();
            if (low && is_low_surrogate(*low)) {
                append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
                return true;
            }
            i_ = mark;  // the next escape stands on its own
        }
        append_utf8(out, is_high_surrogate(*unit) || is_low_surrogate(*unit) ? kReplacement : *unit);
        return true;
    }

    void skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // Notes the first error; converts to false and to Next::End.
    struct Failed {
        operator bool() const { return false; }
        operator Next() const { return Next::End; }
    };
    // The empty result converts to whichever type the calling method returns, so each can write
    // return fail(...). The position is i_ at the time of the call, counted from zero.
    Failed fail(const char* what) {
        if (!error_) error_ = std::string(what) + " at byte " + std::to_string(i_);
        return {};
    }

    std::string_view s_;
    JsonEvents& events_;
    std::size_t i_ = 0;
    std::vector<bool> open_objects_;  // the arrays and objects open here, innermost last
    std::string text_, name_;
    std::optional<std::string> error_;
};

void append_escape(std::string& out, char32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Appends the escape of the byte or character at text[i]; returns its length.
std::size_t append_escaped(std::string& out, std::string_view text, std::size_t i) {
    switch (text[i]) {
        case '"': out += "\\\""; return 1;
        case '\\': out += "\\\\"; return 1;
        case '\b': out += "\\b"; return 1;
        case '\f': out += "\\f"; return 1;
        case '\n': out += "\\n"; return 1;
        case '\r': out += "\\r"; return 1;
        case '\t': out += "\\t"; return 1;
        default: break;
    }
    const std::size_t n = sequence_length(text, i);
    // Consuming a single byte gives each malformed byte its own U+FFFD and lets a valid character
    // right after it still be read.
    if (n == 0) {
        append_escape(out, kReplacement);
        return 1;
    }
    const char32_t cp = decode_sequence(text, i, n);
    if (cp < 0x10000) {
        append_escape(out, cp);
    } else {
        // The reverse of the joining in Reader::escape(): U+1F600 less 0x10000 is 0xF600, whose
        // upper bits give d83d and lower ten bits de00.
        append_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
        append_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    return n;
}

void append_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = i;
        while (i < text.size() && kPlainOut[static_cast<unsigned char>(text[i])]) ++i;
        out.append(text, run, i - run);
        // The run stopped at a byte that cannot stand as it is. append_escaped() returns at least
        // 1, so the loop always moves forward.
        if (i < text.size()) i += append_escaped(out, text, i);
    }
    out += '"';
}

}  // namespace

std::optional<std::string> read_json(std::string_view text, JsonEvents& events) { return Reader(text, events).run(); }

std::string ascii_json(const TextObject& object) {
    std::size_t size = 2;
    // Six covers a member's four quotes, colon and comma. Escapes can make the text longer; the
    // estimate only spares reallocations.
    for (const auto& [name, value] : object) size += name.size() + value.size() + 6;
    std::string out;
    out.reserve(size);
    out += '{';
    for (const auto& [name, value] : object) {
        // Only the opening brace is in out before the first member, so a greater size means a
        // comma is due.
        if (out.size() > 1) out += ',';
        append_string(out, name);
        out += ':';
        append_string(out, value);
    }
    out += '}';
    return out;
}

std::string ascii_json(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_string(out, text);
    return out;
}
