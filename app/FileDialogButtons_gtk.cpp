// Russian file dialog buttons on GTK: the dialog's own buttons relabelled.
#include "app/FileDialogButtons.h"

#include <wx/filedlg.h>

#include <gtk/gtk.h>

namespace {

// Returns the dialog's button for a response, or null when the handle is not a GtkDialog or has no
// button for it; callers skip a null, so a dialog without one of the buttons is left as it is.
GtkWidget* Button(wxFileDialog& dialog, GtkResponseType response)
{
    GtkWidget* widget = dialog.GetHandle();
    return GTK_IS_DIALOG(widget) ? gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), response)
                                 : nullptr;
}

}  // namespace

void RussianFileDialogButtons(wxFileDialog& dialog)
{
    if (GtkWidget* cancel = Button(dialog, GTK_RESPONSE_CANCEL))
        gtk_button_set_label(GTK_BUTTON(cancel), "_Отмена");
    // The accept button's label follows the dialog's mode: wxFD_SAVE gives «Сохранить», any other
    // gives «Открыть».
    if (GtkWidget* accept = Button(dialog, GTK_RESPONSE_ACCEPT))
        gtk_button_set_label(GTK_BUTTON(accept),
                             dialog.HasFlag(wxFD_SAVE) ? "_Сохранить" : "_Открыть");
}

std::vector<wxString> FileDialogButtonLabels(wxFileDialog& dialog)
{
    std::vector<wxString> labels;
    // Cancel first, then accept; a button that is not found is left out, so the vector holds from
    // zero to two labels.
    for (GtkResponseType response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT})
        if (GtkWidget* button = Button(dialog, response))
            labels.push_back(wxString::FromUTF8(gtk_button_get_label(GTK_BUTTON(button))));
    return labels;
}
