// The window program's start: the toolkit's application, which opens the main window.
#include "app/UlmarApp.h"

#include "app/UlmarFrame.h"

#include <wx/image.h>

wxIMPLEMENT_APP(UlmarApp);

// The base class's OnInit is not called: the command line is ignored.
bool UlmarApp::OnInit()
{
    wxInitAllImageHandlers();
    UlmarFrame* frame = new UlmarFrame(nullptr, -1);
    frame->Show();
    SetTopWindow(frame);
    return true;
}
