#include "save_slots.h"

namespace {
void reject_all(const char* seq, const char*, void* arg) {
    webview_return(static_cast<webview_t>(arg), seq, -1, "\"save slots are not available yet\"");
}
}  // namespace

void bind_save_slots(webview_t w, const std::string&) {
    webview_bind(w, "sfSave", reject_all, w);
    webview_bind(w, "sfLoad", reject_all, w);
}
