// The page's screenshot call, sfSavePicture: a PNG the page made, kept in
// the player's pictures folder under StonefoldLite/.
#pragma once

#include <string>
#include <string_view>

#include "bound_call.h"
#include "webview.h"

// The pictures folder as the XDG user-dirs file (user-dirs.dirs, its text
// given) names it: the last XDG_PICTURES_DIR="..." line, with a leading
// $HOME standing for home; a relative or missing entry gives home/Pictures.
std::string pictures_dir(std::string_view user_dirs, const std::string& home);

// Where this player's screenshots go: StonefoldLite/ in the pictures folder
// of the user-dirs file under config_home (XDG_CONFIG_HOME, else
// home/.config). Either argument may be null.
std::string screenshots_dir(const char* config_home, const char* home);

// sfSavePicture({Name, Data}): Data is a PNG in base64; Name a file name of
// letters, digits, '-', '_' and '.' ending in ".png". Makes the folder if
// missing and writes the file whole. Resolves with {"ok","path"} and "err"
// on failure; a name or data that is no PNG is rejected.
CallReply save_picture(const std::string& dir, std::string_view args_json);

// Binds sfSavePicture on w for the program's own page (page_origin).
void bind_pictures(webview_t w, const std::string& dir, const std::string& page_origin);
