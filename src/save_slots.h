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

// sfLoad({ID}): reads the slot file whole. Resolves with {"data","ok","path"}
// (each byte of the file that is not part of valid UTF-8 reaches the page as
// one U+FFFD), or {"err","ok","path"} when the file is missing, is not a
// regular file or cannot be read.
CallReply load_slot(const std::string& saves_dir, std::string_view args_json);

// Removes the temporary files that saves cut short by a crash left in
// saves_dir. A save under way in another instance of the program keeps its
// file locked, and that file stays.
void sweep_temporary_files(const std::string& saves_dir);

// Sweeps saves_dir, then binds "sfSave", then "sfLoad" on w. Each handler
// keeps its own copy of saves_dir.
void bind_save_slots(webview_t w, const std::string& saves_dir);
