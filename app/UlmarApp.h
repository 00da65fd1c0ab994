// The window program's application object.
#ifndef ULMAR_APP_ULMARAPP_H
#define ULMAR_APP_ULMARAPP_H

#include <wx/app.h>

class UlmarApp : public wxApp
{
public:
    bool OnInit() override;
};

#endif
