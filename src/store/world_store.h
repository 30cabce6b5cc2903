// The desktop program's worlds: one SQLite database per world, its regions
// as rows, written one transaction per save, so that a save lands whole or
// not at all. Standard C++ and SQLite's C interface only, so that the same
// code builds for every platform.
//
// Layout under the saves folder:
//   worlds/ID.sqlite3               the world ID (and, while it is open, its
//                                   -wal and -shm files)
//   backups/ID/STAMP.sqlite3        its backups, the newest kKeptBackups
//
// A database holds the tables
//   regions(rx INTEGER, rz INTEGER, cells BLOB)   primary key (rx, rz)
//   meta(key TEXT PRIMARY KEY, value)             "name", "seed", "saved", ...
// with application_id kApplicationId and user_version kStoreVersion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "world_file.h"

struct sqlite3;

constexpr std::int32_t kApplicationId = 0x53464c57;  // "SFLW"
constexpr int kStoreVersion = 1;
constexpr std::size_t kKeptBackups = 3;

// How a store operation failed, for the page to tell the player.
enum class StoreCode {
    Missing,   // no such world (or backup)
    Exists,    // the world to be made is there already
    Damaged,   // the database fails its check, or is not a world's
    Newer,     // made by a newer version of the program
    Locked,    // another program holds it
    Full,      // the disk is full
    InUse,     // another copy of this program writes the saves folder
    Invalid,   // the data handed in is wrong
    Io,        // any other failure of the file or the database
};
std::string code_name(StoreCode code);

struct StoreError {
    StoreCode code;
    std::string text;
};
using StoreResult = std::optional<StoreError>;

// A meta value: a number or a text.
using MetaValue = std::variant<std::int64_t, std::string>;
using Meta = std::map<std::string, MetaValue>;

// One save: the regions to write (whole), the regions to remove, and meta
// values to set.
struct WorldSave {
    Regions put;
    std::vector<RegionKey> removed;
    Meta meta;
};

struct WorldData {
    Meta meta;
    Regions regions;
};

struct WorldSummary {
    std::string id;
    Meta meta;
    std::int64_t regions = 0, cells = 0, bytes = 0;
};

struct UnreadableWorld {
    std::string id;
    StoreError error;
};

struct BackupInfo {
    std::string name;  // STAMP, as sfWorldRestore takes it back
    std::int64_t bytes = 0;
};

// World ids name files, so they are kept to what every file system takes:
// 1 to 64 ASCII letters, digits, '-', '_' and '.', not starting with '.',
// and no device name of Windows (con, nul, com1, ...). Answers why an id is
// refused.
std::optional<std::string> check_world_id(const std::string& id);

class WorldStore {
public:
    // writer: whether this copy of the program writes the saves folder; a
    // store that is not refuses everything that would write (InUse).
    explicit WorldStore(std::string saves_dir, bool writer = true);
    ~WorldStore();
    WorldStore(const WorldStore&) = delete;
    WorldStore& operator=(const WorldStore&) = delete;

    std::string world_path(const std::string& id) const;
    std::string backup_dir(const std::string& id) const;

    // Writes save as one transaction, making the world's database when it
    // has none. Every region is checked first (check_region); a region
    // listed both to put and to remove is put.
    StoreResult save(const std::string& id, const WorldSave& save);
    StoreResult load(const std::string& id, WorldData& out);
    // Every world of the folder, and those that cannot be read (damaged,
    // locked...), in id order.
    StoreResult list(std::vector<WorldSummary>& worlds, std::vector<UnreadableWorld>& unreadable);
    // Removes the world's database; with_backups, its backups too.
    StoreResult remove(const std::string& id, bool with_backups);

    // A copy of the world as it is now, made with SQLite's online backup,
    // into backups/ID/; only the newest kKeptBackups are kept.
    StoreResult backup(const std::string& id, std::string& name);
    StoreResult backups(const std::string& id, std::vector<BackupInfo>& out);
    // Makes the world new_id from the backup `name` of world id (which may
    // have been removed since); new_id must not exist.
    StoreResult restore(const std::string& id, const std::string& name, const std::string& new_id);

    // The world as a ".stonefold" file's bytes.
    StoreResult export_bytes(const std::string& id, std::string& bytes);
    // Writes the ".stonefold" file of the world at path, whole or not at
    // all (a temporary file beside it, renamed over it).
    StoreResult export_file(const std::string& id, const std::string& path);
    // Makes the world new_id from a ".stonefold" file's bytes, checked whole
    // before anything is written; new_id must not exist.
    StoreResult import_bytes(const std::string& new_id, std::string_view bytes, const WorldFileLimits& limits, WorldFile* imported = nullptr);

    // Makes the world id from data (regions and meta) as one transaction,
    // then reads it back and compares; a world that already exists is not
    // touched (Exists), unless it holds exactly data.
    StoreResult create(const std::string& id, const WorldData& data);

    // Closes the world's database if it is open (the next call opens it
    // again, with its check).
    void close(const std::string& id);
    void close_all();

private:
    struct Open;
    StoreResult open(const std::string& id, bool create, sqlite3*& db);
    StoreResult write_new(const std::string& id, const WorldData& data);

    std::string saves_dir_;
    bool writer_;
    std::recursive_mutex mutex_;  // public calls lean on each other
    std::map<std::string, std::unique_ptr<Open>> open_;
};
