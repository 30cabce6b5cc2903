// The slot files on the system's own file system: what save_slots.cpp needs
// of it, made for each system in src/platform/. Every error is a text
// "op path: reason" naming the slot's path, never a temporary file's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the system's file system would make of the slot id (already checked
// for separators, colons, NUL, "." and ".."): the rejection text for an id
// that would name another file or a device there, or one that would be
// stored under another name; nothing when the id is fine. May look at the
// files of saves_dir.
std::optional<std::string> refuse_slot_id(const std::string& saves_dir, const std::string& id);

// Replaces the file at path, which lies in dir, by one holding exactly data:
// a temporary file beside it, flushed to disk, then put in its place, so that
// a crash leaves either the old content or the new one.
std::optional<std::string> replace_file(const std::string& dir, const std::string& path, std::string_view data);

// Reads the regular file at path whole into content.
std::optional<std::string> read_file(const std::string& path, std::string& content);

// Removes the slot file at path in dir if it is a file (a link is removed,
// never followed); a missing file is no failure.
std::optional<std::string> remove_file(const std::string& dir, const std::string& path);
