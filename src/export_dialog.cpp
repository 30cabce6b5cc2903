/*
 * Runs GTK's native save dialog in a nested main loop, so the caller waits for the player's answer
 * while other UI events still run.
 */
#include "export_dialog.h"

#include <gtk/gtk.h>

std::optional<std::string> choose_export_path(webview_t w, const std::string& name) {
    auto* window = GTK_WINDOW(webview_get_window(w));
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Eksportuj świat", window, GTK_FILE_CHOOSER_ACTION_SAVE, "_Zapisz", "_Anuluj");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, (name + ".stonefold").c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "Światy Stonefold (*.stonefold)");
    gtk_file_filter_add_pattern(filter, "*.stonefold");
    // The chooser takes over the filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
    std::optional<std::string> path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // Null when the choice has no local path; the result then stays empty.
        if (char* chosen = gtk_file_chooser_get_filename(chooser)) {
            path = chosen;
            g_free(chosen);
            // The suffix is matched exactly: "a.zip" becomes "a.zip.stonefold".
            if (!path->ends_with(".stonefold")) *path += ".stonefold";
        }
    }
    g_object_unref(dialog);
    return path;
}
