/* The compact style's rules, for the window and the benchmark's GTK yardstick. */

/* Plain C, so that both can include it. */
#ifndef ULMAR_APP_COMPACTSTYLECSS_H
#define ULMAR_APP_COMPACTSTYLECSS_H

/* Adwaita asks about 34 px of height for buttons, choices, spin controls and
   sliders, and about 116 px of width for a spin control; the layout gives 25
   to 45 px. Below their minimum GTK clips the controls and complains, so
   shrink the minimums and paddings of the window's controls only. */
#define ULMAR_COMPACT_CSS \
    ".ulmar-compact button { min-height: 0; min-width: 0; padding: 0 4px; }\n" \
    ".ulmar-compact combobox button.combo { min-height: 0; padding: 0 1px 0 2px; }\n" \
    /* The arrow keeps a size the icon theme has drawn (16 px): any other size \
       loads the scalable icon through the SVG renderer, some 9 MB. Scaled to \
       half and overlapped by its margins, it takes the 8 px the choices need \
       to show " 19200" and " COM255 " whole. */ \
    ".ulmar-compact combobox arrow { min-width: 16px; min-height: 16px;" \
    " -gtk-icon-transform: scale(0.5); margin: -4px; }\n" \
    ".ulmar-compact spinbutton { min-height: 0; padding: 0; }\n" \
    ".ulmar-compact spinbutton entry { min-height: 0; min-width: 0; padding: 0; }\n" \
    /* The +/- icons are 16 px wide; negative margins let their buttons share \
       that room with the value. */ \
    ".ulmar-compact spinbutton button { min-height: 0; min-width: 0; padding: 0; margin: 0 -2px; }\n" \
    ".ulmar-compact scale { min-height: 0; min-width: 0; padding: 0 7px; }\n" \
    ".ulmar-compact scale slider { min-height: 14px; min-width: 14px; margin: -6px; }\n"

#endif
