// The convention of the page's bound calls: how a call's argument list, JSON
// text made by the page, becomes a record of text fields, and how the host's
// answer settles the promise the page holds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview.h"

// What settles one call: status 0 resolves the page's promise with json (an
// object), -1 rejects it with json (a string, so the page gets a plain text).
struct CallReply {
    int status;
    std::string json;
    bool operator==(const CallReply&) const = default;
};

// The web view pastes the reply into script through an escaping step that
// mangles bytes 0x7f-0x9f, which are part of most non-ASCII UTF-8 characters;
// both replies are therefore pure ASCII JSON. Invalid UTF-8 (from a path, say)
// becomes U+FFFD rather than failing.
CallReply resolve_reply(const nlohmann::json& result);
CallReply reject_reply(std::string_view text);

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

// Answers one call from its argument list's JSON text.
using CallHandler = std::function<CallReply(std::string_view args_json)>;

// Binds name on w. The web view runs handler on the UI thread, one call at a
// time in the order the page made them; the reply settles the call's promise
// when the UI loop next runs, after handler has returned. The binding lasts as
// long as the process. Bind before navigating: the first binding on a window
// also installs a page script that lets the bridge carry U+007F.
void bind_call(webview_t w, const std::string& name, CallHandler handler);
