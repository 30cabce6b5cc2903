// The Windows resources, read back with icoutils' wrestool from a small
// Windows program linked with them, and the Linux desktop installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The position matters as well as the size: entry i is stored as icon image 2 + i, so 16 pixels is
// image 2 and 256 is image 8.
constexpr int ICON_SIZES[] = {16, 24, 32, 48, 64, 128, 256};
constexpr int RT_ICON = 3, RT_GROUP_ICON = 14, RT_MANIFEST = 24;
constexpr int LANGUAGE_NEUTRAL = 0, ENGLISH_US = 1033;

// Opened as binary so the bytes compare exactly. A file that cannot be opened throws, and so is
// not mistaken for an empty one.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps spaces and shell operators in a path literal. The string must not hold a single quote
// itself, which would end the quoting.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// status is what pclose returns, a wait status and not the plain exit code: on Linux an exit code
// of 1 shows as 256. Compare it with 0 only.
struct CommandResult {
    int status;
    std::string output;
};

// Captures standard output only; a command that wants its error text in the result adds 2>&1
// itself.
CommandResult run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[4096];
    // Appends by count, so zero bytes in a raw resource survive.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    return {pclose(pipe), output};
}

fs::path icon_file(int size) { return fs::path(RES_DIR) / ("icon-" + std::to_string(size) + ".png"); }

// ---- Windows resources ---------------------------------------------------------------

class WindowsResources : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(RESOURCE_PROBE)) << RESOURCE_PROBE << " was not built: is MinGW-w64 installed?";
    }

    // One resource's bytes as stored, extracted by wrestool.
    static std::string extract(int type, int name) {
        // With --raw, wrestool hands out the stored bytes; without it, an icon group would be
        // rebuilt into an .ico file.
        const auto result = run("wrestool -x --raw --type=" + std::to_string(type) + " --name=" + std::to_string(name) +
                                " " + quoted(RESOURCE_PROBE));
        if (result.status != 0) throw std::runtime_error("wrestool failed");
        return result.output;
    }
};

// (type, name, language) -> size, as `wrestool -l` lists them.
using ResourceKey = std::tuple<int, int, int>;

// Lines that do not fit the pattern, such as those with a textual name, are skipped, and repeated
// keys merge into one entry. The caller therefore counts the lines as well.
std::map<ResourceKey, size_t> listed_resources(const std::string& listing) {
    const std::regex line(R"(--type=(\d+) --name=(\d+) --language=(\d+) \[.*size=(\d+)\])");
    std::map<ResourceKey, size_t> found;
    for (auto it = std::sregex_iterator(listing.begin(), listing.end(), line); it != std::sregex_iterator(); ++it)
        found[{std::stoi((*it)[1]), std::stoi((*it)[2]), std::stoi((*it)[3])}] = std::stoul((*it)[4]);
    return found;
}

TEST_F(WindowsResources, ProgramHoldsTheIconGroupItsSevenImagesAndTheManifestOnly) {
    const auto listing = run("wrestool -l " + quoted(RESOURCE_PROBE));
    ASSERT_EQ(listing.status, 0) << listing.output;
    // A group is a 6-byte header plus 14 bytes for each image: 6 + 14 * 7 = 104.
    std::map<ResourceKey, size_t> expected{
        {{RT_GROUP_ICON, 1, ENGLISH_US}, 6 + 14 * 7},
        {{RT_MANIFEST, 1, LANGUAGE_NEUTRAL}, fs::file_size(fs::path(RES_DIR) / "stonefold-lite.manifest")},
    };
    for (int i = 0; i < 7; ++i) expected[{RT_ICON, 2 + i, ENGLISH_US}] = fs::file_size(icon_file(ICON_SIZES[i]));
    EXPECT_EQ(listed_resources(listing.output), expected) << listing.output;
    // Nine lines are one group, one manifest and seven images. This catches entries that the
    // parsed map would skip or merge.
    EXPECT_EQ(std::count(listing.output.begin(), listing.output.end(), '\n'), 9) << listing.output;
}

// Starts at the highest byte and shifts down to the lowest: bytes 20 01 with width 2 give 0x01,
// then 0x0120. The cast stops bytes from 0x80 up being sign-extended, and at() throws when the
// field runs past the end. Widths up to 4 fit the result.
std::uint32_t little_endian(const std::string& bytes, size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

TEST_F(WindowsResources, IconGroupListsImagesTwoToEightInIncreasingSize) {
    const std::string group = extract(RT_GROUP_ICON, 1);
    ASSERT_EQ(group.size(), 6u + 14 * 7);
    EXPECT_EQ(little_endian(group, 0, 2), 0u) << "reserved";
    EXPECT_EQ(little_endian(group, 2, 2), 1u) << "type: icon";
    EXPECT_EQ(little_endian(group, 4, 2), 7u) << "image count";
    for (int i = 0; i < 7; ++i) {
        const int size = ICON_SIZES[i];
        SCOPED_TRACE("entry for " + std::to_string(size) + " pixels");
        const size_t at = 6 + 14 * i;
        // The widths add up to the 14 bytes of an entry: 1 + 1 + 1 + 1 + 2 + 2 + 4 + 2. The last
        // field is the name of the RT_ICON resource that holds the image.
        const std::vector<std::uint32_t> entry{
            little_endian(group, at, 1),      little_endian(group, at + 1, 1),  little_endian(group, at + 2, 1),
            little_endian(group, at + 3, 1),  little_endian(group, at + 4, 2),  little_endian(group, at + 6, 2),
            little_endian(group, at + 8, 4),  little_endian(group, at + 12, 2),
        };
        const std::uint32_t size_byte = size % 256;  // 256 is written as 0
        const auto bytes = static_cast<std::uint32_t>(fs::file_size(icon_file(size)));
        // width, height, colour count, reserved, planes, bits per pixel, bytes, image id
        EXPECT_EQ(entry, (std::vector<std::uint32_t>{size_byte, size_byte, 0, 0, 0, 32, bytes,
                                                     static_cast<std::uint32_t>(2 + i)}));
        EXPECT_EQ(extract(RT_ICON, 2 + i), read_bytes(icon_file(size))) << "image stored as the PNG file";
    }
}

TEST_F(WindowsResources, ManifestRunsAsInvokerOnVistaToWindows10PerMonitorDpiAwareWithLongPaths) {
    const std::string manifest = extract(RT_MANIFEST, 1);
    // Matching at the very start also rules out a byte order mark or blank before the XML
    // declaration.
    EXPECT_TRUE(manifest.starts_with(R"(<?xml version="1.0" encoding="UTF-8")")) << manifest;
    EXPECT_NE(manifest.find(R"(<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">)"),
              std::string::npos);
    EXPECT_NE(manifest.find(R"(<requestedExecutionLevel level="asInvoker"/>)"), std::string::npos);
    const std::regex os_id(R"re(<supportedOS Id="(\{[0-9a-f-]+\})"/>)re");
    std::set<std::string> ids;
    for (auto it = std::sregex_iterator(manifest.begin(), manifest.end(), os_id); it != std::sregex_iterator(); ++it)
        ids.insert((*it)[1]);
    // Equality of sets rejects an extra system as well as a missing one, while order and repeats
    // do not matter. The pattern takes lower-case hex only, so an upper-case id would count as
    // missing.
    EXPECT_EQ(ids, (std::set<std::string>{
                       "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
                       "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
                       "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
                       "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
                       "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10
                   }));
    const std::string settings[] = {
        R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)",
        R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>)",
        R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
    };
    for (const auto& setting : settings) EXPECT_NE(manifest.find(setting), std::string::npos) << setting;
    // A plain text search, so these words may not appear even in an XML comment of the manifest.
    for (const char* absent : {"uiAccess", "dependency", "assemblyIdentity"})
        EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
    // Unsigned, because a byte from 0x80 up could be negative as a plain char and pass the
    // comparison.
    for (unsigned char c : manifest) ASSERT_LT(c, 0x80) << "plain ASCII, so valid UTF-8";
}

// ---- Linux desktop installation ------------------------------------------------------

class DesktopInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X characters in place with the name it
        // made.
        char pattern[] = "/tmp/stonefold-install-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        prefix_ = pattern;
        // Installs from the existing build tree into the temporary prefix, so the system's own
        // folders stay untouched. 2>&1 brings CMake's errors into the failure message.
        const auto result = run(quoted(CMAKE_PROGRAM) + " --install " + quoted(BUILD_DIR) + " --prefix " +
                                quoted(prefix_.string()) + " 2>&1");
        ASSERT_EQ(result.status, 0) << result.output;
    }
    void TearDown() override { fs::remove_all(prefix_); }

    fs::path prefix_;
};

// The keys of a desktop entry's [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry_keys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    // The group header has to be the very first line; a comment or blank before it gives an empty
    // map.
    std::getline(lines, line);
    if (line != "[Desktop Entry]") return keys;
    // Stops at the next group, so keys of later groups cannot overwrite these.
    while (std::getline(lines, line) && !line.starts_with("[")) {
        const auto eq = line.find('=');
        // Splits at the first '=' only: "Exec=a --b=c" gives the key Exec and the value "a --b=c".
        // Lines without one are dropped.
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

TEST_F(DesktopInstall, LaysTheProgramDesktopEntryAndHicolorIcons) {
    // Debian's place for a game's programs, under any prefix.
    const fs::path program = prefix_ / "games" / "stonefold-lite";
    EXPECT_TRUE(fs::is_regular_file(program));
    EXPECT_EQ(access(program.c_str(), X_OK), 0) << "executable";

    const fs::path entry = prefix_ / "share" / "applications" / "stonefold-lite.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    const auto keys = desktop_entry_keys(read_bytes(entry));
    // A missing key yields a readable mismatch here instead of an exception from at().
    const auto key = [&](const std::string& name) { return keys.contains(name) ? keys.at(name) : "(missing)"; };
    EXPECT_EQ(key("Name"), "Stonefold Lite");
    EXPECT_EQ(key("Type"), "Application");
    EXPECT_EQ(key("Exec"), "stonefold-lite");
    EXPECT_EQ(key("Categories"), "Game;");
    // Must stop the test, because the loop below calls keys.at("Icon").
    ASSERT_TRUE(keys.contains("Icon"));

    for (int size : ICON_SIZES) {
        const std::string dir = std::to_string(size) + "x" + std::to_string(size);
        // The entry names its icon without folder or extension, and desktops look it up in the
        // theme by size, as in hicolor/16x16/apps. Building the path from the key ties the
        // installed file names to the entry.
        const fs::path icon = prefix_ / "share" / "icons" / "hicolor" / dir / "apps" / (keys.at("Icon") + ".png");
        ASSERT_TRUE(fs::is_regular_file(icon)) << icon;
        EXPECT_EQ(read_bytes(icon), read_bytes(icon_file(size))) << icon;
    }
}

}  // namespace
