// Texts between the program (UTF-8) and the Windows API (UTF-16), and the
// system's reasons for its error numbers.
#pragma once

#include <string>
#include <string_view>

// UTF-8 to UTF-16; each byte that is not part of valid UTF-8 becomes U+FFFD.
std::wstring wide(std::string_view text);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The reason for the Windows error number err (GetLastError's), in English
// where the system has it, as one lower-case line without a closing stop:
// "the system cannot find the file specified".
std::string windows_reason(unsigned long err);
