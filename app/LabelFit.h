// Static texts sized to their labels, in their own font.
#ifndef ULMAR_APP_LABELFIT_H
#define ULMAR_APP_LABELFIT_H

#include <wx/gdicmn.h>
#include <wx/string.h>

class wxStaticText;

// A static text of default size takes the size of its label in its own font.
// Needed after SetFont: the text keeps the size measured in its parent's font.
void FitToLabel(wxStaticText* text);

// Sets the label and makes the text big enough to show it whole, never smaller
// than its laid-out box; a centred text grows around the box's centre.
void SetLabelWhole(wxStaticText* text, const wxString& label, const wxRect& box);

#endif
