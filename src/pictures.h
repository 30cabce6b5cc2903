// The page's screenshot call, sfSavePicture: a PNG the page made, kept in
// the player's pictures folder under StonefoldLite/. Where that folder is
// comes from the system (user_pictures_dir, src/platform/).
#pragma once

#include <string>
#include <string_view>

#include "bound_call.h"
#include "webview.h"

// Where this player's screenshots go: StonefoldLite in the pictures folder
// pictures, joined with the system's separator; "" when pictures is "" (the
// system names no pictures folder, and no screenshot lands elsewhere).
std::string screenshots_dir(const std::string& pictures);

// sfSavePicture({Name, Data}): Data is a PNG in base64; Name a file name of
// letters, digits, '-', '_' and '.' ending in ".png". Makes the folder if
// missing and writes the file whole. Resolves with {"ok","path"} and "err"
// on failure; a name or data that is no PNG is rejected.
CallReply save_picture(const std::string& dir, std::string_view args_json);

// Binds sfSavePicture on w for the program's own page (page_origin).
void bind_pictures(webview_t w, const std::string& dir, const std::string& page_origin);
