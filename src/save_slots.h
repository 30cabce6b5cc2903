// The page's save-slot calls, sfSave and sfLoad.
#pragma once

#include <string>

#include "webview.h"

// Binds "sfSave", then "sfLoad" on w. Each handler keeps its own copy of
// saves_dir.
void bind_save_slots(webview_t w, const std::string& saves_dir);
