// The dialog «Сетевой порт...»: asks for a line beyond the PC.

// By its kind, host and port or by its whole address (tcp://HOST[:PORT],
// rtu+tcp://HOST:PORT, rfc2217://HOST:PORT). The frame then offers it after
// the COM ports found.
#ifndef ULMAR_APP_NETWORKLINEDIALOG_H
#define ULMAR_APP_NETWORKLINEDIALOG_H

#include <wx/dialog.h>

#include <string>

class wxChoice;
class wxSpinCtrl;
class wxTextCtrl;

class NetworkLineDialog : public wxDialog
{
public:
    // current: the line offered now, or empty.
    NetworkLineDialog(wxWindow* parent, const std::string& current);

    // The line asked for, in its canonical form; valid after wxID_OK.
    const std::string& Line() const { return line; }

    // The address that the three fields stand for, or the one typed whole
    // into the host field; empty when it is no valid network line or does
    // not fit the window's device name.
    static std::string AddressOf(int kind, const std::string& host, int port);

    static const long ID_KIND;
    static const long ID_HOST;
    static const long ID_PORT;

private:
    void OnKind(wxCommandEvent& event);
    void OnOk(wxCommandEvent& event);

    wxChoice* kind;
    wxTextCtrl* host;
    wxSpinCtrl* port;
    std::string line;
};

#endif
