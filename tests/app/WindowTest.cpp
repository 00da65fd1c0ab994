// What a user meets when the program starts, read back from the real window.
#include "app/HelpTexts.h"
#include "support/GuiTesting.h"

#include <gtest/gtest.h>

#include <wx/accel.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/eventfilter.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/tooltip.h>

using guitest::DialogRecorder;

namespace {

wxString U(const char* s)
{
    return wxString::FromUTF8(s);
}

class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override { frame = guitest::OpenFrame(); }
    void TearDown() override { guitest::CloseFrame(frame); }
    UlmarFrame* frame = nullptr;
};

wxString ToolTipOf(wxWindow* w)
{
    return w->GetToolTip() ? w->GetToolTip()->GetTip() : wxString();
}

struct ControlCase
{
    long id;
    const char* name;
    const char* label;  // nullptr: a control without a label of its own
    const char* tip;
    bool enabled;
    bool shown;
};

}  // namespace

TEST_F(WindowTest, ControlsStartWithTheirTextsAndStates)
{
    const ControlCase cases[] = {
        {UlmarFrame::ID_PANEL3, "ID_PANEL3", nullptr, "", true, true},
        {UlmarFrame::ID_STATICTEXT13, "ID_STATICTEXT13", kInstructionsText, "", true, true},
        {UlmarFrame::ID_STATICTEXT1, "ID_STATICTEXT1",
         "Настройка и управление извещателями Ульмар Exd", "", true, true},
        {UlmarFrame::ID_BUTTON1, "ID_BUTTON1", "COM порт", "Поиск доступных COM портов", true,
         true},
        {UlmarFrame::ID_PANEL1, "ID_PANEL1", nullptr, "Настройка COM порта", true, true},
        {UlmarFrame::ID_STATICTEXT3, "ID_STATICTEXT3", "Скорость", "", true, true},
        {UlmarFrame::ID_CHOICE1, "ID_CHOICE1", nullptr, "", false, true},
        {UlmarFrame::ID_CHOICE2, "ID_CHOICE2", nullptr, "", false, true},
        {UlmarFrame::ID_STATICTEXT4, "ID_STATICTEXT4", "Номер", "", true, true},
        {UlmarFrame::ID_CHOICE3, "ID_CHOICE3", nullptr, "232", false, true},
        {UlmarFrame::ID_STATICTEXT5, "ID_STATICTEXT5", "Длина", "", true, true},
        {UlmarFrame::ID_CHOICE4, "ID_CHOICE4", nullptr, "", false, true},
        {UlmarFrame::ID_STATICTEXT6, "ID_STATICTEXT6", "СтопБит", "", true, true},
        {UlmarFrame::ID_CHOICE5, "ID_CHOICE5", nullptr, "", false, true},
        {UlmarFrame::ID_STATICTEXT7, "ID_STATICTEXT7", "Четность", "", true, true},
        {UlmarFrame::ID_PANEL2, "ID_PANEL2", nullptr, "", true, true},
        {UlmarFrame::ID_BUTTON2, "ID_BUTTON2", "Послать запрос", "", false, true},
        {UlmarFrame::ID_CHOICE6, "ID_CHOICE6", nullptr, "", false, true},
        {UlmarFrame::ID_STATICTEXT9, "ID_STATICTEXT9", "", "", true, false},
        {UlmarFrame::ID_STATICTEXT15, "ID_STATICTEXT15", "", "", true, true},
        {UlmarFrame::ID_STATICTEXT11, "ID_STATICTEXT11", "Label11", "", true, false},
        {UlmarFrame::ID_LISTBOX1, "ID_LISTBOX1", nullptr, "", true, false},
        {UlmarFrame::ID_PANEL4, "ID_PANEL4", nullptr, "", true, true},
        {UlmarFrame::ID_STATICTEXT8, "ID_STATICTEXT8", "Адрес извещателя", "", false, true},
        {UlmarFrame::ID_SPINCTRL1, "ID_SPINCTRL1", nullptr, "", false, true},
        {UlmarFrame::ID_SLIDER1, "ID_SLIDER1", nullptr, "", false, true},
        {UlmarFrame::ID_STATICTEXT10, "ID_STATICTEXT10",
         "1              Слайдер выбора адреса             247", "", true, true},
        {UlmarFrame::ID_PANEL6, "ID_PANEL6", nullptr, "", true, false},
        {UlmarFrame::ID_CHOICE8, "ID_CHOICE8", nullptr, "", true, true},
        {UlmarFrame::ID_STATICTEXT12, "ID_STATICTEXT12",
         "НОВЫЕ       параметры связи        и        адрес     извещателя", "", true, true},
        {UlmarFrame::ID_SPINCTRL2, "ID_SPINCTRL2", nullptr, "", true, true},
        {UlmarFrame::ID_CHOICE7, "ID_CHOICE7", nullptr, "", true, true},
        {UlmarFrame::ID_STATICTEXT14, "ID_STATICTEXT14", "Скорость", "", true, true},
        {UlmarFrame::ID_STATICTEXT16, "ID_STATICTEXT16", "СтопБит", "", true, true},
        {UlmarFrame::ID_STATICTEXT17, "ID_STATICTEXT17", "Адрес", "", true, true},
        {UlmarFrame::ID_STATICTEXT2, "ID_STATICTEXT2", "Текст", "текстовое \nокно", true, false},
    };
    ASSERT_EQ(36u, sizeof cases / sizeof cases[0]);
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        wxWindow* w = guitest::FindById(c.id);
        ASSERT_NE(nullptr, w);
        EXPECT_EQ(wxString(c.name), w->GetName());
        if (c.label) {
            EXPECT_EQ(U(c.label), w->GetLabel());
        }
        EXPECT_EQ(U(c.tip), ToolTipOf(w));
        EXPECT_EQ(c.enabled, w->IsThisEnabled());
        EXPECT_EQ(c.shown, w->IsShown());
    }
    EXPECT_EQ(U("Программа Ulmar_v.1.4.3"), frame->GetTitle());
    EXPECT_EQ(wxString("wxID_ANY"), frame->GetName());
}

TEST_F(WindowTest, ChoicesRangesAndSliderStartAsLaidOut)
{
    auto* commands = guitest::Find<wxChoice>(UlmarFrame::ID_CHOICE6);
    ASSERT_NE(nullptr, commands);
    const char* items[] = {
        "Выберите команду Modbus RTU ..",
        "Чтение содержимого регистра (команда 0х04)",
        "Записать параметры связи и адрес извещателя (команда 0х06)",
        "Установка Дежурного режима по адресу извещателя",
        "Установка всех извещателей в Дежурный режим",
    };
    ASSERT_EQ(5u, commands->GetCount());
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_EQ(U(items[i]), commands->GetString(i)) << i;
    EXPECT_EQ(0, commands->GetSelection());
    EXPECT_EQ(wxSize(400, 45), commands->GetMinSize());

    for (long id : {UlmarFrame::ID_CHOICE1, UlmarFrame::ID_CHOICE2, UlmarFrame::ID_CHOICE3,
                    UlmarFrame::ID_CHOICE4, UlmarFrame::ID_CHOICE5, UlmarFrame::ID_CHOICE7,
                    UlmarFrame::ID_CHOICE8})
        EXPECT_EQ(0u, guitest::Find<wxChoice>(id)->GetCount()) << guitest::FindById(id)->GetName();
    EXPECT_EQ(0u, guitest::Find<wxListBox>(UlmarFrame::ID_LISTBOX1)->GetCount());

    for (long id : {UlmarFrame::ID_SPINCTRL1, UlmarFrame::ID_SPINCTRL2}) {
        auto* spin = guitest::Find<wxSpinCtrl>(id);
        ASSERT_NE(nullptr, spin);
        EXPECT_EQ(1, spin->GetMin());
        EXPECT_EQ(247, spin->GetMax());
        EXPECT_EQ(1, spin->GetValue());
    }
    auto* slider = guitest::Find<wxSlider>(UlmarFrame::ID_SLIDER1);
    ASSERT_NE(nullptr, slider);
    EXPECT_EQ(1, slider->GetMin());
    EXPECT_EQ(247, slider->GetMax());
    EXPECT_EQ(1, slider->GetValue());
    EXPECT_TRUE(slider->HasFlag(wxSL_AUTOTICKS | wxSL_BOTH | wxSL_SELRANGE));

    EXPECT_EQ(wxSize(725, 474), frame->GetClientSize());
    EXPECT_FALSE(frame->HasFlag(wxMAXIMIZE_BOX));
    EXPECT_FALSE(frame->HasFlag(wxRESIZE_BORDER));
}

TEST_F(WindowTest, MenusCarryTheirLabelsHelpAndAccelerators)
{
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(nullptr, bar);
    ASSERT_EQ(2u, bar->GetMenuCount());
    EXPECT_EQ(U("Управление"), bar->GetMenuLabel(0));
    EXPECT_EQ(U(" Справка"), bar->GetMenuLabel(1));

    struct ItemCase
    {
        long id;
        size_t menu;
        const char* label;
        const char* help;
        int flags;
        int key;
    };
    const ItemCase items[] = {
        {UlmarFrame::ID_MENUITEM_QUIT, 0, "Закрыть программу\tAlt-F4", "", wxACCEL_ALT, WXK_F4},
        {UlmarFrame::ID_MENUITEM_ABOUT, 1, "О программе\tF1", "Информация о программе",
         wxACCEL_NORMAL, WXK_F1},
        {UlmarFrame::ID_MENUITEM_AGREEMENT, 1, "Пользовательское соглашение\tF2", "",
         wxACCEL_NORMAL, WXK_F2},
    };
    // The line scan's item, above the quit item, without an accelerator.
    ASSERT_EQ(2u, bar->GetMenu(0)->GetMenuItemCount());
    wxMenuItem* scan = bar->GetMenu(0)->FindItemByPosition(0);
    EXPECT_EQ(UlmarFrame::ID_MENUITEM_SCAN, scan->GetId());
    EXPECT_EQ(U("Поиск извещателей на линии..."), scan->GetItemLabel());
    EXPECT_EQ(wxITEM_NORMAL, scan->GetKind());
    EXPECT_EQ(nullptr, scan->GetAccel());
    EXPECT_EQ(UlmarFrame::ID_MENUITEM_QUIT, bar->GetMenu(0)->FindItemByPosition(1)->GetId());
    EXPECT_EQ(2u, bar->GetMenu(1)->GetMenuItemCount());
    for (const ItemCase& c : items) {
        SCOPED_TRACE(c.label);
        wxMenuItem* item = bar->GetMenu(c.menu)->FindItem(c.id);
        ASSERT_NE(nullptr, item);
        EXPECT_EQ(U(c.label), item->GetItemLabel());
        EXPECT_EQ(U(c.help), item->GetHelp());
        EXPECT_EQ(wxITEM_NORMAL, item->GetKind());
        EXPECT_EQ(nullptr, item->GetSubMenu());
        wxAcceleratorEntry* accel = item->GetAccel();
        ASSERT_NE(nullptr, accel);
        EXPECT_EQ(c.flags, accel->GetFlags());
        EXPECT_EQ(c.key, accel->GetKeyCode());
        delete accel;
    }
}

namespace {

// Counts the paint events that reach one window.
class PaintCounter : public wxEventFilter
{
public:
    explicit PaintCounter(wxWindow* w) : window_(w) { wxEvtHandler::AddFilter(this); }
    ~PaintCounter() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent& event) override
    {
        if (event.GetEventType() == wxEVT_PAINT && event.GetEventObject() == window_)
            ++count;
        return Event_Skip;
    }
    int count = 0;

private:
    wxWindow* window_;
};

}  // namespace

TEST(WindowPaint, TitleFollowsTheFirstPaintAndPaintsSettle)
{
    // Built but not yet shown: nothing has painted it.
    auto* frame = new UlmarFrame(nullptr, -1);
    EXPECT_EQ(U("Программа Ulmar"), frame->GetTitle());
    auto* instructions = wxWindow::FindWindowById(UlmarFrame::ID_STATICTEXT13, frame);
    ASSERT_NE(nullptr, instructions);
    EXPECT_EQ(wxString(), instructions->GetLabel());

    {
        PaintCounter paints(frame);
        frame->Show();
        guitest::Pump(500);
        EXPECT_GE(paints.count, 1);
    }
    EXPECT_EQ(U("Программа Ulmar_v.1.4.3"), frame->GetTitle());
    EXPECT_EQ(U(kInstructionsText), instructions->GetLabel());
    // The instructions text takes the size of its label.
    EXPECT_EQ(instructions->GetBestSize(), instructions->GetSize());
    EXPECT_GT(instructions->GetSize().y, 100);

    // Once painted, the window stays quiet: a paint must not cause another.
    {
        PaintCounter paints(frame);
        guitest::Pump(700);
        EXPECT_EQ(0, paints.count);
    }
    // Repeated paints leave the label and the title as they are.
    for (int i = 0; i < 3; ++i) {
        frame->Refresh();
        frame->Update();
        guitest::Pump(50);
    }
    EXPECT_EQ(U("Программа Ulmar_v.1.4.3"), frame->GetTitle());
    EXPECT_EQ(U(kInstructionsText), instructions->GetLabel());

    UlmarFrame* f = frame;
    guitest::CloseFrame(f);
}

TEST_F(WindowTest, HelpKeysOpenTheirBoxesWithExactTexts)
{
    const wxString about = U(kAboutText);
    ASSERT_TRUE(about.StartsWith(U("                          Программа Ulmar предназначена  \n")));
    ASSERT_TRUE(about.EndsWith(_T("https://ulmar.example.org/updates")));

    DialogRecorder boxes;
    guitest::PressKey(frame, WXK_F1);
    guitest::PressKey(frame, WXK_F2);
    guitest::PressKey(frame, WXK_F1);
    ASSERT_EQ(3u, boxes.Records().size());
    const long style = wxICON_NONE | wxCENTRE | wxOK;
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(about, boxes.Records()[i].message);
        EXPECT_EQ(U("   О программе"), boxes.Records()[i].caption);
        EXPECT_EQ(style, boxes.Records()[i].style);
    }
    EXPECT_EQ(U(kAgreementText), boxes.Records()[1].message);
    EXPECT_TRUE(boxes.Records()[1].message.EndsWith(U("    пользователя\n\n")));
    EXPECT_EQ(wxString(), boxes.Records()[1].caption);
    EXPECT_EQ(style, boxes.Records()[1].style);
    EXPECT_TRUE(guitest::IsAlive(frame));
}

TEST_F(WindowTest, HelpMenuItemsOpenTheSameBoxes)
{
    DialogRecorder boxes;
    for (long id : {UlmarFrame::ID_MENUITEM_ABOUT, UlmarFrame::ID_MENUITEM_AGREEMENT}) {
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(frame);
        frame->ProcessWindowEvent(event);
    }
    ASSERT_EQ(2u, boxes.Records().size());
    EXPECT_EQ(U(kAboutText), boxes.Records()[0].message);
    EXPECT_EQ(U(kAgreementText), boxes.Records()[1].message);
}

TEST_F(WindowTest, AltF4EndsTheWindowWithoutAQuestion)
{
    DialogRecorder boxes;
    guitest::PressKey(frame, WXK_F4, wxMOD_ALT);
    guitest::Pump(200);
    EXPECT_FALSE(guitest::IsAlive(frame));
    EXPECT_TRUE(boxes.Records().empty());
}

TEST_F(WindowTest, QuitMenuItemEndsTheWindowWithoutAQuestion)
{
    DialogRecorder boxes;
    wxCommandEvent event(wxEVT_MENU, UlmarFrame::ID_MENUITEM_QUIT);
    event.SetEventObject(frame);
    frame->ProcessWindowEvent(event);
    guitest::Pump(200);
    EXPECT_FALSE(guitest::IsAlive(frame));
    EXPECT_TRUE(boxes.Records().empty());
}
