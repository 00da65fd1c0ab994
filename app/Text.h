// Window texts are kept as UTF-8 literals; never let the C locale convert them.
#ifndef ULMAR_APP_TEXT_H
#define ULMAR_APP_TEXT_H

#include <wx/intl.h>
#include <wx/string.h>

inline wxString U8(const char* utf8)
{
    return wxString::FromUTF8(utf8);
}

// Labels, tool tips, titles and menu texts go through the translation lookup.
// An empty text stays empty: a catalogue answers the empty key with its header.
inline wxString Tr(const char* utf8)
{
    if (!utf8 || !*utf8)
        return wxString();
    return wxGetTranslation(wxString::FromUTF8(utf8));
}

#endif
