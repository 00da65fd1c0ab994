// Where a non-modal tool window opens.
#ifndef ULMAR_APP_WINDOWPLACING_H
#define ULMAR_APP_WINDOWPLACING_H

class wxTopLevelWindow;
class wxWindow;

// Beside `owner` where the screen has room, else over its edge; never
// larger than the screen's free area, so no edge of it is out of reach.
void PlaceBeside(wxTopLevelWindow* window, const wxWindow* owner);

#endif
