/*
 * Shrinks a tool window to fit its owner display's free area, then puts it 8 pixels right of the
 * owner, else 8 pixels left, else flush with the area's right edge. Its top follows the owner's
 * top, clamped so the window stays on screen.
 */
#include "app/WindowPlacing.h"

#include <wx/display.h>
#include <wx/toplevel.h>

#include <algorithm>

void PlaceBeside(wxTopLevelWindow* window, const wxWindow* owner)
{
    const int index = wxDisplay::GetFromWindow(owner);
    // An owner found on no display falls back to display 0.
    const wxRect area = wxDisplay(index == wxNOT_FOUND ? 0u : unsigned(index)).GetClientArea();
    const wxRect main = owner->GetScreenRect();
    window->SetSize(std::min(window->GetSize().GetWidth(), area.GetWidth()),
                    std::min(window->GetSize().GetHeight(), area.GetHeight()));
    const wxSize size = window->GetSize();
    int x = main.GetRight() + 8;
    if (x + size.x > area.GetRight())
        x = main.GetLeft() - size.x - 8;
    if (x < area.GetLeft())
        x = std::max(area.GetLeft(), area.GetRight() - size.x);
    const int y = std::max(area.GetTop(), std::min(main.GetTop(), area.GetBottom() - size.y));
    window->SetPosition(wxPoint(x, y));
}
