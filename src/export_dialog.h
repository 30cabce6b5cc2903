// The system's file dialog in which the player chooses where a world is
// exported to.
#pragma once

#include <optional>
#include <string>

#include "webview.h"

// Shows the save dialog over w's window, on the UI thread, suggesting the
// file name NAME.stonefold and asking before a file is replaced. Answers
// the chosen path (ending in ".stonefold"), or nothing when the player
// cancelled.
std::optional<std::string> choose_export_path(webview_t w, const std::string& name);
