// A window that on F1 shows a dialog box whose thread, once the box is
// shown, answers no message for three seconds: what a loaded machine makes
// of ulmar.exe showing its About box. win_driver must read the box all the
// same.
//   busy_box       the window «Занятая программа»; F1 shows the box
//                  «Занятое окно» with a text and OK; closing the window ends it
#include <windows.h>

#include <vector>

namespace {

const UINT kBusy = WM_APP + 1;

// Appends a NUL-terminated UTF-16 string to a template.
void Put(std::vector<WORD>& t, const wchar_t* text)
{
    do
        t.push_back(static_cast<WORD>(*text));
    while (*text++ != L'\0');
}

void Align(std::vector<WORD>& t)
{
    if (t.size() % 2 != 0)
        t.push_back(0);  // items start on a DWORD
}

// One item: style, place, id, a predefined class (0x0080 button, 0x0082
// static) and its text.
void Item(std::vector<WORD>& t, DWORD style, short x, short y, short cx, short cy, WORD id,
          WORD atom, const wchar_t* text)
{
    Align(t);
    DLGITEMTEMPLATE item = {};
    item.style = style | WS_CHILD | WS_VISIBLE;
    item.x = x;
    item.y = y;
    item.cx = cx;
    item.cy = cy;
    item.id = id;
    const WORD* raw = reinterpret_cast<const WORD*>(&item);
    t.insert(t.end(), raw, raw + sizeof item / sizeof(WORD));
    t.push_back(0xFFFF);
    t.push_back(atom);
    Put(t, text);
    t.push_back(0);  // no creation data
}

INT_PTR CALLBACK BoxProc(HWND box, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        // Handled as the modal loop starts, once the box is visible.
        PostMessageW(box, kBusy, 0, 0);
        return TRUE;
    case kBusy:
        Sleep(3000);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(box, LOWORD(wParam));
            return TRUE;
        }
        break;
    }
    return FALSE;
}

void ShowBox(HWND owner)
{
    std::vector<WORD> t;
    DLGTEMPLATE head = {};
    head.style = DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
    head.cdit = 2;
    head.cx = 160;
    head.cy = 60;
    const WORD* raw = reinterpret_cast<const WORD*>(&head);
    t.insert(t.end(), raw, raw + sizeof head / sizeof(WORD));
    t.push_back(0);  // no menu
    t.push_back(0);  // the dialog class
    Put(t, L"Занятое окно");
    t.push_back(8);  // the font's size
    Put(t, L"MS Shell Dlg");
    Item(t, SS_LEFT, 10, 10, 140, 12, 100, 0x0082, L"Текст окна");
    Item(t, BS_DEFPUSHBUTTON | WS_TABSTOP, 55, 36, 50, 14, IDOK, 0x0080, L"OK");
    DialogBoxIndirectParamW(GetModuleHandleW(nullptr),
                            reinterpret_cast<DLGTEMPLATE*>(t.data()), owner, BoxProc, 0);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_KEYDOWN:
        if (wParam == VK_F1) {
            ShowBox(window);
            return 0;
        }
        break;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show)
{
    WNDCLASSW c = {};
    c.lpfnWndProc = WindowProc;
    c.hInstance = instance;
    c.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    c.lpszClassName = L"BusyProgram";
    if (!RegisterClassW(&c))
        return 1;
    HWND window = CreateWindowW(c.lpszClassName, L"Занятая программа", WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 300, 200, nullptr, nullptr,
                                instance, nullptr);
    if (window == nullptr)
        return 1;
    ShowWindow(window, show);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    return 0;
}
