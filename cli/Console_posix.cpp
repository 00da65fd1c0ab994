#include "cli/Console.h"

#include <csignal>
#include <string>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

void (*s_onStop)() = nullptr;
termios s_savedTerminal{};
bool s_keys = false;

void OnSignal(int)
{
    s_onStop();
}

}  // namespace

void InstallStopHandler(void (*onStop)())
{
    s_onStop = onStop;
    // No SA_RESTART: a wait on the line returns early and the loop looks at
    // the request to stop.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// Terminals take the bytes as they are; the texts are UTF-8 whatever the locale.
void WriteText(std::FILE* stream, const std::string& text)
{
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

bool IsTerminal(std::FILE* stream)
{
    return ::isatty(::fileno(stream)) == 1;
}

std::tm LocalTime(std::time_t when, long& utcOffsetSeconds)
{
    std::tm local{};
    localtime_r(&when, &local);
    utcOffsetSeconds = local.tm_gmtoff;
    return local;
}

bool IsDevicePath(const std::string& port)
{
    return !port.empty() && port[0] == '/';
}

const char* DevicePathExample()
{
    return "/dev/ttyUSB0";
}

const char* StablePortHint()
{
    return "(в скриптах лучше /dev/serial/by-id/...)";
}

bool DeviceExists(const std::string& device)
{
    struct stat st;
    return ::stat(device.c_str(), &st) == 0;
}

void MoveCursorUp(std::FILE* stream, int lines)
{
    if (lines > 0)
        WriteText(stream, "\033[" + std::to_string(lines) + "A\r");
}

bool BeginKeys()
{
    if (s_keys)
        return true;
    if (::isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &s_savedTerminal) != 0)
        return false;
    termios t = s_savedTerminal;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0)
        return false;
    s_keys = true;
    return true;
}

int ReadKey()
{
    if (!s_keys)
        return -1;
    unsigned char c = 0;
    return ::read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
}

void EndKeys()
{
    if (!s_keys)
        return;
    tcsetattr(STDIN_FILENO, TCSANOW, &s_savedTerminal);
    s_keys = false;
}

int TerminalColumns(std::FILE* stream)
{
    winsize w{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &w) != 0)
        return 0;
    return w.ws_col;
}
