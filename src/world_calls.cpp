/*
 * Turns the page's JSON calls on world databases into store operations, and their outcomes back
 * into JSON replies. A bound call reaches WorldCalls::call, which picks a handler by name; the
 * handler reads its argument through Args, which notes the first fault, and looks at rejection()
 * before it goes to the store. Faulty arguments are answered with reject_reply, while failures the
 * store reports travel as an ordinary reply whose "ok" is "false". A save may arrive in pieces,
 * gathered in held_ under held_mutex_ until the last one is written. An export needs its path
 * allowed beforehand through sfWorldChooseExport.
 */
#include "world_calls.h"

#include <algorithm>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "export_dialog.h"
#include "base64.h"
#include "slot_migration.h"

using nlohmann::json;

// Each name needs an entry in the table inside WorldCalls::call, or the bound call is answered
// with "no such call". The size is repeated in the header's declaration.
const char* const kWorldCallNames[10] = {"sfWorldSave",    "sfWorldLoad",    "sfWorldList",   "sfWorldDelete", "sfWorldBackup",
                                         "sfWorldBackups", "sfWorldRestore", "sfWorldExport", "sfWorldImport", "sfWorldMigrate"};

namespace {

// Import files are taken up to this size; the argument carrying one as
// base64 may be a third larger.
constexpr std::size_t kMaxImportBytes = std::size_t{64} << 20;

// The library's signed, unsigned and floating types all fall to the default, so -3 and 1.5 are
// both "a number" in an error text.
std::string kind_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        default: return "a number";
    }
}

// A call's argument: its one element, an object or null, whose members are
// matched by name whatever their letter case (the last of duplicates wins),
// as for the slot calls. Members that are missing or null are empty.
class Args {
public:
    // After a failure the getters still work and simply find nothing, so a handler can read all
    // its members first and look at rejection() once.
    Args(std::string_view args_json, std::string record) : record_(std::move(record)) {
        // The false makes a syntax error come back as a discarded value instead of an exception.
        json list = json::parse(args_json, nullptr, false);
        if (list.is_discarded()) {
            fail("argument list is not valid JSON");
        } else if (!list.is_array()) {
            fail("argument list is not a JSON array");
        } else if (list.size() != 1) {
            fail("function arguments mismatch");
        } else {
            element_ = std::move(list[0]);
            if (!element_.is_object() && !element_.is_null()) fail(record_ + ": expected an object or null, got " + kind_name(element_));
        }
    }

    const std::optional<std::string>& rejection() const { return rejection_; }

    // The member, or null.
    const json& get(std::string_view name) const {
        // Static, so the reference returned for a missing member stays valid; one to a found
        // member points into element_ and lives only as long as this Args.
        static const json null;
        const json* found = &null;
        if (element_.is_object())
            for (const auto& [key, value] : element_.items())
                if (same_ignoring_case(key, name)) found = &value;
        return *found;
    }

    // Gives "" for a missing or null member and for one of the wrong type, but only the latter
    // records a rejection.
    std::string text(std::string_view name) {
        const json& v = get(name);
        if (v.is_string()) return v.get<std::string>();
        if (!v.is_null()) mismatch(name, "a string", v);
        return {};
    }

    // Compares the library's exact type: a plain 5 parses as number_unsigned, while -1 and 1.0 do
    // not, so asking for that type refuses both. The value is handed back even on a mismatch, so
    // its type is settled only while rejection() is empty.
    const json& typed(std::string_view name, json::value_t type, const char* expected) {
        const json& v = get(name);
        if (!v.is_null() && v.type() != type) mismatch(name, expected, v);
        return v;
    }

    // The world id member "ID", checked.
    std::string world_id(std::string_view name = "ID") {
        // An ID of the wrong type reads as "" here, and its type error, recorded first, stays the
        // one reported.
        std::string id = text(name);
        if (auto bad = check_world_id(id); bad && !rejection_) fail(*bad);
        return id;
    }

    // Later faults are dropped, so the order in which a handler reads its members decides which of
    // several faults the page is told.
    void fail(std::string text) {
        if (!rejection_) rejection_ = std::move(text);
    }
    void mismatch(std::string_view name, const char* expected, const json& got) {
        fail(record_ + "." + std::string(name) + ": expected " + expected + " or null, got " + kind_name(got));
    }

private:
    // Heads the error texts, as in "WorldSaveArgs.ID: expected a string or null, got a number".
    std::string record_;
    json element_;
    std::optional<std::string> rejection_;
};

// Escapes non-ASCII characters and replaces invalid UTF-8, which would otherwise make dump()
// throw. Store failures pass through here with the same leading 0, so the page tells them by "ok".
CallReply reply(const json& result) { return {0, result.dump(-1, ' ', true, json::error_handler_t::replace)}; }

// The flag is text and not a JSON boolean, here and in failed(), so the page has to compare it as
// a string: "false" is truthy in JavaScript.
json ok(const std::string& path) { return {{"ok", "true"}, {"path", path}}; }

CallReply failed(const std::string& path, const StoreError& e) {
    return reply({{"ok", "false"}, {"path", path}, {"code", code_name(e.code)}, {"err", e.text}});
}

// When e is set, more is dropped, so callers may build it from whatever the store left in its
// outputs. On success update() would let more replace "ok" or "path"; the callers here use neither
// name.
CallReply result(const std::string& path, const StoreResult& e, json more = json::object()) {
    if (e) return failed(path, *e);
    json r = ok(path);
    r.update(more);
    return reply(r);
}

// [rx, rz] at the start of an array, both whole numbers within int32.
std::optional<RegionKey> key_of(const json& pair) {
    if (!pair.is_array() || pair.size() < 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer()) return std::nullopt;
    const auto rx = pair[0].get<std::int64_t>(), rz = pair[1].get<std::int64_t>();
    // The cast loses the upper bits of a number beyond int32 and the comparison with the wide
    // value notices: 2147483648 becomes -2147483648 and is refused. Array length is left to the
    // callers, which want 3 elements in Regions and 2 in Removed.
    const RegionKey key{static_cast<std::int32_t>(rx), static_cast<std::int32_t>(rz)};
    if (key.rx != rx || key.rz != rz) return std::nullopt;
    return key;
}

json meta_json(const Meta& meta) {
    json out = json::object();
    for (const auto& [key, value] : meta) {
        // Whatever is not a number is taken for a string, so a further alternative in Meta's
        // values would make std::get throw here.
        if (const auto* n = std::get_if<std::int64_t>(&value)) out[key] = *n;
        else out[key] = std::get<std::string>(value);
    }
    return out;
}

json regions_json(const Regions& regions) {
    json out = json::array();
    // The same three-element shape that save() reads from "Regions".
    for (const auto& [key, cells] : regions) out.push_back({key.rx, key.rz, base64_encode(cells)});
    return out;
}

std::int64_t count_cells(const Regions& regions) {
    std::int64_t n = 0;
    // Whole division: bytes short of a full record are not counted.
    for (const auto& [key, cells] : regions) n += static_cast<std::int64_t>(cells.size() / kRecordBytes);
    return n;
}

// "Blocks": how many kinds of block the page knows; cells of others are
// refused. 256 when not given.
unsigned block_limit(Args& args) {
    const json& v = args.typed("Blocks", json::value_t::number_unsigned, "a whole number from 1 to 256");
    if (v.is_null()) return 256;
    const auto n = v.get<std::uint64_t>();
    if (n < 1 || n > 256) args.fail("Blocks: expected a whole number from 1 to 256");
    // A number out of range is refused above and clamped as well, so the limit returned is within
    // 1 to 256 even before rejection() is looked at: 0 gives 1 and 300 gives 256.
    return static_cast<unsigned>(std::clamp<std::uint64_t>(n, 1, 256));
}

// "Pieces" (how many the save is handed over in, 1 when not given) and
// "Piece" (this one's number, from 0).
WorldCalls::SavePiece piece_of(Args& args) {
    const json& count = args.typed("Pieces", json::value_t::number_unsigned, "a whole number from 1");
    const json& number = args.typed("Piece", json::value_t::number_unsigned, "a whole number from 0");
    // With both members left out this is piece 0 of 1, a whole save in a single call.
    const WorldCalls::SavePiece piece{number.is_number() ? number.get<std::uint64_t>() : 0, count.is_number() ? count.get<std::uint64_t>() : 1};
    // Pieces 3 allows Piece 0, 1 and 2. Without Pieces the count is 1, so Piece can only be 0.
    if (piece.count == 0 || piece.number >= piece.count) args.fail("WorldSaveArgs.Piece: expected Piece below Pieces, from 0");
    return piece;
}

}  // namespace

// saves_dir_ is declared before store_ and so copies the parameter before it is moved from; with
// the two declared the other way round it would copy a moved-from string.
WorldCalls::WorldCalls(std::string saves_dir, bool writer) : saves_dir_(saves_dir), store_(std::move(saves_dir), writer) {}

// Runs on the UI thread while export_world may be reading the set on the call worker, hence the
// lock. Paths are only added, so one chosen once stays allowed for the life of this object.
void WorldCalls::allow_export_path(const std::string& path) {
    std::lock_guard lock(export_mutex_);
    export_paths_.insert(path);
}

CallReply WorldCalls::call(std::string_view name, std::string_view args_json) {
    using Handler = CallReply (WorldCalls::*)(std::string_view);
    static const std::pair<std::string_view, Handler> handlers[] = {
        {"sfWorldSave", &WorldCalls::save},       {"sfWorldLoad", &WorldCalls::load},         {"sfWorldList", &WorldCalls::list},
        {"sfWorldDelete", &WorldCalls::remove},   {"sfWorldBackup", &WorldCalls::backup},     {"sfWorldBackups", &WorldCalls::backups},
        {"sfWorldRestore", &WorldCalls::restore}, {"sfWorldExport", &WorldCalls::export_world}, {"sfWorldImport", &WorldCalls::import_world},
        {"sfWorldMigrate", &WorldCalls::migrate},
    };
    // Call names match exactly, letter case included, unlike the members inside an argument.
    for (const auto& [call_name, handler] : handlers)
        if (call_name == name) return answer_call([this, handler](std::string_view a) { return (this->*handler)(a); }, args_json);
    return reject_reply("no such call: " + std::string(name));
}

CallReply WorldCalls::save(std::string_view args_json) {
    Args args(args_json, "WorldSaveArgs");
    const std::string id = args.world_id();
    WorldSave save;
    // A missing or null member is JSON null, which iterates as empty, so a save may carry just
    // Removed or just Meta.
    for (const json& r : args.typed("Regions", json::value_t::array, "an array")) {
        auto key = key_of(r);
        std::optional<std::string> cells;
        // cells stays unset for a wrong length, a third element that is no string, and text the
        // decoder turns down, so one test below covers them all.
        if (key && r.size() == 3 && r[2].is_string()) cells = base64_decode(r[2].get_ref<const std::string&>());
        if (!key || !cells) {
            args.fail("WorldSaveArgs.Regions: each region is [rx, rz, base64 of its cell records]");
            break;
        }
        // The last entry for a repeated region wins, here and again when pieces are merged.
        save.put[*key] = std::move(*cells);
    }
    for (const json& r : args.typed("Removed", json::value_t::array, "an array")) {
        auto key = key_of(r);
        if (!key || r.size() != 2) {
            args.fail("WorldSaveArgs.Removed: each region is [rx, rz]");
            break;
        }
        save.removed.push_back(*key);
    }
    for (const auto& [key, value] : args.typed("Meta", json::value_t::object, "an object").items()) {
        if (value.is_number_integer()) save.meta[key] = value.get<std::int64_t>();
        else if (value.is_string()) save.meta[key] = value.get<std::string>();
        else args.fail("WorldSaveArgs.Meta." + key + ": expected a string or a whole number, got " + kind_name(value));
    }
    const WorldCalls::SavePiece piece = piece_of(args);
    // Taken after the parsing and decoding, then held through save_pieces and the store's write.
    // save_pieces takes no lock itself and relies on this one for held_.
    std::lock_guard lock(held_mutex_);
    // One faulty piece ends the whole save: what was held for this world is forgotten, and the
    // page has to begin again with piece 0.
    if (args.rejection()) {
        held_.erase(id);
        return reject_reply(*args.rejection());
    }
    return save_pieces(id, piece, std::move(save));
}

// A save handed over in pieces: the first starts it afresh, each must follow
// the one before, and the last writes them all in one transaction; one out
// of its order drops what was held.
CallReply WorldCalls::save_pieces(const std::string& id, SavePiece piece, WorldSave save) {
    // Replaces whatever an unfinished save left for this world, so a page that gave up midway can
    // start over.
    if (piece.number == 0) held_[id] = HeldSave{{}, 0, piece.count};
    const auto held = held_.find(id);
    // The count must stay the same throughout: after piece 0 of 3, both piece 1 of 4 and piece 2
    // of 3 are refused. The refusal drops the entry, so sending the right piece afterwards does
    // not resume the save.
    if (held == held_.end() || held->second.next != piece.number || held->second.count != piece.count) {
        if (held != held_.end()) held_.erase(held);
        return reject_reply("WorldSaveArgs.Piece: piece " + std::to_string(piece.number) + " of " + std::to_string(piece.count) +
                            " does not follow the pieces before it");
    }
    WorldSave& whole = held->second.save;
    for (auto& [key, cells] : save.put) whole.put[key] = std::move(cells);
    // A region put in one piece and removed in another ends up in both collections; how the two
    // combine is up to the store.
    whole.removed.insert(whole.removed.end(), save.removed.begin(), save.removed.end());
    for (auto& [key, value] : save.meta) whole.meta[key] = std::move(value);
    held->second.next = piece.number + 1;
    // Acknowledges a piece that is only held in memory: until the last one, "ok" does not mean
    // anything was written.
    if (held->second.next < piece.count) return reply(ok(store_.world_path(id)));
    // Moved out before the erase, because whole refers into the entry that erase destroys. The
    // entry is gone before the write, so after a failed write all the pieces have to be sent
    // again.
    const WorldSave complete = std::move(whole);
    held_.erase(held);
    return result(store_.world_path(id), store_.save(id, complete));
}

CallReply WorldCalls::load(std::string_view args_json) {
    Args args(args_json, "WorldLoadArgs");
    const std::string id = args.world_id();
    if (args.rejection()) return reject_reply(*args.rejection());
    WorldData data;
    const StoreResult e = store_.load(id, data);
    if (e) return failed(store_.world_path(id), *e);
    return result(store_.world_path(id), e, {{"meta", meta_json(data.meta)}, {"regions", regions_json(data.regions)}});
}

CallReply WorldCalls::list(std::string_view args_json) {
    Args args(args_json, "WorldListArgs");
    if (args.rejection()) return reject_reply(*args.rejection());
    std::vector<WorldSummary> worlds;
    std::vector<UnreadableWorld> unreadable;
    // A listing has no single world to point at, so its replies carry the folder as their path.
    const std::string dir = saves_dir_ + "/worlds";
    // This is a failure of the listing as a whole. A single world that cannot be read goes into
    // "unreadable" instead, and the call still answers "ok".
    if (auto e = store_.list(worlds, unreadable)) return failed(dir, *e);
    json listed = json::array(), bad = json::array();
    for (const auto& w : worlds)
        listed.push_back({{"id", w.id}, {"meta", meta_json(w.meta)}, {"regions", w.regions}, {"cells", w.cells}, {"bytes", w.bytes}});
    for (const auto& u : unreadable) bad.push_back({{"id", u.id}, {"code", code_name(u.error.code)}, {"err", u.error.text}});
    return result(dir, std::nullopt, {{"worlds", listed}, {"unreadable", bad}});
}

CallReply WorldCalls::remove(std::string_view args_json) {
    Args args(args_json, "WorldDeleteArgs");
    const std::string id = args.world_id();
    const json& with_backups = args.typed("Backups", json::value_t::boolean, "a boolean");
    if (args.rejection()) return reject_reply(*args.rejection());
    // The store is told true only when the page says so outright; missing or null counts as false.
    return result(store_.world_path(id), store_.remove(id, with_backups.is_boolean() && with_backups.get<bool>()));
}

CallReply WorldCalls::backup(std::string_view args_json) {
    Args args(args_json, "WorldBackupArgs");
    const std::string id = args.world_id();
    if (args.rejection()) return reject_reply(*args.rejection());
    std::string name;
    // Called in a statement of its own because it fills name, which the reply then reads; within
    // one argument list the order of the two would be unspecified.
    const StoreResult e = store_.backup(id, name);
    return result(store_.backup_dir(id), e, {{"backup", name}});
}

CallReply WorldCalls::backups(std::string_view args_json) {
    Args args(args_json, "WorldBackupsArgs");
    const std::string id = args.world_id();
    if (args.rejection()) return reject_reply(*args.rejection());
    std::vector<BackupInfo> found;
    const StoreResult e = store_.backups(id, found);
    json listed = json::array();
    for (const auto& b : found) listed.push_back({{"name", b.name}, {"bytes", b.bytes}});
    return result(store_.backup_dir(id), e, {{"backups", listed}});
}

CallReply WorldCalls::restore(std::string_view args_json) {
    Args args(args_json, "WorldRestoreArgs");
    const std::string id = args.world_id();
    const std::string name = args.text("Backup");
    const std::string new_id = args.world_id("NewID");
    if (args.rejection()) return reject_reply(*args.rejection());
    // The reply's path is that of NewID, the world being written, not of the one the backup came
    // from.
    return result(store_.world_path(new_id), store_.restore(id, name, new_id));
}

CallReply WorldCalls::export_world(std::string_view args_json) {
    Args args(args_json, "WorldExportArgs");
    const std::string id = args.world_id();
    const std::string path = args.text("Path");
    if (args.rejection()) return reject_reply(*args.rejection());
    {
        // Covers only the lookup, so a long export does not hold up the choosing of another path.
        // The path must equal a chosen one character for character.
        std::lock_guard lock(export_mutex_);
        if (!export_paths_.contains(path)) return reject_reply("export path \"" + path + "\" was not chosen in the file dialog");
    }
    return result(path, store_.export_file(id, path));
}

CallReply WorldCalls::import_world(std::string_view args_json) {
    Args args(args_json, "WorldImportArgs");
    const std::string id = args.world_id();
    const std::string text = args.text("Data");
    const unsigned blocks = block_limit(args);
    if (args.rejection()) return reject_reply(*args.rejection());
    const std::string path = store_.world_path(id);
    // Measured on the text, so an oversized file is refused before memory goes into decoding it.
    // Base64 makes 4 characters of every 3 bytes begun: 67108864 bytes are 22369622 groups, or
    // 89478488 characters. Those could still hold two bytes more, so import_bytes gets the exact
    // limit too.
    if (text.size() > (kMaxImportBytes + 2) / 3 * 4)
        return failed(path, {StoreCode::Invalid, "the world file is refused: it is larger than " + std::to_string(kMaxImportBytes >> 20) + " MiB"});
    auto bytes = base64_decode(text);
    if (!bytes) return reject_reply("WorldImportArgs.Data: expected the file's bytes as base64");
    WorldFile imported;
    const StoreResult e = store_.import_bytes(id, *bytes, {kMaxImportBytes, blocks}, &imported);
    return result(path, e,
                  {{"name", imported.name}, {"seed", imported.seed}, {"regions", imported.regions.size()}, {"cells", count_cells(imported.regions)}});
}

CallReply WorldCalls::migrate(std::string_view args_json) {
    Args args(args_json, "WorldMigrateArgs");
    const std::string id = args.world_id();
    const std::string slot = args.text("Slot");
    const std::string name = args.text("Name");
    const json& seed = args.typed("Seed", json::value_t::number_unsigned, "a whole number from 0 to 4294967295");
    const unsigned blocks = block_limit(args);
    if (auto bad = check_slot_name(slot)) args.fail(*bad);
    if (!seed.is_null() && seed.get<std::uint64_t>() > 0xFFFFFFFFu) args.fail("WorldMigrateArgs.Seed: expected a whole number from 0 to 4294967295");
    if (args.rejection()) return reject_reply(*args.rejection());
    const std::string path = store_.world_path(id);
    auto read = read_slot_world(saves_dir_, slot, blocks);
    if (auto* why = std::get_if<std::string>(&read)) return failed(path, {StoreCode::Invalid, "migrate: " + *why});
    auto& world = std::get<SlotWorld>(read);
    // The slot's own seed comes first, then the page's, then 0: a slot with seed 5 keeps it
    // whatever Seed says, and one without takes a Seed of 7. The reply returns the seed used.
    const std::int64_t world_seed = world.seed ? *world.seed : seed.is_null() ? 0 : seed.get<std::int64_t>();
    const StoreResult e = store_.create(id, {{{"name", name}, {"seed", world_seed}}, world.regions});
    return result(path, e, {{"seed", world_seed}, {"regions", world.regions.size()}, {"cells", world.cells}, {"leftOut", world.left_out}});
}

void bind_world_calls(webview_t w, const std::string& saves_dir, const std::string& page_origin, bool writer) {
    // A list leaves its elements in place as more are added; a vector would have to move them,
    // which the mutexes in WorldCalls do not allow.
    static std::list<WorldCalls> bound;  // as long as the process: the handlers point into it
    WorldCalls& calls = bound.emplace_back(saves_dir, writer);
    for (const char* name : kWorldCallNames)
        bind_call(w, name, page_origin, [&calls, name](std::string_view args_json) { return calls.call(name, args_json); });
    bind_call(
        w, "sfWorldChooseExport", page_origin,
        [w, &calls](std::string_view args_json) {
            Args args(args_json, "WorldChooseExportArgs");
            const std::string name = args.text("Name");
            if (args.rejection()) return reject_reply(*args.rejection());
            std::optional<std::string> path = choose_export_path(w, name.empty() ? "world" : name);
            // Closing the dialog without a choice is an ordinary reply with the code "cancelled",
            // not a rejection.
            if (!path) return reply({{"ok", "false"}, {"code", "cancelled"}, {"err", "no file was chosen"}});
            // Has to come before the reply, since the page may call sfWorldExport with this path
            // as soon as it knows it.
            calls.allow_export_path(*path);
            return reply({{"ok", "true"}, {"path", *path}});
        },
        CallThread::Ui);
}
