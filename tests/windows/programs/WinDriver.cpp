// Drives a running ulmar.exe through its native controls, the way a user's
// clicks reach them, and prints what the controls show. X tools cannot see
// inside a Wine window; these messages are what Windows itself sends.
//
//   win_driver STEP...    the steps run in order; the first that fails ends
//                         the program with status 1
// Steps (texts are UTF-8; MS is a time limit in milliseconds):
//   window TITLE MS       wait for a visible top-level window with this title
//   click TEXT            post a click to the button labelled TEXT; prints
//                         "clicked <Unix time in ms>"
//   select ITEM           choose ITEM in the first combo box that holds it,
//                         as a user's choice does (the parent hears of it)
//   slider N              move the track bar to N, as a drag that ends there
//   key F1|F2             post the key to the main window
//   wait-text TEXT MS     wait until a control's text or a list entry holds TEXT
//   wait-items TEXT MS    wait until a combo box has an entry that holds TEXT
//   dialog MS             wait for a dialog box of the program, print
//                         "dialog: <title>" and its texts (a busy program's
//                         within MS), then press its OK
//   no-dialog             fail if a dialog box is open
//   dump                  print every control: class, state, text, entries
//   close MS              close the main window and wait until it is gone
//   sleep MS
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

HWND g_main = nullptr;
DWORD g_process = 0;

std::wstring Wide(const char* utf8)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1)
        MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &w[0], n);
    return w;
}

std::string Utf8(const std::wstring& w)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1)
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    return s;
}

// Line breaks shown as \n, so that one control is one line of output.
std::string Shown(const std::wstring& w)
{
    std::string out;
    for (char c : Utf8(w)) {
        if (c == '\n')
            out += "\\n";
        else if (c != '\r')
            out += c;
    }
    return out;
}

void Say(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::wstring ClassOf(HWND h)
{
    wchar_t name[64] = {};
    GetClassNameW(h, name, 64);
    return name;
}

// A control's text through the message, with a time limit: a busy program
// must not hang us. False when the program did not answer within it.
bool AskText(HWND h, std::wstring& text)
{
    text.clear();
    DWORD_PTR len = 0;
    if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &len))
        return false;
    std::wstring got(len + 1, L'\0');
    DWORD_PTR n = 0;
    if (!SendMessageTimeoutW(h, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(&got[0]),
                             SMTO_ABORTIFHUNG, 2000, &n))
        return false;
    got.resize(n);
    text = got;
    return true;
}

std::wstring TextOf(HWND h)
{
    std::wstring text;
    AskText(h, text);
    return text;
}

// A window's title as the system keeps it, without a message to the
// program: a box is visible before its thread has finished showing it and
// answers messages again, which under load takes longer than a message's
// time limit.
std::wstring TitleOf(HWND h)
{
    wchar_t title[512] = {};
    InternalGetWindowText(h, title, 512);
    return title;
}

std::vector<std::wstring> EntriesOf(HWND h)
{
    std::vector<std::wstring> entries;
    const std::wstring cls = ClassOf(h);
    const bool list = cls == L"ListBox";
    if (!list && cls != L"ComboBox")
        return entries;
    const UINT count = list ? LB_GETCOUNT : CB_GETCOUNT;
    const UINT lenMsg = list ? LB_GETTEXTLEN : CB_GETLBTEXTLEN;
    const UINT textMsg = list ? LB_GETTEXT : CB_GETLBTEXT;
    const LRESULT n = SendMessageW(h, count, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
        const LRESULT len = SendMessageW(h, lenMsg, i, 0);
        std::wstring e(len > 0 ? len + 1 : 1, L'\0');
        SendMessageW(h, textMsg, i, reinterpret_cast<LPARAM>(&e[0]));
        e.resize(len > 0 ? len : 0);
        entries.push_back(e);
    }
    return entries;
}

BOOL CALLBACK CollectChild(HWND h, LPARAM out)
{
    reinterpret_cast<std::vector<HWND>*>(out)->push_back(h);
    return TRUE;
}

std::vector<HWND> Controls()
{
    std::vector<HWND> all;
    if (g_main != nullptr)
        EnumChildWindows(g_main, CollectChild, reinterpret_cast<LPARAM>(&all));
    return all;
}

struct TopSearch {
    std::wstring title;
    bool dialog;
    HWND found;
};

BOOL CALLBACK FindTop(HWND h, LPARAM p)
{
    TopSearch* s = reinterpret_cast<TopSearch*>(p);
    if (!IsWindowVisible(h))
        return TRUE;
    if (s->dialog) {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        if (pid == g_process && ClassOf(h) == L"#32770") {
            s->found = h;
            return FALSE;
        }
    } else if (TitleOf(h) == s->title) {
        s->found = h;
        return FALSE;
    }
    return TRUE;
}

template <typename Check>
bool WaitFor(int ms, Check check)
{
    const DWORD start = GetTickCount();
    for (;;) {
        if (check())
            return true;
        if (static_cast<int>(GetTickCount() - start) >= ms)
            return false;
        Sleep(20);
    }
}

unsigned long long UnixMs()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) |
                                 ft.dwLowDateTime;
    return (t - 116444736000000000ULL) / 10000;
}

// A button by its label, as the system keeps it: a program busy a moment
// must not make its button missing.
HWND FindControl(const wchar_t* cls, const std::wstring& text)
{
    for (HWND h : Controls())
        if (ClassOf(h) == cls && TitleOf(h) == text)
            return h;
    return nullptr;
}

bool ShowsText(const std::wstring& text)
{
    for (HWND h : Controls()) {
        if (!IsWindowVisible(h))
            continue;
        if (TextOf(h).find(text) != std::wstring::npos)
            return true;
        for (const std::wstring& e : EntriesOf(h))
            if (e.find(text) != std::wstring::npos)
                return true;
    }
    return false;
}

// The first combo box with an entry that is item, or holds it when partly.
HWND ComboWith(const std::wstring& item, int& index, bool partly = false)
{
    for (HWND h : Controls()) {
        if (ClassOf(h) != L"ComboBox")
            continue;
        const std::vector<std::wstring> entries = EntriesOf(h);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i] == item || (partly && entries[i].find(item) != std::wstring::npos)) {
                index = static_cast<int>(i);
                return h;
            }
    }
    return nullptr;
}

void Dump()
{
    for (HWND h : Controls()) {
        RECT r;
        GetWindowRect(h, &r);
        POINT at = {r.left, r.top};
        ScreenToClient(g_main, &at);
        std::string line = Utf8(ClassOf(h));
        line += IsWindowVisible(h) ? " visible" : " hidden";
        line += IsWindowEnabled(h) ? " enabled" : " disabled";
        line += " at " + std::to_string(at.x) + "," + std::to_string(at.y) + " size " +
                std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
        line += " text \"" + Shown(TextOf(h)) + "\"";
        const std::vector<std::wstring> entries = EntriesOf(h);
        if (!entries.empty()) {
            line += " entries";
            for (const std::wstring& e : entries)
                line += " \"" + Shown(e) + "\"";
        }
        if (ClassOf(h) == L"ComboBox") {
            const LRESULT sel = SendMessageW(h, CB_GETCURSEL, 0, 0);
            line += " selected " + std::to_string(sel);
        }
        Say(line);
    }
}

// The box's title and texts, then OK. A control whose program is busy
// answers later: it is asked again until ms have passed, never taken for
// an empty one.
bool DumpDialog(HWND dialog, int ms)
{
    Say("dialog: " + Shown(TitleOf(dialog)));
    const DWORD start = GetTickCount();
    std::vector<HWND> parts;
    EnumChildWindows(dialog, CollectChild, reinterpret_cast<LPARAM>(&parts));
    for (HWND h : parts) {
        std::wstring text;
        while (IsWindowVisible(h) && !AskText(h, text)) {
            if (static_cast<int>(GetTickCount() - start) >= ms) {
                Say("FAIL: the dialog box does not answer");
                return false;
            }
            Sleep(20);
        }
        if (IsWindowVisible(h) && !text.empty())
            Say("  " + Utf8(ClassOf(h)) + " \"" + Shown(text) + "\"");
    }
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return WaitFor(5000, [dialog] { return !IsWindow(dialog) || !IsWindowVisible(dialog); });
}

bool Fail(const std::string& why)
{
    Say("FAIL: " + why);
    return false;
}

bool Step(int& i, int argc, char** argv)
{
    const std::string step = argv[i++];
    auto arg = [&](const char* what) -> const char* {
        if (i >= argc) {
            Say("FAIL: " + step + " needs " + what);
            std::exit(2);
        }
        return argv[i++];
    };
    if (step == "window") {
        TopSearch s{Wide(arg("a title")), false, nullptr};
        const int ms = std::atoi(arg("a time limit"));
        if (!WaitFor(ms, [&] {
                EnumWindows(FindTop, reinterpret_cast<LPARAM>(&s));
                return s.found != nullptr;
            }))
            return Fail("no window titled \"" + Utf8(s.title) + "\"");
        g_main = s.found;
        GetWindowThreadProcessId(g_main, &g_process);
        RECT r;
        GetWindowRect(g_main, &r);
        Say("window: " + Utf8(s.title) + " at " + std::to_string(r.left) + "," +
            std::to_string(r.top) + " size " + std::to_string(r.right - r.left) + "x" +
            std::to_string(r.bottom - r.top));
        return true;
    }
    if (g_main == nullptr && step != "sleep" && step != "dump")
        return Fail(step + " before window");
    if (step == "click") {
        const std::wstring label = Wide(arg("a label"));
        HWND b = FindControl(L"Button", label);
        if (b == nullptr)
            return Fail("no button \"" + Utf8(label) + "\"");
        if (!IsWindowEnabled(b))
            return Fail("button \"" + Utf8(label) + "\" is disabled");
        // Posted: the handler may open a modal box, which a sent message
        // would wait for.
        Say("clicked " + std::to_string(UnixMs()));
        PostMessageW(b, BM_CLICK, 0, 0);
        return true;
    }
    if (step == "select") {
        const std::wstring item = Wide(arg("an entry"));
        int index = -1;
        HWND c = ComboWith(item, index);
        if (c == nullptr)
            return Fail("no combo box lists \"" + Utf8(item) + "\"");
        if (!IsWindowEnabled(c))
            return Fail("the combo box with \"" + Utf8(item) + "\" is disabled");
        // What the control tells its parent when a user picks an entry with
        // the arrow keys: the choice is ended, then the selection changed.
        SendMessageW(c, CB_SETCURSEL, index, 0);
        const LONG_PTR id = GetWindowLongPtrW(c, GWLP_ID);
        DWORD_PTR ignored = 0;
        for (WORD code : {static_cast<WORD>(CBN_SELENDOK), static_cast<WORD>(CBN_SELCHANGE)})
            SendMessageTimeoutW(GetParent(c), WM_COMMAND, MAKEWPARAM(id, code),
                                reinterpret_cast<LPARAM>(c), SMTO_ABORTIFHUNG, 5000, &ignored);
        return true;
    }
    if (step == "slider") {
        const int value = std::atoi(arg("a value"));
        HWND s = nullptr;
        for (HWND h : Controls())
            if (ClassOf(h) == TRACKBAR_CLASSW)
                s = h;
        if (s == nullptr)
            return Fail("no track bar");
        SendMessageW(s, TBM_SETPOS, TRUE, value);
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(GetParent(s), WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, value),
                            reinterpret_cast<LPARAM>(s), SMTO_ABORTIFHUNG, 5000, &ignored);
        SendMessageTimeoutW(GetParent(s), WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0),
                            reinterpret_cast<LPARAM>(s), SMTO_ABORTIFHUNG, 5000, &ignored);
        return true;
    }
    if (step == "key") {
        const std::string name = arg("a key");
        const WPARAM vk = name == "F1" ? VK_F1 : name == "F2" ? VK_F2 : 0;
        if (vk == 0)
            return Fail("unknown key " + name);
        const UINT scan = MapVirtualKeyW(static_cast<UINT>(vk), 0);
        PostMessageW(g_main, WM_KEYDOWN, vk, 1 | (scan << 16));
        PostMessageW(g_main, WM_KEYUP, vk, 1 | (scan << 16) | (3u << 30));
        return true;
    }
    if (step == "wait-text" || step == "wait-items") {
        const std::wstring text = Wide(arg("a text"));
        const int ms = std::atoi(arg("a time limit"));
        const bool items = step == "wait-items";
        int index = -1;
        if (!WaitFor(ms, [&] { return items ? ComboWith(text, index, true) != nullptr : ShowsText(text); }))
            return Fail("nothing shows \"" + Utf8(text) + "\"");
        return true;
    }
    if (step == "dialog") {
        TopSearch s{L"", true, nullptr};
        const int ms = std::atoi(arg("a time limit"));
        const DWORD start = GetTickCount();
        if (!WaitFor(ms, [&] {
                EnumWindows(FindTop, reinterpret_cast<LPARAM>(&s));
                return s.found != nullptr;
            }))
            return Fail("no dialog box");
        const int left = ms - static_cast<int>(GetTickCount() - start);
        return DumpDialog(s.found, left > 0 ? left : 0) || Fail("the dialog box did not close");
    }
    if (step == "no-dialog") {
        TopSearch s{L"", true, nullptr};
        EnumWindows(FindTop, reinterpret_cast<LPARAM>(&s));
        if (s.found == nullptr)
            return true;
        DumpDialog(s.found, 5000);
        return Fail("a dialog box is open");
    }
    if (step == "dump") {
        Dump();
        return true;
    }
    if (step == "close") {
        const int ms = std::atoi(arg("a time limit"));
        HWND w = g_main;
        PostMessageW(w, WM_CLOSE, 0, 0);
        if (!WaitFor(ms, [w] { return !IsWindow(w); }))
            return Fail("the window did not close");
        g_main = nullptr;
        return true;
    }
    if (step == "sleep") {
        Sleep(static_cast<DWORD>(std::atoi(arg("milliseconds"))));
        return true;
    }
    Say("FAIL: unknown step " + step);
    std::exit(2);
}

}  // namespace

int main()
{
    // The wide command line: the narrow one is in the ANSI code page, which
    // may not hold the window's Cyrillic texts.
    int argc = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(Utf8(wargv[i]));
    LocalFree(wargv);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    for (int i = 1; i < argc;)
        if (!Step(i, argc, argv.data()))
            return 1;
    return 0;
}
