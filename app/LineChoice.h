// A line the window offers: a port the search found, or the network line.
#ifndef ULMAR_APP_LINECHOICE_H
#define ULMAR_APP_LINECHOICE_H

#include <wx/string.h>

#include <string>

// name is what the window shows (COM1, or a network line's address),
// device what the library opens.
struct LineChoice {
    wxString name;
    std::string device;
};

#endif
