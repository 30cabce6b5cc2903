// The committed texture set and icon images: every file decoded and held to
// its family's rule, its PNG layout read from the raw bytes, and the textures
// served by the asset server byte for byte.
#include <gtest/gtest.h>
#if __has_include(<png.h>)
#include <png.h>
#else
#include <zlib.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "asset_server.h"
#include "assets.h"
#include "http_client.h"

namespace {

namespace fs = std::filesystem;

const fs::path TEXTURES_DIR = fs::path(SOURCE_DIR) / "web" / "textures";
const fs::path ICON_DIR = fs::path(SOURCE_DIR) / "res";

// Channels are ints, not bytes, so that a difference between two of them can go below zero without
// wrapping.
struct Rgb {
    int r, g, b;
};

struct Rgba {
    int r, g, b, a;
    bool operator==(const Rgba&) const = default;
    // The ordering lets colours be kept in a std::set, which the noise test uses to count distinct
    // ones.
    auto operator<=>(const Rgba&) const = default;
};

Rgba with_alpha(Rgb c, int a = 255) { return {c.r, c.g, c.b, a}; }

std::ostream& operator<<(std::ostream& out, const Rgba& c) {
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ", alpha " << c.a << ")";
}

constexpr Rgba CLEAR_PIXEL{0, 0, 0, 0};

// A file that can't be opened throws, so it is reported as unreadable instead of being taken for
// an empty one. Binary mode matters on Windows, where text mode would change the line-end bytes
// that are part of every PNG signature.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

// ---- PNG reading ---------------------------------------------------------------

struct Chunk {
    std::string type;
    std::string data;
};

std::uint32_t big_endian(const std::string& bytes, size_t at) {
    std::uint32_t v = 0;
    // The cast to unsigned char keeps bytes of 0x80 and up from being sign-extended over the
    // higher bits. The bytes 0, 0, 1, 0 give 256. at() throws when fewer than four bytes are left.
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

// The chunks of a PNG file in file order, read from the raw bytes.
std::vector<Chunk> png_chunks(const std::string& file) {
    // The literal holds eight bytes: the hex escape ends at "P", which is no hex digit.
    const std::string signature = "\x89PNG\r\n\x1a\n";
    if (file.compare(0, signature.size(), signature) != 0) throw std::runtime_error("no PNG signature");
    std::vector<Chunk> chunks;
    // Starts just past the signature. A 13-byte header chunk at offset 8 takes 25 bytes in all, so
    // the next chunk is read from offset 33. The CRC is stepped over here; decode_png is where it
    // gets checked.
    for (size_t at = signature.size(); at < file.size();) {
        const std::uint32_t length = big_endian(file, at);
        chunks.push_back({file.substr(at + 4, 4), file.substr(at + 8, length)});
        at += 12 + length;  // length, type, data, CRC
    }
    return chunks;
}

// A file of exactly one header, one or more image-data chunks and the end,
// holding a size x size, 8-bit RGBA, non-interlaced image.
void expect_plain_rgba_png(const fs::path& path, int size) {
    SCOPED_TRACE(path.filename().string());
    const auto chunks = png_chunks(read_bytes(path));
    std::vector<std::string> layout;  // runs of image-data chunks count once
    // Only an IDAT straight after another IDAT is dropped. IHDR, IDAT, IDAT, IEND therefore
    // becomes the expected three names, while a text chunk, a second header or image data split by
    // another chunk leaves extra names and fails.
    for (const auto& c : chunks)
        if (layout.empty() || c.type != "IDAT" || layout.back() != "IDAT") layout.push_back(c.type);
    EXPECT_EQ(layout, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // The ASSERTs guard the reads that follow: front() needs a chunk, and the fields need header
    // bytes 0 to 12. A failed ASSERT leaves only this helper, so a caller's loop goes on to its
    // next file.
    ASSERT_FALSE(chunks.empty());
    const std::string& ihdr = chunks.front().data;
    ASSERT_EQ(ihdr.size(), 13u);
    EXPECT_EQ(big_endian(ihdr, 0), static_cast<std::uint32_t>(size)) << "width";
    EXPECT_EQ(big_endian(ihdr, 4), static_cast<std::uint32_t>(size)) << "height";
    std::array<int, 5> fields{};
    // Width and height fill the first eight header bytes, so the five one-byte fields are at 8 to
    // 12.
    for (size_t i = 0; i < fields.size(); ++i) fields[i] = static_cast<unsigned char>(ihdr[8 + i]);
    // bit depth, colour type 6 (RGBA), compression, filter method, no interlace
    EXPECT_EQ(fields, (std::array<int, 5>{8, 6, 0, 0, 0}));
}

// A decoded picture as rows from the top, four bytes per pixel with no padding between rows. Both
// versions of decode_png end in this form, so the tests don't depend on which one was built.
class Image {
public:
    Image(int width, int height, std::vector<std::uint8_t> rgba)
        : width_(width), height_(height), rgba_(std::move(rgba)) {}
    int width() const { return width_; }
    int height() const { return height_; }
    Rgba at(int x, int y) const {
        // In a 32-pixel-wide image, pixel (1, 2) starts at byte 4 * (2 * 32 + 1) = 260.
        // Coordinates are not checked, so callers must stay within width and height.
        const std::uint8_t* p = &rgba_[4 * (y * width_ + x)];
        return {p[0], p[1], p[2], p[3]};
    }

private:
    int width_, height_;
    std::vector<std::uint8_t> rgba_;
};

#if __has_include(<png.h>)
// Decoded by libpng, which also checks every chunk's CRC.
Image decode_png(const fs::path& path) {
    // libpng reads from this buffer until the finish call, so it has to live as long as the image
    // is being read.
    const std::string file = read_bytes(path);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size()))
        throw std::runtime_error(path.string() + ": " + image.message);
    // Set between the begin and finish calls, this makes libpng convert whatever the file holds to
    // 8-bit RGBA. A file of another colour type would decode too, which is why the header is
    // tested separately.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    // The row stride of 0 asks for rows packed without gaps, as Image::at expects.
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        throw std::runtime_error(path.string() + ": " + image.message);
    return Image(image.width, image.height, std::move(rgba));
}
#else
// Where libpng is not at hand (the Windows build): zlib checks each chunk's
// CRC and inflates the image data, and the rows' filters are undone here.
// Only the kind of file the game's are (8-bit RGBA, not interlaced; the
// expect_plain_rgba_png tests check that) is read.
Image decode_png(const fs::path& path) {
    const std::string file = read_bytes(path);
    const auto fail = [&](const std::string& why) { return std::runtime_error(path.string() + ": " + why); };
    std::string compressed;
    std::uint32_t width = 0, height = 0;
    // The first eight bytes are the signature, and twelve is the size of a chunk without data.
    for (size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = big_endian(file, at);
        const auto* typed = reinterpret_cast<const Bytef*>(file.data() + at + 4);
        // A chunk's CRC covers its type and its data but not its length, so the sum starts at the
        // type and runs for 4 + length bytes. The stored value comes right after the data.
        if (crc32(0, typed, 4 + length) != big_endian(file, at + 8 + length)) throw fail("bad CRC");
        const std::string type = file.substr(at + 4, 4), data = file.substr(at + 8, length);
        if (type == "IHDR") {
            width = big_endian(data, 0), height = big_endian(data, 4);
            if (data[8] != 8 || data[9] != 6 || data[12] != 0) throw fail("not 8-bit RGBA without interlacing");
        }
        // The IDAT chunks together hold one zlib stream that may be cut at any byte, so they are
        // joined first and inflated once after the loop.
        if (type == "IDAT") compressed += data;
        at += 12 + length;
    }
    const size_t stride = 4 * size_t{width};
    // Each row is stored as one filter byte followed by its pixels. A 32 x 32 image inflates to
    // (128 + 1) * 32 = 4128 bytes.
    std::vector<std::uint8_t> raw((stride + 1) * height);
    // Goes in as the room available and comes back as the bytes written. A stream that ends early
    // would leave zero bytes in the last rows, so any other size is refused.
    uLongf raw_size = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(compressed.data()), static_cast<uLong>(compressed.size())) != Z_OK ||
        raw_size != raw.size())
        throw fail("bad image data");
    std::vector<std::uint8_t> rgba(stride * height);
    for (size_t y = 0; y < height; ++y) {
        const std::uint8_t filter = raw[y * (stride + 1)];
        const std::uint8_t* in = &raw[y * (stride + 1) + 1];
        std::uint8_t* out = &rgba[y * stride];
        for (size_t x = 0; x < stride; ++x) {
            // The neighbours are the same channel of the pixel to the left (a), above (b) and
            // above left (c), with 0 outside the image. They are taken from the output, so rows
            // must be undone from top to bottom and bytes from left to right.
            const int a = x >= 4 ? out[x - 4] : 0, b = y > 0 ? out[x - stride] : 0, c = x >= 4 && y > 0 ? out[x - stride - 4] : 0;
            // Paeth picks the neighbour nearest to a + b - c, with ties going to a, then b. For a
            // = 10, b = 20, c = 10 the target is 20, the distances are 10, 0 and 10, and b is
            // used.
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            const int predicted[] = {0, a, b, (a + b) / 2, paeth};
            // Has to come before the table lookup below, which has entries for filters 0 to 4
            // only.
            if (filter > 4) throw fail("bad row filter");
            // The sum wraps at 256, as PNG filters require: 250 with a prediction of 10 gives 4.
            out[x] = static_cast<std::uint8_t>(in[x] + predicted[filter]);
        }
    }
    return Image(static_cast<int>(width), static_cast<int>(height), std::move(rgba));
}
#endif

Image load_texture(const std::string& name) { return decode_png(TEXTURES_DIR / (name + ".png")); }

// Compares every pixel against the rule; reports how many differ and the first.
void expect_pixels(const Image& img, const std::function<Rgba(int x, int y)>& expected) {
    // Mismatches are counted and reported once at the end, so a wholly wrong texture gives one
    // failure and not a thousand. Only pixels the image has are visited, so its size must be
    // checked elsewhere, as expect_plain_rgba_png does.
    int mismatches = 0;
    std::string first;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            if (img.at(x, y) == expected(x, y)) continue;
            if (mismatches++ == 0) {
                std::ostringstream out;
                out << "pixel (" << x << ", " << y << ") is " << img.at(x, y) << ", expected " << expected(x, y);
                first = out.str();
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << first;
}

// Matches on all four channels, so a pixel of the right colour with another alpha is not counted.
int count_pixels(const Image& img, Rgba colour) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) n += img.at(x, y) == colour;
    return n;
}

// ---- the texture set -------------------------------------------------------------

struct GridCase {
    const char* name;
    Rgb base, mid, dark;
};

// In each row, mid is the base less 40 per channel and dark is the base less 80, held at 0.
// Brick's green goes 76, 36, 0. Keep to this when adding a row.
const GridCase GRID_FILES[] = {
    {"brick", {168, 76, 62}, {128, 36, 22}, {88, 0, 0}},
    {"coal_ore", {110, 110, 110}, {70, 70, 70}, {30, 30, 30}},
    {"cobble", {112, 112, 112}, {72, 72, 72}, {32, 32, 32}},
    {"diamond_ore", {100, 180, 210}, {60, 140, 170}, {20, 100, 130}},
    {"emerald_ore", {60, 200, 120}, {20, 160, 80}, {0, 120, 40}},
    {"gold_ore", {220, 185, 70}, {180, 145, 30}, {140, 105, 0}},
    {"iron_ore", {184, 171, 148}, {144, 131, 108}, {104, 91, 68}},
    {"lapis_ore", {65, 100, 200}, {25, 60, 160}, {0, 20, 120}},
    {"planks_birch", {210, 190, 126}, {170, 150, 86}, {130, 110, 46}},
    {"planks_oak", {174, 138, 82}, {134, 98, 42}, {94, 58, 2}},
    {"planks_spruce", {120, 85, 55}, {80, 45, 15}, {40, 5, 0}},
    {"redstone_ore", {180, 70, 70}, {140, 30, 30}, {100, 0, 0}},
    {"sandstone", {216, 200, 150}, {176, 160, 110}, {136, 120, 70}},
    {"wood", {140, 102, 60}, {100, 62, 20}, {60, 22, 0}},
};

struct NoiseCase {
    const char* name;
    Rgb base;
    int alpha;
};

// Base channels here run from 40 to 235, so an offset of up to 16 either way stays within 24 to
// 251. Nothing is cut off at 0 or 255, and the noise test can ask for the full spread of offsets
// in every channel.
const NoiseCase NOISE_FILES[] = {
    {"clay", {156, 173, 190}, 255},     {"dirt", {126, 90, 62}, 255},       {"grass_top", {92, 175, 72}, 255},
    {"gravel", {140, 138, 134}, 255},   {"leaves", {72, 150, 72}, 200},     {"mob_skeleton", {220, 220, 220}, 255},
    {"mob_slime", {80, 180, 80}, 200},  {"mob_zombie", {90, 160, 90}, 255}, {"quartz", {235, 230, 230}, 255},
    {"sand", {220, 210, 160}, 255},     {"stone", {130, 130, 132}, 255},    {"wool_blue", {50, 60, 190}, 255},
    {"wool_green", {60, 170, 60}, 255}, {"wool_red", {200, 40, 40}, 255},   {"wool_white", {235, 235, 235}, 255},
};

// The even rows are opaque in each file, so only the odd rows need an alpha of their own.
struct StripedCase {
    const char* name;
    Rgb even, odd;
    int odd_alpha;
};

// Each odd colour is the even one plus 35 per channel, such as 85 to 120 for lava's green.
const StripedCase STRIPED_FILES[] = {
    {"grass_side", {50, 117, 31}, {85, 152, 66}, 255},
    {"lava", {220, 85, 5}, {255, 120, 40}, 220},
    {"water", {45, 85, 165}, {80, 120, 200}, 160},
};

const char* const OTHER_FILES[] = {"glass", "crosshair", "torch"};

// All 35 file names in byte order, as a folder listing gives them.
std::vector<std::string> texture_file_names() {
    // The tables hold 14, 15, 3 and 3 names. They are grouped by family, so the joined list has to
    // be sorted before it can be compared with a listing.
    std::vector<std::string> names;
    for (const auto& c : GRID_FILES) names.push_back(std::string(c.name) + ".png");
    for (const auto& c : NOISE_FILES) names.push_back(std::string(c.name) + ".png");
    for (const auto& c : STRIPED_FILES) names.push_back(std::string(c.name) + ".png");
    for (const char* name : OTHER_FILES) names.push_back(std::string(name) + ".png");
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Textures, FolderHoldsExactlyTheThirtyFiveTextures) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(TEXTURES_DIR)) found.push_back(e.path().filename().string());
    // directory_iterator promises no order. Every entry is taken, whatever its extension, so a
    // stray file or subfolder fails the comparison as well.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(texture_file_names().size(), 35u);
    EXPECT_EQ(found, texture_file_names());
}

TEST(Textures, EveryFileIs32x32RgbaWithOnlyHeaderDataAndEndChunks) {
    for (const auto& name : texture_file_names()) expect_plain_rgba_png(TEXTURES_DIR / name, 32);
}

TEST(Textures, GridFilesHaveMidLinesEveryFourPixelsAndDarkCrossings) {
    for (const auto& c : GRID_FILES) {
        SCOPED_TRACE(c.name);
        const Image img = load_texture(c.name);
        const Rgba base = with_alpha(c.base), mid = with_alpha(c.mid), dark = with_alpha(c.dark);
        expect_pixels(img, [&](int x, int y) {
            // Counts how many grid lines pass through the pixel: two at a crossing, one along a
            // line, none inside a cell.
            const int lines = (x % 4 == 0) + (y % 4 == 0);
            return lines == 2 ? dark : lines == 1 ? mid : base;
        });
        EXPECT_EQ(img.at(0, 0), dark);
        EXPECT_EQ(img.at(1, 0), mid);
        EXPECT_EQ(img.at(0, 1), mid);
        EXPECT_EQ(img.at(1, 1), base);
        // 31 % 4 is 3, so no line falls on the last column or row.
        EXPECT_EQ(img.at(31, 31), base) << "the grid is open at the right and bottom";
        EXPECT_EQ(img.at(31, 0), mid);
        EXPECT_EQ(img.at(0, 31), mid);
        // Of the 32 columns 8 are lines and 24 are not, and the same goes for rows: 24 * 24 = 576
        // base pixels, 2 * 8 * 24 = 384 mid and 8 * 8 = 64 dark, 1024 together.
        EXPECT_EQ(count_pixels(img, base), 576);
        EXPECT_EQ(count_pixels(img, mid), 384);
        EXPECT_EQ(count_pixels(img, dark), 64);
    }
}

TEST(Textures, NoiseFilesStayWithinSixteenOfTheBaseWithOneAlpha) {
    // Holds the offsets of each file seen so far, to find two files made from the same noise.
    // Offsets are compared and not colours, because different bases would hide the repeat.
    std::set<std::vector<int>> offset_patterns;
    for (const auto& c : NOISE_FILES) {
        SCOPED_TRACE(c.name);
        const Image img = load_texture(c.name);
        const std::array<int, 3> base{c.base.r, c.base.g, c.base.b};
        std::array<std::set<int>, 3> offsets_seen;
        std::set<Rgba> colours;
        std::vector<int> pattern;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const Rgba p = img.at(x, y);
                ASSERT_EQ(p.a, c.alpha) << "pixel (" << x << ", " << y << ")";
                const std::array<int, 3> channels{p.r, p.g, p.b};
                for (int i = 0; i < 3; ++i) {
                    const int offset = channels[i] - base[i];
                    ASSERT_LE(std::abs(offset), 16) << "pixel (" << x << ", " << y << ") channel " << i;
                    offsets_seen[i].insert(offset);
                    pattern.push_back(offset);
                }
                colours.insert(p);
            }
        }
        // 1024 draws of 33 values each: every value shows up in every channel.
        for (const auto& seen : offsets_seen) EXPECT_EQ(seen.size(), 33u);
        // Three independent channels allow 33 * 33 * 33 = 35937 colours, so 1024 draws should
        // repeat only about 14 times. One draw shared by all three channels would give at most 33
        // colours and fail here.
        EXPECT_GE(colours.size(), 950u) << "about a thousand distinct colours";
        // insert() reports false in second when an equal pattern is already in the set.
        EXPECT_TRUE(offset_patterns.insert(pattern).second) << "same draws as another file";
    }
}

TEST(Textures, StripedFilesAlternateRowsAndOnlyLavaAndWaterAreTranslucent) {
    for (const auto& c : STRIPED_FILES) {
        SCOPED_TRACE(c.name);
        const Image img = load_texture(c.name);
        expect_pixels(img, [&](int, int y) { return y % 2 == 0 ? with_alpha(c.even) : with_alpha(c.odd, c.odd_alpha); });
        // Sixteen rows of 32 pixels for each colour.
        EXPECT_EQ(count_pixels(img, with_alpha(c.even)), 512);
        EXPECT_EQ(count_pixels(img, with_alpha(c.odd, c.odd_alpha)), 512);
    }
    // These alphas are written out again, so a changed value in the table alone can't carry the
    // test along with it.
    EXPECT_EQ(load_texture("grass_side").at(0, 1).a, 255);
    EXPECT_EQ(load_texture("lava").at(0, 1).a, 220);
    EXPECT_EQ(load_texture("water").at(5, 31).a, 160);
}

TEST(Textures, GlassIsOneTranslucentColour) {
    expect_pixels(load_texture("glass"), [](int, int) { return Rgba{200, 230, 245, 180}; });
}

TEST(Textures, CrosshairIsAFivePixelPlusOnTransparentGround) {
    const Rgba colour{210, 215, 225, 255};
    const Image img = load_texture("crosshair");
    // Five columns or rows, 14 to 18. The bars run the full width and height of the image, so the
    // five is their thickness.
    const auto in_bar = [](int v) { return v >= 14 && v <= 18; };
    expect_pixels(img, [&](int x, int y) { return in_bar(x) || in_bar(y) ? colour : CLEAR_PIXEL; });
    // Two bars of 5 * 32 = 160 pixels share a 5 * 5 square: 320 - 25 = 295.
    EXPECT_EQ(count_pixels(img, colour), 295);
}

TEST(Textures, TorchIsAFlameOverAStick) {
    const Rgba stick{160, 110, 60, 255}, flame{255, 220, 120, 255};
    // Flame widths on rows 2 to 10, centred on column 16.
    const int flame_width[] = {3, 7, 7, 9, 9, 9, 7, 7, 3};
    // The row check comes first, so the index stays within 0 to 8. Halving drops the remainder,
    // and a width of 7 reaches 3 columns to each side of 16, from 13 to 19.
    const auto in_flame = [&](int x, int y) { return y >= 2 && y <= 10 && std::abs(x - 16) <= flame_width[y - 2] / 2; };
    const auto in_stick = [](int x, int y) { return x >= 14 && x <= 18 && y >= 10 && y <= 26; };
    const Image img = load_texture("torch");
    // Flame is tried before stick, so it lies on top on row 10, the one row they share. There the
    // flame covers columns 15 to 17 and the stick shows at 14 and 18, as checked below.
    expect_pixels(img, [&](int x, int y) { return in_flame(x, y) ? flame : in_stick(x, y) ? stick : CLEAR_PIXEL; });
    EXPECT_EQ(img.at(14, 10), stick);
    EXPECT_EQ(img.at(15, 10), flame);
    EXPECT_EQ(img.at(17, 10), flame);
    EXPECT_EQ(img.at(18, 10), stick);
}

// ---- the application icon ------------------------------------------------------------

constexpr int ICON_SIZES[] = {16, 24, 32, 48, 64, 128, 256};
const Rgba GROUND{20, 24, 30, 255}, GREEN{90, 170, 90, 255}, BROWN{126, 90, 62, 255}, BLUE{80, 120, 200, 255};

Image load_icon(int size) { return decode_png(ICON_DIR / ("icon-" + std::to_string(size) + ".png")); }

// The picture at 256 pixels, shapes in drawing order (later ones on top).
Rgba icon_picture_at(int x, int y) {
    // Both ends of each range belong to the shape, so the green band is 145 columns wide, from 56
    // to 200.
    struct Shape {
        int x0, x1, y0, y1;
        Rgba colour;
    };
    const Shape shapes[] = {{56, 200, 80, 169, GREEN}, {56, 200, 170, 220, BROWN}, {88, 168, 44, 84, BLUE}};
    // The loop doesn't stop at the first hit, so the last shape that covers the point wins. Point
    // (100, 82) lies in both the green and the blue shape and comes out blue.
    Rgba colour = GROUND;
    for (const auto& s : shapes)
        if (x >= s.x0 && x <= s.x1 && y >= s.y0 && y <= s.y1) colour = s.colour;
    return colour;
}

// Averages red, green and blue over all pixels. Alpha is left out, which is fair only for opaque
// images; the icon tests check that separately.
std::array<double, 3> mean_colour(const Image& img) {
    std::array<double, 3> sum{};
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const Rgba p = img.at(x, y);
            sum[0] += p.r;
            sum[1] += p.g;
            sum[2] += p.b;
        }
    }
    for (double& s : sum) s /= img.width() * img.height();
    return sum;
}

TEST(Icon, EveryImageIsAnRgbaPngWithOnlyHeaderDataAndEndChunks) {
    for (int size : ICON_SIZES) expect_plain_rgba_png(ICON_DIR / ("icon-" + std::to_string(size) + ".png"), size);
}

TEST(Icon, LargestImageIsTheFourColourPicture) {
    const Image img = load_icon(256);
    expect_pixels(img, icon_picture_at);
    EXPECT_EQ(img.at(56, 80), GREEN);
    EXPECT_EQ(img.at(88, 84), BLUE) << "the cap overlaps the green band's top rows";
    EXPECT_EQ(img.at(87, 84), GREEN);
    EXPECT_EQ(img.at(200, 220), BROWN);
    EXPECT_EQ(img.at(201, 220), GROUND);
}

TEST(Icon, SmallerImagesAreOpaqueSmoothedCopiesWithBlendedEdges) {
    // The 256-pixel image is the reference for the smaller ones. The loop skips it because it has
    // only the four plain colours, and the test for blended pixels would fail on it.
    const auto large_mean = mean_colour(load_icon(256));
    for (int size : ICON_SIZES) {
        if (size == 256) continue;
        SCOPED_TRACE("icon-" + std::to_string(size));
        const Image img = load_icon(size);
        ASSERT_EQ(img.width(), size);
        int blended = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const Rgba p = img.at(x, y);
                ASSERT_EQ(p.a, 255) << "pixel (" << x << ", " << y << ")";
                // Edges that fall inside a pixel of the smaller image must show as mixtures. A
                // copy made by picking single pixels would have only the four plain colours and
                // leave this at 0.
                blended += p != GROUND && p != GREEN && p != BROWN && p != BLUE;
            }
        }
        EXPECT_GT(blended, 0) << "edges blend into in-between colours";
        // Pixels wholly inside a shape keep its colour.
        const auto at_picture_point = [&](int x, int y) { return img.at(x * size / 256, y * size / 256); };
        // The shapes stay within 56 to 200 across and 44 to 220 down, so even at size 16, where a
        // pixel stands for 16 x 16 of the picture, both corners are plain ground.
        EXPECT_EQ(img.at(0, 0), GROUND);
        EXPECT_EQ(img.at(size - 1, size - 1), GROUND);
        // Points are given in the 256-pixel picture and scaled down. At size 16, (128, 125)
        // becomes pixel (8, 7), which stands for rows 112 to 127, below the blue cap and well
        // inside the green band.
        EXPECT_EQ(at_picture_point(128, 125), GREEN);
        EXPECT_EQ(at_picture_point(128, 195), BROWN);
        EXPECT_EQ(at_picture_point(128, 64), BLUE);
        // Averaging areas keeps the picture's mean colour (up to rounding);
        // dropping or repeating pixels would not.
        const auto mean = mean_colour(img);
        // Rounding to the nearest level moves a pixel's channel by at most half a level, so the
        // mean can't move further than that either.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(mean[i], large_mean[i], 0.5) << "channel " << i;
    }
}

// ---- served by the asset server -----------------------------------------------------

class TexturesServed : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so all its tests share one server.
    static void SetUpTestSuite() {
        server_ = new AssetServer(embedded_files());
        // Port 0 lets the system choose a free one, so parallel runs don't collide. The address
        // that start returns is the one get() must use.
        address_ = server_->start("127.0.0.1", 0);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Each request has a client of its own, so no test depends on a connection left by another.
    // The result may be empty, so tests assert it before they read the reply.
    std::optional<HttpReply> get(const std::string& path) { return HttpClient(address_).get(path); }

    static AssetServer* server_;
    static std::string address_;
};

// The suite's set-up and tear-down are static, so what they share must be static too and needs
// these definitions outside the class.
AssetServer* TexturesServed::server_ = nullptr;
std::string TexturesServed::address_;

TEST_F(TexturesServed, FileComesBackByteForByteAsPng) {
    for (const char* name : {"stone.png", "crosshair.png", "water.png"}) {
        SCOPED_TRACE(name);
        const auto res = get(std::string("/textures/") + name);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->header("Content-Type"), "image/png");
        // The body is compared with the file as it is on disk when the test runs, so a served copy
        // that differs from the source tree fails.
        EXPECT_EQ(res->body, read_bytes(TEXTURES_DIR / name));
    }
}

TEST_F(TexturesServed, FolderListsTheThirtyFiveNamesInOrder) {
    const auto res = get("/textures/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8");
    std::smatch pre;
    // [\s\S] is used because "." doesn't match a line break in this regex grammar, and the listing
    // may span several lines.
    ASSERT_TRUE(std::regex_search(res->body, pre, std::regex(R"(<pre>([\s\S]*)</pre>)"))) << res->body;
    // A named copy, because the regex iterator below keeps pointing into this string while it
    // runs.
    const std::string listing = pre[1];
    const std::regex link("<a href=\"([^\"]*)\">([^<]*)</a>");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), link); it != std::sregex_iterator(); ++it) {
        // The link's target and its visible text must be the same plain name.
        EXPECT_EQ((*it)[1], (*it)[2]);
        names.push_back((*it)[2]);
    }
    // Compares order as well as content, so the server has to list the names sorted by byte.
    EXPECT_EQ(names, texture_file_names());
}

TEST_F(TexturesServed, UnknownTextureIsNotFound) {
    const auto res = get("/textures/obsidian.png");
    // A missing file must still get a reply; no answer at all fails here, before the status is
    // read.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
}

}  // namespace
