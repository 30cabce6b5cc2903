#include "save_slots.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "files.h"
#include "slot_files.h"

namespace {

const TextRecord kSaveArgs{"SaveArgs", {"ID", "Data"}};
const TextRecord kLoadArgs{"LoadArgs", {"ID"}};
const TextRecord kRemoveArgs{"RemoveArgs", {"ID"}};

// Why a save of a copy that is not the writer is refused.
constexpr std::string_view kNotWriter = "the saves are in use by another running copy of the program";

// Tells the page of a copy that is not the writer, before its own scripts
// run, that its saves are refused.
constexpr const char* kSavesInUseScript = "window.sfSavesInUse = true;";

// Turns an empty identifier into "default". Returns the rejection text for an
// identifier that could name a place other than a file of the saves
// directory: one holding a separator, a colon or NUL (which would cut the
// path short), or "." or "..".
std::optional<std::string> check_slot_id(std::string& id) {
    if (id.empty()) id = "default";
    if (id == "." || id == ".." || id.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
        return "invalid slot identifier \"" + id + "\": it may not hold \"/\", \"\\\", \":\" or NUL, nor be \".\" or \"..\"";
    return std::nullopt;
}

// The call's record, its identifier (the first field) checked, then checked
// for what the system's file system would make of it.
DecodedArgs decode_slot_args(const std::string& saves_dir, std::string_view args_json, const TextRecord& record) {
    DecodedArgs args = decode_args(args_json, record);
    if (!args.rejection) args.rejection = check_slot_id(args.values[0]);
    if (!args.rejection) args.rejection = refuse_slot_id(saves_dir, args.values[0]);
    return args;
}

// The saves directory and the file name, joined by the system's separator.
std::string slot_path(const std::string& saves_dir, const std::string& id) {
    return saves_dir + static_cast<char>(std::filesystem::path::preferred_separator) + id + ".json";
}

TextObject slot_result(const std::string& path, const std::optional<std::string>& error) {
    TextObject result{{"ok", error ? "false" : "true"}, {"path", path}};
    if (error) result["err"] = *error;
    return result;
}

}  // namespace

CallReply save_slot(const std::string& saves_dir, std::string_view args_json) {
    DecodedArgs args = decode_slot_args(saves_dir, args_json, kSaveArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    if (auto error = make_dir_all(saves_dir)) return reject_reply(*error);
    const std::string path = slot_path(saves_dir, args.values[0]);
    return resolve_reply(slot_result(path, replace_file(saves_dir, path, args.values[1])));
}

CallReply refuse_save(const std::string& saves_dir, std::string_view args_json) {
    DecodedArgs args = decode_slot_args(saves_dir, args_json, kSaveArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    const std::string path = slot_path(saves_dir, args.values[0]);
    return resolve_reply(slot_result(path, path_error("write", path, kNotWriter)));
}

CallReply remove_slot(const std::string& saves_dir, std::string_view args_json) {
    DecodedArgs args = decode_slot_args(saves_dir, args_json, kRemoveArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    const std::string path = slot_path(saves_dir, args.values[0]);
    return resolve_reply(slot_result(path, remove_file(saves_dir, path)));
}

CallReply refuse_remove(const std::string& saves_dir, std::string_view args_json) {
    DecodedArgs args = decode_slot_args(saves_dir, args_json, kRemoveArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    const std::string path = slot_path(saves_dir, args.values[0]);
    return resolve_reply(slot_result(path, path_error("remove", path, kNotWriter)));
}

CallReply load_slot(const std::string& saves_dir, std::string_view args_json) {
    DecodedArgs args = decode_slot_args(saves_dir, args_json, kLoadArgs);
    if (args.rejection) return reject_reply(*args.rejection);
    const std::string path = slot_path(saves_dir, args.values[0]);
    std::string content;
    std::optional<std::string> error = read_file(path, content);
    TextObject result = slot_result(path, error);
    if (!error) result["data"] = std::move(content);
    return resolve_reply(result);
}

bool bind_save_slots(webview_t w, const std::string& saves_dir, const std::string& page_origin) {
    const bool writer = take_writer_lock(saves_dir);
    if (writer) {
        sweep_temporary_files(saves_dir);
        bind_call(w, "sfSave", page_origin, [saves_dir](std::string_view args_json) { return save_slot(saves_dir, args_json); });
    } else {
        webview_init(w, kSavesInUseScript);
        bind_call(w, "sfSave", page_origin, [saves_dir](std::string_view args_json) { return refuse_save(saves_dir, args_json); });
    }
    bind_call(w, "sfLoad", page_origin, [saves_dir](std::string_view args_json) { return load_slot(saves_dir, args_json); });
    const auto remove = writer ? remove_slot : refuse_remove;
    bind_call(w, "sfRemove", page_origin, [saves_dir, remove](std::string_view args_json) { return remove(saves_dir, args_json); });
    return writer;
}
