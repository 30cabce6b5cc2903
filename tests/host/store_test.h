// What the world store's tests share: a fresh saves folder per test and
// region cells to save (world_store_test.cpp on every system, the tests
// with a second program on Linux).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "test_files.h"
#include "world_store.h"

namespace store_test {

namespace fs = std::filesystem;

// The files and folders below dir, as UTF-8 paths with "/" between names.
inline std::set<std::string> files_under(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::u8string name = fs::relative(it->path(), dir).generic_u8string();
        names.emplace(name.begin(), name.end());
    }
    return names;
}

// Cells of region key, n of them, of block id.
inline std::string cells_of(RegionKey key, int n, unsigned char id, std::int32_t y = 5) {
    std::string out;
    for (int i = 0; i < n; ++i) append_record(out, key.rx * 32 + i % 32, y + i / 32, key.rz * 32 + (i * 7) % 32, id);
    return out;
}

inline std::string error_text(const StoreResult& e) { return e ? code_name(e->code) + ": " + e->text : "no error"; }

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of its own (made here, so no other one of that name is
        // taken over), on every system.
        std::mt19937_64 random(std::random_device{}());
        do base = fs::temp_directory_path() / ("world-store-" + std::to_string(random()));
        while (!fs::create_directory(base));
        saves = base / "saves";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    fs::path base, saves;
};

}  // namespace store_test
