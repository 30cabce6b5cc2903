/*
 * Keeps each world in an SQLite database of its own, one row per region beside a table of meta
 * values, and copies worlds to and from backups and world files. Methods work under mutex_ on
 * connections held in open_, which open fills once open_checked has passed the file; a failed save
 * or load drops the connection, so the next call checks again. New databases come from
 * make_database, which builds under a temporary name and renames. Some public methods call others
 * while holding mutex_, so it must let the same thread lock it again.
 */
#include "world_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

constexpr int kBusyMs = 1000;  // how long a save waits for another program's lock
constexpr std::string_view kWorldExt = ".sqlite3";
// The suffix follows the extension, so a leftover "ID.sqlite3-new" does not end in kWorldExt and
// is passed over by list and backups.
constexpr std::string_view kNewSuffix = "-new";  // a database being made, renamed when whole
constexpr const char* kFormat = "stonefold-world-store";
constexpr std::size_t kMaxIdChars = 64;

// Paths are UTF-8 texts everywhere (SQLite takes them so on every
// platform); std::filesystem gets them as such.
fs::path upath(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string ustr(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

StoreError error(StoreCode code, std::string text) { return {code, std::move(text)}; }

StoreError fs_error(const std::string& op, const std::string& path, const std::error_code& ec) {
    const bool full = ec == std::errc::no_space_on_device;
    return error(full ? StoreCode::Full : StoreCode::Io, op + " " + path + ": " + (full ? "the disk is full" : ec.message()));
}

// The store's code and a plain reason for SQLite's result rc.
StoreError db_error(sqlite3* db, int rc, const std::string& op, const std::string& path) {
    // Connections report extended codes, which keep the primary one in their low byte: 266, a
    // failed read, is 10 (SQLITE_IOERR) plus 1 << 8.
    const int primary = rc & 0xFF;
    // sqlite3_errmsg describes the latest call on db, so this has to run before a rollback or
    // another call on the connection. Without a connection the general text for rc is used.
    const std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    StoreCode code = StoreCode::Io;
    std::string reason = detail;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
        code = StoreCode::Damaged;
        reason = "the world's database is damaged (" + detail + "); it is kept as it is";
    } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        code = StoreCode::Locked;
        reason = "the world's database is locked by another program (" + detail + ")";
    } else if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && db && sqlite3_system_errno(db) == ENOSPC)) {
        // A full disk can also reach SQLite as an I/O error, so the system's error number is
        // looked at as well.
        code = StoreCode::Full;
        reason = "the disk is full (" + detail + ")";
    }
    return error(code, op + " " + path + ": " + reason);
}

// Owns one connection and closes it when it goes out of scope, so early returns need no clean-up.
// It cannot be copied, as two owners would close the same connection twice.
struct Db {
    sqlite3* db = nullptr;
    Db() = default;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db() { reset(); }
    void reset() {
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }
    sqlite3* release() { return std::exchange(db, nullptr); }
};

struct Stmt {
    sqlite3_stmt* s = nullptr;
    // The result of preparing goes to the caller's rc, which must be looked at before s is used.
    // On failure s stays null, which sqlite3_finalize accepts.
    Stmt(sqlite3* db, const char* sql, int& rc) { rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { sqlite3_finalize(s); }
};

// Runs sql, which returns no rows that matter.
int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The single value a pragma or query answers: its text, or the failure.
int query_text(sqlite3* db, const char* sql, std::string& out) {
    int rc;
    Stmt st(db, sql, rc);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(st.s, 0);
        out = t ? reinterpret_cast<const char*>(t) : "";
        return SQLITE_OK;
    }
    // With no row at all, out keeps its old value and the result is still SQLITE_OK.
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

bool ends_with(std::string_view s, std::string_view end) { return s.size() >= end.size() && s.substr(s.size() - end.size()) == end; }

// Settings of every connection: waits a while for another program's lock,
// and reads a database from outside (a backup, say) without letting it run
// anything of its own.
void configure(sqlite3* db) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyMs);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    exec(db, "PRAGMA cell_size_check=ON");
}

// Opens the database at path, which exists, and checks that it is a whole
// world's database of this version; a writer sets up the journal with a
// full sync at each commit.
StoreResult open_checked(const std::string& path, bool writable, Db& out) {
    // A local owner, so that a failed check below closes the connection. out receives it only at
    // the end and must hold none when passed in.
    Db db;
    // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking, so a connection must be used by one
    // thread at a time; WorldStore sees to that with mutex_.
    const int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db.db, flags, nullptr);
    if (rc != SQLITE_OK) return db_error(db.db, rc, "open", path);
    configure(db.db);
    std::string value;
    // Opening may not read the file yet, so one that is no database at all can first fail at this
    // query.
    if ((rc = query_text(db.db, "PRAGMA application_id", value)) != SQLITE_OK) return db_error(db.db, rc, "open", path);
    if (value != std::to_string(kApplicationId))
        return error(StoreCode::Damaged, "open " + path + ": the file is not a world's database (it may be damaged); it is kept as it is");
    if ((rc = query_text(db.db, "PRAGMA user_version", value)) != SQLITE_OK) return db_error(db.db, rc, "open", path);
    // Comes before the look at the tables, so a newer layout is reported as newer and not as
    // damaged. An equal or lower version is let through.
    if (std::stoll(value) > kStoreVersion)
        return error(StoreCode::Newer, "open " + path + ": the world was saved by a newer version of the program (store version " + value + ")");
    if ((rc = query_text(db.db, "PRAGMA quick_check", value)) != SQLITE_OK) return db_error(db.db, rc, "check", path);
    if (value != "ok")
        return error(StoreCode::Damaged, "check " + path + ": the world's database is damaged (" + value + "); it is kept as it is");
    {
        // Preparing the statements is enough, as it fails when a table or column is missing; they
        // are never stepped.
        Stmt probe(db.db, "SELECT rx, rz, cells FROM regions LIMIT 0", rc);
        if (rc == SQLITE_OK) Stmt(db.db, "SELECT key, value FROM meta LIMIT 0", rc);
        if (rc != SQLITE_OK)
            return error(StoreCode::Damaged, "open " + path + ": the world's database lacks its tables (" + sqlite3_errmsg(db.db) + "); it is kept as it is");
    }
    if (writable) {
        if ((rc = query_text(db.db, "PRAGMA journal_mode=WAL", value)) != SQLITE_OK) return db_error(db.db, rc, "open", path);
        if ((rc = exec(db.db, "PRAGMA synchronous=FULL")) != SQLITE_OK) return db_error(db.db, rc, "open", path);
    }
    out.db = db.release();
    return std::nullopt;
}

// Ends a transaction that failed.
void roll_back(sqlite3* db) {
    // SQLite rolls back by itself after some errors and is then in autocommit mode again, where
    // ROLLBACK would itself fail.
    if (!sqlite3_get_autocommit(db)) exec(db, "ROLLBACK");
}

int bind_meta(sqlite3_stmt* st, int column, const MetaValue& value) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) return sqlite3_bind_int64(st, column, *n);
    const auto& text = std::get<std::string>(value);
    return sqlite3_bind_text(st, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Writes data's regions and meta (and the time of the save) in the
// transaction that is open on db.
int write_rows(sqlite3* db, const Regions& regions, const std::vector<RegionKey>& removed, const Meta& meta) {
    int rc;
    // A key that is also in regions is skipped here, so a region named in both ends up stored.
    if (!removed.empty()) {
        Stmt del(db, "DELETE FROM regions WHERE rx = ?1 AND rz = ?2", rc);
        if (rc != SQLITE_OK) return rc;
        for (const RegionKey& key : removed) {
            if (regions.contains(key)) continue;
            sqlite3_bind_int(del.s, 1, key.rx);
            sqlite3_bind_int(del.s, 2, key.rz);
            if ((rc = sqlite3_step(del.s)) != SQLITE_DONE) return rc;
            sqlite3_reset(del.s);
        }
    }
    Stmt put(db, "INSERT OR REPLACE INTO regions(rx, rz, cells) VALUES(?1, ?2, ?3)", rc);
    if (rc != SQLITE_OK) return rc;
    for (const auto& [key, cells] : regions) {
        sqlite3_bind_int(put.s, 1, key.rx);
        sqlite3_bind_int(put.s, 2, key.rz);
        // SQLITE_STATIC saves a copy: cells stays in the map, unchanged, until the row is written.
        // An empty string still has a non-null data(), so it is stored as an empty blob and not as
        // NULL, which the table refuses.
        sqlite3_bind_blob(put.s, 3, cells.data(), static_cast<int>(cells.size()), SQLITE_STATIC);
        if ((rc = sqlite3_step(put.s)) != SQLITE_DONE) return rc;
        sqlite3_reset(put.s);
    }
    Stmt set(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)", rc);
    if (rc != SQLITE_OK) return rc;
    Meta all = meta;
    // Overwrites a "saved" value passed by the caller. Stored meta rows whose keys are not in all
    // stay as they were.
    all["saved"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const auto& [key, value] : all) {
        sqlite3_bind_text(set.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        bind_meta(set.s, 2, value);
        if ((rc = sqlite3_step(set.s)) != SQLITE_DONE) return rc;
        sqlite3_reset(set.s);
    }
    return SQLITE_OK;
}

StoreResult read_meta(sqlite3* db, const std::string& path, Meta& meta) {
    int rc;
    Stmt st(db, "SELECT key, value FROM meta", rc);
    if (rc != SQLITE_OK) return db_error(db, rc, "read", path);
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
        if (!key) continue;
        if (sqlite3_column_type(st.s, 1) == SQLITE_INTEGER) {
            meta[key] = static_cast<std::int64_t>(sqlite3_column_int64(st.s, 1));
        } else {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 1));
            // The text is fetched before its length, since sqlite3_column_bytes counts the bytes
            // of the converted text. Giving the length keeps a NUL within the value.
            meta[key] = std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st.s, 1)));
        }
    }
    return rc == SQLITE_DONE ? StoreResult{} : db_error(db, rc, "read", path);
}

// Reads the whole world in one read transaction; a row that is not a
// region's records counts as damage.
StoreResult read_world(sqlite3* db, const std::string& path, WorldData& out) {
    // Puts both queries on one snapshot, so meta and regions belong to the same save even if
    // another program writes in between.
    int rc = exec(db, "BEGIN");
    if (rc != SQLITE_OK) return db_error(db, rc, "read", path);
    StoreResult result = read_meta(db, path, out.meta);
    if (!result) {
        Stmt st(db, "SELECT rx, rz, cells FROM regions", rc);
        if (rc != SQLITE_OK) result = db_error(db, rc, "read", path);
        while (!result && (rc = sqlite3_step(st.s)) == SQLITE_ROW) {
            const std::int64_t rx = sqlite3_column_int64(st.s, 0), rz = sqlite3_column_int64(st.s, 1);
            const auto* blob = static_cast<const char*>(sqlite3_column_blob(st.s, 2));
            std::string cells(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(st.s, 2)));
            const RegionKey key{static_cast<std::int32_t>(rx), static_cast<std::int32_t>(rz)};
            // The columns hold 64-bit values, so the key is compared after narrowing; otherwise a
            // large one could pass as another region. check_region runs with its default limit,
            // which lets every block id through.
            auto wrong = key.rx != rx || key.rz != rz ? std::optional<std::string>("a region key out of range") : check_region(key, cells);
            if (wrong) result = error(StoreCode::Damaged, "read " + path + ": the world's database is damaged (" + *wrong + "); it is kept as it is");
            else out.regions.emplace(key, std::move(cells));
        }
        if (!result && rc != SQLITE_DONE) result = db_error(db, rc, "read", path);
    }
    // The transaction only read, so rolling back loses nothing. result already holds its text,
    // which this call can no longer disturb.
    roll_back(db);
    return result;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The files SQLite keeps beside a database.
void remove_side_files(const std::string& path) {
    for (const char* side : {"-wal", "-shm", "-journal"}) remove_quietly(upath(path + side));
}

StoreResult make_dirs(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(upath(dir), ec);
    if (ec) return fs_error("mkdir", dir, ec);
    return std::nullopt;
}

// Makes a new database at path, holding data, or copying `from` when it is
// given: it is filled under a temporary name beside path and renamed to
// path once whole, so path never names a database that is half made.
StoreResult make_database(const std::string& path, const WorldData* data, sqlite3* from = nullptr) {
    const std::string temp = path + std::string(kNewSuffix);
    // A run that was stopped may have left a half-filled temporary file, and its journal could be
    // taken for that of the new one.
    remove_quietly(upath(temp));
    remove_side_files(temp);
    remove_side_files(path);  // a removal cut short may have left them
    StoreResult result;
    {
        // The braces end the connection before the rename or the clean-up below, so the file is
        // not moved or deleted while it is open.
        Db db;
        int rc = sqlite3_open_v2(temp.c_str(), &db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_OK) {
            configure(db.db);
            exec(db.db, "PRAGMA synchronous=FULL");
        }
        if (rc == SQLITE_OK && from) {
            // The copy goes through from's connection, so it includes saves that still sit in the
            // write-ahead log. The application id and the version come along with the pages.
            sqlite3_backup* copy = sqlite3_backup_init(db.db, "main", from, "main");
            if (!copy) {
                rc = sqlite3_errcode(db.db);
            } else {
                // -1 copies all pages in one step, which answers SQLITE_DONE. The finish must run
                // even after a failed step, to free the copy, and its own result counts only if
                // the step went well.
                rc = sqlite3_backup_step(copy, -1);
                if (rc == SQLITE_DONE) rc = SQLITE_OK;
                const int finished = sqlite3_backup_finish(copy);
                if (rc == SQLITE_OK) rc = finished;
            }
            if (rc == SQLITE_OK) rc = exec(db.db, "PRAGMA journal_mode=WAL");
        } else if (rc == SQLITE_OK) {
            // The journal mode is set ahead of BEGIN because it cannot be changed inside a
            // transaction. The tables and the first rows are then committed together.
            const std::string schema = "PRAGMA application_id=" + std::to_string(kApplicationId) + ";PRAGMA user_version=" +
                                       std::to_string(kStoreVersion) +
                                       ";PRAGMA journal_mode=WAL;BEGIN;"
                                       "CREATE TABLE regions(rx INTEGER NOT NULL, rz INTEGER NOT NULL, cells BLOB NOT NULL,"
                                       " PRIMARY KEY(rx, rz)) WITHOUT ROWID;"
                                       "CREATE TABLE meta(key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID;";
            rc = exec(db.db, schema.c_str());
            Meta meta = data ? data->meta : Meta{};
            meta["format"] = std::string(kFormat);
            if (rc == SQLITE_OK) rc = write_rows(db.db, data ? data->regions : Regions{}, {}, meta);
            if (rc == SQLITE_OK) rc = exec(db.db, "COMMIT");
            if (rc != SQLITE_OK) roll_back(db.db);
        }
        if (rc != SQLITE_OK) result = db_error(db.db, rc, "create", path);
        // Closing moves the journal's pages into the file and syncs it.
        if (!result && (rc = sqlite3_close(db.release())) != SQLITE_OK) result = db_error(nullptr, rc, "create", path);
    }
    std::error_code ec;
    // Would replace a file already at path, so the callers first make sure that nothing is there.
    if (!result) fs::rename(upath(temp), upath(path), ec);
    if (!result && ec) result = fs_error("rename", path, ec);
    if (result) {
        remove_quietly(upath(temp));
        remove_side_files(temp);
    }
    return result;
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(upath(path), ec);
}

// Expects lower-case ASCII. "com1" matches and "com10" does not, since just one digit may follow.
bool is_lower_device_name(std::string lower) {
    for (const char* name : {"con", "prn", "aux", "nul"})
        if (lower == name) return true;
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '0' && lower[3] <= '9';
}

// When the backup was made, as its name: UTC, sorting in time order.
std::string stamp_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm = *std::gmtime(&t);
    char text[64];
    // Fixed widths with leading zeros make text order the same as time order; the result is 19
    // characters long.
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d-%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, static_cast<int>(ms));
    return text;
}

bool is_backup_name(std::string_view name) {
    // With only digits and "-" allowed, a name can hold no separator or dot and so cannot lead out
    // of the backup folder. The 19 characters of a stamp and a suffix such as "-2" fit well within
    // 40.
    return !name.empty() && name.size() <= 40 &&
           std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

const std::string* meta_text(const Meta& meta, const char* key) {
    auto it = meta.find(key);
    return it == meta.end() ? nullptr : std::get_if<std::string>(&it->second);
}

}  // namespace

std::string code_name(StoreCode code) {
    // Without a default case a compiler can warn when a new code has no name; the return below
    // serves values outside the enum.
    switch (code) {
        case StoreCode::Missing: return "missing";
        case StoreCode::Exists: return "exists";
        case StoreCode::Damaged: return "damaged";
        case StoreCode::Newer: return "newer";
        case StoreCode::Locked: return "locked";
        case StoreCode::Full: return "full";
        case StoreCode::InUse: return "in-use";
        case StoreCode::Invalid: return "invalid";
        case StoreCode::Io: return "io";
    }
    return "io";
}

std::optional<std::string> check_world_id(const std::string& id) {
    const auto refused = [&](const std::string& why) { return "invalid world id \"" + id + "\": " + why; };
    if (id.empty()) return refused("it is empty");
    if (id.size() > kMaxIdChars) return refused("it is longer than " + std::to_string(kMaxIdChars) + " characters");
    if (id[0] == '.') return refused("it may not start with \".\"");
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return refused("it may hold only ASCII letters, digits, \"-\", \"_\" and \".\"");
    }
    // Windows ignores what follows the dot in a device name, so "NUL.old" is judged as "nul",
    // while "nullable" passes. Lowering only A to Z keeps the result independent of the locale.
    std::string base = id.substr(0, id.find('.'));
    std::transform(base.begin(), base.end(), base.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (is_lower_device_name(base)) return refused("it is a device name on Windows");
    return std::nullopt;
}

// An entry of open_. Erasing it closes the world's connection, and with that ends the life of each
// sqlite3* that open handed out for it.
struct WorldStore::Open {
    Db db;
};

// Touches no file. With writer false the methods that change saves answer InUse, and databases are
// opened read-only.
WorldStore::WorldStore(std::string saves_dir, bool writer) : saves_dir_(std::move(saves_dir)), writer_(writer) {}

WorldStore::~WorldStore() { close_all(); }

std::string WorldStore::world_path(const std::string& id) const { return ustr(upath(saves_dir_) / "worlds" / upath(id + std::string(kWorldExt))); }

// Lies outside the worlds folder, so list never comes across backups, and those of a removed world
// can remain.
std::string WorldStore::backup_dir(const std::string& id) const { return ustr(upath(saves_dir_) / "backups" / upath(id)); }

void WorldStore::close(const std::string& id) {
    std::lock_guard lock(mutex_);
    open_.erase(id);
}

void WorldStore::close_all() {
    std::lock_guard lock(mutex_);
    open_.clear();
}

// The caller must hold mutex_. db is only lent: it belongs to open_ and is valid until the entry
// is erased. A world already open is handed back without new checks. With create, a missing world
// is first made empty.
StoreResult WorldStore::open(const std::string& id, bool create, sqlite3*& db) {
    if (auto found = open_.find(id); found != open_.end()) {
        db = found->second->db.db;
        return std::nullopt;
    }
    const std::string path = world_path(id);
    if (!exists(path)) {
        if (!create) return error(StoreCode::Missing, "open " + path + ": no such world");
        if (!writer_) return error(StoreCode::InUse, "create " + path + ": the saves are in use by another running copy of the program");
        if (auto failed = make_dirs(ustr(upath(path).parent_path()))) return failed;
        if (auto failed = make_database(path, nullptr)) return failed;
    }
    auto opened = std::make_unique<Open>();
    if (auto failed = open_checked(path, writer_, opened->db)) return failed;
    db = opened->db.db;
    open_[id] = std::move(opened);
    return std::nullopt;
}

StoreResult WorldStore::save(const std::string& id, const WorldSave& save) {
    std::lock_guard lock(mutex_);
    const std::string path = world_path(id);
    if (auto bad = check_world_id(id)) return error(StoreCode::Invalid, *bad);
    if (!writer_) return error(StoreCode::InUse, "save " + path + ": the saves are in use by another running copy of the program");
    // All the data is checked before open, which may create the world, so a refused save leaves no
    // file behind.
    for (const auto& [key, cells] : save.put)
        if (auto wrong = check_region(key, cells)) return error(StoreCode::Invalid, "save " + path + ": " + *wrong);
    for (const RegionKey& key : save.removed)
        if (!region_in_reach(key)) return error(StoreCode::Invalid, "save " + path + ": region " + region_name(key) + " lies beyond the stored reach");
    if (save.meta.contains("format")) return error(StoreCode::Invalid, "save " + path + ": the meta value \"format\" is the store's own");
    sqlite3* db = nullptr;
    if (auto failed = open(id, true, db)) return failed;
    // Takes the write lock at once, after waiting up to kBusyMs, so a lock held elsewhere shows
    // before a row is written. A plain BEGIN would meet it only at the first write.
    int rc = exec(db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) rc = write_rows(db, save.put, save.removed, save.meta);
    if (rc == SQLITE_OK) rc = exec(db, "COMMIT");
    if (rc == SQLITE_OK) return std::nullopt;
    // The text is taken before the rollback, which would replace SQLite's message.
    StoreError failed = db_error(db, rc, "save", path);
    roll_back(db);
    open_.erase(id);  // opened again, and checked, by the next call
    return failed;
}

StoreResult WorldStore::load(const std::string& id, WorldData& out) {
    std::lock_guard lock(mutex_);
    if (auto bad = check_world_id(id)) return error(StoreCode::Invalid, *bad);
    sqlite3* db = nullptr;
    if (auto failed = open(id, false, db)) return failed;
    // Cleared only once the world is open, so a missing world leaves out untouched. A failure
    // while reading may leave part of the world in it.
    out = {};
    StoreResult result = read_world(db, world_path(id), out);
    if (result) open_.erase(id);
    return result;
}

StoreResult WorldStore::list(std::vector<WorldSummary>& worlds, std::vector<UnreadableWorld>& unreadable) {
    std::lock_guard lock(mutex_);
    worlds.clear();
    unreadable.clear();
    const fs::path dir = upath(saves_dir_) / "worlds";
    std::error_code ec;
    std::vector<std::string> ids;
    // A failed step turns it into the end iterator and leaves ec set, so the error is reported
    // after the loop. A missing folder just means that there are no worlds yet.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = ustr(it->path().filename());
        if (!ends_with(name, kWorldExt)) continue;
        const std::string id = name.substr(0, name.size() - kWorldExt.size());
        if (!check_world_id(id)) ids.push_back(id);
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return fs_error("list", ustr(dir), ec);
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) {
        const std::string path = world_path(id);
        // Declared inside the loop, so a world opened just for its summary is closed again before
        // the next one. A connection found in open_ is used as it is and stays open.
        Db temporary;
        sqlite3* db = nullptr;
        StoreResult failed;
        if (auto found = open_.find(id); found != open_.end()) db = found->second->db.db;
        else if (!(failed = open_checked(path, writer_, temporary))) db = temporary.db;
        WorldSummary summary;
        summary.id = id;
        if (!failed) failed = read_meta(db, path, summary.meta);
        if (!failed) {
            int rc;
            // sum over no rows is NULL, hence the coalesce. Bytes turn into cells by the record
            // size: 39 bytes of records are 3 cells.
            Stmt st(db, "SELECT count(*), coalesce(sum(length(cells)), 0) FROM regions", rc);
            if (rc == SQLITE_OK && (rc = sqlite3_step(st.s)) == SQLITE_ROW) {
                summary.regions = sqlite3_column_int64(st.s, 0);
                summary.cells = sqlite3_column_int64(st.s, 1) / static_cast<std::int64_t>(kRecordBytes);
            } else {
                failed = db_error(db, rc, "read", path);
            }
        }
        if (failed) {
            // One unreadable world does not keep the others from being listed.
            unreadable.push_back({id, *failed});
            continue;
        }
        // Counts the main database file alone, not the write-ahead log beside it.
        summary.bytes = static_cast<std::int64_t>(fs::file_size(upath(path), ec));
        worlds.push_back(std::move(summary));
    }
    return std::nullopt;
}

StoreResult WorldStore::remove(const std::string& id, bool with_backups) {
    std::lock_guard lock(mutex_);
    if (auto bad = check_world_id(id)) return error(StoreCode::Invalid, *bad);
    const std::string path = world_path(id);
    if (!writer_) return error(StoreCode::InUse, "remove " + path + ": the saves are in use by another running copy of the program");
    // The connection has to go first, as it would keep the files in use and could write to them
    // once more on closing.
    open_.erase(id);
    std::error_code ec;
    // The database's journal first: a journal left without its database
    // could be taken for the journal of a new world of the same id.
    for (const char* side : {"-wal", "-shm", "-journal", ""}) {
        const std::string file = path + side;
        // A file that is not there is no error, so removing a world that does not exist succeeds.
        fs::remove(upath(file), ec);
        if (ec) return fs_error("remove", file, ec);
    }
    if (with_backups) {
        fs::remove_all(upath(backup_dir(id)), ec);
        if (ec) return fs_error("remove", backup_dir(id), ec);
    }
    return std::nullopt;
}

StoreResult WorldStore::backups(const std::string& id, std::vector<BackupInfo>& out) {
    std::lock_guard lock(mutex_);
    if (auto bad = check_world_id(id)) return error(StoreCode::Invalid, *bad);
    out.clear();
    std::error_code ec;
    for (fs::directory_iterator it(upath(backup_dir(id)), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = ustr(it->path().filename());
        if (!ends_with(name, kWorldExt)) continue;
        const std::string stamp = name.substr(0, name.size() - kWorldExt.size());
        if (!is_backup_name(stamp)) continue;
        std::error_code size_ec;
        out.push_back({stamp, static_cast<std::int64_t>(fs::file_size(it->path(), size_ec))});
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return fs_error("list", backup_dir(id), ec);
    // Newest first, an order that backup counts on. A name with "-2" added sorts as newer than the
    // same name without it.
    std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) { return a.name > b.name; });
    return std::nullopt;
}

StoreResult WorldStore::backup(const std::string& id, std::string& name) {
    std::lock_guard lock(mutex_);
    if (auto bad = check_world_id(id)) return error(StoreCode::Invalid, *bad);
    if (!writer_) return error(StoreCode::InUse, "backup " + world_path(id) + ": the saves are in use by another running copy of the program");
    sqlite3* db = nullptr;
    if (auto failed = open(id, false, db)) return failed;
    const std::string dir = backup_dir(id);
    if (auto failed = make_dirs(dir)) return failed;
    name = stamp_now();
    // A second backup within the same millisecond would meet an existing name, and make_database
    // would replace that file, so a number from 2 up is added until the name is free.
    for (int n = 2; exists(ustr(upath(dir) / upath(name + std::string(kWorldExt)))); ++n) name = stamp_now() + "-" + std::to_string(n);
    if (auto failed = make_database(ustr(upath(dir) / upath(name + std::string(kWorldExt))), nullptr, db)) return failed;
    std::vector<BackupInfo> kept;
    if (auto failed = backups(id, kept)) return failed;
    // The list is newest first, so the entries from kKeptBackups on are the oldest. They go only
    // after the new backup is whole, and a failure to remove one is ignored.
    for (std::size_t i = kKeptBackups; i < kept.size(); ++i) {
        const std::string old = ustr(upath(dir) / upath(kept[i].name + std::string(kWorldExt)));
        remove_side_files(old);
        remove_quietly(upath(old));
    }
    return std::nullopt;
}

StoreResult WorldStore::restore(const std::string& id, const std::string& name, const std::string& new_id) {
    std::lock_guard lock(mutex_);
    if (auto bad = check_world_id(id)) return error(StoreCode::Invalid, *bad);
    if (auto bad = check_world_id(new_id)) return error(StoreCode::Invalid, *bad);
    if (!is_backup_name(name)) return error(StoreCode::Invalid, "invalid backup name \"" + name + "\"");
    const std::string to = world_path(new_id);
    if (!writer_) return error(StoreCode::InUse, "restore " + to + ": the saves are in use by another running copy of the program");
    // Restoring never replaces a world, it makes a new one. The world id itself need not exist any
    // more, as long as its backup does.
    if (exists(to)) return error(StoreCode::Exists, "restore " + to + ": the world exists already");
    const std::string from = ustr(upath(backup_dir(id)) / upath(name + std::string(kWorldExt)));
    if (!exists(from)) return error(StoreCode::Missing, "restore " + from + ": no such backup");
    Db source;
    // The backup goes through the same checks as a world, so a damaged one is refused before
    // anything is made.
    if (auto failed = open_checked(from, true, source)) return failed;
    if (auto failed = make_dirs(ustr(upath(to).parent_path()))) return failed;
    return make_database(to, nullptr, source.db);
}

StoreResult WorldStore::export_bytes(const std::string& id, std::string& bytes) {
    WorldData data;
    if (auto failed = load(id, data)) return failed;
    WorldFile file;
    if (const std::string* name = meta_text(data.meta, "name")) file.name = name->substr(0, kMaxNameBytes);
    if (auto seed = data.meta.find("seed"); seed != data.meta.end()) {
        const auto* n = std::get_if<std::int64_t>(&seed->second);
        // A seed that is missing, stored as text or outside the 32-bit range leaves the file's
        // seed at 0.
        if (n && *n >= 0 && *n <= 0xFFFFFFFFll) file.seed = static_cast<std::uint32_t>(*n);
    }
    file.regions = std::move(data.regions);
    bytes = encode_world_file(file);
    return std::nullopt;
}

StoreResult WorldStore::export_file(const std::string& id, const std::string& path) {
    std::string bytes;
    if (auto failed = export_bytes(id, bytes)) return failed;
    // Written beside the target and renamed when whole, so an export that fails leaves an older
    // file at path as it was.
    const std::string temp = path + ".part";
    {
        std::ofstream out(upath(temp), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            // A failed open, write or flush ends up here. errno is read before closing and
            // removing, which may change it; 0 falls back to EIO.
            const int err = errno;
            out.close();
            remove_quietly(upath(temp));
            return fs_error("write", path, std::error_code(err ? err : EIO, std::generic_category()));
        }
    }
    std::error_code ec;
    fs::rename(upath(temp), upath(path), ec);
    if (ec) {
        remove_quietly(upath(temp));
        return fs_error("rename", path, ec);
    }
    return std::nullopt;
}

StoreResult WorldStore::import_bytes(const std::string& new_id, std::string_view bytes, const WorldFileLimits& limits, WorldFile* imported) {
    // Decoding needs no shared state, so it is done before taking the lock and does not hold up
    // other calls.
    auto decoded = decode_world_file(bytes, limits);
    if (auto* why = std::get_if<std::string>(&decoded)) return error(StoreCode::Invalid, "the world file is refused: " + *why);
    auto& file = std::get<WorldFile>(decoded);
    // The regions are copied and not moved, because file may still be handed to the caller at the
    // end.
    WorldData data{{{"name", file.name}, {"seed", static_cast<std::int64_t>(file.seed)}}, file.regions};
    std::lock_guard lock(mutex_);
    // create would answer success for a world holding the same data, so existence is tested here
    // first. The lock is held across both steps, so no other call on this store can come between
    // them.
    if (exists(world_path(new_id))) return error(StoreCode::Exists, "import " + world_path(new_id) + ": the world exists already");
    if (auto failed = create(new_id, data)) return failed;
    if (imported) *imported = std::move(file);
    return std::nullopt;
}

StoreResult WorldStore::create(const std::string& id, const WorldData& data) {
    std::lock_guard lock(mutex_);
    if (auto bad = check_world_id(id)) return error(StoreCode::Invalid, *bad);
    const std::string path = world_path(id);
    if (!writer_) return error(StoreCode::InUse, "create " + path + ": the saves are in use by another running copy of the program");
    for (const auto& [key, cells] : data.regions)
        if (auto wrong = check_region(key, cells)) return error(StoreCode::Invalid, "create " + path + ": " + *wrong);
    // Regions must match byte for byte, but stored may hold meta keys that data lacks, as the
    // store adds "format" and "saved" itself.
    const auto same = [&](const WorldData& stored) {
        if (stored.regions != data.regions) return false;
        for (const auto& [key, value] : data.meta) {
            auto it = stored.meta.find(key);
            if (it == stored.meta.end() || it->second != value) return false;
        }
        return true;
    };
    if (exists(path)) {
        WorldData stored;
        if (auto failed = load(id, stored)) return failed;
        // Repeating a create with the same data succeeds and writes nothing, so a caller can try
        // again after being cut off.
        if (same(stored)) return std::nullopt;
        return error(StoreCode::Exists, "create " + path + ": the world exists already, holding something else");
    }
    if (auto failed = make_dirs(ustr(upath(path).parent_path()))) return failed;
    if (auto failed = make_database(path, &data)) return failed;
    // Read back from the file, through a connection of its own.
    open_.erase(id);
    WorldData stored;
    if (auto failed = load(id, stored)) return failed;
    if (!same(stored)) return error(StoreCode::Io, "create " + path + ": the world did not read back as written");
    return std::nullopt;
}
