// The XDG user-dirs file (user-dirs.dirs in the configuration folder), which
// names the user's pictures folder on Linux desktops, in any language.
#pragma once

#include <string>
#include <string_view>

// The pictures folder as the file's text user_dirs names it: the last
// XDG_PICTURES_DIR="..." line, with a leading $HOME standing for home; a
// relative or missing entry gives home/Pictures.
std::string pictures_dir(std::string_view user_dirs, const std::string& home);

// The pictures folder from the user-dirs.dirs file in config (missing or
// unreadable: as if empty); "" when there is no home (HOME unset).
std::string pictures_dir_in(const std::string& config, const std::string& home);
