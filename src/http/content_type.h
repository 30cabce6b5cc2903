// Content types of served files: by the name's extension, else sniffed from
// the first bytes after the web's content-sniffing rules (as Go's
// net/http.DetectContentType reads them).
#pragma once

#include <optional>
#include <string_view>

inline constexpr std::string_view html_type = "text/html; charset=utf-8";
inline constexpr std::string_view text_type = "text/plain; charset=utf-8";

// The registered type of a name's extension (letter case ignored), if any.
std::optional<std::string_view> type_by_extension(std::string_view name);

// The type of content judged from its first 512 bytes; never empty, at
// worst "application/octet-stream".
std::string_view sniff_type(std::string_view data);

// The type a file is served with.
std::string_view content_type_of(std::string_view name, std::string_view data);
