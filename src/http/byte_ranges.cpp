/*
 * Turns a Range header into byte ranges clamped to the content, and writes the Content-Range
 * values, boundary and multipart body of partial answers. read_ranges splits the header at commas
 * and hands each trimmed piece to parse_range_piece, which tells a malformed piece from one that
 * merely misses the content. The ranges it accepts hold at least one byte and end inside the
 * content, which content_range and multipart_body rely on. The random generator is the one thing
 * kept between calls.
 */
#include "byte_ranges.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

namespace {

std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A decimal offset with an optional '+', no larger than a signed 64-bit
// number can hold.
std::optional<size_t> parse_offset(std::string_view digits) {
    // One '+' is dropped here because from_chars takes no sign for an unsigned value; "++5" and
    // "+-5" therefore still fail.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check refuses trailing text such as "12x", and the empty check catches a lone "+".
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<size_t>(value);
}

// One "first-last", "first-" or "-suffix" piece of a Range header over
// content of `size` bytes. An empty optional inside means the piece lies
// wholly outside the content.
std::optional<std::optional<ByteRange>> parse_range_piece(std::string_view piece, size_t size) {
    const size_t dash = piece.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first_text = trim(piece.substr(0, dash));
    const auto last_text = trim(piece.substr(dash + 1));
    if (first_text.empty()) {
        if (last_text.starts_with('-')) return std::nullopt;
        const auto suffix = parse_offset(last_text);
        if (!suffix) return std::nullopt;
        // A suffix longer than the content means all of it: "-500" over 200 bytes gives start 0,
        // length 200.
        const size_t length = std::min(*suffix, size);
        if (length == 0) return std::optional<ByteRange>();
        return std::optional<ByteRange>(ByteRange{size - length, length});
    }
    const auto first = parse_offset(first_text);
    if (!first) return std::nullopt;
    // Tested before the last offset is read, so "900-x" over 200 bytes counts as outside, not
    // malformed. It also refuses empty content, which keeps size - 1 below from wrapping.
    if (*first >= size) return std::optional<ByteRange>();
    if (last_text.empty()) return std::optional<ByteRange>(ByteRange{*first, size - *first});
    const auto last = parse_offset(last_text);
    if (!last || *first > *last) return std::nullopt;
    // Both offsets are inclusive: "150-999" over 200 bytes ends at 199 and has length 50.
    return std::optional<ByteRange>(ByteRange{*first, std::min(*last, size - 1) - *first + 1});
}

}  // namespace

RangeRequest read_ranges(std::string_view header, size_t size) {
    using Kind = RangeRequest::Kind;
    constexpr std::string_view unit = "bytes=";
    if (header.empty()) return {Kind::whole, {}};
    if (!header.starts_with(unit)) return {Kind::malformed, {}};
    header.remove_prefix(unit.size());
    std::vector<ByteRange> parts;
    bool missed = false;
    size_t total = 0;
    for (size_t begin = 0; begin <= header.size();) {
        size_t end = header.find(',', begin);
        if (end == std::string_view::npos) end = header.size();
        const auto piece = trim(header.substr(begin, end - begin));
        // Stepping past the comma, or past the end after the last piece, is what ends the loop.
        begin = end + 1;
        if (piece.empty()) continue;
        const auto range = parse_range_piece(piece, size);
        if (!range) return {Kind::malformed, {}};
        if (!*range) {
            missed = true;
            continue;
        }
        parts.push_back(**range);
        total += (*range)->length;
    }
    // A header with no pieces, such as "bytes=,", asks for nothing and gets the whole content.
    if (parts.empty()) return {missed && size > 0 ? Kind::unsatisfiable : Kind::whole, {}};
    // Overlaps count twice: "0-,0-" over 100 bytes totals 200 and is answered whole.
    if (total > size) return {Kind::whole, {}};
    return {Kind::parts, std::move(parts)};
}

std::string content_range(const ByteRange& range, size_t size) {
    // The last offset is inclusive, so a zero length at start 0 would wrap around.
    return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) + "/" +
           std::to_string(size);
}

std::string random_boundary() {
    // One generator per thread, seeded on first use, so calls need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    constexpr char hex[] = "0123456789abcdef";
    std::string boundary;
    // 240 random bits, as many as the boundaries of Go's multipart writer.
    for (int word = 0; word < 4; ++word) {
        auto bits = generator();
        // Fifteen digits use the low 60 bits of each word, giving 60 characters, within the 70
        // that MIME allows.
        for (int digit = 0; digit < 15; ++digit, bits >>= 4) boundary += hex[bits & 0xF];
    }
    return boundary;
}

std::string multipart_body(std::string_view data, const std::vector<ByteRange>& parts, std::string_view type,
                           std::string_view boundary) {
    std::string body;
    for (const auto& part : parts) {
        // The line break belongs to the delimiter, not to the part before it, so the first
        // delimiter goes without.
        body += body.empty() ? "--" : "\r\n--";
        body += boundary;
        body += "\r\nContent-Range: " + content_range(part, data.size());
        body += "\r\nContent-Type: ";
        body += type;
        body += "\r\n\r\n";
        body += data.substr(part.start, part.length);
    }
    body += "\r\n--";
    body += boundary;
    body += "--\r\n";
    return body;
}
