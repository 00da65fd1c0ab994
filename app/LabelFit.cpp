// Static texts sized to their labels.
#include "app/LabelFit.h"

#include <wx/stattext.h>

#include <wx/arrstr.h>

#include <algorithm>

namespace {


// Measured with the text's own font rather than asked of the toolkit, which on
// some platforms still answers with the size in the font the text was made in.
wxSize LabelExtent(const wxStaticText* text, const wxString& label)
{
    wxSize total(0, 0);
    const wxFont font = text->GetFont();
    for (const wxString& line : wxSplit(label, '\n', '\0')) {
        int w = 0, h = 0;
        text->GetTextExtent(line.empty() ? wxString(_T("W")) : line, &w, &h, nullptr, nullptr,
                            &font);
        total.x = std::max(total.x, line.empty() ? 0 : w);
        total.y += h;
    }
    return total;
}

}  // namespace

void FitToLabel(wxStaticText* text)
{
    const wxSize best = text->GetBestSize();
    const wxSize extent = LabelExtent(text, text->GetLabel());
    text->SetSize(wxSize(std::max(best.x, extent.x), std::max(best.y, extent.y)));
}

void SetLabelWhole(wxStaticText* text, const wxString& label, const wxRect& box)
{
    if (text->GetLabel() != label)
        text->SetLabel(label);
    text->InvalidateBestSize();
    const wxSize best = text->GetBestSize();
    const wxSize extent = LabelExtent(text, label);
    wxRect r(box.GetPosition(), wxSize(std::max({box.width, best.x, extent.x}),
                                       std::max({box.height, best.y, extent.y})));
    if (text->HasFlag(wxALIGN_CENTRE_HORIZONTAL))
        r.x = box.x + box.width / 2 - r.width / 2;
    if (text->GetRect() != r)
        text->SetSize(r);
}
