// Range headers read against a known size, and multipart bodies, from tables.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "byte_ranges.h"

namespace {

using Kind = RangeRequest::Kind;

// Each expected part is a start and a length, not a start and an end: bytes=0-3 is {0, 4}, and
// bytes=-5 of 48 starts at 48 - 5 = 43.
struct RangeCase {
    std::string header;
    size_t size;
    RangeRequest expected;
};

TEST(ByteRanges, ReadsRangeHeaders) {
    const RangeRequest whole{Kind::whole, {}};
    const RangeRequest malformed{Kind::malformed, {}};
    const RangeRequest unsatisfiable{Kind::unsatisfiable, {}};
    // One range past the end is dropped as long as another fits: 48- vanishes from the list of
    // four, which keeps its order. Alone it makes the request unsatisfiable. A syntax error in one
    // range, as in 0-1,x, spoils the whole header.
    const RangeCase cases[] = {
        {"", 48, whole},
        {"bytes=0-3", 48, {Kind::parts, {{0, 4}}}},
        {"bytes=40-", 48, {Kind::parts, {{40, 8}}}},
        {"bytes=-5", 48, {Kind::parts, {{43, 5}}}},
        {"bytes=-1000", 48, {Kind::parts, {{0, 48}}}},
        {"bytes=10-1000", 48, {Kind::parts, {{10, 38}}}},
        {"bytes= 2 - 3 ,", 48, {Kind::parts, {{2, 2}}}},
        {"bytes=+2-+3", 48, {Kind::parts, {{2, 2}}}},
        {"bytes=0-1, 48-,-3,10-12", 48, {Kind::parts, {{0, 2}, {45, 3}, {10, 3}}}},
        {"bytes=0-9,5-14", 48, {Kind::parts, {{0, 10}, {5, 10}}}},   // overlapping, 20 of 48 bytes
        {"bytes=0-,0-", 48, whole},                                   // more bytes than the file has
        {"bytes=", 48, whole},
        {"bytes=0-", 0, whole},                                       // empty content is sent whole
        {"bytes=48-", 48, unsatisfiable},
        {"bytes=-0", 48, unsatisfiable},
        {"bytes=99999999999-", 48, unsatisfiable},
        {"bytes=5-2", 48, malformed},
        {"bytes=abc", 48, malformed},
        {"bytes=3", 48, malformed},
        {"bytes=--1", 48, malformed},
        {"bytes=1--2", 48, malformed},
        {"bytes=9223372036854775808-", 48, malformed},  // beyond a signed 64-bit offset
        {"items=0-1", 48, malformed},
        {"Bytes=0-1", 48, malformed},
        {"bytes =0-1", 48, malformed},
        {"bytes=0-1,x", 48, malformed},
    };
    for (const auto& c : cases) {
        const auto got = read_ranges(c.header, c.size);
        // Compared as numbers so that a failure prints something readable.
        EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.expected.kind)) << c.header;
        EXPECT_EQ(got.parts, c.expected.parts) << c.header;
    }
}

TEST(ByteRanges, WritesContentRangesAndMultipartBodies) {
    // The header names the last byte, not the one after it: start 0 and length 4 end at 0 + 4 - 1
    // = 3.
    EXPECT_EQ(content_range({0, 4}, 48), "bytes 0-3/48");
    EXPECT_EQ(content_range({47, 1}, 48), "bytes 47-47/48");
    // The total of 10 is the length of the content passed in. The line break before a later
    // delimiter belongs to the delimiter, so the first one has none.
    EXPECT_EQ(multipart_body("0123456789", {{0, 2}, {8, 2}}, "image/png", "XYZ"),
              "--XYZ\r\nContent-Range: bytes 0-1/10\r\nContent-Type: image/png\r\n\r\n01"
              "\r\n--XYZ\r\nContent-Range: bytes 8-9/10\r\nContent-Type: image/png\r\n\r\n89"
              "\r\n--XYZ--\r\n");
}

TEST(ByteRanges, MakesFreshBoundaries) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string boundary = random_boundary();
        EXPECT_EQ(boundary.size(), 60u);
        EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(boundary);
    }
    // The set drops duplicates, so a size of 100 means that no boundary came up twice.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
