// The yardstick for the program's start: an empty frame of the same toolkit
// that, like the program, names itself at its first paint.
#include "ulmar_version.h"

#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/frame.h>

namespace {

class MinimalFrame : public wxFrame
{
public:
    MinimalFrame() : wxFrame(nullptr, wxID_ANY, _T("Minimal"))
    {
        SetClientSize(wxSize(725, 474));
        Connect(wxID_ANY, wxID_ANY, wxEVT_PAINT, wxPaintEventHandler(MinimalFrame::OnPaint));
    }

private:
    void OnPaint(wxPaintEvent&)
    {
        wxPaintDC dc(this);
        if (GetTitle() != _T("Minimal v." ULMAR_VERSION_TEXT))
            SetTitle(_T("Minimal v." ULMAR_VERSION_TEXT));
    }
};

class MinimalApp : public wxApp
{
public:
    bool OnInit() override
    {
        (new MinimalFrame())->Show();
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP(MinimalApp);
