// The page's save-slot calls, sfSave and sfLoad: named texts kept as files
// "ID.json" in the saves directory.
#pragma once

#include <string>
#include <string_view>

#include "bound_call.h"
#include "webview.h"

// sfSave({ID, Data}): makes the saves directory if it is missing, then
// replaces the slot file whole with Data. The new content goes to a temporary
// file beside the slot, is flushed to disk and then renamed over the slot, so
// a crash, a full disk or a power cut leaves either the old content or the new
// one, never a part. Resolves with {"ok","path"} and "err" on failure.
CallReply save_slot(const std::string& saves_dir, std::string_view args_json);

// sfLoad({ID}): reads the slot file whole. Resolves with {"data","ok","path"},
// or {"err","ok","path"} when the file is missing or cannot be read.
CallReply load_slot(const std::string& saves_dir, std::string_view args_json);

// text with each byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD, one for each such byte.
std::string to_valid_utf8(std::string text);

// Binds "sfSave", then "sfLoad" on w. Each handler keeps its own copy of
// saves_dir.
void bind_save_slots(webview_t w, const std::string& saves_dir);
