/*
 * Finds the user's folders through the shell's known folders, and ends the process with a
 * bilingual message when no window could be made. PageServices does nothing here and holds no
 * state.
 */
#include "platform.h"

#include <shlobj.h>

#include <cstdio>

#include "startup.h"
#include "wide_text.h"

namespace {

// The known folder's path in UTF-8, or "" when the system has none.
std::string known_folder(REFKNOWNFOLDERID id) {
    PWSTR folder = nullptr;
    std::string dir;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder))) dir = narrow(folder);
    // Runs on failure too: folder is then null or still to be freed, and CoTaskMemFree accepts
    // null.
    CoTaskMemFree(folder);
    return dir;
}

}  // namespace

// The roaming application-data folder (what %AppData% names).
std::string user_config_dir() { return known_folder(FOLDERID_RoamingAppData); }

// The user's Pictures library folder, wherever the user moved it.
std::string user_pictures_dir() { return known_folder(FOLDERID_Pictures); }

namespace {

constexpr const wchar_t* kNoRuntimeText =
    L"Stonefold Lite potrzebuje środowiska Microsoft Edge WebView2 Runtime, którego nie ma na tym komputerze "
    L"albo które nie chce się uruchomić.\n"
    L"Pobierz je ze strony https://developer.microsoft.com/microsoft-edge/webview2/ "
    L"(„Evergreen Bootstrapper”), zainstaluj i uruchom grę ponownie.\n\n"
    L"Stonefold Lite needs the Microsoft Edge WebView2 Runtime, which is missing on this computer "
    L"or failed to start.\n"
    L"Get it from https://developer.microsoft.com/microsoft-edge/webview2/ "
    L"(\"Evergreen Bootstrapper\"), install it and start the game again.";

}  // namespace

void no_window() {
    log_line("create window: the WebView2 runtime is missing or failed to start; "
             "get it from https://developer.microsoft.com/microsoft-edge/webview2/");
    MessageBoxW(nullptr, kNoRuntimeText, L"Stonefold Lite", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    // Reached once the player dismisses the box, as MessageBoxW blocks. _Exit ends the process
    // without running destructors or atexit handlers.
    std::_Exit(1);
}

// Empty, but unique_ptr needs the complete type to delete it, so the destructor is defaulted below
// this line and not in the header.
struct PageServices::State {};

PageServices::PageServices(webview_t, const std::string&) {}

PageServices::~PageServices() = default;

void PageServices::shutdown() {}
