/*
 * Reads a world from JSON slot files into region records in memory and writes nothing back.
 * read_slot_world loads the named slot and goes by its format: an index leads to one further slot
 * per listed region, while anything else is taken as a one-slot world whose cells are sorted into
 * regions here. Both ways pass through unpack_cells, which decodes the base64 and checks the
 * length and the block ids. The first failure ends the read with a text, and no partial world is
 * returned.
 */
#include "slot_migration.h"

#include "base64.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kStoredReach = std::int64_t{kRegionReach} * kRegionBlocks;  // 2^30 blocks

fs::path upath(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// The slot's text, or nothing when it has no file; a file that cannot be
// read is a failure.
std::variant<std::optional<std::string>, std::string> read_slot(const std::string& saves_dir, const std::string& slot) {
    const fs::path path = upath(saves_dir) / upath(slot + ".json");
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<std::string>();
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stream that did not open yields empty text, so is_open is what tells an unreadable file
    // from an empty one, which fails later as JSON.
    if (in.bad() || !in.is_open()) return "slot " + slot + ": it cannot be read";
    return std::optional<std::string>(std::move(text));
}

// Puts the records of a stored form in bytes, or answers why they cannot be
// read.
std::optional<std::string> unpack_cells(const json& stored, const std::string& slot, unsigned block_limit, std::string& out) {
    const std::optional<std::string> bad = "slot " + slot + " is not a world this program can read";
    if (!stored.is_object() || stored.value("format", json()) != "stonefold-world" || stored.value("version", json()) != 1) return bad;
    const json& cells = stored.value("cells", json()), &data = stored.value("data", json());
    if (!cells.is_number_integer() || cells.get<std::int64_t>() < 0 || !data.is_string()) return bad;
    std::optional<std::string> bytes = base64_decode(data.get_ref<const std::string&>());
    // A count of 2, for example, calls for 26 decoded bytes.
    if (!bytes || bytes->size() != static_cast<std::uint64_t>(cells.get<std::int64_t>()) * kRecordBytes)
        return "slot " + slot + " is damaged: its cells do not match their count";
    // The block id is the last byte of a record, found at offsets 12, 25, 38 and so on.
    for (std::size_t at = 12; at < bytes->size(); at += kRecordBytes)
        if (static_cast<unsigned char>((*bytes)[at]) >= block_limit) return "slot " + slot + " is damaged: a cell holds a block that does not exist";
    out = std::move(*bytes);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_slot_name(const std::string& slot) {
    // The length 4 is given because the set holds a NUL, at which a plain C string would end.
    if (slot.empty() || slot == "." || slot == ".." || slot.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
        return "invalid slot identifier \"" + slot + "\": it may not be empty, hold \"/\", \"\\\", \":\" or NUL, nor be \".\" or \"..\"";
    return std::nullopt;
}

std::variant<SlotWorld, std::string> read_slot_world(const std::string& saves_dir, const std::string& slot, unsigned block_limit) {
    if (auto bad = check_slot_name(slot)) return *bad;
    auto read = read_slot(saves_dir, slot);
    if (auto* failed = std::get_if<std::string>(&read)) return *failed;
    const auto& text = std::get<std::optional<std::string>>(read);
    if (!text) return "slot " + slot + " does not exist";
    // With exceptions off, text that is not JSON gives a discarded value. That is no object, so it
    // falls through to unpack_cells, which refuses it.
    const json stored = json::parse(*text, nullptr, false);
    SlotWorld world;
    if (stored.is_object() && stored.value("format", json()) == "stonefold-world-index") {
        const json& seed = stored.value("seed", json()), &regions = stored.value("regions", json());
        if (stored.value("version", json()) != 1 || !seed.is_number_unsigned() || seed.get<std::uint64_t>() > 0xFFFFFFFFu || !regions.is_array())
            return "slot " + slot + " is not a world index this program can read";
        world.seed = seed.get<std::uint32_t>();
        for (const json& r : regions) {
            if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer())
                return "slot " + slot + " is not a world index this program can read";
            const std::int64_t rx = r[0].get<std::int64_t>(), rz = r[1].get<std::int64_t>();
            // Comparing the narrowed key with the 64-bit values catches numbers that do not fit:
            // 2^32 would narrow to 0 and name another region. Region (-1, 2) of slot "w" is then
            // looked up as "w.r-1_2".
            const RegionKey key{static_cast<std::int32_t>(rx), static_cast<std::int32_t>(rz)};
            if (key.rx != rx || key.rz != rz || !region_in_reach(key)) return "slot " + slot + " lists a region beyond the stored reach";
            const std::string region_slot = slot + ".r" + std::to_string(rx) + "_" + std::to_string(rz);
            auto region_read = read_slot(saves_dir, region_slot);
            if (auto* failed = std::get_if<std::string>(&region_read)) return *failed;
            const auto& region_text = std::get<std::optional<std::string>>(region_read);
            if (!region_text) return "slot " + region_slot + ", which the index lists, does not exist";
            std::string bytes;
            if (auto why = unpack_cells(json::parse(*region_text, nullptr, false), region_slot, block_limit, bytes)) return *why;
            // unpack_cells does not look at positions, so this is where a cell stored under the
            // wrong region is caught.
            if (auto wrong = check_region(key, bytes, block_limit)) return "slot " + region_slot + " is damaged: " + *wrong;
            world.cells += static_cast<std::int64_t>(bytes.size() / kRecordBytes);
            world.regions[key] = std::move(bytes);
        }
        return world;
    }
    std::string bytes;
    if (auto why = unpack_cells(stored, slot, block_limit, bytes)) return *why;
    // A missing or unfit seed is no failure in this form; world.seed just stays empty.
    if (const json& seed = stored.value("seed", json()); seed.is_number_unsigned() && seed.get<std::uint64_t>() <= 0xFFFFFFFFu)
        world.seed = seed.get<std::uint32_t>();
    for (std::size_t at = 0; at < bytes.size(); at += kRecordBytes) {
        const std::int32_t x = record_i32(bytes, at), z = record_i32(bytes, at + 8);
        // The bounds are tested before region_of is used, so the keys made below lie in [-2^25,
        // 2^25). Cells outside are counted in left_out and not treated as damage.
        if (x < -kStoredReach || x >= kStoredReach || z < -kStoredReach || z >= kStoredReach) {
            ++world.left_out;
            continue;
        }
        world.regions[{region_of(x), region_of(z)}].append(bytes, at, kRecordBytes);
        ++world.cells;
    }
    return world;
}
