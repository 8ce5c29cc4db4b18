// The native file dialogs (main thread): modal, attached to `parent` when
// there is one. `done` runs when the dialog answers (a dismissed dialog:
// cancelled, none or empty); a caller that must hear back also when the
// dialog never answers wraps it in a Once (gtk/once.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;  // NOLINT(modernize-use-using): the C library's own spelling

namespace tessaro::gtk {

void run_folder_dialog(GtkWindow* parent, const std::string& title,
                       std::function<void(std::optional<std::string> folder)> done);

// Several PDF files at once, starting in `start_folder` (empty: the
// dialog's own choice).
void run_pdf_dialog(GtkWindow* parent, const std::string& title, const std::string& start_folder,
                    std::function<void(std::vector<std::string> files)> done);

}  // namespace tessaro::gtk
