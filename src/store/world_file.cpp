/*
 * Encodes a world into the bytes of a world file and decodes them again, with the record, region
 * and checksum helpers that this needs. Encoding only appends and checks nothing. Decoding moves
 * the offset at forward through the bytes and tests each length against what is left before using
 * it; the checksum is compared before the name, seed or regions are read. check_region holds the
 * rules for a region's records and is run on each region that is decoded.
 */
#include "world_file.h"

#include <array>

namespace {

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    // Goes from the highest byte down, so the bytes 01 02 00 00 give 0x0201, or 513, whatever the
    // machine's own byte order. The caller must make sure that four bytes are there.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    // Whether the k-th byte after the lead exists and lies in lo..hi. A character cut off by the
    // end of the text fails here.
    auto cont = [&](std::size_t k, unsigned char lo, unsigned char hi) {
        if (i + k >= s.size()) return false;
        auto b = static_cast<unsigned char>(s[i + k]);
        return b >= lo && b <= hi;
    };
    while (i < s.size()) {
        auto lead = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        if (lead < 0x80) n = 1;
        else if (lead >= 0xC2 && lead <= 0xDF && cont(1, 0x80, 0xBF)) n = 2;
        else if (lead >= 0xE0 && lead <= 0xEF && cont(1, lead == 0xE0 ? 0xA0 : 0x80, lead == 0xED ? 0x9F : 0xBF) && cont(2, 0x80, 0xBF)) n = 3;
        else if (lead >= 0xF0 && lead <= 0xF4 && cont(1, lead == 0xF0 ? 0x90 : 0x80, lead == 0xF4 ? 0x8F : 0xBF) && cont(2, 0x80, 0xBF) &&
                 cont(3, 0x80, 0xBF))
            n = 4;
        // n is still 0 for a stray continuation byte, for the leads C0, C1 and F5 upwards, and for
        // a second byte outside its range, as in E0 80 (overlong) or ED A0 (a surrogate).
        if (n == 0) return false;
        i += n;
    }
    return true;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // Works from the low bit up, as the reflected form of the polynomial needs. Entry 128
        // shifts down to 1 in seven steps and becomes 0xEDB88320 in the eighth.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

}  // namespace

std::int32_t record_i32(std::string_view bytes, std::size_t at) { return static_cast<std::int32_t>(get_u32(bytes, at)); }

std::int32_t region_of(std::int32_t block) {
    // Division truncates toward zero, so negative blocks are first moved down by 31: -1 gives -32
    // / 32 = -1, and -33 gives -64 / 32 = -2. The 64-bit type keeps the subtraction from
    // overflowing near the lowest int32.
    return static_cast<std::int32_t>((static_cast<std::int64_t>(block) - (block < 0 ? kRegionBlocks - 1 : 0)) / kRegionBlocks);
}

std::string region_name(RegionKey key) { return std::to_string(key.rx) + "," + std::to_string(key.rz); }

bool region_in_reach(RegionKey key) {
    return key.rx >= -kRegionReach && key.rx < kRegionReach && key.rz >= -kRegionReach && key.rz < kRegionReach;
}

std::optional<std::string> check_region(RegionKey key, std::string_view cells, unsigned block_limit) {
    const std::string name = "region " + region_name(key);
    if (!region_in_reach(key)) return name + " lies beyond the stored reach";
    if (cells.size() % kRecordBytes != 0)
        return name + ": " + std::to_string(cells.size()) + " bytes are not whole cell records of " + std::to_string(kRecordBytes) + " bytes";
    // Neither y nor a cell listed twice is checked. With a block_limit of 256 no id can fail,
    // since an id is one byte.
    for (std::size_t at = 0; at < cells.size(); at += kRecordBytes) {
        const std::int32_t x = record_i32(cells, at), z = record_i32(cells, at + 8);
        const unsigned id = static_cast<unsigned char>(cells[at + 12]);
        const std::string cell = name + ": cell " + std::to_string(at / kRecordBytes) + " (" + std::to_string(x) + "," +
                                 std::to_string(record_i32(cells, at + 4)) + "," + std::to_string(z) + ")";
        if (region_of(x) != key.rx || region_of(z) != key.rz) return cell + " lies outside the region";
        if (id >= block_limit) return cell + " holds block " + std::to_string(id) + ", which does not exist";
    }
    return std::nullopt;
}

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (char b : bytes) c = kCrcTable[(c ^ static_cast<unsigned char>(b)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string encode_world_file(const WorldFile& world) {
    std::string out(kWorldFileMagic);
    put_u32(out, kWorldFileVersion);
    put_u32(out, static_cast<std::uint32_t>(world.name.size()));
    out += world.name;
    put_u32(out, world.seed);
    put_u32(out, static_cast<std::uint32_t>(world.regions.size()));
    // The map iterates in increasing key order, which the decoder insists on.
    for (const auto& [key, cells] : world.regions) {
        put_u32(out, static_cast<std::uint32_t>(key.rx));
        put_u32(out, static_cast<std::uint32_t>(key.rz));
        put_u32(out, static_cast<std::uint32_t>(cells.size() / kRecordBytes));
        out += cells;
    }
    // The checksum is computed before put_u32 appends to out, so it covers everything but itself.
    put_u32(out, crc32(out));
    return out;
}

std::variant<WorldFile, std::string> decode_world_file(std::string_view bytes, const WorldFileLimits& limits) {
    if (bytes.size() > limits.max_bytes)
        return "the file is too large: " + std::to_string(bytes.size()) + " bytes, at most " + std::to_string(limits.max_bytes);
    if (bytes.size() < kWorldFileMagic.size() || bytes.substr(0, kWorldFileMagic.size()) != kWorldFileMagic)
        return std::string("not a Stonefold world file");
    constexpr std::size_t kSmallest = kWorldFileMagic.size() + 4 * 5;  // version, name length, seed, count, checksum
    if (bytes.size() < kSmallest) return std::string("the file is truncated");
    const std::uint32_t version = get_u32(bytes, kWorldFileMagic.size());
    if (version != kWorldFileVersion)
        return "the file is of format version " + std::to_string(version) + ", which this version of the game cannot read";
    const std::string_view body = bytes.substr(0, bytes.size() - 4);
    std::size_t at = kWorldFileMagic.size() + 4;
    // Each read is checked against what is left before the checksum, so a
    // count from the file never sizes anything by itself.
    auto need = [&](std::size_t n) { return n <= body.size() - at; };
    const std::string truncated = "the file is truncated or damaged";
    if (crc32(body) != get_u32(bytes, body.size())) return truncated + " (its checksum does not match)";

    WorldFile world;
    const std::uint32_t name_bytes = get_u32(body, at);
    at += 4;
    // Capped first, so that adding the 8 bytes of seed and region count below cannot overflow.
    if (name_bytes > kMaxNameBytes) return "the world's name is too long: " + std::to_string(name_bytes) + " bytes";
    if (!need(name_bytes + 8)) return truncated;
    world.name.assign(body.substr(at, name_bytes));
    at += name_bytes;
    if (!is_utf8(world.name)) return std::string("the world's name is not UTF-8 text");
    world.seed = get_u32(body, at);
    const std::uint32_t count = get_u32(body, at + 4);
    at += 8;
    // A region takes at least its 12-byte header, so 30 bytes left allow a count of 2 at most.
    if (count > (body.size() - at) / 12) return "the file names " + std::to_string(count) + " regions, more than it holds";
    std::optional<RegionKey> previous;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!need(12)) return truncated;
        const RegionKey key{record_i32(body, at), record_i32(body, at + 4)};
        const std::uint32_t cells = get_u32(body, at + 8);
        at += 12;
        // Strictly increasing keys rule out repeats as well, and make the map's end the right hint
        // below.
        if (previous && !(*previous < key))
            return "region " + region_name(key) + " is out of order or repeated";
        previous = key;
        if (cells > (body.size() - at) / kRecordBytes)
            return "region " + region_name(key) + " names " + std::to_string(cells) + " cells, more than the file holds";
        const std::string_view records = body.substr(at, cells * kRecordBytes);
        if (auto wrong = check_region(key, records, limits.block_limit)) return *wrong;
        world.regions.emplace_hint(world.regions.end(), key, std::string(records));
        at += records.size();
    }
    if (at != body.size()) return std::string("the file holds more than its regions");
    return world;
}
