#include "app/CompactStyle.h"

#include <wx/toplevel.h>

#include <gtk/gtk.h>

namespace {

// Adwaita asks about 34 px of height for buttons, choices, spin controls and
// sliders, and about 116 px of width for a spin control; the layout gives
// 25 to 45 px. Below their minimum GTK clips the controls and complains, so
// shrink the minimums and paddings of this window's controls only.
const char kCompactCss[] =
    ".ulmar-compact button { min-height: 0; min-width: 0; padding: 0 4px; }\n"
    ".ulmar-compact combobox button.combo { min-height: 0; padding: 0 1px 0 2px; }\n"
    ".ulmar-compact combobox arrow { min-width: 8px; min-height: 8px; }\n"
    ".ulmar-compact spinbutton { min-height: 0; padding: 0; }\n"
    ".ulmar-compact spinbutton entry { min-height: 0; min-width: 0; padding: 0; }\n"
    // The +/- icons are 16 px wide; negative margins let their buttons share
    // that room with the value.
    ".ulmar-compact spinbutton button { min-height: 0; min-width: 0; padding: 0; margin: 0 -2px; }\n"
    ".ulmar-compact scale { min-height: 0; min-width: 0; padding: 0 7px; }\n"
    ".ulmar-compact scale slider { min-height: 14px; min-width: 14px; margin: -6px; }\n";

}  // namespace

void ApplyCompactStyle(wxTopLevelWindow* window)
{
    static GtkCssProvider* provider = nullptr;
    if (!provider) {
        provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, kCompactCss, -1, nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                                  GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(window->GetHandle()),
                                "ulmar-compact");
}
