// Writes the game's texture set and the application icon images as PNG files.
// The output is deterministic: the noise textures draw from a generator seeded
// by each file's name, so running it again gives byte-identical files.
//
// usage: texgen TEXTURES_DIR ICON_DIR
//   TEXTURES_DIR receives the 35 textures (32x32 RGBA),
//   ICON_DIR receives icon-16.png ... icon-256.png.
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rgb {
    int r, g, b;
};

struct Rgba {
    std::uint8_t r, g, b, a;
};

constexpr Rgba TRANSPARENT{0, 0, 0, 0};

Rgba opaque(Rgb c, int alpha = 255) {
    auto channel = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    return {channel(c.r), channel(c.g), channel(c.b), channel(alpha)};
}

Rgb shifted(Rgb c, int delta) { return {c.r + delta, c.g + delta, c.b + delta}; }

class Image {
public:
    Image(int width, int height, Rgba fill) : width_(width), height_(height), pixels_(width * height, fill) {}
    int width() const { return width_; }
    int height() const { return height_; }
    Rgba& at(int x, int y) { return pixels_[y * width_ + x]; }
    const Rgba& at(int x, int y) const { return pixels_[y * width_ + x]; }
    void fill_rect(int x0, int y0, int x1, int y1, Rgba c) {  // inclusive corners
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) at(x, y) = c;
    }

private:
    int width_, height_;
    std::vector<Rgba> pixels_;
};

constexpr int TEXTURE_SIZE = 32;

// ---- texture families ------------------------------------------------------

struct GridTexture {
    const char* name;
    Rgb base;
};

const GridTexture GRID_TEXTURES[] = {
    {"brick", {168, 76, 62}},         {"coal_ore", {110, 110, 110}},   {"cobble", {112, 112, 112}},
    {"diamond_ore", {100, 180, 210}}, {"emerald_ore", {60, 200, 120}}, {"gold_ore", {220, 185, 70}},
    {"iron_ore", {184, 171, 148}},    {"lapis_ore", {65, 100, 200}},   {"planks_birch", {210, 190, 126}},
    {"planks_oak", {174, 138, 82}},   {"planks_spruce", {120, 85, 55}}, {"redstone_ore", {180, 70, 70}},
    {"sandstone", {216, 200, 150}},   {"wood", {140, 102, 60}},
};

struct NoiseTexture {
    const char* name;
    Rgb base;
    int alpha;
};

const NoiseTexture NOISE_TEXTURES[] = {
    {"clay", {156, 173, 190}, 255},     {"dirt", {126, 90, 62}, 255},       {"grass_top", {92, 175, 72}, 255},
    {"gravel", {140, 138, 134}, 255},   {"leaves", {72, 150, 72}, 200},     {"mob_skeleton", {220, 220, 220}, 255},
    {"mob_slime", {80, 180, 80}, 200},  {"mob_zombie", {90, 160, 90}, 255}, {"quartz", {235, 230, 230}, 255},
    {"sand", {220, 210, 160}, 255},     {"stone", {130, 130, 132}, 255},    {"wool_blue", {50, 60, 190}, 255},
    {"wool_green", {60, 170, 60}, 255}, {"wool_red", {200, 40, 40}, 255},   {"wool_white", {235, 235, 235}, 255},
};

struct StripedTexture {
    const char* name;
    Rgb even_rows;
    int odd_row_alpha;
};

const StripedTexture STRIPED_TEXTURES[] = {
    {"grass_side", {50, 117, 31}, 255},
    {"lava", {220, 85, 5}, 220},
    {"water", {45, 85, 165}, 160},
};

// Grid lines every 4 pixels: mid tone on a line, dark tone where two cross.
Image grid_texture(Rgb base) {
    Image img(TEXTURE_SIZE, TEXTURE_SIZE, opaque(base));
    for (int y = 0; y < TEXTURE_SIZE; ++y) {
        for (int x = 0; x < TEXTURE_SIZE; ++x) {
            int lines = (x % 4 == 0) + (y % 4 == 0);
            img.at(x, y) = opaque(shifted(base, -40 * lines));
        }
    }
    return img;
}

// A fixed seed per file name keeps every file independent of the others and
// of the order they are written in.
std::uint32_t seed_for(const std::string& name) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
    return hash;
}

// Uniform in [-spread, spread]; rejection keeps every value equally likely,
// and unlike std::uniform_int_distribution the mapping is the same with every
// standard library.
int uniform_offset(std::mt19937& rng, int spread) {
    const std::uint64_t span = 2 * spread + 1;
    const std::uint64_t limit = (std::uint64_t{1} << 32) / span * span;
    std::uint64_t draw;
    do draw = rng();
    while (draw >= limit);
    return static_cast<int>(draw % span) - spread;
}

Image noise_texture(const NoiseTexture& t) {
    std::mt19937 rng(seed_for(t.name));
    Image img(TEXTURE_SIZE, TEXTURE_SIZE, TRANSPARENT);
    for (int y = 0; y < TEXTURE_SIZE; ++y) {
        for (int x = 0; x < TEXTURE_SIZE; ++x) {
            int r = t.base.r + uniform_offset(rng, 16);
            int g = t.base.g + uniform_offset(rng, 16);
            int b = t.base.b + uniform_offset(rng, 16);
            img.at(x, y) = opaque({r, g, b}, t.alpha);
        }
    }
    return img;
}

Image striped_texture(const StripedTexture& t) {
    Image img(TEXTURE_SIZE, TEXTURE_SIZE, opaque(t.even_rows));
    for (int y = 1; y < TEXTURE_SIZE; y += 2)
        img.fill_rect(0, y, TEXTURE_SIZE - 1, y, opaque(shifted(t.even_rows, 35), t.odd_row_alpha));
    return img;
}

Image glass_texture() { return Image(TEXTURE_SIZE, TEXTURE_SIZE, opaque({200, 230, 245}, 180)); }

Image crosshair_texture() {
    Image img(TEXTURE_SIZE, TEXTURE_SIZE, TRANSPARENT);
    const Rgba colour = opaque({210, 215, 225});
    img.fill_rect(14, 0, 18, TEXTURE_SIZE - 1, colour);
    img.fill_rect(0, 14, TEXTURE_SIZE - 1, 18, colour);
    return img;
}

Image torch_texture() {
    Image img(TEXTURE_SIZE, TEXTURE_SIZE, TRANSPARENT);
    img.fill_rect(14, 10, 18, 26, opaque({160, 110, 60}));  // stick
    const Rgba flame = opaque({255, 220, 120});
    for (int y = 0; y < TEXTURE_SIZE; ++y) {
        for (int x = 0; x < TEXTURE_SIZE; ++x) {
            int dx = x - 16, dy = y - 6;
            if (dx * dx + dy * dy <= 18) img.at(x, y) = flame;
        }
    }
    return img;
}

// ---- application icon --------------------------------------------------------

Image icon_picture() {
    constexpr int size = 256;
    Image img(size, size, opaque({20, 24, 30}));
    img.fill_rect(56, 80, 200, 169, opaque({90, 170, 90}));   // green band
    img.fill_rect(56, 170, 200, 220, opaque({126, 90, 62}));  // brown band
    img.fill_rect(88, 44, 168, 84, opaque({80, 120, 200}));   // blue cap, over the green
    return img;
}

// How much of the source interval [lo, lo + 1) the target interval
// [begin, end) covers, both in source pixel units.
double coverage(int lo, double begin, double end) {
    return std::max(0.0, std::min<double>(lo + 1, end) - std::max<double>(lo, begin));
}

// Area-average downscale of an opaque square image: every target pixel is the
// mean of the source area it covers, partly covered source pixels weighted by
// the part covered. Shape edges that fall inside a target pixel blend.
Image downscale(const Image& src, int size) {
    const double scale = static_cast<double>(src.width()) / size;
    Image dst(size, size, TRANSPARENT);
    for (int ty = 0; ty < size; ++ty) {
        for (int tx = 0; tx < size; ++tx) {
            const double x0 = tx * scale, x1 = x0 + scale, y0 = ty * scale, y1 = y0 + scale;
            double r = 0, g = 0, b = 0;
            for (int sy = static_cast<int>(y0); sy < std::ceil(y1); ++sy) {
                for (int sx = static_cast<int>(x0); sx < std::ceil(x1); ++sx) {
                    double w = coverage(sx, x0, x1) * coverage(sy, y0, y1);
                    const Rgba& p = src.at(sx, sy);
                    r += w * p.r;
                    g += w * p.g;
                    b += w * p.b;
                }
            }
            const double area = scale * scale;
            dst.at(tx, ty) = opaque({static_cast<int>(std::lround(r / area)), static_cast<int>(std::lround(g / area)),
                                     static_cast<int>(std::lround(b / area))});
        }
    }
    return dst;
}

constexpr std::array ICON_SIZES{16, 24, 32, 48, 64, 128, 256};

// ---- PNG output ----------------------------------------------------------------

// libpng reports errors by longjmp, so this function holds no object with a
// destructor between setjmp and the calls that may jump.
bool write_png_to(FILE* out, const Image& img, const std::vector<png_bytep>& rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, out);
    png_set_compression_level(png, 9);
    // Only the header is set, so only IHDR, IDAT and IEND are written.
    png_set_IHDR(png, info, img.width(), img.height(), 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

void write_png(const fs::path& path, const Image& img) {
    std::vector<png_bytep> rows;
    for (int y = 0; y < img.height(); ++y)
        rows.push_back(reinterpret_cast<png_bytep>(const_cast<Rgba*>(&img.at(0, y))));
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + path.string());
    bool written = write_png_to(out, img, rows);
    bool closed = std::fclose(out) == 0;
    if (!written || !closed) throw std::runtime_error("cannot encode " + path.string());
}

void write_textures(const fs::path& dir) {
    auto write = [&](const std::string& name, const Image& img) { write_png(dir / (name + ".png"), img); };
    for (const auto& t : GRID_TEXTURES) write(t.name, grid_texture(t.base));
    for (const auto& t : NOISE_TEXTURES) write(t.name, noise_texture(t));
    for (const auto& t : STRIPED_TEXTURES) write(t.name, striped_texture(t));
    write("glass", glass_texture());
    write("crosshair", crosshair_texture());
    write("torch", torch_texture());
}

void write_icons(const fs::path& dir) {
    const Image picture = icon_picture();
    for (int size : ICON_SIZES) {
        const auto path = dir / ("icon-" + std::to_string(size) + ".png");
        write_png(path, size == picture.width() ? picture : downscale(picture, size));
    }
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc != 3) {
        std::cerr << "usage: texgen TEXTURES_DIR ICON_DIR\n";
        return 2;
    }
    fs::create_directories(argv[1]);
    fs::create_directories(argv[2]);
    write_textures(argv[1]);
    write_icons(argv[2]);
    return 0;
} catch (const std::exception& e) {
    std::cerr << "texgen: " << e.what() << "\n";
    return 1;
}
