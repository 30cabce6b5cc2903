// The asset tree laid into the program at build time.
#pragma once

#include <span>
#include <string_view>

struct EmbeddedFile {
    std::string_view path;  // relative to the site root, '/'-separated: "textures/stone.png"
    std::string_view data;
};

// Every embedded file, sorted by path in byte order.
std::span<const EmbeddedFile> embedded_files();
