// Byte ranges: reading a Range header against content of a known size, and
// the bodies and headers of partial answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct ByteRange {
    size_t start;
    size_t length;
    bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
    enum class Kind {
        whole,          // no range asked for, or none worth honouring: the whole content
        parts,          // the ranges in `parts`, in the order asked
        malformed,      // a header that does not read as byte ranges
        unsatisfiable,  // every range lies outside the content
    } kind;
    std::vector<ByteRange> parts;
    bool operator==(const RangeRequest&) const = default;
};

// Reads a Range header ("" when there is none) against content of `size`
// bytes. Ranges asking for more bytes in total than the content has are not
// honoured (the whole content is cheaper), and empty content is always sent
// whole. A suffix of zero bytes ("-0") asks for nothing inside the content.
RangeRequest read_ranges(std::string_view header, size_t size);

// "bytes FIRST-LAST/SIZE"
std::string content_range(const ByteRange& range, size_t size);

// A fresh random boundary for a multipart answer.
std::string random_boundary();

// The multipart/byteranges body holding each range of `data`, each part
// typed `type`.
std::string multipart_body(std::string_view data, const std::vector<ByteRange>& parts, std::string_view type,
                           std::string_view boundary);
