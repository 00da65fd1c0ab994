// The single main window: every control, the menus and every handler.

// Handlers are defined in app/, one file per subject; what they do without
// the window lives in serial/ and detector/.
#ifndef ULMAR_APP_ULMARFRAME_H
#define ULMAR_APP_ULMARFRAME_H

#include "app/CommissionWindow.h"
#include "app/MonitorHost.h"
#include "site/Scan.h"

#include <wx/frame.h>

#include <string>
#include <vector>

class wxButton;
class wxChoice;
class wxListBox;
class wxMenu;
class wxMenuItem;
class CommissionWindow;
class MonitorWindow;
class ScanDialog;
class wxPanel;
class wxSlider;
class wxSpinCtrl;
class wxSpinEvent;
class wxStaticText;

class UlmarFrame : public wxFrame, public MonitorHost, public CommissionHost
{
public:
    UlmarFrame(wxWindow* parent, wxWindowID id = -1);
    virtual ~UlmarFrame();

    static const long ID_PANEL3;
    static const long ID_STATICTEXT13;
    static const long ID_STATICTEXT1;
    static const long ID_BUTTON1;
    static const long ID_PANEL1;
    static const long ID_STATICTEXT3;
    static const long ID_CHOICE1;
    static const long ID_CHOICE2;
    static const long ID_STATICTEXT4;
    static const long ID_CHOICE3;
    static const long ID_STATICTEXT5;
    static const long ID_CHOICE4;
    static const long ID_STATICTEXT6;
    static const long ID_CHOICE5;
    static const long ID_STATICTEXT7;
    static const long ID_PANEL2;
    static const long ID_BUTTON2;
    static const long ID_CHOICE6;
    static const long ID_STATICTEXT9;
    static const long ID_STATICTEXT15;
    static const long ID_STATICTEXT11;
    static const long ID_LISTBOX1;
    static const long ID_PANEL4;
    static const long ID_STATICTEXT8;
    static const long ID_SPINCTRL1;
    static const long ID_SLIDER1;
    static const long ID_STATICTEXT10;
    static const long ID_PANEL6;
    static const long ID_CHOICE8;
    static const long ID_STATICTEXT12;
    static const long ID_SPINCTRL2;
    static const long ID_CHOICE7;
    static const long ID_STATICTEXT14;
    static const long ID_STATICTEXT16;
    static const long ID_STATICTEXT17;
    static const long ID_STATICTEXT2;
    static const long ID_MENUITEM_SCAN;
    static const long ID_MENUITEM_NETWORK;
    static const long ID_MENUITEM_MONITOR;
    static const long ID_MENUITEM_COMMISSION;
    static const long ID_MENUITEM_JOURNAL;
    static const long ID_MENUITEM_QUIT;
    static const long ID_MENUITEM_ABOUT;
    static const long ID_MENUITEM_AGREEMENT;

    // app/ErrorReporting.cpp: the box of one request error code.
    void ShowError(unsigned short code) override;
    // The same box with a line of its own under the code's text.
    void ShowError(unsigned short code, const wxString& note);

    // The detectors the last line scan found, for the line monitor.
    const std::vector<ScanFinding>& LastScanFindings() const override { return lastScanFindings; }
    // The lines the port choice offers, in its order (app/PortSearch.cpp).
    std::vector<LineChoice> OfferedLines() const override;
    // The line monitor's window while it is open.
    MonitorWindow* Monitor() const { return monitorWindow; }
    void MonitorClosed() override { monitorWindow = nullptr; }
    // The commissioning window while it is open.
    CommissionWindow* Commission() const { return commissionWindow; }
    void CommissionClosed() override { commissionWindow = nullptr; }
    // The monitor's window, opened if need be, watching the detectors just
    // commissioned.
    wxString WatchCommissioned(const std::vector<MonitorTarget>& targets) override;

private:
    // app/UlmarFrame.cpp
    void OnClose(wxCloseEvent& event);
    void OnQuit(wxCommandEvent& event);
    void OnPaint(wxPaintEvent& event);
    // The windows the menu opens: the scan's dialog, the monitor, the journal.
    void OnLineScan(wxCommandEvent& event);
    void OnLineMonitor(wxCommandEvent& event);
    void OnCommission(wxCommandEvent& event);
    void OnJournal(wxCommandEvent& event);
    // app/HelpBoxes.cpp
    void OnAbout(wxCommandEvent& event);
    void OnAgreement(wxCommandEvent& event);
    // app/PortSearch.cpp
    void OnSearchPorts(wxCommandEvent& event);
    // «Сетевой порт...»: a line beyond the PC, offered after the COM ports.
    void OnNetworkLine(wxCommandEvent& event);
    // Fills the link choices and unlocks the panels once a line is offered.
    void EnableLinkControls();
    // app/LinkHandlers.cpp
    void OnPortChoice(wxCommandEvent& event);
    void OnBaudChoice(wxCommandEvent& event);
    void OnStopBitsChoice(wxCommandEvent& event);
    void OnNewBaudChoice(wxCommandEvent& event);
    void OnNewStopBitsChoice(wxCommandEvent& event);
    void OnAddressSlider(wxCommandEvent& event);
    void OnAddressSpin(wxSpinEvent& event);
    void OnNewAddressSpin(wxSpinEvent& event);
    // app/CommandSelection.cpp
    void OnCommandSelect(wxCommandEvent& event);
    // app/RequestExecution.cpp
    void OnSendRequestClick(wxCommandEvent& event);
    void AdoptNewLink();
    void AdoptLink(int slaveAddress, int baudRate, int stopBits);
    void ShowResultArea(const struct ResultArea& area);

    wxButton* Button2;
    wxButton* Button1;
    wxChoice* Choice1;
    wxChoice* Choice5;
    wxChoice* Choice6;
    wxChoice* Choice3;
    wxChoice* Choice8;
    wxChoice* Choice2;
    wxChoice* Choice4;
    wxChoice* Choice7;
    wxListBox* ListBox1;
    wxMenu* Menu1;
    wxMenuItem* MenuItem1;
    wxMenuItem* MenuItem3;
    wxMenuItem* MenuItemScan;
    std::string networkLine;  // canonical address; empty: none asked for
    ScanDialog* scanDialog = nullptr;  // while the line scan's dialog is open
    bool closeAfterScan = false;       // the window was closed while it was open
    std::vector<ScanFinding> lastScanFindings;
    wxMenuItem* MenuItemMonitor;
    MonitorWindow* monitorWindow = nullptr;  // while the line monitor's window is open
    wxMenuItem* MenuItemCommission;
    CommissionWindow* commissionWindow = nullptr;  // while the commissioning window is open
    wxPanel* Panel1;
    wxPanel* Panel2;
    wxPanel* Panel3;
    wxPanel* Panel4;
    wxPanel* Panel6;
    wxSlider* Slider1;
    wxSpinCtrl* SpinCtrl1;
    wxSpinCtrl* SpinCtrl2;
    wxStaticText* StaticText13;
    wxStaticText* StaticText1;
    wxStaticText* StaticText2;
    wxStaticText* StaticText9;
    wxStaticText* StaticText10;
    wxStaticText* StaticText11;
    wxStaticText* StaticText12;
    wxStaticText* StaticText17;
    wxStaticText* StaticText15;
    wxStaticText* StaticText14;
    wxStaticText* StaticText3;
    wxStaticText* StaticText4;
    wxStaticText* StaticText5;
    wxStaticText* StaticText6;
    wxStaticText* StaticText7;
    wxStaticText* StaticText8;
    wxStaticText* StaticText16;

    wxDECLARE_EVENT_TABLE();
};

#endif
