// A compact style for the window's controls where the theme wants more room than they have.

// The toolkit's default theme on some platforms wants more room than the
// window's fixed layout gives its controls; elsewhere this does nothing.
#ifndef ULMAR_APP_COMPACTSTYLE_H
#define ULMAR_APP_COMPACTSTYLE_H

class wxTopLevelWindow;

void ApplyCompactStyle(wxTopLevelWindow* window);

#endif
