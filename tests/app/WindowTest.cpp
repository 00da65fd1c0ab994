// What a user meets when the program starts, read back from the real window.
#include "support/GuiTesting.h"

#include "serial/SerialGate.h"
#include "support/TextFiles.h"
#include "ulmar_version.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <wx/accel.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/eventfilter.h>
#include <wx/filedlg.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/tooltip.h>
#include <wx/translation.h>

#include <gtk/gtk.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using guitest::DialogRecorder;

namespace {

using texttest::Contains;

// Converts a UTF-8 literal to wxString so that the Cyrillic texts below compare the same whatever
// the process's narrow-string encoding is.
wxString U(const char* s)
{
    return wxString::FromUTF8(s);
}

// The boxes' texts as the user must read them, written out here so that a
// wrong constant in the program cannot pass.
const char* const kAbout =
    "                          Программа Ulmar предназначена  \n"
    "               для первичной настройки извещателей Ульмар Exd \n"
    "\n"
    " В программе используются библиотеки libmodbus, SerialGate \n"
    "\n"
    " Системные требования: \n"
    "\n"
    "   1)  WindowsXP (32- или 64- разрядная) и выше,\n"
    "\n"
    "   2)  COM-порт + преобразователь COM-RS485   или \n"
    "\n"
    "        USB-порт + преобразователь USB-RS485,\n"
    "\n"
    "   3)  Пожарный извещатель Ульмар Exd с протоколом Modbus RTU\n"
    "\n"
    " Обновления программы доступны на сайте https://ulmar.example.org/updates";

const char* const kAgreement =
    "   Пользовательское соглашение   \n\n\n"
    "1. Использование программы Ulmar означает принятие \n    данного соглашения\n\n"
    "2. Программа распространяется без какой-либо оплаты и сборов \n\n"
    "3. Программа создана на основе свободных библиотек и средств\n    разработки.\n\n"
    "4. Программа не имеет вредоносного кода и поставляется как есть.\n\n"
    "5. Изготовитель программы не несет ответственности за ущерб\n"
    "    прямой или косвенный от использования программы не по\n    назначению.\n\n"
    "6. Код программы может быть представлен по запросу \n    пользователя\n\n";

// The instructions label's text. The WindowPaint test shows that the label stays empty until the
// frame's first paint.
const char* const kInstructions =
    "1.  Нажмите кнопку поиска COM портов. \n\n"
    "2.  Выберите номер порта с подключенными извещателями УЛЬМАР EXD.\n\n"
    "3.  Установите необходимые параметры связи для протокола Modbus RTU.\n\n"
    "4.  Выберите команду Modbus и выполните ее.";

// Each test gets a frame of its own, opened through guitest before the test and handed back to
// guitest::CloseFrame after it. frame stays null until SetUp runs.
class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override { frame = guitest::OpenFrame(); }
    void TearDown() override { guitest::CloseFrame(frame); }
    UlmarFrame* frame = nullptr;
};

// Returns an empty string when no tooltip is set. A row whose tip is "" therefore passes both when
// a control has no tooltip and when its tooltip is empty.
wxString ToolTipOf(wxWindow* w)
{
    return w->GetToolTip() ? w->GetToolTip()->GetTip() : wxString();
}

// One row of the start-state table. enabled is compared with IsThisEnabled, which reports the
// control's own flag and ignores whether a parent is disabled. So a control inside a disabled
// panel still reads as enabled here.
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
    // The rows give every control's wx name, label, tooltip and start state. A hidden row (shown
    // false) still has its label and tooltip checked.
    const ControlCase cases[] = {
        {UlmarFrame::ID_PANEL3, "ID_PANEL3", nullptr, "", true, true},
        {UlmarFrame::ID_STATICTEXT13, "ID_STATICTEXT13", kInstructions, "", true, true},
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
    // Pins the table at 36 rows, so adding or dropping a control without updating the count fails
    // here instead of silently changing the coverage.
    ASSERT_EQ(36u, sizeof cases / sizeof cases[0]);
    for (const ControlCase& c : cases) {
        // Tags every failure in this pass with the control's name, because the same expectations
        // repeat for each row.
        SCOPED_TRACE(c.name);
        wxWindow* w = guitest::FindById(c.id);
        // Stops at the first missing control, since every check after this dereferences w.
        ASSERT_NE(nullptr, w);
        EXPECT_EQ(wxString(c.name), w->GetName());
        // Rows with a null label skip the label check; panels, choices, lists, spins and the
        // slider have no label worth comparing.
        if (c.label) {
            EXPECT_EQ(U(c.label), w->GetLabel());
        }
        EXPECT_EQ(U(c.tip), ToolTipOf(w));
        EXPECT_EQ(c.enabled, w->IsThisEnabled());
        EXPECT_EQ(c.shown, w->IsShown());
    }
    // The versioned title. The WindowPaint test shows the version is appended only by the first
    // paint, so this check expects the fixture's frame to have been painted already.
    EXPECT_EQ(U("Программа Ulmar_v." ULMAR_VERSION_TEXT), frame->GetTitle());
    // The frame's wx name is the literal text "wxID_ANY", not an id.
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
    // Exactly five commands, in this order. Index 0 is a prompt, not a command, and starts
    // selected.
    ASSERT_EQ(5u, commands->GetCount());
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_EQ(U(items[i]), commands->GetString(i)) << i;
    EXPECT_EQ(0, commands->GetSelection());
    EXPECT_EQ(wxSize(400, 45), commands->GetMinSize());

    // The other seven choices and the list start with no entries. The
    // ChoicesShowTheirLongestEntriesWhole test appends entries of its own to measure them.
    for (long id : {UlmarFrame::ID_CHOICE1, UlmarFrame::ID_CHOICE2, UlmarFrame::ID_CHOICE3,
                    UlmarFrame::ID_CHOICE4, UlmarFrame::ID_CHOICE5, UlmarFrame::ID_CHOICE7,
                    UlmarFrame::ID_CHOICE8})
        EXPECT_EQ(0u, guitest::Find<wxChoice>(id)->GetCount()) << guitest::FindById(id)->GetName();
    EXPECT_EQ(0u, guitest::Find<wxListBox>(UlmarFrame::ID_LISTBOX1)->GetCount());

    // Both address spins cover 1..247 and start at 1, matching the slider and the "1 … 247" label
    // above it.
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

    // The client area has a fixed size. With no maximize box and no resize border, the user has no
    // way to change it.
    EXPECT_EQ(wxSize(725, 474), frame->GetClientSize());
    EXPECT_FALSE(frame->HasFlag(wxMAXIMIZE_BOX));
    EXPECT_FALSE(frame->HasFlag(wxRESIZE_BORDER));
}

TEST_F(WindowTest, MenusCarryTheirLabelsHelpAndAccelerators)
{
    wxMenuBar* bar = frame->GetMenuBar();
    ASSERT_NE(nullptr, bar);
    // Two menus: the control menu at index 0 and the help menu at index 1. The help menu's label
    // starts with a space.
    ASSERT_EQ(2u, bar->GetMenuCount());
    EXPECT_EQ(U("Управление"), bar->GetMenuLabel(0));
    EXPECT_EQ(U(" Справка"), bar->GetMenuLabel(1));

    // The accelerated items: menu is the menu-bar index, and flags and key are what the item's
    // accelerator must decode to.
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
    // The line scan's, the line monitor's and commissioning's items, above
    // the quit item, without an accelerator, all waiting for a port search.
    ASSERT_EQ(6u, bar->GetMenu(0)->GetMenuItemCount());
    // The first three entries of menu 0, in position order.
    const std::pair<long, const char*> added[] = {
        {UlmarFrame::ID_MENUITEM_SCAN, "Поиск извещателей на линии..."},
        {UlmarFrame::ID_MENUITEM_MONITOR, "Наблюдение за линией..."},
        {UlmarFrame::ID_MENUITEM_COMMISSION, "Ввод новых извещателей..."}};
    // Each of the three items must be a plain, disabled item with no accelerator.
    for (size_t i = 0; i < 3; ++i) {
        wxMenuItem* item = bar->GetMenu(0)->FindItemByPosition(i);
        EXPECT_EQ(added[i].first, item->GetId());
        EXPECT_EQ(U(added[i].second), item->GetItemLabel());
        EXPECT_EQ(wxITEM_NORMAL, item->GetKind());
        EXPECT_EQ(nullptr, item->GetAccel());
        EXPECT_FALSE(item->IsEnabled());
    }
    // The network line's, which needs no port search.
    wxMenuItem* network = bar->GetMenu(0)->FindItemByPosition(3);
    EXPECT_EQ(UlmarFrame::ID_MENUITEM_NETWORK, network->GetId());
    EXPECT_EQ(U("Сетевой порт..."), network->GetItemLabel());
    EXPECT_TRUE(network->IsEnabled());
    // The traffic journal's, which serves whatever the line is doing.
    wxMenuItem* journal = bar->GetMenu(0)->FindItemByPosition(4);
    EXPECT_EQ(UlmarFrame::ID_MENUITEM_JOURNAL, journal->GetId());
    EXPECT_EQ(U("Журнал обмена..."), journal->GetItemLabel());
    EXPECT_TRUE(journal->IsEnabled());
    EXPECT_EQ(nullptr, network->GetAccel());
    EXPECT_EQ(nullptr, journal->GetAccel());
    // Quit stays last, at position 5, below the three disabled items, the network item and the
    // journal item.
    EXPECT_EQ(UlmarFrame::ID_MENUITEM_QUIT, bar->GetMenu(0)->FindItemByPosition(5)->GetId());
    EXPECT_EQ(2u, bar->GetMenu(1)->GetMenuItemCount());
    for (const ItemCase& c : items) {
        SCOPED_TRACE(c.label);
        // Looks the item up by id inside the given menu only, so an item placed in the wrong menu
        // comes back null.
        wxMenuItem* item = bar->GetMenu(c.menu)->FindItem(c.id);
        ASSERT_NE(nullptr, item);
        EXPECT_EQ(U(c.label), item->GetItemLabel());
        EXPECT_EQ(U(c.help), item->GetHelp());
        EXPECT_EQ(wxITEM_NORMAL, item->GetKind());
        EXPECT_EQ(nullptr, item->GetSubMenu());
        // wxMenuItem::GetAccel builds a new entry from the label's text after the tab and gives
        // ownership to the caller, hence the delete below.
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
    // Registers itself as a global event filter for its lifetime, so a scoped instance counts only
    // the paints that happen inside its scope.
    explicit PaintCounter(wxWindow* w) : window_(w) { wxEvtHandler::AddFilter(this); }
    ~PaintCounter() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent& event) override
    {
        // Only paints addressed to the frame itself are counted; paints of its child controls
        // carry their own event object.
        if (event.GetEventType() == wxEVT_PAINT && event.GetEventObject() == window_)
            ++count;
        // Event_Skip lets every event continue to its normal handlers, so counting never changes
        // what the window does.
        return Event_Skip;
    }
    int count = 0;

private:
    // Only compared with event objects, never dereferenced or owned.
    wxWindow* window_;
};

}  // namespace

// Builds the frame directly rather than through the fixture, so its state before any paint can be
// read.
TEST(WindowPaint, TitleFollowsTheFirstPaintAndPaintsSettle)
{
    // Built but not yet shown: nothing has painted it.
    auto* frame = new UlmarFrame(nullptr, -1);
    EXPECT_EQ(U("Программа Ulmar"), frame->GetTitle());
    auto* instructions = wxWindow::FindWindowById(UlmarFrame::ID_STATICTEXT13, frame);
    ASSERT_NE(nullptr, instructions);
    // Before the first paint, the instructions label is empty and the title has no version.
    EXPECT_EQ(wxString(), instructions->GetLabel());

    {
        // Scoped so that the filter is removed before the next block starts a fresh count.
        PaintCounter paints(frame);
        frame->Show();
        guitest::Pump(500);
        EXPECT_GE(paints.count, 1);
    }
    EXPECT_EQ(U("Программа Ulmar_v." ULMAR_VERSION_TEXT), frame->GetTitle());
    EXPECT_EQ(U(kInstructions), instructions->GetLabel());
    // The instructions text takes the size of its label.
    EXPECT_EQ(instructions->GetBestSize(), instructions->GetSize());
    EXPECT_GT(instructions->GetSize().y, 100);

    // Once painted, the window stays quiet: a paint must not cause another.
    {
        // A paint handler that changes the title or a label on every paint would trigger a new
        // paint, and the count over 700 ms would not stay at zero.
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
    EXPECT_EQ(U("Программа Ulmar_v." ULMAR_VERSION_TEXT), frame->GetTitle());
    EXPECT_EQ(U(kInstructions), instructions->GetLabel());

    UlmarFrame* f = frame;
    guitest::CloseFrame(f);
}

TEST_F(WindowTest, HelpKeysOpenTheirBoxesWithExactTexts)
{
    const wxString about = U(kAbout);

    // Boxes opened while the recorder lives are collected in Records(). The test expects one
    // record per key press, in press order.
    DialogRecorder boxes;
    guitest::PressKey(frame, WXK_F1);
    guitest::PressKey(frame, WXK_F2);
    guitest::PressKey(frame, WXK_F1);
    ASSERT_EQ(3u, boxes.Records().size());
    // The help boxes have no icon, are centred and show only an OK button, whose label must read
    // "ОК" in Cyrillic.
    const long style = wxICON_NONE | wxCENTRE | wxOK;
    // Records 0 and 2 come from the two F1 presses; record 1 is the agreement from F2.
    for (size_t i : {0u, 2u}) {
        EXPECT_EQ(about, boxes.Records()[i].message);
        EXPECT_EQ(U("   О программе"), boxes.Records()[i].caption);
        EXPECT_EQ(style, boxes.Records()[i].style);
        EXPECT_EQ(U("ОК"), boxes.Records()[i].okLabel);
    }
    EXPECT_EQ(U(kAgreement), boxes.Records()[1].message);
    // The agreement box has an empty caption, unlike the about box.
    EXPECT_EQ(wxString(), boxes.Records()[1].caption);
    EXPECT_EQ(style, boxes.Records()[1].style);
    EXPECT_EQ(U("ОК"), boxes.Records()[1].okLabel);
    // Opening and answering the boxes must not end the frame.
    EXPECT_TRUE(guitest::IsAlive(frame));
}

TEST_F(WindowTest, HelpMenuItemsOpenTheSameBoxes)
{
    DialogRecorder boxes;
    // Menu events are sent straight to the frame's handlers, bypassing the keyboard, to show that
    // the menu items reach the same handlers as F1 and F2.
    for (long id : {UlmarFrame::ID_MENUITEM_ABOUT, UlmarFrame::ID_MENUITEM_AGREEMENT}) {
        wxCommandEvent event(wxEVT_MENU, id);
        event.SetEventObject(frame);
        frame->ProcessWindowEvent(event);
    }
    ASSERT_EQ(2u, boxes.Records().size());
    EXPECT_EQ(U(kAbout), boxes.Records()[0].message);
    EXPECT_EQ(U(kAgreement), boxes.Records()[1].message);
}

TEST_F(WindowTest, AltF4EndsTheWindowWithoutAQuestion)
{
    DialogRecorder boxes;
    guitest::PressKey(frame, WXK_F4, wxMOD_ALT);
    // The wait lets the frame's deferred destruction, which wx performs during idle processing,
    // actually happen before aliveness is checked.
    guitest::Pump(200);
    EXPECT_FALSE(guitest::IsAlive(frame));
    // No confirmation box may appear on the way out.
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

// Every request error code, its box's text and caption, as the user reads them.
TEST_F(WindowTest, EachErrorCodeShowsItsTextUnderTheDefaultCaption)
{
    // Codes 1 to 6 each have their own text. 0, 7 and 0xFFFF, at and beyond both ends of that
    // range, all fall back to the unknown-error text.
    const struct {
        unsigned short code;
        const char* text;
    } cases[] = {
        {1, "  Сбой чтения. Проверьте \nномер порта, адрес и скорость."},
        {2, "Не создать соединение по MODBUS RTU"},
        {3, "Ошибка в адресе извещателя"},
        {4, "Невозможно соединиться с ведомым"},
        {5, "Ошибка записи параметров"},
        {6, "Ошибка установки Дежурного режима по адресу"},
        {0, "Неизвестная ошибка"},
        {7, "Неизвестная ошибка"},
        {0xFFFF, "Неизвестная ошибка"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        // A fresh recorder per code, so each pass sees exactly its own single box.
        DialogRecorder boxes;
        frame->ShowError(c.code);
        ASSERT_EQ(1u, boxes.Records().size());
        const guitest::DialogRecord& box = boxes.Records()[0];
        EXPECT_EQ(U(c.text), box.message);
        // "Message" is the caption that wxMessageBox uses when it is given none.
        EXPECT_EQ(wxString("Message"), box.caption);
        // Masks the button and centre bits before comparing, so that the icon bits, checked
        // separately on the next line, do not disturb the comparison.
        EXPECT_EQ(wxOK | wxCENTRE, box.style & (wxOK | wxCENTRE | wxCANCEL | wxYES_NO));
        EXPECT_EQ(wxICON_INFORMATION, box.style & wxICON_MASK);
        EXPECT_EQ(U("ОК"), box.okLabel);
    }
}

namespace {

// A message catalogue built in memory: a header (the answer of a catalogue to
// the empty key) and one translation, in the binary .mo layout.
wxScopedCharBuffer MoCatalogue(const std::vector<std::pair<std::string, std::string>>& sorted)
{
    // The header is seven 32-bit words, 28 bytes, so the originals table starts right after it.
    // Each table entry is 8 bytes: a length and an offset. With n = 2: originals = 28,
    // translations = 28 + 16 = 44, strings = 44 + 16 = 60.
    const uint32_t n = static_cast<uint32_t>(sorted.size());
    const uint32_t originals = 28, translations = originals + 8 * n, strings = translations + 8 * n;
    // Header words: the format's magic value, revision 0, the string count, the two table offsets,
    // a hash-table size of 0 (no hash table), and a hash offset that is never read.
    std::vector<uint32_t> head = {0x950412de, 0, n, originals, translations, 0, strings};
    std::string tables, data;
    // Records the string's length and where it will start, computed before data grows, then stores
    // the string with its NUL. Example: "" gets length 0 at offset 60, and the next string starts
    // at 61.
    auto add = [&](const std::string& s) {
        const uint32_t entry[2] = {static_cast<uint32_t>(s.size()),
                                   static_cast<uint32_t>(strings + data.size())};
        tables.append(reinterpret_cast<const char*>(entry), sizeof entry);
        data += s;
        data += '\0';
    };
    // All originals are stored first and all translations after, so the translation entries land
    // exactly where the header's translations offset points. The caller passes the pairs sorted by
    // original, with "" first.
    for (const auto& p : sorted)
        add(p.first);
    for (const auto& p : sorted)
        add(p.second);
    // The header words are copied in host byte order, the same order in which the table entries
    // are written.
    std::string all(reinterpret_cast<const char*>(head.data()), head.size() * 4);
    all += tables + data;
    // The buffer takes ownership and releases it with free, so the bytes must come from malloc.
    char* owned = static_cast<char*>(malloc(all.size()));
    memcpy(owned, all.data(), all.size());
    return wxScopedCharBuffer::CreateOwned(owned, all.size());
}

// Serves the same two-entry catalogue for every domain and language requested, and advertises
// en_GB as the only language available.
class MemoryCatalogue : public wxTranslationsLoader
{
public:
    wxMsgCatalog* LoadCatalog(const wxString& domain, const wxString&) override
    {
        return wxMsgCatalog::CreateFromData(
            MoCatalogue({{"", "Content-Type: text/plain; charset=UTF-8\n"},
                         {"COM порт", "COM port"}}),
            domain);
    }
    wxArrayString GetAvailableTranslations(const wxString&) const override
    {
        return wxArrayString(1, &kLanguage);
    }
    static const wxString kLanguage;
};

const wxString MemoryCatalogue::kLanguage("en_GB");

}  // namespace

// With a catalogue loaded, the empty texts (the prompt's description, the
// agreement box's caption) stay empty instead of showing its header. The
// toolkit's own lookup answers the empty key with nothing today; the
// program does not lean on that, and the test holds whichever lookup it uses.
TEST_F(WindowTest, EmptyTextsStayEmptyUnderATranslationCatalogue)
{
    // wxTranslations takes ownership of the loader, and wxTranslations::Set takes ownership of the
    // object; Set(nullptr) below deletes it.
    auto* translations = new wxTranslations();
    translations->SetLoader(new MemoryCatalogue());
    translations->SetLanguage(MemoryCatalogue::kLanguage);
    wxTranslations::Set(translations);
    // The program's strings are marked as Russian, and the language set is en_GB, so the catalogue
    // is actually loaded instead of being skipped as the source language.
    ASSERT_TRUE(translations->AddCatalog("ulmar", wxLANGUAGE_RUSSIAN));
    // The catalogue is live; its header is stored under the empty key.
    ASSERT_EQ(wxString("COM port"), wxGetTranslation(U("COM порт")));
    ASSERT_FALSE(translations->GetHeaderValue("Content-Type").empty());

    // Choosing command 1 and then the prompt again makes the description label be set for the
    // prompt, whose description text is empty.
    guitest::Choose(guitest::Find<wxChoice>(UlmarFrame::ID_CHOICE6), 1);
    guitest::Choose(guitest::Find<wxChoice>(UlmarFrame::ID_CHOICE6), 0);
    const wxString description = guitest::FindById(UlmarFrame::ID_STATICTEXT15)->GetLabel();
    DialogRecorder boxes;
    guitest::PressKey(frame, WXK_F2);
    // The global translations are removed before any expectation, so an ASSERT failing below
    // cannot leave the catalogue installed for later tests.
    wxTranslations::Set(nullptr);

    EXPECT_EQ(wxString(), description);
    ASSERT_EQ(1u, boxes.Records().size());
    EXPECT_EQ(wxString(), boxes.Records()[0].caption);
    EXPECT_EQ(U(kAgreement), boxes.Records()[0].message);
}

// The choices are narrow (65 to 100 px): with the compact style their longest
// entries must still fit beside the arrow, not be cut off.
TEST_F(WindowTest, ChoicesShowTheirLongestEntriesWhole)
{
    // For each choice, the entries expected to be its widest, together with a name for the failure
    // trace.
    const struct {
        long id;
        const char* name;
        std::vector<const char*> entries;
    } cases[] = {
        {UlmarFrame::ID_CHOICE1, "port", {" COM1 \n", " COM255 \n"}},
        {UlmarFrame::ID_CHOICE2, "speed", {" 19200", " 38400"}},
        {UlmarFrame::ID_CHOICE3, "data bits", {" 8"}},
        {UlmarFrame::ID_CHOICE4, "stop bits", {" 2"}},
        {UlmarFrame::ID_CHOICE5, "parity", {" none", " even"}},
        {UlmarFrame::ID_CHOICE8, "new speed", {" 19200", " 38400"}},
        {UlmarFrame::ID_CHOICE7, "new stop bits", {" 2"}},
    };
    // PANEL6 starts hidden; it is shown because a hidden widget gets no allocation to measure.
    guitest::FindById(UlmarFrame::ID_PANEL6)->Show();
    for (const auto& c : cases) {
        auto* choice = guitest::Find<wxChoice>(c.id);
        ASSERT_NE(nullptr, choice);
        for (const char* entry : c.entries)
            choice->Append(U(entry));
    }
    for (const auto& c : cases) {
        auto* choice = guitest::Find<wxChoice>(c.id);
        // A GTK combo box is a bin whose child is the cell view that draws the current entry; that
        // view's width is what gets measured.
        GtkWidget* view = gtk_bin_get_child(GTK_BIN(choice->GetHandle()));
        ASSERT_TRUE(GTK_IS_CELL_VIEW(view)) << c.name;
        for (unsigned i = 0; i < c.entries.size(); ++i) {
            SCOPED_TRACE(testing::Message() << c.name << " \"" << c.entries[i] << "\"");
            // The cell view shows only the selected entry, so each entry must be selected and laid
            // out in turn.
            choice->SetSelection(static_cast<int>(i));
            guitest::Pump(50);
            int minimum = 0, natural = 0;
            gtk_widget_get_preferred_width(view, &minimum, &natural);
            GtkAllocation shown;
            gtk_widget_get_allocation(view, &shown);
            // An allocation at least as wide as the natural width means the whole text is drawn.
            // The check below fails if the measured width is zero, which would let the comparison
            // pass without measuring any text.
            EXPECT_GE(shown.width, natural);
            EXPECT_GT(natural, 0);
        }
    }
}

namespace {

// Ends whatever modal dialog is still open after a few seconds, so that a
// guard that lets a box through fails the test instead of hanging it.
class Escape : public wxTimer
{
public:
    // A single shot after five seconds. The timer fires inside whichever modal loop is running,
    // and destroying the object at the end of its scope stops it if it has not fired.
    Escape() { StartOnce(5000); }
    void Notify() override
    {
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* dialog = dynamic_cast<wxDialog*>(w); dialog && dialog->IsModal()) {
                fired = true;
                // wx's own modal dialogs are ended with wxID_ABORT, an answer that none of the
                // tests here expect.
                dialog->EndModal(wxID_ABORT);
            }
        // The native boxes are not among the toolkit's own windows.
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next)
            if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
                gtk_window_get_modal(GTK_WINDOW(w->data))) {
                fired = true;
                // Native GTK dialogs, such as message and file boxes, are answered with cancel;
                // fired records that this timer had to intervene.
                gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
            }
        // Frees only the list; the windows in it are not released by this call.
        g_list_free(windows);
    }
    bool fired = false;
};

// The failures that `body` reported, kept from the test's own result.
std::vector<std::string> FailuresOf(const std::function<void()>& body)
{
    // While body runs, failures raised on this thread are diverted into results instead of failing
    // the running test. Their messages come back for the caller to inspect.
    testing::TestPartResultArray results;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        body();
    }
    std::vector<std::string> failures;
    for (int i = 0; i < results.size(); ++i)
        failures.push_back(results.GetTestPartResult(i).message());
    return failures;
}

}  // namespace

// Any modal dialog that no test answers is closed at once, with the least
// consequential answer, and fails the test naming its caption and text.
TEST(UnexpectedDialog, IsClosedAtOnceAndFailsTheTestWithItsTexts)
{
    guitest::UnexpectedDialogs* guard = guitest::UnexpectedDialogGuard();
    ASSERT_NE(nullptr, guard);
    // Each case pairs a dialog with the answer expected when the guard closes it: wxOK from a
    // plain box, wxID_NO from a yes/no question, and wxID_CANCEL for anything that offers cancel.
    const struct {
        const char* what;
        const char* caption;
        const char* text;  // nullptr: the dialog has none
        std::function<int()> show;
        int answer;
    } cases[] = {
        {"a message box", "Сообщение", "Доступные COM порты не найдены",
         [] { return wxMessageBox(U("Доступные COM порты не найдены"), U("Сообщение"),
                                  wxOK | wxCENTRE); },
         wxOK},
        {"a question", "Вопрос", "Остановить наблюдение?",
         [] {
             wxMessageDialog box(nullptr, U("Остановить наблюдение?"), U("Вопрос"), wxYES_NO);
             return box.ShowModal();
         },
         wxID_NO},
        {"a box with cancel", "Запись", "Записать адрес?",
         [] {
             wxMessageDialog box(nullptr, U("Записать адрес?"), U("Запись"), wxOK | wxCANCEL);
             return box.ShowModal();
         },
         wxID_CANCEL},
        {"a file dialog", "", "Сохранить журнал",
         [] {
             wxFileDialog files(nullptr, U("Сохранить журнал"), wxEmptyString, "a.txt", "*.txt",
                                wxFD_SAVE);
             return files.ShowModal();
         },
         wxID_CANCEL},
        {"a dialog of the program's own", "Свой диалог", nullptr,
         [] {
             wxDialog dialog(nullptr, wxID_ANY, U("Свой диалог"));
             return dialog.ShowModal();
         },
         wxID_CANCEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The guard's record count is taken before each case, so that exactly one new record can
        // be demanded of it.
        const size_t before = guard->Records().size();
        Escape escape;
        int answer = 0;
        const std::vector<std::string> failures = FailuresOf([&] { answer = c.show(); });
        // If the Escape timer had to close the dialog, then the guard did not close it within five
        // seconds.
        EXPECT_FALSE(escape.fired) << "the dialog stayed open";
        EXPECT_EQ(c.answer, answer);
        ASSERT_EQ(1u, failures.size());
        // The single failure's text must name the dialog's caption and, where the dialog has one,
        // its text.
        EXPECT_TRUE(Contains(failures[0], c.caption)) << failures[0];
        if (c.text) {
            EXPECT_TRUE(Contains(failures[0], c.text)) << failures[0];
        }
        ASSERT_EQ(before + 1, guard->Records().size());
        EXPECT_EQ(U(c.caption), guard->Records().back().caption);
    }
}

// A failed check of the toolkit's neither stops the test program nor opens
// the toolkit's native alert (no dialog hook sees it): it fails the test,
// with its text and place.
TEST(UnexpectedDialog, FailedToolkitCheckFailsTheTestInsteadOfAnAlert)
{
    // Guards against the assertion opening a modal alert that would block the test run.
    Escape escape;
    const std::vector<std::string> failures =
        FailuresOf([] { wxFAIL_MSG("a check with no place here"); });
    EXPECT_FALSE(escape.fired);
    ASSERT_EQ(1u, failures.size());
    EXPECT_TRUE(Contains(failures[0], "a check with no place here")) << failures[0];
    // The failure's place must point at this file, where wxFAIL_MSG was written.
    EXPECT_TRUE(Contains(failures[0], "WindowTest.cpp")) << failures[0];
}

// A box a test expects, and a dialog a test drives in its own modal loop,
// pass the guard without a failure.
TEST(UnexpectedDialog, LeavesExpectedAndScriptedDialogsToTheirTest)
{
    guitest::UnexpectedDialogs* guard = guitest::UnexpectedDialogGuard();
    ASSERT_NE(nullptr, guard);
    const size_t before = guard->Records().size();
    Escape escape;
    std::vector<std::string> failures = FailuresOf([] {
        // A box shown while a DialogRecorder lives is expected by its test, so the guard must
        // neither fail the test nor record the box.
        DialogRecorder boxes;
        wxMessageBox(U("Ожидаемое сообщение"), "Message", wxOK | wxCENTRE);
        ASSERT_EQ(1u, boxes.Records().size());
        EXPECT_EQ(U("Ожидаемое сообщение"), boxes.Records()[0].message);
    });
    EXPECT_TRUE(failures.empty()) << failures[0];

    bool ran = false;
    int answer = 0;
    failures = FailuresOf([&] {
        wxDialog dialog(nullptr, wxID_ANY, U("Ведомый тестом"));
        // CallAfter queues the lambda, which then runs inside ShowModal's own loop; the test
        // thereby closes its dialog itself, with wxID_APPLY.
        dialog.CallAfter([&] {
            ran = true;
            dialog.EndModal(wxID_APPLY);
        });
        answer = dialog.ShowModal();
    });
    EXPECT_TRUE(failures.empty()) << failures[0];
    EXPECT_TRUE(ran);
    EXPECT_EQ(wxID_APPLY, answer);
    EXPECT_FALSE(escape.fired);
    // Neither dialog may add to the guard's records.
    EXPECT_EQ(before, guard->Records().size());
}

// The box that once held a window test until its time-out: a port search
// that finds no port, with no test expecting its box.
TEST_F(WindowTest, PortSearchBoxNoTestExpectsFailsWithoutWaiting)
{
    // mkdtemp replaces the Xs in place and creates an empty directory. Pointing the serial device
    // search at it guarantees that the search finds no port.
    char pattern[] = "/tmp/ulXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    serial_testing::SetDeviceDirectory(pattern);
    Escape escape;
    const std::vector<std::string> failures =
        FailuresOf([] { guitest::Click(guitest::Find<wxButton>(UlmarFrame::ID_BUTTON1)); });
    // Removed before any assertion, so an early ASSERT exit cannot leave the directory behind;
    // rmdir succeeds because it is still empty.
    rmdir(pattern);
    EXPECT_FALSE(escape.fired);
    ASSERT_EQ(1u, failures.size());
    // The box that no test expected must surface as a failure carrying its text and the default
    // caption "Message".
    EXPECT_TRUE(Contains(failures[0], "Доступные COM порты не найдены")) << failures[0];
    EXPECT_TRUE(Contains(failures[0], "Message")) << failures[0];
}
