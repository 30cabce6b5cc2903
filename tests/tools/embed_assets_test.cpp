// embed_assets on a tree whose file names need escaping in C++ source
// (tests/tools/embed_fixture.sh): the generated table compiled into this
// program, so building it at all shows the source is well-formed; the tests
// check that every name and every byte came through unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "assets.h"

namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The fixture tree as embed_assets should have laid it in, plus the extra
// file mapped on its command line.
Files expected_files() {
    Files files;
    const fs::path root = FIXTURE_DIR;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).generic_string()] = read_bytes(e.path());
    files[EXTRA_TREE_PATH] = read_bytes(EXTRA_FILE);
    return files;
}

Files embedded() {
    Files files;
    for (const auto& f : embedded_files()) files[std::string(f.path)] = std::string(f.data);
    return files;
}

TEST(EmbedAssets, EveryNameAndByteComesThroughUnchanged) {
    const Files files = embedded();
    EXPECT_EQ(files, expected_files());
    // Guards against a fixture that lost the names this is about.
    for (const std::string name : {"quote\"d.txt", "back\\slash.txt", "escaped\\\"quote.txt", "trailing backslash\\",
                                   "new\nline.txt", "tab\t7.txt", "zażółć gęślą jaźń.txt"})
        EXPECT_TRUE(files.contains(name)) << testing::PrintToString(name);
}

TEST(EmbedAssets, TableIsSortedByPath) {
    const auto files = embedded_files();
    for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
}

}  // namespace
