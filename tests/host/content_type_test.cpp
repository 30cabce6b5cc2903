// Content types by extension and by the first bytes, from tables.
#include <gtest/gtest.h>

#include <string>

#include "content_type.h"

namespace {

using namespace std::string_literals;

// Looks names up by extension alone, with no file contents involved. A name without a registered
// extension gives an empty optional, which leaves the choice to the caller.
TEST(ContentType, TypesRegisteredExtensionsIgnoringLetterCase) {
    const std::pair<std::string, std::string> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"a/b.HTM", "text/html; charset=utf-8"},
        {"textures/stone.png", "image/png"},
        {"LOUD.PNG", "image/png"},
        {"three.min.js", "text/javascript; charset=utf-8"},
        {"m.mjs", "text/javascript; charset=utf-8"},
        {"s.css", "text/css; charset=utf-8"},
        {"d.json", "application/json"},
        {"n.txt", "text/plain; charset=utf-8"},
        {"w.wasm", "application/wasm"},
        {"i.svg", "image/svg+xml"},
        {"x.xml", "text/xml; charset=utf-8"},
    };
    // The "(none)" fallback turns a missing type into an ordinary mismatch that prints the name,
    // where dereferencing an empty optional would be undefined.
    for (const auto& [name, type] : cases) EXPECT_EQ(type_by_extension(name).value_or("(none)"), type) << name;
    // Only what follows the last dot of the last path segment counts: "a.png.bak" is not a PNG,
    // and the dot in "dir.png/file" belongs to the folder.
    for (const std::string name : {"noext", "a.qqq", "a.png.bak", "dir.png/file", ".", "a."}) {
        EXPECT_FALSE(type_by_extension(name)) << name;
    }
}

// Rows with zero bytes need the `s` suffix: without it the conversion from a C string stops at the
// first zero, and "\0asm" would arrive empty. Some literals are split in two, as in "\xFF\xFE"
// "a", because a hex escape would otherwise take the following letter as another digit.
TEST(ContentType, SniffsUnregisteredContentFromItsFirstBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"\n  <HtMl><body>x", "text/html; charset=utf-8"},
        {"<!DOCTYPE html>", "text/html; charset=utf-8"},
        {"<!-- c -->", "text/html; charset=utf-8"},
        {"<b>bold", "text/html; charset=utf-8"},
        {"<br/>", "text/plain; charset=utf-8"},  // a tag must end in a space or '>'
        {"<p", "text/plain; charset=utf-8"},     // ... and have a byte after it
        {" <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFE" "a\0"s, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
        {"\x89PNG\r\n\x1A\n\0\0"s, "image/png"},
        {"GIF89a", "image/gif"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"BM....", "image/bmp"},
        {"RIFF\1\2\3\4WEBPVP8 "s, "image/webp"},
        {"RIFF\1\2\3\4WAVEfmt "s, "audio/wave"},
        {"ID3\3", "audio/mpeg"},
        {"OggS\0\2"s, "application/ogg"},
        {"\0\0\0\x18" "ftypisom\0\0\0\0mp42isom"s, "video/mp4"},
        {"\x1A\x45\xDF\xA3", "video/webm"},
        {"wOF2....", "font/woff2"},
        {"\0\1\0\0\0"s, "font/ttf"},
        {"\x1F\x8B\x08\0"s, "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
        {"\0asm\1\0\0\0"s, "application/wasm"},
        {"just words\n", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
        {"\0\1\2 binary"s, "application/octet-stream"},
        {"text then \x0E shift", "application/octet-stream"},
        {"text then \x1B escape", "text/plain; charset=utf-8"},
        {std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},  // only 512 bytes are looked at
    };
    // Data is compared as a whole std::string, so embedded zeros reach sniff_type.
    for (const auto& [data, type] : cases) EXPECT_EQ(sniff_type(data), type) << data;
}

// The same HTML-looking bytes are ignored under .png, which is registered, and decide the type
// under .qqq, which is not.
TEST(ContentType, PrefersTheExtensionOverTheBytes) {
    EXPECT_EQ(content_type_of("a.png", "<html>"), "image/png");
    EXPECT_EQ(content_type_of("a.qqq", "<html> "), "text/html; charset=utf-8");
}

}  // namespace
