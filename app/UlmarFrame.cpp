// The main window's controls, menus and bindings, its close and paint, and the windows it opens.
#include "app/UlmarFrame.h"

#include "app/CompactStyle.h"
#include "app/HelpTexts.h"
#include "app/JournalWindow.h"
#include "app/LabelFit.h"
#include "app/MonitorWindow.h"
#include "app/ScanDialog.h"
#include "app/Text.h"
#include "serial/Line.h"
#include "serial/LinkSettings.h"
#include "ulmar_version.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/font.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

// Filled by the first paint; the title shows it.
wxString g_versionText;

// wxNewId hands out a fresh id on each call, so these values differ from run to run. The
// constructor and the Connect bindings must use these constants and never literal numbers. They
// are set during static initialisation, before OnInit can build a frame.
const long UlmarFrame::ID_PANEL3 = wxNewId();
const long UlmarFrame::ID_STATICTEXT13 = wxNewId();
const long UlmarFrame::ID_STATICTEXT1 = wxNewId();
const long UlmarFrame::ID_BUTTON1 = wxNewId();
const long UlmarFrame::ID_PANEL1 = wxNewId();
const long UlmarFrame::ID_STATICTEXT3 = wxNewId();
const long UlmarFrame::ID_CHOICE1 = wxNewId();
const long UlmarFrame::ID_CHOICE2 = wxNewId();
const long UlmarFrame::ID_STATICTEXT4 = wxNewId();
const long UlmarFrame::ID_CHOICE3 = wxNewId();
const long UlmarFrame::ID_STATICTEXT5 = wxNewId();
const long UlmarFrame::ID_CHOICE4 = wxNewId();
const long UlmarFrame::ID_STATICTEXT6 = wxNewId();
const long UlmarFrame::ID_CHOICE5 = wxNewId();
const long UlmarFrame::ID_STATICTEXT7 = wxNewId();
const long UlmarFrame::ID_PANEL2 = wxNewId();
const long UlmarFrame::ID_BUTTON2 = wxNewId();
const long UlmarFrame::ID_CHOICE6 = wxNewId();
const long UlmarFrame::ID_STATICTEXT9 = wxNewId();
const long UlmarFrame::ID_STATICTEXT15 = wxNewId();
const long UlmarFrame::ID_STATICTEXT11 = wxNewId();
const long UlmarFrame::ID_LISTBOX1 = wxNewId();
const long UlmarFrame::ID_PANEL4 = wxNewId();
const long UlmarFrame::ID_STATICTEXT8 = wxNewId();
const long UlmarFrame::ID_SPINCTRL1 = wxNewId();
const long UlmarFrame::ID_SLIDER1 = wxNewId();
const long UlmarFrame::ID_STATICTEXT10 = wxNewId();
const long UlmarFrame::ID_PANEL6 = wxNewId();
const long UlmarFrame::ID_CHOICE8 = wxNewId();
const long UlmarFrame::ID_STATICTEXT12 = wxNewId();
const long UlmarFrame::ID_SPINCTRL2 = wxNewId();
const long UlmarFrame::ID_CHOICE7 = wxNewId();
const long UlmarFrame::ID_STATICTEXT14 = wxNewId();
const long UlmarFrame::ID_STATICTEXT16 = wxNewId();
const long UlmarFrame::ID_STATICTEXT17 = wxNewId();
const long UlmarFrame::ID_STATICTEXT2 = wxNewId();
const long UlmarFrame::ID_MENUITEM_SCAN = wxNewId();
const long UlmarFrame::ID_MENUITEM_NETWORK = wxNewId();
const long UlmarFrame::ID_MENUITEM_MONITOR = wxNewId();
const long UlmarFrame::ID_MENUITEM_COMMISSION = wxNewId();
const long UlmarFrame::ID_MENUITEM_JOURNAL = wxNewId();
const long UlmarFrame::ID_MENUITEM_QUIT = wxNewId();
const long UlmarFrame::ID_MENUITEM_ABOUT = wxNewId();
const long UlmarFrame::ID_MENUITEM_AGREEMENT = wxNewId();

// The table is empty. Every handler is bound with Connect at the end of the constructor, and the
// table only matches the wxDECLARE_EVENT_TABLE in the header.
wxBEGIN_EVENT_TABLE(UlmarFrame, wxFrame)
wxEND_EVENT_TABLE()

namespace {

// Swiss family, no underline, default encoding. An empty face, as in boldNoFace10, leaves the
// choice of typeface to the family alone.
wxFont MakeFont(int points, wxFontWeight weight, const wxString& face,
                wxFontStyle style = wxFONTSTYLE_NORMAL)
{
    return wxFont(points, wxFONTFAMILY_SWISS, style, weight, false, face,
                  wxFONTENCODING_DEFAULT);
}

// The red of the two hidden message texts, StaticText9 and StaticText2.
const wxColour kRed(189, 43, 61);

}  // namespace

// The id argument is ignored and the frame is made with wxID_ANY through the two-step Create. The
// style has no resize border or maximise box, so the absolute pixel positions used below stay
// valid.
UlmarFrame::UlmarFrame(wxWindow* parent, wxWindowID /*id*/)
{
    Create(parent, wxID_ANY, Tr("Программа Ulmar"), wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU | wxMINIMIZE_BOX, _T("wxID_ANY"));
    ApplyCompactStyle(this);
    // Every control below sits at fixed coordinates inside this client area. For example, Panel3
    // at (8,256) with size 712x160 ends at x=720 and y=416, inside the 725x474 area.
    SetClientSize(wxSize(725, 474));
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_MENUBAR));
    // The frame's font is set before any child exists. StaticText14, StaticText16 and StaticText17
    // set no font of their own, so they show the one inherited down through Panel6 and Panel2.
    SetFont(MakeFont(10, wxFONTWEIGHT_NORMAL, _T("Arial")));

    // arial9 is shared by the four small labels of Panel1, and boldNoFace10 by Choice2 to Choice5.
    const wxFont arial9 = MakeFont(9, wxFONTWEIGHT_NORMAL, _T("Arial"));
    const wxFont boldNoFace10 = MakeFont(10, wxFONTWEIGHT_BOLD, wxEmptyString);

    // Panel3 holds only StaticText13. That label is created empty, and OnPaint fills it with the
    // instructions text.
    Panel3 = new wxPanel(this, ID_PANEL3, wxPoint(8, 256), wxSize(712, 160),
                         wxTAB_TRAVERSAL, _T("ID_PANEL3"));
    StaticText13 = new wxStaticText(Panel3, ID_STATICTEXT13, wxEmptyString, wxPoint(50, 24),
                                    wxSize(112, 32), 0, _T("ID_STATICTEXT13"));
    StaticText13->SetFont(MakeFont(11, wxFONTWEIGHT_BOLD, _T("Arial")));

    StaticText1 = new wxStaticText(this, ID_STATICTEXT1,
                                   Tr("Настройка и управление извещателями Ульмар Exd"),
                                   wxPoint(120, 10), wxDefaultSize, 0, _T("ID_STATICTEXT1"));
    StaticText1->SetFont(MakeFont(14, wxFONTWEIGHT_BOLD, _T("Arial")));
    FitToLabel(StaticText1);

    Button1 = new wxButton(this, ID_BUTTON1, Tr("COM порт"), wxPoint(39, 54), wxSize(120, 35),
                           0, wxDefaultValidator, _T("ID_BUTTON1"));
    Button1->SetFont(MakeFont(12, wxFONTWEIGHT_BOLD, _T("Arial")));
    Button1->SetToolTip(Tr("Поиск доступных COM портов"));

    Panel1 = new wxPanel(this, ID_PANEL1, wxPoint(165, 42), wxSize(528, 48), wxWANTS_CHARS,
                         _T("ID_PANEL1"));
    Panel1->SetToolTip(Tr("Настройка COM порта"));

    StaticText3 = new wxStaticText(Panel1, ID_STATICTEXT3, Tr("Скорость"), wxPoint(138, 7),
                                   wxDefaultSize, 0, _T("ID_STATICTEXT3"));
    StaticText3->SetFont(arial9);
    FitToLabel(StaticText3);
    Choice1 = new wxChoice(Panel1, ID_CHOICE1, wxPoint(25, 24), wxSize(80, 25), 0, nullptr, 0,
                           wxDefaultValidator, _T("ID_CHOICE1"));
    Choice1->SetFont(MakeFont(10, wxFONTWEIGHT_BOLD, _T("Arial")));
    Choice1->Disable();
    Choice2 = new wxChoice(Panel1, ID_CHOICE2, wxPoint(130, 24), wxSize(70, 25), 0, nullptr, 0,
                           wxDefaultValidator, _T("ID_CHOICE2"));
    Choice2->SetFont(boldNoFace10);
    Choice2->Disable();
    StaticText4 = new wxStaticText(Panel1, ID_STATICTEXT4, Tr("Номер"), wxPoint(42, 8),
                                   wxDefaultSize, 0, _T("ID_STATICTEXT4"));
    StaticText4->SetFont(arial9);
    FitToLabel(StaticText4);
    Choice3 = new wxChoice(Panel1, ID_CHOICE3, wxPoint(230, 24), wxSize(70, 25), 0, nullptr, 0,
                           wxDefaultValidator, _T("ID_CHOICE3"));
    Choice3->SetFont(boldNoFace10);
    Choice3->SetToolTip(Tr("232"));
    Choice3->Disable();
    StaticText5 = new wxStaticText(Panel1, ID_STATICTEXT5, Tr("Длина"), wxPoint(244, 7),
                                   wxDefaultSize, 0, _T("ID_STATICTEXT5"));
    StaticText5->SetFont(arial9);
    FitToLabel(StaticText5);
    Choice4 = new wxChoice(Panel1, ID_CHOICE4, wxPoint(330, 24), wxSize(70, 25), 0, nullptr, 0,
                           wxDefaultValidator, _T("ID_CHOICE4"));
    Choice4->SetFont(boldNoFace10);
    Choice4->Disable();
    StaticText6 = new wxStaticText(Panel1, ID_STATICTEXT6, Tr("СтопБит"), wxPoint(340, 7),
                                   wxDefaultSize, 0, _T("ID_STATICTEXT6"));
    StaticText6->SetFont(arial9);
    FitToLabel(StaticText6);
    Choice5 = new wxChoice(Panel1, ID_CHOICE5, wxPoint(430, 24), wxSize(70, 25), 0, nullptr, 0,
                           wxDefaultValidator, _T("ID_CHOICE5"));
    Choice5->SetFont(boldNoFace10);
    Choice5->Disable();
    StaticText7 = new wxStaticText(Panel1, ID_STATICTEXT7, Tr("Четность"), wxPoint(438, 7),
                                   wxDefaultSize, 0, _T("ID_STATICTEXT7"));
    StaticText7->SetFont(arial9);
    FitToLabel(StaticText7);

    // Panel2 covers y 110 to 448 of the frame. It holds the command choice, the send button, the
    // address panel Panel4, the new-link panel Panel6 and the hidden result texts.
    Panel2 = new wxPanel(this, ID_PANEL2, wxPoint(32, 110), wxSize(676, 338), wxWANTS_CHARS,
                         _T("ID_PANEL2"));
    // The send button starts disabled like the command choice beside it, so no request can be sent
    // before a port is set up.
    Button2 = new wxButton(Panel2, ID_BUTTON2, Tr("Послать запрос"), wxPoint(520, 85),
                           wxSize(135, 35), 0, wxDefaultValidator, _T("ID_BUTTON2"));
    Button2->SetFont(MakeFont(12, wxFONTWEIGHT_BOLD, _T("Arial Narrow")));
    Button2->Disable();
    Choice6 = new wxChoice(Panel2, ID_CHOICE6, wxPoint(5, 91), wxSize(500, 28), 0, nullptr, 0,
                           wxDefaultValidator, _T("ID_CHOICE6"));
    Choice6->SetFont(MakeFont(11, wxFONTWEIGHT_BOLD, _T("Arial")));
    // The order of these Append calls fixes each entry's index. Index 0 is a prompt, not a
    // command, and inserting an entry shifts the index of every entry after it.
    Choice6->Append(Tr("Выберите команду Modbus RTU .."));
    Choice6->Append(Tr("Чтение содержимого регистра (команда 0х04)"));
    Choice6->Append(Tr("Записать параметры связи и адрес извещателя (команда 0х06)"));
    Choice6->Append(Tr("Установка Дежурного режима по адресу извещателя"));
    Choice6->Append(Tr("Установка всех извещателей в Дежурный режим"));
    // Selecting 0 makes the prompt show before the user picks anything.
    Choice6->SetSelection(0);
    Choice6->SetMinSize(wxSize(400, 45));
    Choice6->Disable();
    // A large red text, empty and hidden from the start.
    StaticText9 = new wxStaticText(Panel2, ID_STATICTEXT9, wxEmptyString, wxPoint(30, 240),
                                   wxSize(306, 40), 0, _T("ID_STATICTEXT9"));
    StaticText9->SetFont(MakeFont(22, wxFONTWEIGHT_BOLD, _T("Arial")));
    StaticText9->SetForegroundColour(kRed);
    StaticText9->Hide();
    StaticText15 = new wxStaticText(Panel2, ID_STATICTEXT15, wxEmptyString, wxPoint(30, 152),
                                    wxSize(64, 18), 0, _T("ID_STATICTEXT15"));
    StaticText15->SetFont(MakeFont(12, wxFONTWEIGHT_BOLD, _T("Arial")));
    // StaticText11 and ListBox1 start hidden. They sit side by side at x=385, the label at y=155
    // and the list just below it at y=185.
    StaticText11 = new wxStaticText(Panel2, ID_STATICTEXT11, Tr("Label11"), wxPoint(385, 155),
                                    wxSize(144, 25), 0, _T("ID_STATICTEXT11"));
    StaticText11->SetFont(MakeFont(16, wxFONTWEIGHT_BOLD, _T("Arial")));
    StaticText11->Hide();
    ListBox1 = new wxListBox(Panel2, ID_LISTBOX1, wxPoint(385, 185), wxSize(272, 136), 0,
                             nullptr, 0, wxDefaultValidator, _T("ID_LISTBOX1"));
    ListBox1->SetFont(MakeFont(11, wxFONTWEIGHT_BOLD, _T("Arial")));
    ListBox1->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_MENU));
    ListBox1->Hide();

    // Panel4 picks the detector address. SpinCtrl1 and Slider1 share the range 1 to 247 and the
    // start value 1, and each gets its own handler in the bindings below.
    Panel4 = new wxPanel(Panel2, ID_PANEL4, wxPoint(23, 5), wxSize(610, 60), wxTAB_TRAVERSAL,
                         _T("ID_PANEL4"));
    StaticText8 = new wxStaticText(Panel4, ID_STATICTEXT8, Tr("Адрес извещателя"),
                                   wxPoint(18, 23), wxDefaultSize, 0, _T("ID_STATICTEXT8"));
    StaticText8->SetFont(MakeFont(14, wxFONTWEIGHT_BOLD, _T("Arial")));
    FitToLabel(StaticText8);
    StaticText8->Disable();
    // The arguments after the style are min 1, max 247 and initial 1. SetValue then sets the shown
    // text to "1" as well.
    SpinCtrl1 = new wxSpinCtrl(Panel4, ID_SPINCTRL1, _T("1"), wxPoint(215, 15), wxSize(70, 35),
                               wxALIGN_CENTRE_HORIZONTAL, 1, 247, 1, _T("ID_SPINCTRL1"));
    SpinCtrl1->SetValue(_T("1"));
    SpinCtrl1->SetFont(MakeFont(18, wxFONTWEIGHT_BOLD, _T("Arial")));
    SpinCtrl1->Disable();
    SpinCtrl1->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_MENU));
    Slider1 = new wxSlider(Panel4, ID_SLIDER1, 1, 1, 247, wxPoint(304, 21), wxSize(300, 35),
                           wxSL_HORIZONTAL | wxSL_AUTOTICKS | wxSL_BOTH | wxSL_SELRANGE,
                           wxDefaultValidator, _T("ID_SLIDER1"));
    // Over the range 1 to 247, a tick every 50 gives about five tick intervals along the 300-pixel
    // slider.
    Slider1->SetTickFreq(50);
    Slider1->Disable();
    // The runs of spaces push "1" and "247" toward the slider's two ends. That only lines up for
    // this font and size, so changing either moves the numbers away from the ends.
    StaticText10 = new wxStaticText(Panel4, ID_STATICTEXT10,
                                    Tr("1              Слайдер выбора адреса             247"),
                                    wxPoint(312, 6), wxDefaultSize, 0, _T("ID_STATICTEXT10"));
    StaticText10->SetFont(MakeFont(10, wxFONTWEIGHT_NORMAL, _T("Arial")));
    FitToLabel(StaticText10);

    // Panel6 holds the new link values: Choice8 for speed, Choice7 for stop bits and SpinCtrl2 for
    // the address. It is hidden with all its children until something shows it.
    Panel6 = new wxPanel(Panel2, ID_PANEL6, wxPoint(15, 145), wxSize(600, 95), wxTAB_TRAVERSAL,
                         _T("ID_PANEL6"));
    Choice8 = new wxChoice(Panel6, ID_CHOICE8, wxPoint(115, 50), wxSize(100, 45), 0, nullptr, 0,
                           wxDefaultValidator, _T("ID_CHOICE8"));
    Choice8->SetFont(MakeFont(14, wxFONTWEIGHT_BOLD, _T("Arial")));
    StaticText12 = new wxStaticText(
        Panel6, ID_STATICTEXT12,
        Tr("НОВЫЕ       параметры связи        и        адрес     извещателя"), wxPoint(70, 8),
        wxDefaultSize, 0, _T("ID_STATICTEXT12"));
    StaticText12->SetFont(MakeFont(12, wxFONTWEIGHT_BOLD, _T("Arial")));
    FitToLabel(StaticText12);
    // The new address uses the same 1 to 247 range as the current address in SpinCtrl1.
    SpinCtrl2 = new wxSpinCtrl(Panel6, ID_SPINCTRL2, _T("1"), wxPoint(420, 50), wxSize(70, 32),
                               wxALIGN_CENTRE_HORIZONTAL, 1, 247, 1, _T("ID_SPINCTRL2"));
    SpinCtrl2->SetValue(_T("1"));
    SpinCtrl2->SetFont(MakeFont(18, wxFONTWEIGHT_BOLD, _T("Arial")));
    Choice7 = new wxChoice(Panel6, ID_CHOICE7, wxPoint(262, 50), wxSize(65, 45), 0, nullptr, 0,
                           wxDefaultValidator, _T("ID_CHOICE7"));
    Choice7->SetFont(MakeFont(14, wxFONTWEIGHT_BOLD, _T("Arial")));
    StaticText14 = new wxStaticText(Panel6, ID_STATICTEXT14, Tr("Скорость"), wxPoint(135, 32),
                                    wxDefaultSize, 0, _T("ID_STATICTEXT14"));
    StaticText16 = new wxStaticText(Panel6, ID_STATICTEXT16, Tr("СтопБит"), wxPoint(268, 32),
                                    wxDefaultSize, 0, _T("ID_STATICTEXT16"));
    StaticText17 = new wxStaticText(Panel6, ID_STATICTEXT17, Tr("Адрес"), wxPoint(428, 32),
                                    wxDefaultSize, 0, _T("ID_STATICTEXT17"));
    Panel6->Hide();

    // A red italic message line, hidden at start. wxALIGN_CENTRE keeps its text centred within the
    // fixed 622-pixel width.
    StaticText2 = new wxStaticText(this, ID_STATICTEXT2, Tr("Текст"), wxPoint(50, 390),
                                   wxSize(622, 32), wxALIGN_CENTRE, _T("ID_STATICTEXT2"));
    StaticText2->SetFont(MakeFont(12, wxFONTWEIGHT_BOLD, _T("Arial"), wxFONTSTYLE_ITALIC));
    StaticText2->SetForegroundColour(kRed);
    StaticText2->SetToolTip(Tr("текстовое \nокно"));
    StaticText2->Hide();

    // After SetMenuBar the frame owns the bar, and the bar owns the menus and their items. The
    // Network and Journal items stay enabled from the start.
    wxMenuBar* menuBar = new wxMenuBar();
    Menu1 = new wxMenu();
    // Like the send button's panels, it waits for a port search that found a port.
    MenuItemScan = new wxMenuItem(Menu1, ID_MENUITEM_SCAN, Tr("Поиск извещателей на линии..."),
                                  wxEmptyString, wxITEM_NORMAL);
    Menu1->Append(MenuItemScan);
    MenuItemScan->Enable(false);
    MenuItemMonitor = new wxMenuItem(Menu1, ID_MENUITEM_MONITOR, Tr("Наблюдение за линией..."),
                                     wxEmptyString, wxITEM_NORMAL);
    Menu1->Append(MenuItemMonitor);
    MenuItemMonitor->Enable(false);
    MenuItemCommission = new wxMenuItem(Menu1, ID_MENUITEM_COMMISSION,
                                        Tr("Ввод новых извещателей..."), wxEmptyString,
                                        wxITEM_NORMAL);
    Menu1->Append(MenuItemCommission);
    MenuItemCommission->Enable(false);
    Menu1->Append(new wxMenuItem(Menu1, ID_MENUITEM_NETWORK, Tr("Сетевой порт..."),
                                 wxEmptyString, wxITEM_NORMAL));
    Menu1->Append(new wxMenuItem(Menu1, ID_MENUITEM_JOURNAL, Tr("Журнал обмена..."),
                                 wxEmptyString, wxITEM_NORMAL));
    // Tr translates the whole label, "\tAlt-F4" included. A catalogue entry must keep the tab and
    // key, or the shortcut is lost.
    MenuItem1 = new wxMenuItem(Menu1, ID_MENUITEM_QUIT, Tr("Закрыть программу\tAlt-F4"),
                               wxEmptyString, wxITEM_NORMAL);
    Menu1->Append(MenuItem1);
    menuBar->Append(Menu1, Tr("Управление"));
    wxMenu* helpMenu = new wxMenu();
    wxMenuItem* aboutItem = new wxMenuItem(helpMenu, ID_MENUITEM_ABOUT, Tr("О программе\tF1"),
                                           Tr("Информация о программе"), wxITEM_NORMAL);
    helpMenu->Append(aboutItem);
    MenuItem3 = new wxMenuItem(helpMenu, ID_MENUITEM_AGREEMENT,
                               Tr("Пользовательское соглашение\tF2"), wxEmptyString,
                               wxITEM_NORMAL);
    helpMenu->Append(MenuItem3);
    // The leading space is part of the lookup key, so the catalogue entry must carry it too.
    menuBar->Append(helpMenu, Tr(" Справка"));
    SetMenuBar(menuBar);

    // Centring comes after the client size and menu bar are set, so it uses the frame's final
    // size.
    Centre(wxBOTH);

    // Bindings, in the order of the table of handlers.
    Connect(ID_BUTTON1, wxID_ANY, wxEVT_BUTTON,
            wxCommandEventHandler(UlmarFrame::OnSearchPorts));
    Connect(ID_CHOICE1, wxID_ANY, wxEVT_CHOICE, wxCommandEventHandler(UlmarFrame::OnPortChoice));
    Connect(ID_CHOICE2, wxID_ANY, wxEVT_CHOICE, wxCommandEventHandler(UlmarFrame::OnBaudChoice));
    Connect(ID_CHOICE4, wxID_ANY, wxEVT_CHOICE,
            wxCommandEventHandler(UlmarFrame::OnStopBitsChoice));
    Connect(ID_BUTTON2, wxID_ANY, wxEVT_BUTTON,
            wxCommandEventHandler(UlmarFrame::OnSendRequestClick));
    Connect(ID_CHOICE6, wxID_ANY, wxEVT_CHOICE,
            wxCommandEventHandler(UlmarFrame::OnCommandSelect));
    Connect(ID_SPINCTRL1, wxID_ANY, wxEVT_SPINCTRL, wxSpinEventHandler(UlmarFrame::OnAddressSpin));
    Connect(ID_SLIDER1, wxID_ANY, wxEVT_SLIDER, wxCommandEventHandler(UlmarFrame::OnAddressSlider));
    Connect(ID_CHOICE8, wxID_ANY, wxEVT_CHOICE,
            wxCommandEventHandler(UlmarFrame::OnNewBaudChoice));
    Connect(ID_SPINCTRL2, wxID_ANY, wxEVT_SPINCTRL,
            wxSpinEventHandler(UlmarFrame::OnNewAddressSpin));
    Connect(ID_CHOICE7, wxID_ANY, wxEVT_CHOICE,
            wxCommandEventHandler(UlmarFrame::OnNewStopBitsChoice));
    Connect(ID_MENUITEM_SCAN, wxID_ANY, wxEVT_MENU,
            wxCommandEventHandler(UlmarFrame::OnLineScan));
    Connect(ID_MENUITEM_NETWORK, wxID_ANY, wxEVT_MENU,
            wxCommandEventHandler(UlmarFrame::OnNetworkLine));
    Connect(ID_MENUITEM_MONITOR, wxID_ANY, wxEVT_MENU,
            wxCommandEventHandler(UlmarFrame::OnLineMonitor));
    Connect(ID_MENUITEM_COMMISSION, wxID_ANY, wxEVT_MENU,
            wxCommandEventHandler(UlmarFrame::OnCommission));
    Connect(ID_MENUITEM_JOURNAL, wxID_ANY, wxEVT_MENU,
            wxCommandEventHandler(UlmarFrame::OnJournal));
    Connect(ID_MENUITEM_QUIT, wxID_ANY, wxEVT_MENU, wxCommandEventHandler(UlmarFrame::OnQuit));
    Connect(ID_MENUITEM_ABOUT, wxID_ANY, wxEVT_MENU, wxCommandEventHandler(UlmarFrame::OnAbout));
    Connect(ID_MENUITEM_AGREEMENT, wxID_ANY, wxEVT_MENU,
            wxCommandEventHandler(UlmarFrame::OnAgreement));
    // Close and paint events do not travel up from children, so wxID_ANY here catches only the
    // frame's own.
    Connect(wxID_ANY, wxID_ANY, wxEVT_CLOSE_WINDOW, wxCloseEventHandler(UlmarFrame::OnClose));
    Connect(wxID_ANY, wxID_ANY, wxEVT_PAINT, wxPaintEventHandler(UlmarFrame::OnPaint));
}

UlmarFrame::~UlmarFrame()
{
    // The monitor's window is a child: it goes with this one, without
    // calling back into a window already half destroyed.
    if (monitorWindow != nullptr)
        monitorWindow->FrameGone();
    // Same for the commissioning window: it is told the frame is going so it does not call back
    // into it.
    if (commissionWindow != nullptr)
        commissionWindow->FrameGone();
}

// Close sends a close event to OnClose, so the menu's quit follows the same shutdown of scan,
// monitor and commissioning as the title bar's close box.
void UlmarFrame::OnQuit(wxCommandEvent& /*event*/)
{
    Close();
}

// The event is never vetoed. In the scan case the frame simply stays alive until OnLineScan
// resumes after ShowModal and destroys it there.
void UlmarFrame::OnClose(wxCloseEvent& /*event*/)
{
    // A scan still running is stopped and lets go of the line first; the
    // window goes once the dialog's handler has returned, since destroying
    // it now would destroy the dialog under that handler.
    if (scanDialog != nullptr) {
        scanDialog->StopNow();
        scanDialog->EndModal(wxID_CANCEL);
        closeAfterScan = true;
        return;
    }
    // The monitor stops and lets go of the line before the window goes; it
    // offers to reset detectors still latched, as its own close does.
    if (monitorWindow != nullptr)
        monitorWindow->CloseNow();
    // Commissioning ends after the detector in hand; what is not saved is offered.
    if (commissionWindow != nullptr)
        commissionWindow->CloseNow();
    // Destroy defers the deletion until pending events are handled, unlike a direct delete.
    Destroy();
}

// A paint handler must validate the damaged area (the paint context does) and
// must not queue another paint by changing what is already shown; otherwise
// some platforms repaint without end.
void UlmarFrame::OnPaint(wxPaintEvent& /*event*/)
{
    // The paint context is created even though nothing is drawn with it.
    wxPaintDC dc(this);

    // StaticText13 starts with an empty label, so the first paint sets it. Every later paint finds
    // the label equal and leaves it alone.
    const wxString instructions = U8(kInstructionsText);
    if (StaticText13->GetLabel() != instructions)
        StaticText13->SetLabel(instructions);

    // The version is rebuilt on each paint as "v.MAJOR.MINOR.PATCH". It replaces the plain title
    // given in Create with the translated prefix plus the version.
    g_versionText.Printf(_T("v.%d.%d.%d"), ULMAR_VERSION_MAJOR, ULMAR_VERSION_MINOR,
                         ULMAR_VERSION_PATCH);
    const wxString title = Tr("Программа Ulmar_") + g_versionText;
    if (GetTitle() != title)
        SetTitle(title);
}

void UlmarFrame::OnLineScan(wxCommandEvent& event)
{
    // Every line the port choice offers; the chosen one checked.
    const int selected = Choice1->GetSelection();
    // The dialog lives on this stack frame only. The error callback's captured this therefore
    // always outlives it, and the link values come from the current global settings.
    ScanDialog dialog(this, OfferedLines(), selected == wxNOT_FOUND ? 0 : static_cast<size_t>(selected),
                      LinkSetting{g_baudRate, g_stopBits}, g_slaveAddress,
                      [this](unsigned short code) { ShowError(code); });
    // scanDialog points at the dialog only while ShowModal runs. OnClose uses it to stop the scan
    // and end the dialog.
    scanDialog = &dialog;
    const int answer = dialog.ShowModal();
    scanDialog = nullptr;
    // Findings are kept only when non-empty, so a scan that found nothing leaves the previous
    // results for the line monitor.
    if (!dialog.Findings().empty())
        lastScanFindings = dialog.Findings();
    // Set by OnClose during the scan. The dialog has already returned, so destroying the frame now
    // no longer pulls it out from under a running handler.
    if (closeAfterScan) {
        Destroy();
        return;
    }
    ScanFinding chosen;
    size_t line = 0;
    if (answer == wxID_OK && dialog.Chosen(chosen, line)) {
        // A detector on another line brings that line into the port choice.
        if (static_cast<int>(line) != selected && line < Choice1->GetCount()) {
            Choice1->SetSelection(static_cast<int>(line));
            OnPortChoice(event);
        }
        AdoptLink(chosen.address, chosen.setting.baudRate, chosen.setting.stopBits);
    }
}

// Non-modal, one at a time: the menu raises the open one.
void UlmarFrame::OnLineMonitor(wxCommandEvent& WXUNUSED(event))
{
    // The frame is passed twice: as the parent window and as the MonitorHost. MonitorClosed clears
    // the pointer when the window goes, so the next menu use builds a new one. Only a new window
    // gets FocusStart.
    if (monitorWindow == nullptr) {
        monitorWindow = new MonitorWindow(this, this, U8(g_portName), ChosenLineName());
        monitorWindow->Show();
        monitorWindow->FocusStart();
    }
    monitorWindow->Raise();
}

// Non-modal, one at a time: the menu raises the open one.
void UlmarFrame::OnCommission(wxCommandEvent& WXUNUSED(event))
{
    if (commissionWindow == nullptr) {
        // On a network line, the line's own name is given where a COM line gets the port name
        // g_portName.
        const char* line = ChosenLineName();
        commissionWindow = new CommissionWindow(
            this, this, U8(IsNetworkLine(line) ? line : g_portName), line);
        commissionWindow->Show();
    }
    commissionWindow->Raise();
}

// An empty string means the watch started; otherwise the text says why it did not. A watch already
// running is never replaced: the monitor is raised and the caller is asked to stop it first. A
// monitor opened here gets no FocusStart, unlike one opened from the menu.
wxString UlmarFrame::WatchCommissioned(const std::vector<MonitorTarget>& targets)
{
    if (monitorWindow != nullptr && monitorWindow->Watching()) {
        monitorWindow->Raise();
        return Tr("Наблюдение за линией уже идёт: остановите его и нажмите «Начать проверку» "
                  "ещё раз");
    }
    if (monitorWindow == nullptr) {
        monitorWindow = new MonitorWindow(this, this, U8(g_portName), ChosenLineName());
        monitorWindow->Show();
    }
    monitorWindow->Raise();
    if (!monitorWindow->WatchTargets(targets, Tr("введённые извещатели")))
        return Tr("Проверка не начата");
    return wxString();
}

// Non-modal, one at a time: the menu raises the open one.
void UlmarFrame::OnJournal(wxCommandEvent& WXUNUSED(event))
{
    // The journal is found by window name among this frame's children, not through a member
    // pointer, so it relies on the journal window carrying that name. A window whose deferred
    // Destroy is still pending is skipped, and a new one is opened in its place.
    wxWindow* open = wxWindow::FindWindowByName(_T("JournalWindow"), this);
    if (open != nullptr && !open->IsBeingDeleted()) {
        open->Raise();
        return;
    }
    (new JournalWindow(this))->Show();
}
