// The JSON text of the bound calls: reading a call's argument list and
// writing its reply. Both go over large texts (a whole save slot) in runs of
// plain characters, copied at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

enum class JsonKind { Null, Boolean, Number, String, Array, Object };

// Receives the parts of a JSON text in the order they stand.
class JsonEvents {
public:
    // Every value; for an array or object, when it opens. text is the decoded
    // string for a string value (the receiver may move it away), else null.
    virtual void value(JsonKind kind, std::string* text) = 0;
    // An object member's name, before its value.
    virtual void key(const std::string& name) = 0;
    // The end of the array or object opened last.
    virtual void close() = 0;

protected:
    ~JsonEvents() = default;
};

// Reads text as one JSON value, as RFC 8259 has it, and hands its parts to
// events. An escaped lone UTF-16 surrogate (the page's JSON writer makes
// these from a lone surrogate in a string) stands for no character and
// becomes U+FFFD, as a text decoder would make it. Returns what is wrong with
// a text that is not JSON. Nesting has no limit and takes no stack.
std::optional<std::string> read_json(std::string_view text, JsonEvents& events);

// A JSON object of text members, written in the order of their names.
using TextObject = std::map<std::string, std::string>;

// The object as JSON text of ASCII characters only: everything else is
// escaped as \uXXXX, and each byte that is not part of a well-formed UTF-8
// sequence becomes one U+FFFD.
std::string ascii_json(const TextObject& object);
std::string ascii_json(std::string_view text);
