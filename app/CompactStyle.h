// The toolkit's default theme on some platforms wants more room than the
// window's fixed layout gives its controls; this gives the window a compact
// style of its own there, and does nothing elsewhere.
#ifndef ULMAR_APP_COMPACTSTYLE_H
#define ULMAR_APP_COMPACTSTYLE_H

class wxTopLevelWindow;

void ApplyCompactStyle(wxTopLevelWindow* window);

#endif
