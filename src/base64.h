// Base64 (RFC 4648, with padding) for the binary frames that cross the page
// bridge as JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::string base64_encode(std::string_view bytes);

// The bytes, or nothing when text is not canonical padded base64 (wrong
// length, a character outside the alphabet, misplaced padding or non-zero
// padding bits).
std::optional<std::string> base64_decode(std::string_view text);
