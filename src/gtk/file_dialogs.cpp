/*
 * Shows a native file chooser without blocking and passes the user's choice to a callback. Both
 * public functions build a chooser, wrap the caller's `done` in a lambda that turns the chooser's
 * state into plain strings, and leave the rest to run_dialog. The response handler then runs that
 * lambda once and gives up the dialog.
 */
#include "gtk/file_dialogs.hpp"

#include <gtk/gtk.h>

#include <utility>

#include "gtk/glib_ref.hpp"

namespace tessaro::gtk {
namespace {

using DialogDone = std::function<void(GtkFileChooser*, bool accepted)>;

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Only borrowed: the signal connection owns the callback and deletes it when the connection
  // goes.
  auto& done = *static_cast<DialogDone*>(data);
  done(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
  // Last, because `done` still reads the chosen names from the dialog.
  g_object_unref(dialog);
}

void run_dialog(GtkFileChooserNative* dialog, DialogDone done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* holder = new DialogDone(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(&on_dialog_response), holder,
      [](gpointer data, GClosure*) { delete static_cast<DialogDone*>(data); }, G_CONNECT_DEFAULT);
  // The dialog keeps itself until it answers; its reference goes then.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void run_folder_dialog(GtkWindow* parent, const std::string& title,
                       std::function<void(std::optional<std::string> folder)> done) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Auswählen", "Abbrechen");
  run_dialog(dialog, [done = std::move(done)](GtkFileChooser* chooser, bool accepted) {
    std::optional<std::string> folder;
    if (accepted) {
      std::string path = take_gchar(gtk_file_chooser_get_filename(chooser));
      // An accepted answer with an empty path reaches the caller as none, just like a cancel.
      if (!path.empty()) folder = std::move(path);
    }
    done(std::move(folder));
  });
}

void run_pdf_dialog(GtkWindow* parent, const std::string& title, const std::string& start_folder,
                    std::function<void(std::vector<std::string> files)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "Auswählen", "Abbrechen");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "PDF-Dokumente");
  // Glob patterns compare letter case, so the brackets let "a.pdf", "a.PDF" and "a.Pdf" all match.
  gtk_file_filter_add_pattern(filter, "*.[pP][dD][fF]");
  gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  if (!start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, start_folder.c_str());
  run_dialog(dialog, [done = std::move(done)](GtkFileChooser* c, bool accepted) {
    std::vector<std::string> files;
    if (accepted) {
      GSList* names = gtk_file_chooser_get_filenames(c);
      for (GSList* n = names; n != nullptr; n = n->next) files.push_back(take_gchar(static_cast<gchar*>(n->data)));
      // Frees the list's nodes only; the names were handed to take_gchar one by one above.
      g_slist_free(names);
    }
    done(std::move(files));
  });
}

}  // namespace tessaro::gtk
