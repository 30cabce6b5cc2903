/*
 * Picks the Content-Type of a file from its name's extension or, failing that, from its first
 * bytes. sniff_type tries its tests in a fixed order: HTML tags, the first signature table, the
 * MP4 box, the second table, and last a scan for binary bytes that decides between plain text and
 * raw data. The first hit wins, so moving a test or a table entry can change the answer. The types
 * returned are views of string literals and stay valid for the whole run.
 */
#include "content_type.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "url_path.h"

namespace {

using namespace std::string_view_literals;

// Vertical tab is not white here; is_binary counts it as binary.
bool is_white(char c) { return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' '; }

// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text. So do bytes from 0x80
// up, which keeps UTF-8 text from looking binary.
bool is_binary(unsigned char byte) {
    return byte <= 0x08 || byte == 0x0B || (byte >= 0x0E && byte <= 0x1A) || (byte >= 0x1C && byte <= 0x1F);
}

// An HTML tag at the start (after white space), in any letter case, ended by
// a space or '>'.
bool starts_with_html_tag(std::string_view data) {
    static constexpr std::string_view tags[] = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",  "<!--"};
    return std::any_of(std::begin(tags), std::end(tags), [data](std::string_view tag) {
        // The size must exceed the tag's, because the byte after it is read too. That byte keeps
        // "<B" from matching "<BASE>", and content that stops right after "<html" is no match.
        return data.size() > tag.size() && equal_ignoring_case(data.substr(0, tag.size()), tag) &&
               (data[tag.size()] == ' ' || data[tag.size()] == '>');
    });
}

// A byte pattern; where a mask is given, only the bits it sets are compared.
struct Signature {
    // Bits the mask clears must be zero in the pattern, since the masked data is compared with the
    // pattern as it stands.
    std::string_view pattern;
    // When given, it must be as long as the pattern, as both are read with the same index.
    std::string_view mask;  // empty: every byte compared exactly
    std::string_view type;
    // Compare from the first byte that is not white space instead of from the very start.
    bool after_white = false;
};

bool matches(std::string_view data, const Signature& signature) {
    if (data.size() < signature.pattern.size()) return false;
    for (size_t i = 0; i < signature.pattern.size(); ++i) {
        // An all-ones mask leaves the byte unchanged. Data, mask and pattern are all plain char,
        // so they widen to int alike and high bytes still compare equal.
        const auto mask = signature.mask.empty() ? '\xFF' : signature.mask[i];
        if ((data[i] & mask) != signature.pattern[i]) return false;
    }
    return true;
}

// The "ftyp" box of an MP4 file naming an "mp4" brand.
bool is_mp4(std::string_view data) {
    // Twelve bytes hold the box length, "ftyp" and the first brand.
    if (data.size() < 12) return false;
    // Going through unsigned char keeps bytes from 0x80 up from spreading their sign over the
    // length.
    const auto byte = [data](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
    const uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    // The whole box must lie in the data, which keeps the reads below in bounds. As sniff_type
    // passes at most 512 bytes, a longer box is not recognized.
    if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
    for (size_t at = 8; at < box; at += 4) {
        // Offset 12 holds the minor version, not a brand. Three letters are compared, so "mp41"
        // and "mp42" both count.
        if (at != 12 && data.substr(at, 3) == "mp4") return true;
    }
    return false;
}

// In the order the sniffing rules try them: HTML first, then these, then the
// MP4 check, then `later_signatures`.
constexpr Signature signatures[] = {
    {"<?xml", "", "text/xml; charset=utf-8", true},
    {"%PDF-", "", "application/pdf"},
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, text_type},
    {"\0\0\1\0"sv, "", "image/x-icon"},
    {"\0\0\2\0"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", "image/png"},
    {"\xFF\xD8\xFF", "", "image/jpeg"},
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\0"sv, "", "application/ogg"},
    {"MThd\0\0\0\x06"sv, "", "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};
// Patterns holding a zero byte need the sv suffix, as a plain literal would end at the first one.
// Where the mask is zero the data may hold anything, but must still be as long as the pattern.
constexpr Signature later_signatures[] = {
    {"\x1A\x45\xDF\xA3", "", "video/webm"},
    {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv, "application/vnd.ms-fontobject"},
    {"\0\1\0\0"sv, "", "font/ttf"},
    {"OTTO", "", "font/otf"},
    {"ttcf", "", "font/collection"},
    {"wOFF", "", "font/woff"},
    {"wOF2", "", "font/woff2"},
    {"\x1F\x8B\x08", "", "application/x-gzip"},
    {"PK\x03\x04", "", "application/zip"},
    {"Rar!\x1A\x07\0"sv, "", "application/x-rar-compressed"},
    {"Rar!\x1A\x07\1\0"sv, "", "application/x-rar-compressed"},
    {"\0asm"sv, "", "application/wasm"},
};

std::optional<std::string_view> first_match(std::string_view data, std::string_view after_white,
                                            std::span<const Signature> table) {
    for (const auto& signature : table) {
        if (matches(signature.after_white ? after_white : data, signature)) return signature.type;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> type_by_extension(std::string_view name) {
    struct Registered {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Registered types[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", html_type},
        {".html", html_type},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", text_type},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    const size_t dot = name.rfind('.');
    // A slash after the last dot means the dot belongs to a folder: "/v1.2/readme" has no
    // extension.
    if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return std::nullopt;
    const std::string_view extension = name.substr(dot);
    for (const auto& registered : types) {
        if (equal_ignoring_case(registered.extension, extension)) return registered.type;
    }
    return std::nullopt;
}

std::string_view sniff_type(std::string_view data) {
    // Shorter content is taken as it is; a signature beyond this cut is not seen.
    data = data.substr(0, 512);
    size_t first = 0;
    while (first < data.size() && is_white(data[first])) ++first;
    // Empty for content that is empty or all white space; no test then matches unless a signature
    // fits the white space itself, and the result is plain text.
    const std::string_view after_white = data.substr(first);
    if (starts_with_html_tag(after_white)) return html_type;
    if (const auto type = first_match(data, after_white, signatures)) return *type;
    if (is_mp4(data)) return "video/mp4";
    if (const auto type = first_match(data, after_white, later_signatures)) return *type;
    const bool binary = std::any_of(after_white.begin(), after_white.end(),
                                    [](char c) { return is_binary(static_cast<unsigned char>(c)); });
    return binary ? "application/octet-stream" : text_type;
}

std::string_view content_type_of(std::string_view name, std::string_view data) {
    // The argument of value_or is evaluated first, so the bytes are sniffed even when the
    // extension decides; the 512-byte cut bounds that work.
    return type_by_extension(name).value_or(sniff_type(data));
}
