// The host's side of saving and opening a world of 100,000 changed cells in
// 64 regions: the world databases (sfWorldSave, sfWorldLoad) beside today's
// region slots (sfSave and sfLoad of the index and region slots), in the same
// run, on the same files system. Each figure is the time of the bound call's
// handler, from its argument list's JSON text to its reply's, as the call
// worker spends it; the page's own part (packing and the bridge) is the same
// text either way, one region's stored form per changed region.
//
//   world_store_bench [FOLDER]   (default: a new folder under /tmp)
// Environment: ROUNDS (default 15).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base64.h"
#include "save_slots.h"
#include "world_calls.h"

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCells = 100000, kSide = 8;  // 8 × 8 regions

void append_record(std::string& out, std::int32_t x, std::int32_t y, std::int32_t z, unsigned char id) {
    for (std::int32_t v : {x, y, z})
        for (int i = 0; i < 4; ++i) out += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF);
    out += static_cast<char>(id);
}

// The world: its cells spread over kSide × kSide regions around the origin.
Regions make_world(std::uint32_t round) {
    std::mt19937 rng(round);
    Regions world;
    for (int i = 0; i < kCells; ++i) {
        const int rx = i % kSide - kSide / 2, rz = i / kSide % kSide - kSide / 2;
        append_record(world[{rx, rz}], rx * 32 + static_cast<int>(rng() % 32), static_cast<int>(rng() % 64), rz * 32 + static_cast<int>(rng() % 32),
                      static_cast<unsigned char>(1 + rng() % 9));
    }
    return world;
}

// A region's slot as the page writes it.
std::string stored_form(const std::string& cells) {
    return json{{"format", "stonefold-world"}, {"version", 1}, {"cells", cells.size() / 13}, {"data", base64_encode(cells)}}.dump();
}

std::string slot_args(const std::string& id, const std::string& data) { return json::array({{{"ID", id}, {"Data", data}}}).dump(); }

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

struct Figure {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    std::string text() {
        std::sort(ms.begin(), ms.end());
        char out[64];
        std::snprintf(out, sizeof out, "median %7.2f ms  worst %7.2f ms", ms[ms.size() / 2], ms.back());
        return out;
    }
};

void expect_ok(const CallReply& reply, const char* what) {
    if (reply.status != 0 || json::parse(reply.json).value("ok", "") != "true") {
        std::fprintf(stderr, "%s failed: %.300s\n", what, reply.json.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 15;
    fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("world-store-bench-" + std::to_string(::time(nullptr)));
    const fs::path saves = dir / "saves";
    fs::create_directories(saves);
    const Regions world = make_world(1);
    std::vector<RegionKey> keys;
    for (const auto& [key, cells] : world) keys.push_back(key);
    std::printf("world: %d cells in %zu regions (%zu bytes of records each, about)\n", kCells, world.size(), world.begin()->second.size());

    // Today's slots: the world as the page saves it, index last.
    json index = {{"format", "stonefold-world-index"}, {"version", 1}, {"seed", 7}, {"regions", json::array()}};
    const auto region_slot = [](RegionKey k) { return "world-b.r" + std::to_string(k.rx) + "_" + std::to_string(k.rz); };
    for (const auto& [key, cells] : world) {
        expect_ok(save_slot(saves.string(), slot_args(region_slot(key), stored_form(cells))), "sfSave");
        index["regions"].push_back({key.rx, key.rz});
    }
    expect_ok(save_slot(saves.string(), slot_args("world-b", index.dump())), "sfSave");

    // The store: the same world, one save.
    WorldCalls calls(saves.string(), true);
    const auto save_args = [](const std::vector<RegionKey>& regions, const Regions& from) {
        json list = json::array();
        for (RegionKey k : regions) list.push_back({k.rx, k.rz, base64_encode(from.at(k))});
        return json::array({{{"ID", "b"}, {"Regions", list}, {"Meta", {{"name", "Bench"}, {"seed", 7}}}}}).dump();
    };
    expect_ok(calls.call("sfWorldSave", save_args(keys, world)), "sfWorldSave");

    std::size_t export_size = 0;
    Figure slot_one, slot_twenty, slot_open, store_one, store_twenty, store_open, backup, export_time, import_time;
    for (int round = 2; round < rounds + 2; ++round) {
        const Regions changed = make_world(static_cast<std::uint32_t>(round));
        std::vector<RegionKey> twenty(keys.begin(), keys.begin() + 20);
        std::rotate(keys.begin(), keys.begin() + 7, keys.end());
        const RegionKey one = twenty[0];

        // One edit: its region's slot (the index is not written again, it
        // lists the region already).
        auto start = Clock::now();
        expect_ok(save_slot(saves.string(), slot_args(region_slot(one), stored_form(changed.at(one)))), "sfSave");
        slot_one.add(ms_since(start));
        start = Clock::now();
        expect_ok(calls.call("sfWorldSave", save_args({one}, changed)), "sfWorldSave");
        store_one.add(ms_since(start));

        // Edits in 20 regions: a call per slot, against one call.
        std::vector<std::string> texts;
        for (RegionKey k : twenty) texts.push_back(slot_args(region_slot(k), stored_form(changed.at(k))));
        start = Clock::now();
        for (const std::string& t : texts) expect_ok(save_slot(saves.string(), t), "sfSave");
        slot_twenty.add(ms_since(start));
        const std::string twenty_args = save_args(twenty, changed);
        start = Clock::now();
        expect_ok(calls.call("sfWorldSave", twenty_args), "sfWorldSave");
        store_twenty.add(ms_since(start));

        // Opening: the index and every region slot, against one load (which
        // opens and checks the database anew).
        start = Clock::now();
        expect_ok(load_slot(saves.string(), slot_args("world-b", "")), "sfLoad");
        for (RegionKey k : keys) expect_ok(load_slot(saves.string(), slot_args(region_slot(k), "")), "sfLoad");
        slot_open.add(ms_since(start));
        calls.store().close_all();
        start = Clock::now();
        expect_ok(calls.call("sfWorldLoad", R"([{"ID":"b"}])"), "sfWorldLoad");
        store_open.add(ms_since(start));

        start = Clock::now();
        expect_ok(calls.call("sfWorldBackup", R"([{"ID":"b"}])"), "sfWorldBackup");
        backup.add(ms_since(start));
        std::string bytes;
        start = Clock::now();
        if (calls.store().export_bytes("b", bytes)) return 1;
        export_time.add(ms_since(start));
        export_size = bytes.size();
        const std::string import_args = json::array({{{"ID", "imported"}, {"Data", base64_encode(bytes)}}}).dump();
        calls.store().remove("imported", false);
        start = Clock::now();
        expect_ok(calls.call("sfWorldImport", import_args), "sfWorldImport");
        import_time.add(ms_since(start));
    }
    std::printf("%d rounds, host time of each call (the call worker's, not the page's thread)\n", rounds);
    std::printf("save of one edit      slots %s   store %s\n", slot_one.text().c_str(), store_one.text().c_str());
    std::printf("save of 20 regions    slots %s   store %s\n", slot_twenty.text().c_str(), store_twenty.text().c_str());
    std::printf("open (load all)       slots %s   store %s\n", slot_open.text().c_str(), store_open.text().c_str());
    std::printf("backup                %s\n", backup.text().c_str());
    std::printf("export (to bytes)     %s   a file of %zu bytes\n", export_time.text().c_str(), export_size);
    std::printf("import (from base64)  %s\n", import_time.text().c_str());
    calls.store().close_all();
    std::size_t slot_files = 0;
    for (const auto& entry : fs::directory_iterator(saves))
        if (entry.path().filename().string().starts_with("world-b")) ++slot_files;
    std::printf("files per world       slots %zu   store %zu (while open: 3, with -wal and -shm)\n", slot_files, std::size_t{1});
    std::printf("database size         %ju bytes for %d cells\n", static_cast<std::uintmax_t>(fs::file_size(saves / "worlds" / "b.sqlite3")), kCells);
    if (argc <= 1) fs::remove_all(dir);
    return 0;
}
