// The world databases (src/store/) on real SQLite files, and their bound
// calls (src/world_calls.*), on every system: the Windows build runs these
// under Wine, with Windows' own file sharing and renaming.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sqlite3.h>
#include <thread>

#include "base64.h"
#include "files.h"
#include "save_slots.h"
#include "slot_migration.h"
#include "store_rounds.h"
#include "store_test.h"
#include "world_calls.h"
#include "world_store.h"

using nlohmann::json;
namespace fs = std::filesystem;
using namespace store_test;

namespace {

// ---- Saving and loading ----

TEST_F(StoreTest, SavedRegionsAndMetaLoadBackInANewStore) {
    // The reach is half open: kRegionReach - 1 is the last region on the positive side and
    // -kRegionReach the first on the negative, so distant stands at both ends at once.
    const RegionKey a{0, 0}, b{-1, 3}, distant{kRegionReach - 1, -kRegionReach};
    // Region 2,2 has no cells and must still load back, since an empty region is not the same as
    // an absent one. The seed is 2^32 - 1, which would not fit a signed 32-bit column or cast.
    Regions regions{{a, cells_of(a, 100, 3)}, {b, cells_of(b, 1, 9, -2000000000)}, {distant, cells_of(distant, 40, 1)}, {{2, 2}, ""}};
    {
        // The inner scope closes this store before the next one opens, so the load below reads
        // what reached the disk and not something kept in memory.
        WorldStore store(saves.string());
        ASSERT_FALSE(store.save("w1", {regions, {}, {{"name", std::string("Mój świat")}, {"seed", std::int64_t{4294967295}}}}));
        // A later save puts one region anew and removes another.
        regions[a] = cells_of(a, 7, 4);
        regions.erase(b);
        // A save holds regions to put, keys to remove and meta, in that order. The key 9,9 was not
        // stored, and removing it is no failure. The empty meta leaves name and seed as they were,
        // which the checks below rely on.
        ASSERT_FALSE(store.save("w1", {{{a, regions[a]}}, {b, {9, 9}}, {}}));
    }
    WorldStore store(saves.string());
    WorldData data;
    ASSERT_FALSE(store.load("w1", data));
    EXPECT_EQ(data.regions, regions);
    EXPECT_EQ(data.meta.at("name"), MetaValue(std::string("Mój świat")));
    EXPECT_EQ(data.meta.at("seed"), MetaValue(std::int64_t{4294967295}));
    // The test gave no "saved" entry; the store adds it by itself with a save.
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(data.meta.at("saved")));
    EXPECT_TRUE(fs::exists(saves / "worlds" / "w1.sqlite3"));
}

TEST_F(StoreTest, ALoadOfAWorldNeverSavedIsMissingAndMakesNothing) {
    WorldStore store(saves.string());
    WorldData data;
    // A StoreResult is empty on success and holds the error otherwise, so ASSERT_TRUE here means
    // that the load failed.
    StoreResult e = store.load("nothing", data);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, StoreCode::Missing);
    // Not even the saves folder may appear: opening a database to read must not create it, or a
    // mistyped id would leave an empty world behind.
    EXPECT_FALSE(fs::exists(saves));
}

TEST_F(StoreTest, RegionsThatAreNotTheirRegionsCellsAreRefusedAndNothingIsWritten) {
    WorldStore store(saves.string());
    const RegionKey key{1, -1};
    ASSERT_FALSE(store.save("w", {{{key, cells_of(key, 3, 2)}}, {}, {}}));
    const std::string before = read_bytes(saves / "worlds" / "w.sqlite3");
    // A record is 13 bytes, so 20 bytes are one record and 7 bytes of the next. The reach cases
    // carry no cells, which leaves the key as the one thing wrong with them.
    const struct {
        const char* what;
        RegionKey key;
        std::string cells;
    } cases[] = {
        {"half a record", key, cells_of(key, 2, 2).substr(0, 20)},
        {"a cell of the region beside", key, cells_of({2, -1}, 1, 2)},
        {"a cell one block below the region", {0, 0}, cells_of({0, -1}, 1, 2)},
        {"a region beyond the reach", {kRegionReach, 0}, ""},
        {"a region beyond the reach, negative", {0, -kRegionReach - 1}, ""},
    };
    for (const auto& c : cases) {
        // A good region beside the bad one is not written either.
        StoreResult e = store.save("w", {{{c.key, c.cells}, {{5, 5}, cells_of({5, 5}, 1, 1)}}, {}, {}});
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e->code, StoreCode::Invalid) << c.what;
    }
    WorldData data;
    ASSERT_FALSE(store.load("w", data));
    EXPECT_EQ(data.regions, (Regions{{key, cells_of(key, 3, 2)}}));
    // The bytes are compared as well as the loaded data, so a write that was made and then undone
    // would also show if it changed the file.
    EXPECT_EQ(read_bytes(saves / "worlds" / "w.sqlite3"), before);
}

// ---- One transaction per save ----

TEST_F(StoreTest, ASaveThatFailsMidwayLeavesTheLastCompleteSave) {
    WorldStore store(saves.string());
    Regions first;
    for (int rx = 0; rx < 10; ++rx) first[{rx, 0}] = cells_of({rx, 0}, 50, 1);
    ASSERT_FALSE(store.save("w", {first, {}, {{"round", std::int64_t{1}}}}));
    // The store lets go of the file before the test opens it by its own connection to change the
    // schema.
    store.close_all();
    // The database itself fails the write of region 7, after regions 0 to 6
    // of the same save were written.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((saves / "worlds" / "w.sqlite3").string().c_str(), &db), SQLITE_OK);
        // The trigger is part of the database file, so it also fires for the store's own
        // connection. RAISE(ABORT) undoes just the failing statement and leaves the transaction
        // open with the earlier writes in it, so the old save comes back only if the store rolls
        // back.
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TRIGGER fail_region_7 BEFORE INSERT ON regions WHEN NEW.rx = 7 "
                               "BEGIN SELECT RAISE(ABORT, 'the disk failed'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    Regions second;
    for (int rx = 0; rx < 10; ++rx) second[{rx, 0}] = cells_of({rx, 0}, 20, 2);
    // The save also removes region 0,0 and raises the round to 2, so the checks below cover
    // regions, removals and meta: all must come back from the one rollback.
    StoreResult e = store.save("w", {second, {{0, 0}}, {{"round", std::int64_t{2}}}});
    ASSERT_TRUE(e);
    EXPECT_NE(e->text.find("the disk failed"), std::string::npos) << e->text;
    // The first pass reads through the store whose save failed, which shows that its connection is
    // usable again and sees no half-made save. The second reads through a new store. release()
    // gives up ownership of that one, so the loop deletes it itself.
    for (WorldStore* s : {&store, std::make_unique<WorldStore>(saves.string()).release()}) {
        WorldData data;
        ASSERT_FALSE(s->load("w", data));
        EXPECT_EQ(data.regions, first);
        EXPECT_EQ(data.meta.at("round"), MetaValue(std::int64_t{1}));
        if (s != &store) delete s;
    }
}

// ---- Damaged, foreign and newer databases ----

void corrupt_page(const fs::path& file, std::size_t page) {
    std::string bytes = read_bytes(file);
    // Pages count from 0 here, so page 0 holds SQLite's file header. Page 4 is bytes 16384 to
    // 20479.
    const std::size_t size = 4096;
    // The file must reach past the end of the page, or the loop below would write beyond the
    // string. A failed ASSERT in a helper leaves only the helper, not the test that called it.
    ASSERT_GT(bytes.size(), (page + 1) * size);
    for (std::size_t i = page * size; i < (page + 1) * size; ++i) bytes[i] = static_cast<char>(0xAB);
    write_bytes(file, bytes);
}

TEST_F(StoreTest, ADamagedForeignOrNewerDatabaseIsRefusedAndKeptAsItIs) {
    const fs::path file = saves / "worlds" / "w.sqlite3";
    // Each case harms a freshly saved world and names the code expected from every call on it. The
    // lambdas take file by reference and run later, inside the loop.
    const struct {
        const char* what;
        std::function<void()> harm;
        StoreCode code;
    } cases[] = {
        {"bytes that are no database", [&] { write_bytes(file, std::string(20000, 'x')); }, StoreCode::Damaged},
        {"an empty file", [&] { write_bytes(file, ""); }, StoreCode::Damaged},
        {"cut to half its size", [&] { fs::resize_file(file, fs::file_size(file) / 2); }, StoreCode::Damaged},
        {"a page of regions overwritten", [&] { corrupt_page(file, 4); }, StoreCode::Damaged},
        {"the first page overwritten", [&] { corrupt_page(file, 0); }, StoreCode::Damaged},
        {"another program's database",
         [&] {
             // The old file goes first, so that SQLite makes a new one. Its tables and columns
             // bear the names a world has, so the names alone must not be enough for the store to
             // accept it.
             fs::remove(file);
             sqlite3* db = nullptr;
             sqlite3_open(file.string().c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE regions(rx, rz, cells); CREATE TABLE meta(key, value)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         StoreCode::Damaged},
        {"a newer version's",
         [&] {
             sqlite3* db = nullptr;
             sqlite3_open(file.string().c_str(), &db);
             // Only the version number changes and the data stays sound. The store must tell this
             // apart from damage, because a newer program could still read the file.
             sqlite3_exec(db, "PRAGMA user_version=2", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         StoreCode::Newer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(saves);
        {
            // This store is closed before the harm is done: Windows would refuse to remove or
            // resize a file held open, and a connection could go on answering from pages it had
            // cached.
            WorldStore store(saves.string());
            Regions regions;
            // Thirty regions of 600 cells give the file enough pages for page 4 to exist and for a
            // cut to half to lose data.
            for (int rx = 0; rx < 30; ++rx) regions[{rx, 1}] = cells_of({rx, 1}, 600, 2);
            ASSERT_FALSE(store.save("w", {regions, {}, {}}));
            // A sound world stands beside the harmed one, to show that the list still finds it.
            ASSERT_FALSE(store.save("ok", {regions, {}, {}}));
        }
        c.harm();
        // Taken after the harm and before any store opens the file, so the later comparison shows
        // whether opening, saving or backing up touched it.
        const std::string harmed = read_bytes(file);
        WorldStore store(saves.string());
        WorldData data;
        StoreResult loaded = store.load("w", data);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->code, c.code) << loaded->text;
        // The text names the file, so that whoever reads the message can find it.
        EXPECT_NE(loaded->text.find(file.string()), std::string::npos) << loaded->text;
        StoreResult saved = store.save("w", {{{{0, 0}, cells_of({0, 0}, 1, 1)}}, {}, {}});
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->code, c.code);
        std::string name;
        EXPECT_TRUE(store.backup("w", name));
        EXPECT_EQ(read_bytes(file), harmed) << "never written over";
        std::vector<WorldSummary> worlds;
        std::vector<UnreadableWorld> unreadable;
        // One unreadable world does not fail the whole list: it comes back in a list of its own,
        // with the same code that a load gives.
        ASSERT_FALSE(store.list(worlds, unreadable));
        ASSERT_EQ(worlds.size(), 1u);
        EXPECT_EQ(worlds[0].id, "ok");
        EXPECT_EQ(worlds[0].regions, 30);
        EXPECT_EQ(worlds[0].cells, 30 * 600);
        ASSERT_EQ(unreadable.size(), 1u);
        EXPECT_EQ(unreadable[0].id, "w");
        EXPECT_EQ(unreadable[0].error.code, c.code);
    }
}

TEST_F(StoreTest, ACopyThatIsNotTheWriterReadsButNeverWrites) {
    {
        WorldStore writer(saves.string());
        ASSERT_FALSE(writer.save("w", {{{{0, 0}, cells_of({0, 0}, 10, 1)}}, {}, {}}));
    }
    // SQLite's side files (-wal, -shm) come and go with any reader.
    const auto world_files = [&] {
        std::set<std::string> names;
        for (const std::string& name : files_under(saves))
            if (!name.ends_with("-wal") && !name.ends_with("-shm")) names.insert(name);
        return names;
    };
    const auto before = world_files();
    const std::string bytes = read_bytes(saves / "worlds" / "w.sqlite3");
    // Without the writer role, reading works as usual, while each call that would change something
    // answers InUse.
    WorldStore reader(saves.string(), /*writer=*/false);
    WorldData data;
    EXPECT_FALSE(reader.load("w", data));
    EXPECT_EQ(data.regions.size(), 1u);
    std::string name;
    // A braced list is evaluated from left to right, so all five calls have been made before the
    // first is checked. The save of a new world and the create also aim at ids with no file, where
    // a writer would make one.
    const std::vector<std::pair<const char*, StoreResult>> refused = {
        {"save", reader.save("w", {{{{1, 1}, ""}}, {}, {}})},
        {"save of a new world", reader.save("new", {{}, {}, {}})},
        {"remove", reader.remove("w", true)},
        {"backup", reader.backup("w", name)},
        {"create", reader.create("other", {})},
    };
    for (const auto& [what, e] : refused) {
        ASSERT_TRUE(e) << what;
        EXPECT_EQ(e->code, StoreCode::InUse) << what;
    }
    // The reader's connections are closed first, so that anything they do to the file on closing
    // is done before the bytes are compared.
    reader.close_all();
    EXPECT_EQ(world_files(), before);
    EXPECT_EQ(read_bytes(saves / "worlds" / "w.sqlite3"), bytes);
}

// ---- Hostile ids ----

TEST_F(StoreTest, HostileIdsAreRefusedAndTouchNothing) {
    // The list mixes paths, drive and device names, which Windows reserves in any case and even
    // with an extension, and characters outside the accepted set. The id with a zero byte needs
    // its length given, or it would end at "a". The run of 65 letters is one over the limit.
    const std::string ids[] = {"",       ".",        "..",        "../x",      "a/b",          "a\\b",          "c:x",
                               "/abs",   ".hidden",  "con",       "NUL.txt",   "Com1",         "lpt9.world",    "a b",
                               "\xC3\xA9", std::string("a\0b", 3), "x\n",  std::string(65, 'a'), "..\\..\\evil", "%2e%2e"};
    // A lone folder beside saves gives the final comparison something known to find: any other
    // entry under base, even the saves folder itself, means that an id got through.
    fs::create_directories(base / "outside");
    WorldCalls calls(saves.string(), true);
    for (const std::string& id : ids) {
        // The id is written as escaped ASCII, so control characters and a zero byte show in the
        // test's output.
        SCOPED_TRACE(json(id).dump(-1, ' ', true, json::error_handler_t::replace));
        EXPECT_TRUE(check_world_id(id));
        WorldStore& store = calls.store();
        WorldData data;
        std::string name;
        // No world was saved here, so load, remove and backup could also have answered Missing.
        // Invalid shows that the id is judged before any file is looked for. Restore gets the bad
        // id as the new world's name.
        for (StoreResult e : {store.save(id, {}), store.load(id, data), store.remove(id, true), store.backup(id, name),
                              store.restore("ok", "1", id), store.create(id, {})}) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->code, StoreCode::Invalid) << e->text;
        }
        for (const char* call : kWorldCallNames) {
            // The list takes no id, so a bad one cannot make it fail.
            if (std::string_view(call) == "sfWorldList") continue;
            // One argument object serves all the calls: each picks the fields it knows.
            const std::string args =
                json::array({{{"ID", id}, {"NewID", "fine"}, {"Slot", "s"}}}).dump(-1, ' ', true, json::error_handler_t::replace);
            CallReply reply = calls.call(call, args);
            // The bound calls reject a bad id with status -1, where the store returns an error
            // with a code.
            EXPECT_EQ(reply.status, -1) << call << " " << reply.json;
        }
    }
    EXPECT_EQ(files_under(base), std::set<std::string>{"outside"});
    EXPECT_FALSE(check_world_id("l7k2m9x0abc"));
    EXPECT_FALSE(check_world_id("My_World-2.old"));
    // The longest id allowed is 64 characters.
    EXPECT_FALSE(check_world_id(std::string(64, 'z')));
}

// ---- Backups ----

TEST_F(StoreTest, BackupsKeepTheLastThreeAndRestoreAsANewWorld) {
    WorldStore store(saves.string());
    std::vector<std::pair<std::string, Regions>> made;
    Regions regions;
    for (int i = 0; i < 5; ++i) {
        // The world grows by one region each round, so backup i holds i + 1 regions and no two
        // backups are alike. Restoring the wrong one would show.
        regions[{i, i}] = cells_of({i, i}, 10 + i, 2);
        ASSERT_FALSE(store.save("w", {regions, {}, {{"name", std::string("Zamek")}}}));
        std::string name;
        ASSERT_FALSE(store.backup("w", name));
        // The regions are copied as they stand now, because the map goes on growing in later
        // rounds.
        made.emplace_back(name, regions);
    }
    std::vector<BackupInfo> kept;
    ASSERT_FALSE(store.backups("w", kept));
    ASSERT_EQ(kept.size(), kKeptBackups);
    // Backups are listed newest first. With five made and three kept, kept[0] is made[4] and
    // kept[2] is made[2]. The loop makes them without a pause, so their names must differ and keep
    // their order even then.
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].name, made[made.size() - 1 - i].first);
    EXPECT_EQ(files_under(saves / "backups" / "w").size(), kKeptBackups) << "nothing beside the backups";
    // The world goes on and is removed; its backups stay and restore.
    ASSERT_FALSE(store.save("w", {{{{9, 9}, ""}}, {}, {}}));
    // The second argument says whether the backups go too. With false they outlive the world, and
    // the restore below works with no world "w" left.
    ASSERT_FALSE(store.remove("w", false));
    EXPECT_FALSE(fs::exists(saves / "worlds" / "w.sqlite3"));
    ASSERT_FALSE(store.restore("w", made[3].first, "w2")) << "restored";
    WorldData data;
    ASSERT_FALSE(store.load("w2", data));
    EXPECT_EQ(data.regions, made[3].second);
    EXPECT_EQ(data.meta.at("name"), MetaValue(std::string("Zamek")));
    ASSERT_FALSE(store.save("w2", {{{{8, 8}, cells_of({8, 8}, 1, 1)}}, {}, {}})) << "a restored world saves";
    // A restore does not replace a world: the id w2 is taken, so the call fails with Exists.
    EXPECT_EQ(store.restore("w", made[4].first, "w2")->code, StoreCode::Exists);
    EXPECT_EQ(store.restore("w", "20000101-000000-000", "w3")->code, StoreCode::Missing);
    // From the folder of w's backups this path would lead to the world w2, which is there. The
    // name must therefore be judged by its form and not by whether a file is found.
    EXPECT_EQ(store.restore("w", "../../worlds/w2", "w3")->code, StoreCode::Invalid);
    // A damaged backup is refused, and nothing is made of it.
    write_bytes(saves / "backups" / "w" / (made[4].first + ".sqlite3"), "not a database");
    EXPECT_EQ(store.restore("w", made[4].first, "w3")->code, StoreCode::Damaged);
    // The damage is found before the new world gets its place, so no w3 is left to show up in the
    // list.
    EXPECT_FALSE(fs::exists(saves / "worlds" / "w3.sqlite3"));
    // This world has no backups, and asking to remove them as well is no failure.
    ASSERT_FALSE(store.remove("w2", true));
    // The world itself was removed above, and only its backups are left. The call must still
    // succeed and take them.
    ASSERT_FALSE(store.remove("w", true));
    EXPECT_FALSE(fs::exists(saves / "backups" / "w"));
    EXPECT_EQ(files_under(saves / "worlds"), std::set<std::string>{});
}

// ---- Export and import ----

std::string u32le(std::uint32_t v) {
    std::string out;
    // The lowest byte goes first, whatever the machine's own order: 77 becomes 4D 00 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// A world file whose checksum is right, around body (what follows the
// version).
std::string with_checksum(std::string bytes) { return bytes + u32le(crc32(bytes)); }
std::string file_of(const std::string& after_version, std::uint32_t version = 1) {
    // The order is the magic, the version, the given rest and a CRC-32 over all of it. Since the
    // checksum is made last, a wrong field in the rest still passes it and reaches the check meant
    // for that field.
    return with_checksum(std::string(kWorldFileMagic) + u32le(version) + after_version);
}
std::string region_part(RegionKey key, const std::string& cells, std::uint32_t count) {
    // Negative coordinates go in as two's complement, so -3 is FD FF FF FF. The count is given
    // apart from the cells, so that a test can make it disagree with them.
    return u32le(static_cast<std::uint32_t>(key.rx)) + u32le(static_cast<std::uint32_t>(key.rz)) + u32le(count) + cells;
}

TEST_F(StoreTest, AnExportedWorldImportsAsANewWorld) {
    WorldStore store(saves.string());
    Regions regions{{{0, 0}, cells_of({0, 0}, 500, 3)}, {{-3, 7}, cells_of({-3, 7}, 5, 9)}, {{1, -1}, ""}};
    ASSERT_FALSE(store.save("w", {regions, {}, {{"name", std::string("Wyspa ż")}, {"seed", std::int64_t{123456}}}}));
    std::string bytes;
    ASSERT_FALSE(store.export_bytes("w", bytes));
    EXPECT_EQ(bytes.substr(0, 8), "STONEFLD");
    // The file must hold the same bytes as the export before it, so an export may carry nothing
    // that changes from one call to the next, such as the time.
    ASSERT_FALSE(store.export_file("w", (base / "w.stonefold").string()));
    EXPECT_EQ(read_bytes(base / "w.stonefold"), bytes);
    WorldFile imported;
    // The last argument is filled with what the file says about itself, here the name and seed
    // that are checked below.
    ASSERT_FALSE(store.import_bytes("copy", bytes, {}, &imported));
    EXPECT_EQ(imported.name, "Wyspa ż");
    EXPECT_EQ(imported.seed, 123456u);
    WorldData data;
    ASSERT_FALSE(store.load("copy", data));
    EXPECT_EQ(data.regions, regions);
    EXPECT_EQ(data.meta.at("name"), MetaValue(std::string("Wyspa ż")));
    EXPECT_EQ(data.meta.at("seed"), MetaValue(std::int64_t{123456}));
    EXPECT_EQ(store.import_bytes("copy", bytes, {})->code, StoreCode::Exists);
}

TEST_F(StoreTest, AnExportReplacesTheChosenFileWholeUnderAUtf8Name) {
    // The dialog asked before replacing: the old file goes, by a rename over
    // it (Windows renames over an existing file only when asked to).
    WorldStore store(saves.string());
    ASSERT_FALSE(store.save("w", {{{{0, 0}, cells_of({0, 0}, 50, 3)}}, {}, {}}));
    const fs::path chosen = base / fs::path(u8"świat.stonefold");
    // The old file is far longer than the export of 50 cells, so writing over it in place without
    // cutting it would leave a tail of "o" behind.
    write_bytes(chosen, std::string(100000, 'o'));
    ASSERT_FALSE(store.export_file("w", ustr(chosen))) << "over an existing file";
    std::string bytes;
    ASSERT_FALSE(store.export_bytes("w", bytes));
    EXPECT_EQ(read_bytes(chosen), bytes);
    // The export is first written beside the chosen file under this name, then renamed over it.
    EXPECT_EQ(files_under(base).count("świat.stonefold.part"), 0u) << "no part left";
}

// The lock lasts as long as the process, so its saves folder is one of its
// own, left in the temporary folder: Windows cannot remove a folder whose
// file is held locked, and trying upsets what comes after under Wine.
TEST(WorldWriter, TheSlotsWriterLockDecidesWhoWritesWorlds) {
    // What main does: the slots' lock (flock on Linux, LockFile on Windows),
    // taken by the first copy, makes it the worlds' writer too.
    const fs::path saves = fs::temp_directory_path() / ("world-writer-" + std::to_string(std::random_device{}())) / "saves";
    fs::create_directories(saves);
    // The order of these two lines decides the outcome: the first call takes the lock, and the
    // second finds it held although both run in one process.
    WorldCalls first(ustr(saves), take_writer_lock(ustr(saves)));
    WorldCalls second(ustr(saves), take_writer_lock(ustr(saves)));
    // A save without regions is still a write, which is enough to tell the writer from the other
    // copy.
    const std::string args = json::array({{{"ID", "w"}, {"Regions", json::array()}}}).dump();
    EXPECT_EQ(json::parse(first.call("sfWorldSave", args).json)["ok"], "true");
    const json refused = json::parse(second.call("sfWorldSave", args).json);
    // Being refused as a second copy is an answer with a code and not a rejected call, so the page
    // can tell the player why.
    EXPECT_EQ(refused["ok"], "false");
    EXPECT_EQ(refused["code"], "in-use") << refused.dump();
}

TEST_F(StoreTest, DamagedTruncatedOversizedAndHostileWorldFilesAreRefusedBeforeAnythingIsWritten) {
    const RegionKey key{2, -3};
    const std::string good_cells = cells_of(key, 4, 3);
    // What follows the version is the name's length, the name and the seed, each number four bytes
    // long. The region count comes next.
    const std::string name = u32le(5) + "Wyspa" + u32le(77);
    const std::string good = file_of(name + u32le(1) + region_part(key, good_cells, 4));
    // The unharmed file must decode, or the cases below could fail for a reason they all share.
    ASSERT_TRUE(std::holds_alternative<WorldFile>(decode_world_file(good)));
    std::string flipped = good;
    // Bytes 0 to 28 are magic, version, name, seed and region count, so byte 30 lies within the
    // region's rx. The checksum is left as it was and no longer fits.
    flipped[30] ^= 1;
    std::string wrong_block_cells = good_cells;
    // A record's block is its last byte, at offset 12. The import below allows 10 blocks, so ids
    // must stay under 10.
    wrong_block_cells[12] = 10;
    // Each case names the words its error must hold, so a file refused for another reason fails
    // the test. A count of 0x7FFFFFFF times 13 bytes is about 28 thousand million, past 32 bits,
    // so the comparison with the file's length must not wrap. A file cut by one byte must be
    // called truncated, though its checksum is wrong as well.
    const struct {
        const char* what;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"empty", "", "not a Stonefold world file"},
        {"another file", "PK\x03\x04 a zip file, say", "not a Stonefold world file"},
        {"a byte changed", flipped, "checksum"},
        {"cut by a byte", good.substr(0, good.size() - 1), "truncated"},
        {"cut to its magic", good.substr(0, 10), "truncated"},
        {"a newer version", file_of(name + u32le(0), 2), "format version 2"},
        {"too large", good + std::string(300000, '\0'), "too large"},
        {"a name longer than allowed", file_of(u32le(100000) + std::string(100000, 'a') + u32le(1) + u32le(0)), "name is too long"},
        {"a name that is not UTF-8", file_of(u32le(2) + "\xC3\x28" + u32le(1) + u32le(0)), "not UTF-8"},
        {"a huge region count", file_of(name + u32le(0xFFFFFFFF)), "more than it holds"},
        {"a huge cell count", file_of(name + u32le(1) + region_part(key, good_cells, 0x7FFFFFFF)), "more than the file holds"},
        {"a cell outside its region", file_of(name + u32le(1) + region_part({2, -2}, good_cells, 4)), "outside the region"},
        {"a block that does not exist", file_of(name + u32le(1) + region_part(key, wrong_block_cells, 4)), "does not exist"},
        {"a region beyond the reach", file_of(name + u32le(1) + region_part({kRegionReach, 0}, "", 0)), "beyond the stored reach"},
        {"regions out of order", file_of(name + u32le(2) + region_part({3, 0}, "", 0) + region_part({1, 0}, "", 0)), "out of order"},
        {"a region twice", file_of(name + u32le(2) + region_part(key, "", 0) + region_part(key, "", 0)), "repeated"},
        {"bytes after the regions", file_of(name + u32le(0) + "xx"), "more than its regions"},
    };
    WorldStore store(saves.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The limits are 200000 bytes and 10 blocks. The file with the overlong name has 100028
        // bytes and stays below the first, so the check of the name has to catch it and not the
        // check of the size.
        StoreResult e = store.import_bytes("new", c.bytes, {200000, 10});
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, StoreCode::Invalid);
        EXPECT_NE(e->text.find(c.says), std::string::npos) << e->text;
        EXPECT_FALSE(fs::exists(saves)) << "nothing written";
    }
    // Every cut of a good file is refused.
    for (std::size_t n = 0; n < good.size(); ++n) EXPECT_TRUE(store.import_bytes("new", good.substr(0, n), {}).has_value()) << n;
    EXPECT_FALSE(fs::exists(saves));
}

// ---- The bound calls ----

json answer(WorldCalls& calls, const char* name, const json& arg) {
    CallReply reply = calls.call(name, json::array({arg}).dump());
    // Status 0 only says that the call was answered. A failure of the store also arrives this way,
    // with "ok" set to "false", so callers still look at that field.
    EXPECT_EQ(reply.status, 0) << name << " " << reply.json;
    // Replies are plain ASCII: letters such as Ś must come as JSON escapes, which the parse below
    // turns back.
    EXPECT_TRUE(std::all_of(reply.json.begin(), reply.json.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    // A rejected call gives null here, because its text need not be an answer; the EXPECT above
    // has already recorded the failure.
    return reply.status == 0 ? json::parse(reply.json) : json();
}

TEST_F(StoreTest, BoundCallsCarryRegionsAsBase64AndTellFailures) {
    WorldCalls calls(saves.string(), true);
    const std::string a = cells_of({0, 0}, 30, 1), b = cells_of({-1, 2}, 2, 7);
    json saved = answer(calls, "sfWorldSave",
                        {{"ID", "w"},
                         {"Regions", {{0, 0, base64_encode(a)}, {-1, 2, base64_encode(b)}, {5, 5, ""}}},
                         {"Meta", {{"name", "Świat"}, {"seed", 7}}}});
    EXPECT_EQ(saved["ok"], "true");
    EXPECT_EQ(saved["path"], (saves / "worlds" / "w.sqlite3").string());
    // Field names are also taken in lower case, and a save may leave out Regions and Meta
    // altogether.
    EXPECT_EQ(answer(calls, "sfWorldSave", {{"id", "w"}, {"removed", {{5, 5}}}})["ok"], "true");
    json loaded = answer(calls, "sfWorldLoad", {{"id", "w"}});
    EXPECT_EQ(loaded["ok"], "true");
    // Regions come back ordered by key, so -1,2 stands before 0,0 although it was sent second.
    // Region 5,5 is gone by the removal.
    EXPECT_EQ(loaded["regions"], json({{-1, 2, base64_encode(b)}, {0, 0, base64_encode(a)}}));
    EXPECT_EQ(loaded["meta"]["name"], "Świat");
    EXPECT_EQ(loaded["meta"]["seed"], 7);
    json listed = answer(calls, "sfWorldList", nullptr);
    ASSERT_EQ(listed["worlds"].size(), 1u);
    EXPECT_EQ(listed["worlds"][0]["id"], "w");
    // These are the 30 cells of a and the 2 of b.
    EXPECT_EQ(listed["worlds"][0]["cells"], 32);
    json missing = answer(calls, "sfWorldLoad", {{"ID", "nope"}});
    EXPECT_EQ(missing["ok"], "false");
    EXPECT_EQ(missing["code"], "missing");
    json backup = answer(calls, "sfWorldBackup", {{"ID", "w"}});
    EXPECT_EQ(backup["ok"], "true");
    json backups = answer(calls, "sfWorldBackups", {{"ID", "w"}});
    ASSERT_EQ(backups["backups"].size(), 1u);
    EXPECT_EQ(backups["backups"][0]["name"], backup["backup"]);
    EXPECT_EQ(answer(calls, "sfWorldRestore", {{"ID", "w"}, {"Backup", backup["backup"]}, {"NewID", "w2"}})["ok"], "true");
    // Export writes only where the player chose.
    const std::string path = (base / "out.stonefold").string();
    // A path that was not allowed beforehand rejects the call outright, and the file must not
    // appear. The same call succeeds once the path is allowed.
    EXPECT_EQ(calls.call("sfWorldExport", json::array({{{"ID", "w"}, {"Path", path}}}).dump()).status, -1);
    EXPECT_FALSE(fs::exists(path));
    calls.allow_export_path(path);
    EXPECT_EQ(answer(calls, "sfWorldExport", {{"ID", "w"}, {"Path", path}})["ok"], "true");
    json imported = answer(calls, "sfWorldImport", {{"ID", "w3"}, {"Data", base64_encode(read_bytes(path))}, {"Blocks", 10}});
    EXPECT_EQ(imported["ok"], "true");
    EXPECT_EQ(imported["name"], "Świat");
    EXPECT_EQ(imported["cells"], 32);
    // The data is valid base64 that holds no valid world file, so the call is answered with a
    // code. Data that is not base64 at all is rejected instead, as among the cases further down.
    json refused = answer(calls, "sfWorldImport", {{"ID", "w4"}, {"Data", base64_encode("STONEFLD garbage")}});
    EXPECT_EQ(refused["ok"], "false");
    EXPECT_EQ(refused["code"], "invalid");
    EXPECT_EQ(answer(calls, "sfWorldDelete", {{"ID", "w3"}})["ok"], "true");
    // Arguments of the wrong shape are rejected, as for the slot calls.
    const std::pair<const char*, const char*> rejected[] = {
        {"sfWorldSave", R"([])"},
        {"sfWorldSave", R"([{"ID":"w"},{}])"},
        {"sfWorldSave", R"(["w"])"},
        {"sfWorldSave", R"([{"ID":5}])"},
        {"sfWorldSave", R"([{"ID":"w","Regions":[[0,0,"not base64!"]]}])"},
        {"sfWorldSave", R"([{"ID":"w","Regions":[[0.5,0,""]]}])"},
        {"sfWorldSave", R"([{"ID":"w","Regions":[[4294967296,0,""]]}])"},
        {"sfWorldSave", R"([{"ID":"w","Regions":{"0,0":""}}])"},
        {"sfWorldSave", R"([{"ID":"w","Meta":{"name":[1]}}])"},
        {"sfWorldSave", R"([{"ID":"w","Removed":[[1]]}])"},
        {"sfWorldImport", R"([{"ID":"w5","Data":"%%%"}])"},
        {"sfWorldImport", R"([{"ID":"w5","Data":"","Blocks":0}])"},
        {"sfWorldLoad", R"([{"ID":"w"} )"},
        {"sfWorldNothing", R"([null])"},
    };
    for (const auto& [name, args] : rejected) EXPECT_EQ(calls.call(name, args).status, -1) << name << " " << args;
    // The argument has the right shape, but the cells belong to region 0,0 and are sent as 1,1.
    // Only the store can see that, so it is an answer and not a rejection.
    json bad_region = answer(calls, "sfWorldSave", {{"ID", "w"}, {"Regions", {{1, 1, base64_encode(a)}}}});
    EXPECT_EQ(bad_region["ok"], "false");
    EXPECT_EQ(bad_region["code"], "invalid");
}

// A save handed over in pieces lands with its last piece, whole: until then,
// and when a piece is missing or out of its order, the world is as it was.
TEST_F(StoreTest, ASaveInPiecesLandsWholeWithItsLastPieceOrNotAtAll) {
    WorldCalls calls(saves.string(), true);
    const std::string a = cells_of({0, 0}, 3, 1), b = cells_of({1, 0}, 4, 2), c = cells_of({2, 0}, 5, 3);
    const auto region = [](int rx, const std::string& cells) { return json::array({rx, 0, base64_encode(cells)}); };
    // Builds one piece of a save for world w. The fields in more, such as Meta or Removed, are
    // merged into the same argument.
    const auto piece = [&](int number, int count, json regions, json more = json::object()) {
        json args = {{"ID", "w"}, {"Regions", std::move(regions)}, {"Piece", number}, {"Pieces", count}};
        args.update(more);
        return calls.call("sfWorldSave", json::array({args}).dump());
    };
    // Reads the world back through the bound call, or gives null if it does not load.
    const auto stored = [&] {
        json loaded = answer(calls, "sfWorldLoad", {{"ID", "w"}});
        return loaded["ok"] == "true" ? loaded["regions"] : json(nullptr);
    };
    // A save of one piece, number 0 of 1, lands at once. It makes the state with region 0 alone
    // that the cases return to.
    ASSERT_EQ(json::parse(piece(0, 1, {region(0, a)}).json)["ok"], "true");
    const json before = stored();

    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> pieces;   // (number, count) in the order sent
        // lands says whether regions 1 and 2 are stored in the end, refused whether some piece was
        // rejected. Both are false when the last piece just never comes.
        bool lands, refused;
    };
    const Case cases[] = {
        {"three pieces in order", {{0, 3}, {1, 3}, {2, 3}}, true, false},
        {"the last piece never comes", {{0, 3}, {1, 3}}, false, false},
        {"a piece skipped", {{0, 3}, {2, 3}}, false, true},
        {"a piece sent twice", {{0, 3}, {1, 3}, {1, 3}, {2, 3}}, false, true},
        {"the count changes midway", {{0, 3}, {1, 2}}, false, true},
        {"a save started again drops the pieces before", {{0, 3}, {1, 3}, {0, 2}, {1, 2}}, true, false},
    };
    for (const auto& [what, pieces, lands, refused_piece] : cases) {
        SCOPED_TRACE(what);
        // Regions 1 and 2 may have been stored by the case before, so they are removed here to
        // give each case the same start.
        ASSERT_EQ(json::parse(piece(0, 1, {region(0, a)}, {{"Removed", {{1, 0}, {2, 0}}}}).json)["ok"], "true");
        ASSERT_EQ(stored(), before);
        // The piece's number picks its content: piece 0 brings region 1, piece 1 brings region 2,
        // and piece 2 brings none. So the restarted save of two pieces still stores both regions.
        const json regions[] = {{region(1, b)}, {region(2, c)}, json::array()};
        bool refused = false;
        for (const auto& [number, count] : pieces) {
            // Only the last piece brings the meta, as its number is one below the count.
            const json meta = number == count - 1 ? json{{"Meta", {{"name", what}}}} : json::object();
            const CallReply r = piece(number, count, regions[number], meta);
            refused = refused || r.status != 0;
            if (r.status == 0) EXPECT_EQ(json::parse(r.json)["ok"], "true");
            // The world is read after each piece that was refused or is not the last. In the case
            // of a piece sent twice, number 2 still follows the refusal, and it must not complete
            // the save that was broken off.
            if (r.status != 0 || number < count - 1) EXPECT_EQ(stored(), before) << "written before the last piece";
        }
        // Whatever came last, nothing of an unfinished save is left held.
        ASSERT_EQ(json::parse(piece(0, 1, json::array()).json)["ok"], "true");
        const json now = stored();
        // A save that landed leaves regions 0, 1 and 2. Otherwise region 0 stands alone, which
        // also shows that the empty save just above did not carry held pieces in with it.
        EXPECT_EQ(now.size(), lands ? 3u : 1u) << now.dump();
        EXPECT_EQ(refused, refused_piece);
    }
    // Pieces count from 0, so the last of three is number 2 and a piece 3 does not exist.
    EXPECT_EQ(calls.call("sfWorldSave", R"([{"ID":"w","Piece":3,"Pieces":3}])").status, -1);
    EXPECT_EQ(calls.call("sfWorldSave", R"([{"ID":"w","Pieces":0}])").status, -1);
}

// ---- Migration from the save slots ----

std::string stored_form(const std::string& records, std::optional<std::uint32_t> seed = std::nullopt) {
    // The slot's JSON tells the number of cells beside the data, which lets a reader compare the
    // two. 26 bytes of records give 2 cells.
    json form = {{"format", "stonefold-world"}, {"version", 1}, {"cells", records.size() / 13}, {"data", base64_encode(records)}};
    if (seed) form["seed"] = *seed;
    return form.dump();
}

TEST_F(StoreTest, AWorldOfRegionSlotsMovesIntoADatabaseAndItsSlotsStay) {
    fs::create_directories(saves);
    const Regions regions{{{0, 0}, cells_of({0, 0}, 100, 1)}, {{-2, 5}, cells_of({-2, 5}, 3, 9)}, {{1, 1}, ""}};
    json index = {{"format", "stonefold-world-index"}, {"version", 1}, {"seed", 99}, {"regions", json::array()}};
    for (const auto& [key, cells] : regions) {
        index["regions"].push_back({key.rx, key.rz});
        // Each region has a slot named after the world and its key: region -2,5 of world-abc is in
        // world-abc.r-2_5.json.
        write_bytes(saves / ("world-abc.r" + std::to_string(key.rx) + "_" + std::to_string(key.rz) + ".json"), stored_form(cells));
    }
    write_bytes(saves / "world-abc.json", index.dump());
    // Noted before the migration, so that each slot can be looked for afterwards.
    const auto slots = files_under(saves);
    WorldCalls calls(saves.string(), true);
    json moved = answer(calls, "sfWorldMigrate", {{"ID", "abc"}, {"Slot", "world-abc"}, {"Name", "Dom"}, {"Blocks", 10}});
    EXPECT_EQ(moved["ok"], "true") << moved.dump();
    EXPECT_EQ(moved["regions"], 3);
    // 100 and 3 cells, and none from the empty region, which is still counted among the 3 regions.
    EXPECT_EQ(moved["cells"], 103);
    EXPECT_EQ(moved["seed"], 99);
    WorldData data;
    ASSERT_FALSE(calls.store().load("abc", data));
    EXPECT_EQ(data.regions, regions);
    EXPECT_EQ(data.meta.at("name"), MetaValue(std::string("Dom")));
    EXPECT_EQ(data.meta.at("seed"), MetaValue(std::int64_t{99}));
    for (const auto& slot : slots) EXPECT_TRUE(fs::exists(saves / slot)) << slot;
    // Again: the same world is there already, and that is no failure.
    EXPECT_EQ(answer(calls, "sfWorldMigrate", {{"ID", "abc"}, {"Slot", "world-abc"}, {"Name", "Dom"}})["ok"], "true");
    // Played since, it is not written over.
    ASSERT_FALSE(calls.store().save("abc", {{{{7, 7}, ""}}, {}, {}}));
    // The saved region 7,7 makes the database differ from the slots. Migrating again would lose
    // it, so the call now answers "exists", where an unchanged world gave "true".
    json again = answer(calls, "sfWorldMigrate", {{"ID", "abc"}, {"Slot", "world-abc"}, {"Name", "Dom"}});
    EXPECT_EQ(again["code"], "exists");
}

TEST_F(StoreTest, SlotsThatCannotBeMigratedAreNamedAndNothingIsMade) {
    fs::create_directories(saves);
    const std::string cells = cells_of({0, 0}, 3, 1);
    const auto index_of = [](json regions) {
        return json{{"format", "stonefold-world-index"}, {"version", 1}, {"seed", 1}, {"regions", regions}}.dump();
    };
    write_bytes(saves / "world-x.r0_0.json", stored_form(cells));
    // The four letters AAAA decode to 3 bytes, while the 3 cells it claims would need 39.
    write_bytes(saves / "world-x.r1_0.json", "{\"format\":\"stonefold-world\",\"version\":1,\"cells\":3,\"data\":\"AAAA\"}");
    write_bytes(saves / "world-x.r2_0.json", stored_form(cells));  // cells of region 0,0
    // The records are well formed and lie in their region, but block 12 is beyond the 10 blocks
    // that the call below allows.
    write_bytes(saves / "world-x.r3_0.json", stored_form(cells_of({3, 0}, 2, 12)));
    // The index alone changes from case to case and picks which of the slots above are read. In
    // the first two a good slot comes before the bad one, so something could already have been
    // written.
    const struct {
        std::string index;
        const char* says;
    } cases[] = {
        {index_of({{0, 0}, {5, 5}}), "world-x.r5_5, which the index lists, does not exist"},
        {index_of({{0, 0}, {1, 0}}), "world-x.r1_0 is damaged"},
        {index_of({{2, 0}}), "world-x.r2_0 is damaged"},
        {index_of({{3, 0}}), "world-x.r3_0 is damaged"},
        {index_of({{0, 0, 0}}), "not a world index"},
        {"{\"format\":\"stonefold-world-index\",\"version\":2}", "not a world index"},
        {"not json", "not a world this program can read"},
    };
    WorldCalls calls(saves.string(), true);
    for (const auto& c : cases) {
        write_bytes(saves / "world-x.json", c.index);
        json moved = answer(calls, "sfWorldMigrate", {{"ID", "x"}, {"Slot", "world-x"}, {"Blocks", 10}});
        EXPECT_EQ(moved["ok"], "false");
        EXPECT_NE(moved["err"].get<std::string>().find(c.says), std::string::npos) << moved["err"];
        // A failed migration leaves no database, so the next attempt does not find a world in its
        // way.
        EXPECT_FALSE(fs::exists(saves / "worlds" / "x.sqlite3"));
    }
    json missing = answer(calls, "sfWorldMigrate", {{"ID", "x"}, {"Slot", "world-none"}});
    EXPECT_NE(missing["err"].get<std::string>().find("does not exist"), std::string::npos);
    // A slot name that is a path is rejected like a malformed argument, before any slot is looked
    // up.
    EXPECT_EQ(calls.call("sfWorldMigrate", R"([{"ID":"x","Slot":"../etc/passwd"}])").status, -1);
}

TEST_F(StoreTest, TheOneSlotWorldOfEarlierVersionsIsSplitIntoRegions) {
    fs::create_directories(saves);
    std::string records;
    append_record(records, 0, 10, 0, 1);
    // Regions are 32 cells wide and the division rounds down, so -1 belongs to region -1 and not
    // to 0. In the next record x 31 is still region 0, while z 32 is already region 1.
    append_record(records, -1, 10, -1, 2);
    append_record(records, 31, -5, 32, 3);
    // 2^30 / 32 is 2^25, the first region past the positive end, while -2^25 is the last one
    // within the negative end. So the next record, with the same distance the other way, is kept.
    append_record(records, 1 << 30, 1, 0, 4);  // beyond the stored reach: left out
    append_record(records, -(1 << 30), 1, 0, 5);
    write_bytes(saves / "world.json", stored_form(records));
    auto read = read_slot_world(saves.string(), "world");
    // The result is either the world or a text that says what is wrong. The text is read only if
    // the assertion fails, when it is the one that is held.
    ASSERT_TRUE(std::holds_alternative<SlotWorld>(read)) << std::get<std::string>(read);
    const SlotWorld& world = std::get<SlotWorld>(read);
    EXPECT_FALSE(world.seed);
    EXPECT_EQ(world.cells, 4);
    // Leaving out a cell beyond the reach does not fail the whole read; it is counted, so that the
    // player can be told.
    EXPECT_EQ(world.left_out, 1);
    EXPECT_EQ(world.regions.size(), 4u);
    EXPECT_EQ(world.regions.at({0, 0}), records.substr(0, 13));
    EXPECT_EQ(world.regions.at({-1, -1}), records.substr(13, 13));
    EXPECT_EQ(world.regions.at({0, 1}), records.substr(26, 13));
    // Records follow each other every 13 bytes. The fifth starts at 52, and the fourth, at 39, is
    // the one left out.
    EXPECT_EQ(world.regions.at({-(1 << 25), 0}), records.substr(52, 13));
    WorldCalls calls(saves.string(), true);
    // The slot itself holds no seed, so the call brings one along.
    json moved = answer(calls, "sfWorldMigrate", {{"ID", "old"}, {"Slot", "world"}, {"Name", "Mój świat"}, {"Seed", 0}});
    EXPECT_EQ(moved["ok"], "true") << moved.dump();
    EXPECT_EQ(moved["leftOut"], 1);
}

}  // namespace
