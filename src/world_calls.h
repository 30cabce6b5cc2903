// The page's calls for worlds kept in databases (src/store/): sfWorldSave,
// sfWorldLoad, sfWorldList, sfWorldDelete, sfWorldBackup, sfWorldBackups,
// sfWorldRestore, sfWorldExport, sfWorldImport and sfWorldMigrate, beside
// the slot calls sfSave/sfLoad/sfRemove. Their arguments, results and
// errors are in the README's "World databases".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "bound_call.h"
#include "webview.h"
#include "world_store.h"

class WorldCalls {
public:
    WorldCalls(std::string saves_dir, bool writer);

    // The reply to the call `name` with its argument list's JSON text; an
    // unknown name is rejected.
    CallReply call(std::string_view name, std::string_view args_json);

    // sfWorldExport writes only to a path the player chose for it (the
    // system's file dialog, sfWorldChooseExport): never to one the page
    // names on its own.
    void allow_export_path(const std::string& path);

    WorldStore& store() { return store_; }

    struct SavePiece {
        std::uint64_t number = 0, count = 1;
    };

private:
    // A save handed over in pieces, held until its last piece.
    struct HeldSave {
        WorldSave save;
        std::uint64_t next = 0, count = 1;
    };
    CallReply save_pieces(const std::string& id, SavePiece piece, WorldSave save);

    CallReply save(std::string_view args_json);
    CallReply load(std::string_view args_json);
    CallReply list(std::string_view args_json);
    CallReply remove(std::string_view args_json);
    CallReply backup(std::string_view args_json);
    CallReply backups(std::string_view args_json);
    CallReply restore(std::string_view args_json);
    CallReply export_world(std::string_view args_json);
    CallReply import_world(std::string_view args_json);
    CallReply migrate(std::string_view args_json);

    std::string saves_dir_;
    WorldStore store_;
    std::mutex export_mutex_;
    std::set<std::string> export_paths_;
    std::mutex held_mutex_;
    std::map<std::string, HeldSave> held_;   // world id -> its save so far
};

// The names of the world calls, as bound.
extern const char* const kWorldCallNames[10];

// Binds the world calls on w for documents of page_origin, answered on the
// window's call worker (so a backup or an import never stalls the page),
// and sfWorldChooseExport, which shows the save dialog on the UI thread.
// writer: whether this copy writes the saves folder (see bind_save_slots).
void bind_world_calls(webview_t w, const std::string& saves_dir, const std::string& page_origin, bool writer);
