// A world's cells as the store keeps them, region by region, and the
// ".stonefold" file a world is exported to and imported from.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// One changed cell is a record of 13 bytes: x, y, z as little-endian int32,
// then the block id. A region holds the cells of 32 × 32 blocks on x and z
// at every height, region (rx, rz) the blocks rx*32 ... rx*32+31 on x. Region
// coordinates lie in [-2^25, 2^25), so cells within 2^30 blocks of the origin
// are stored, as the page stores them.
constexpr std::size_t kRecordBytes = 13;
constexpr std::int32_t kRegionBlocks = 32;
constexpr std::int32_t kRegionReach = std::int32_t{1} << 25;

struct RegionKey {
    std::int32_t rx = 0, rz = 0;
    friend auto operator<=>(const RegionKey&, const RegionKey&) = default;
};

// Each region's cell records, packed one after another.
using Regions = std::map<RegionKey, std::string>;

// "rx,rz", as the page names a region.
std::string region_name(RegionKey key);

bool region_in_reach(RegionKey key);

// The region coordinate of a block coordinate (floor division by 32).
std::int32_t region_of(std::int32_t block);

// The little-endian int32 at offset at of a record's bytes.
std::int32_t record_i32(std::string_view bytes, std::size_t at);

// What is wrong with a region's records, if anything: a length that is not
// whole records, a cell outside the region, a block id of block_limit or
// more, or a region beyond the stored reach.
std::optional<std::string> check_region(RegionKey key, std::string_view cells, unsigned block_limit = 256);

// An exported world.
struct WorldFile {
    std::string name;
    std::uint32_t seed = 0;
    Regions regions;
};

// The ".stonefold" file, version 1. All numbers are little-endian:
//   8 bytes  magic "STONEFLD"
//   u32      format version, 1
//   u32      name length in bytes (at most kMaxNameBytes), then the name, UTF-8
//   u32      seed
//   u32      region count
//   per region, in increasing (rx, rz) order:
//     i32 rx, i32 rz, u32 cell count, then that many 13-byte cell records
//   u32      CRC-32 (as zlib computes it) of every byte before it
// Nothing may follow. See the README's "World files".
constexpr std::string_view kWorldFileMagic = "STONEFLD";
constexpr std::uint32_t kWorldFileVersion = 1;
constexpr std::size_t kMaxNameBytes = 256;

std::string encode_world_file(const WorldFile& world);

struct WorldFileLimits {
    std::size_t max_bytes = std::size_t{64} << 20;  // about 5 million cells
    unsigned block_limit = 256;
};

// The world in bytes, or why it is refused: too large, truncated, damaged
// (its checksum), not a world file, from a newer version, a name that is not
// UTF-8, regions out of order, repeated or beyond reach, cells outside their
// region or of unknown blocks, counts larger than the file. Nothing is
// allocated beyond the size of bytes.
std::variant<WorldFile, std::string> decode_world_file(std::string_view bytes, const WorldFileLimits& limits = {});

std::uint32_t crc32(std::string_view bytes);
