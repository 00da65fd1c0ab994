// The dialog «Сетевой порт...»: the fields of a network line and the check of its address.
#include "app/NetworkLineDialog.h"

#include "app/Text.h"
#include "serial/Line.h"
#include "serial/LinkSettings.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

// Builds a network line address from a kind, a host and a TCP port, or takes a whole address typed
// into the host field. AddressOf trims the host text and, when it is not yet a network address,
// adds the chosen kind's scheme, brackets a bare IPv6 host and appends the port; it then parses
// the result and returns its canonical text. The constructor fills the fields from the current
// line when that parses as a non-serial address. OnOk keeps the dialog open until AddressOf gives
// a non-empty address.
const long NetworkLineDialog::ID_KIND = wxNewId();
const long NetworkLineDialog::ID_HOST = wxNewId();
const long NetworkLineDialog::ID_PORT = wxNewId();

namespace
{
// In the order of the kind choice.
const char* const kSchemes[] = {"tcp://", "rtu+tcp://", "rfc2217://"};
// Same order as kSchemes and the kind choice, so all three must change together.
const int kUsualPorts[] = {kModbusTcpPort, 4001, 4002};

int KindIndex(LineKind kind)
{
    // Any kind other than the two port-server kinds maps to choice 0, the Modbus TCP gateway.
    return kind == LineKind::RtuOverTcp ? 1 : kind == LineKind::Rfc2217 ? 2 : 0;
}
}

std::string NetworkLineDialog::AddressOf(int kindIndex, const std::string& hostText, int portNumber)
{
    std::string text = hostText;
    TrimBlanks(&text[0]);
    // Reassigning from c_str keeps only the text up to its first null, so a terminator written
    // into the buffer also shortens the string.
    text = text.c_str();
    if (!IsNetworkLine(text.c_str()))
    {
        // An index outside the three kinds, such as -1 when nothing is selected, gives no address.
        if (kindIndex < 0 || kindIndex > 2)
            return std::string();
        const bool bare6 = text.find(':') != std::string::npos && text[0] != '[';
        text = kSchemes[kindIndex] + (bare6 ? "[" + text + "]" : text) + ":" +
               std::to_string(portNumber);
    }
    LineAddress address;
    // Built and typed addresses both pass through the parser, and the text returned is the parsed
    // canonical form, not the typed one.
    if (!ParseLineAddress(text.c_str(), address))
        return std::string();
    return LineAddressText(address);
}

NetworkLineDialog::NetworkLineDialog(wxWindow* parent, const std::string& current)
    : wxDialog(parent, wxID_ANY, Tr("Сетевой порт"))
{
    LineAddress known;
    // A serial port or unparsable current line leaves the fields at their defaults.
    const bool haveKnown = ParseLineAddress(current.c_str(), known) &&
                           known.kind != LineKind::SerialPort;

    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    wxFlexGridSizer* grid = new wxFlexGridSizer(2, 6, 8);
    grid->Add(new wxStaticText(this, wxID_ANY, Tr("Вид линии")), 0, wxALIGN_CENTER_VERTICAL);
    kind = new wxChoice(this, ID_KIND);
    kind->Append(U8("Шлюз Modbus TCP (tcp://)"));
    kind->Append(U8("Сервер портов, кадры RTU (rtu+tcp://)"));
    kind->Append(U8("Сервер портов, RFC 2217 (rfc2217://)"));
    kind->SetSelection(haveKnown ? KindIndex(known.kind) : 0);
    grid->Add(kind, 1, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, Tr("Узел")), 0, wxALIGN_CENTER_VERTICAL);
    host = new wxTextCtrl(this, ID_HOST, haveKnown ? U8(known.host.c_str()) : wxString(),
                          wxDefaultPosition, wxSize(260, -1));
    host->SetToolTip(U8("Имя или IP-адрес; можно ввести и весь адрес, например "
                        "rfc2217://192.168.1.20:4002"));
    grid->Add(host, 1, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, Tr("Порт TCP")), 0, wxALIGN_CENTER_VERTICAL);
    port = new wxSpinCtrl(this, ID_PORT, wxEmptyString, wxDefaultPosition, wxSize(170, -1),
                          wxSP_ARROW_KEYS, 1, 65535, haveKnown ? known.port : kModbusTcpPort);
    grid->Add(port, 0);
    grid->AddGrowableCol(1);
    top->Add(grid, 0, wxALL | wxEXPAND, 10);
    top->Add(new wxStaticText(this, wxID_ANY,
                              U8("Скорость и стоп-биты линии за шлюзом Modbus TCP и за сервером\n"
                                 "без RFC 2217 задаёт сам шлюз или сервер.")),
             0, wxLEFT | wxRIGHT, 10);
    top->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxALL | wxEXPAND, 10);
    // The toolkit's stock labels are English while no catalogue is loaded.
    FindWindow(wxID_OK)->SetLabel(Tr("ОК"));
    FindWindow(wxID_CANCEL)->SetLabel(Tr("Отмена"));
    SetSizerAndFit(top);
    host->SetFocus();

    Connect(ID_KIND, wxID_ANY, wxEVT_CHOICE, wxCommandEventHandler(NetworkLineDialog::OnKind));
    Connect(wxID_OK, wxID_ANY, wxEVT_BUTTON, wxCommandEventHandler(NetworkLineDialog::OnOk));
}

void NetworkLineDialog::OnKind(wxCommandEvent& /*event*/)
{
    const int index = kind->GetSelection();
    // A port typed earlier is overwritten by the usual port of the newly chosen kind.
    if (index >= 0 && index <= 2)
        port->SetValue(kUsualPorts[index]);
}

void NetworkLineDialog::OnOk(wxCommandEvent& /*event*/)
{
    line = AddressOf(kind->GetSelection(), std::string(host->GetValue().utf8_str()),
                     port->GetValue());
    // The dialog stays open after this box, and line is left empty.
    if (line.empty())
    {
        wxMessageDialog box(this,
                            U8("Адрес сетевого порта не понят. Пример: tcp://192.168.1.10:502, "
                               "rtu+tcp://192.168.1.20:4001 или rfc2217://192.168.1.20:4002"),
                            Tr("Сетевой порт"), wxOK | wxCENTRE);
        box.SetOKLabel(Tr("ОК"));
        box.ShowModal();
        return;
    }
    EndModal(wxID_OK);
}
