// The compact style on GTK: its rules loaded once, its class set on each window.
#include "app/CompactStyle.h"

#include "app/CompactStyleCss.h"

#include <wx/toplevel.h>

#include <gtk/gtk.h>

void ApplyCompactStyle(wxTopLevelWindow* window)
{
    static GtkCssProvider* provider = nullptr;
    if (!provider) {
        provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, ULMAR_COMPACT_CSS, -1, nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                                  GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(window->GetHandle()),
                                "ulmar-compact");
}
