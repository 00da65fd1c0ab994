// Laid-out rectangles of the labels whose texts change at run time.
#ifndef ULMAR_APP_LAYOUT_H
#define ULMAR_APP_LAYOUT_H

#include <wx/gdicmn.h>

const wxRect kResultTextBox(50, 390, 622, 32);   // ID_STATICTEXT2, child of the frame
const wxRect kDescriptionBox(30, 152, 64, 18);   // ID_STATICTEXT15, child of ID_PANEL2

#endif
