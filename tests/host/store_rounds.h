// The saves the store's test helper makes, round after round, and the world
// they leave: both sides compute them from the same seed.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "world_file.h"

struct StoreRound {
    Regions put;
    std::vector<RegionKey> removed;
};

inline void append_record(std::string& out, std::int32_t x, std::int32_t y, std::int32_t z, unsigned char id) {
    for (std::int32_t v : {x, y, z})
        for (int i = 0; i < 4; ++i) out += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xFF);
    out += static_cast<char>(id);
}

// Round r of seed: up to 20 regions of up to 400 cells each, whose y is the
// round (so a region shows which save wrote it), and now and then a region
// removed.
inline StoreRound store_round(std::uint64_t seed, std::int64_t r) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(r));
    StoreRound round;
    const auto pick = [&](std::uint64_t n) { return static_cast<std::int32_t>(rng() % n); };
    const int count = 1 + pick(20);
    for (int i = 0; i < count; ++i) {
        const RegionKey key{pick(8) - 4, pick(5) - 2};
        std::string cells;
        for (int n = 1 + pick(400); n > 0; --n)
            append_record(cells, key.rx * kRegionBlocks + pick(32), static_cast<std::int32_t>(r), key.rz * kRegionBlocks + pick(32),
                          static_cast<unsigned char>(1 + r % 9));
        round.put[key] = std::move(cells);
    }
    if (pick(4) == 0) round.removed.push_back({pick(8) - 4, pick(5) - 2});
    return round;
}

// The regions after rounds 1 to last.
inline Regions store_world_after(std::uint64_t seed, std::int64_t last) {
    Regions world;
    for (std::int64_t r = 1; r <= last; ++r) {
        StoreRound round = store_round(seed, r);
        for (const RegionKey& key : round.removed)
            if (!round.put.contains(key)) world.erase(key);
        for (auto& [key, cells] : round.put) world[key] = std::move(cells);
    }
    return world;
}
