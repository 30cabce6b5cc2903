// The export dialog on Windows: the shell's Save dialog (IFileSaveDialog)
// over the game's window, on the UI thread, whose COM apartment the web view
// set up. Paths come back as UTF-16 and leave as UTF-8.
#include "export_dialog.h"

#include <windows.h>

#include <shobjidl.h>

#include "wide_text.h"

namespace {

// Releases the interface it holds when it goes.
template <typename T>
struct ComPtr {
    T* p = nullptr;
    ~ComPtr() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
};

}  // namespace

std::optional<std::string> choose_export_path(webview_t w, const std::string& name) {
    ComPtr<IFileSaveDialog> dialog;
    // Without the shell's dialog nothing can be chosen: the page hears that
    // no file was, as after a cancel.
    if (FAILED(CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p)))) return std::nullopt;
    static const COMDLG_FILTERSPEC kTypes[] = {{L"Światy Stonefold (*.stonefold)", L"*.stonefold"}};
    dialog->SetFileTypes(1, kTypes);
    dialog->SetDefaultExtension(L"stonefold");
    dialog->SetTitle(L"Eksportuj świat");
    dialog->SetOkButtonLabel(L"Zapisz");
    dialog->SetFileName(wide(name + ".stonefold").c_str());
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // Asks before replacing a file, and answers only paths of the file
    // system (not a library or a phone's folder) that can be written.
    dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOREADONLYRETURN);
    if (FAILED(dialog->Show(static_cast<HWND>(webview_get_window(w))))) return std::nullopt;  // cancelled
    ComPtr<IShellItem> item;
    if (FAILED(dialog->GetResult(&item.p))) return std::nullopt;
    PWSTR chosen = nullptr;
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &chosen))) return std::nullopt;
    std::string path = narrow(chosen);
    CoTaskMemFree(chosen);
    // The player may have typed another ending over the suggested one.
    if (!path.ends_with(".stonefold")) path += ".stonefold";
    return path;
}
