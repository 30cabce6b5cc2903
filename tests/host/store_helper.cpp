// A second program for the store's tests, which kill it or race it:
//   store_helper save-loop SAVES_DIR ID SEED   saves round after round into
//       the world ID, from the round after the one it holds; prints each
//       round's number once its save has landed
//   store_helper hold-lock DATABASE            holds the database's write
//       lock; prints "locked", and lets go when its input ends
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sqlite3.h>
#include <string>

#include "store_rounds.h"
#include "world_store.h"

namespace {

int save_loop(const std::string& saves, const std::string& id, std::uint64_t seed) {
    WorldStore store(saves);
    std::int64_t round = 0;
    WorldData data;
    if (auto e = store.load(id, data); e && e->code != StoreCode::Missing) {
        std::cerr << "load: " << e->text << "\n";
        return 1;
    }
    if (auto it = data.meta.find("round"); it != data.meta.end()) round = std::get<std::int64_t>(it->second);
    for (;;) {
        ++round;
        StoreRound next = store_round(seed, round);
        WorldSave save{std::move(next.put), std::move(next.removed), {{"round", round}}};
        if (auto e = store.save(id, save)) {
            std::cerr << "save: " << e->text << "\n";
            return 1;
        }
        std::printf("%lld\n", static_cast<long long>(round));
        std::fflush(stdout);
    }
}

int hold_lock(const char* path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK || sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::cerr << "lock: " << sqlite3_errmsg(db) << "\n";
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    sqlite3_close(db);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "save-loop") == 0) return save_loop(argv[2], argv[3], std::stoull(argv[4]));
    if (argc == 3 && std::strcmp(argv[1], "hold-lock") == 0) return hold_lock(argv[2]);
    std::cerr << "usage: store_helper save-loop SAVES_DIR ID SEED | hold-lock DATABASE\n";
    return 2;
}
