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

// sfSave in a copy of the program that is not the saves directory's writer:
// the call is checked as save_slot checks it, then resolves with "ok"
// "false" and an "err" that says another copy is running, and no folder or
// file is touched.
CallReply refuse_save(const std::string& saves_dir, std::string_view args_json);

// sfLoad({ID}): reads the slot file whole. Resolves with {"data","ok","path"}
// (each byte of the file that is not part of valid UTF-8 reaches the page as
// one U+FFFD), or {"err","ok","path"} when the file is missing, is not a
// regular file or cannot be read.
CallReply load_slot(const std::string& saves_dir, std::string_view args_json);

// sfRemove({ID}): removes the slot file, so that a deleted world leaves
// nothing behind. The identifier is checked as for a save; a slot that does
// not exist is already removed, and resolves with "ok" "true". Only a slot
// file is removed: a folder or anything else under the slot's name stays,
// and resolves with "ok" "false" and "err". The removal is made durable
// before the call is answered.
CallReply remove_slot(const std::string& saves_dir, std::string_view args_json);

// sfRemove in a copy of the program that is not the writer: checked as
// remove_slot checks it, then refused as refuse_save refuses, touching
// nothing.
CallReply refuse_remove(const std::string& saves_dir, std::string_view args_json);

// Removes the temporary files that saves cut short by a crash left in
// saves_dir. A save under way in another instance of the program keeps its
// file locked, and that file stays.
void sweep_temporary_files(const std::string& saves_dir);

// One running copy of the program at a time writes the slots of a saves
// directory, so that two copies never replace each other's world. The first
// copy to start takes an advisory lock (flock) on the file ".lock" in
// saves_dir and holds it as long as it runs; the lock goes with the process,
// however it ends. Answers whether this process holds it now. When the lock
// file cannot even be opened, no other copy can hold it either: this copy
// writes, and its saves report their own failures.
bool take_writer_lock(const std::string& saves_dir);

// Takes the writer lock on saves_dir; the writer sweeps saves_dir, any other
// copy refuses every save and tells its page so before the page's own
// scripts run (window.sfSavesInUse is true). Then
// binds "sfSave", "sfLoad", then "sfRemove" on w, for documents of
// page_origin only.
// Each handler keeps its own copy of saves_dir. Answers whether this copy
// is the writer.
bool bind_save_slots(webview_t w, const std::string& saves_dir, const std::string& page_origin);
