// Console.h on POSIX: signals, the terminal's modes and size, files and device paths.
#include "cli/Console.h"

#include "cli/ConsoleKeys.h"
#include "site/WholeFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

void (*s_onStop)() = nullptr;
termios s_savedTerminal{};
bool s_keys = false;
// Atomic, not sig_atomic_t: a scan of several lines reads it on other
// threads than the one the signal lands on.
std::atomic<int> s_stopAsked{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler sets it");

void OnSignal(int signal)
{
    // The first stop lets the exchange in flight end; a second Ctrl+C is
    // the user who will not wait for it. SIGTERM after SIGHUP (a service
    // stopped) is no such hurry.
    if (signal == SIGINT && s_stopAsked.load() != 0) {
        if (s_keys)
            tcsetattr(STDIN_FILENO, TCSANOW, &s_savedTerminal);  // async-signal-safe
        // A report or capture under way keeps the file from before.
        RemoveUnfinishedFiles();
        ::_exit(130);
    }
    const int saved = errno;  // the interrupted thread may be about to read it
    s_stopAsked.store(1);
    s_onStop();
    errno = saved;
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
    sigaction(SIGHUP, &action, nullptr);
    // A closed pipe and a log past the file size limit fail the write
    // instead of killing the program in the middle of a frame.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void RearmStopHandler()
{
    s_stopAsked = 0;
}

void InterruptThread(std::thread& thread)
{
    // SIGHUP: a first stop whatever came before, never the second Ctrl+C.
    pthread_kill(thread.native_handle(), SIGHUP);
}

// Terminals take the bytes as they are; the texts are UTF-8 whatever the
// locale. The descriptor is written itself, so that Ctrl+C during a write
// blocked on a full pipe is seen as the stop it is.
bool WriteText(std::FILE* stream, const std::string& text)
{
    if (std::ferror(stream))
        return false;  // an earlier write failed: its errno is gone
    if (std::fflush(stream) != 0)  // what stdio holds goes first
        return false;
    using Steady = std::chrono::steady_clock;
    // All the writes after a stop share one wait: the summary and the last
    // events do not wait for a reader that took nothing each in turn.
    static Steady::time_point giveUp = Steady::time_point::max();
    const int fd = ::fileno(stream);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t chunk = text.size() - at;
        if (s_stopAsked != 0) {
            // Stopping: a reader that takes nothing must not hold the end.
            const Steady::time_point now = Steady::now();
            if (giveUp == Steady::time_point::max())
                giveUp = now + std::chrono::milliseconds(kStoppedWriteMs);
            const long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now).count();
            pollfd p{fd, POLLOUT, 0};
            // Past the wait, a reader with room still takes the text.
            const int ready = ::poll(&p, 1, static_cast<int>(std::max(0LL, left)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                errno = EINTR;
                return false;
            }
            // A pipe that polls writable takes this much without blocking.
            chunk = std::min<std::size_t>(chunk, PIPE_BUF);
        }
        const ssize_t n = ::write(fd, text.data() + at, chunk);
        if (n > 0)
            at += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;  // the stop is looked at above
        else {
            if (n == 0)
                errno = EIO;
            return false;
        }
    }
    return true;
}

bool ReaderGone(std::FILE* stream)
{
    // Only a pipe's write end reports POLLERR when its reader has closed it.
    pollfd p{::fileno(stream), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

bool SyncFile(std::FILE* file)
{
    return ::fsync(::fileno(file)) == 0 || errno == EINVAL;
}

long long FileLength(std::FILE* file)
{
    struct stat st;
    if (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<long long>(st.st_size);
}

void CutFile(std::FILE* file, long long length)
{
    if (length >= 0)
        if (::ftruncate(::fileno(file), static_cast<off_t>(length)) != 0) {
            // The write has failed already and is reported as such.
        }
}

bool IsTerminal(std::FILE* stream)
{
    return ::isatty(::fileno(stream)) == 1;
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

InputReader::InputReader(const std::string& path)
{
    handle_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    opened_ = handle_ >= 0;
}

InputReader::~InputReader()
{
    if (opened_)
        ::close(static_cast<int>(handle_));
}

long InputReader::Read(char* buffer, std::size_t size, int waitMs)
{
    const int fd = static_cast<int>(handle_);
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready == 0 || (ready < 0 && errno == EINTR))
        return kNothingYet;
    if (ready < 0 || (p.revents & POLLNVAL) != 0)
        return kFailed;
    // Read only once poll has said so: a FIFO whose writer has not come yet
    // reads as its end.
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0)
        return static_cast<long>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kNothingYet : kFailed;
}

std::string ComPortDevice(const std::string&, const std::string& listed)
{
    return listed;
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
    unsigned char c[4] = {};
    if (::read(STDIN_FILENO, c, 1) != 1)
        return -1;
    if (c[0] == 27) {
        // A function or arrow key is Esc and the rest at once ("\033[A",
        // "\033[18~", "\033OP"): the rest would read as letters. Esc alone
        // stays Esc.
        unsigned char b = 0;
        if (::read(STDIN_FILENO, &b, 1) != 1)
            return 27;
        if (b == 'O') {
            // Its final byte read away; a cut sequence has none to read.
            if (::read(STDIN_FILENO, &b, 1) != 1)
                return -1;
        } else if (b == '[') {
            // Parameters, then the final byte; none is longer than this.
            for (int i = 0; i < 16 && ::read(STDIN_FILENO, &b, 1) == 1; ++i)
                if (b >= 0x40 && b <= 0x7E)
                    break;
        }
        return -1;
    }
    // A character of several bytes comes in one piece.
    const std::size_t n = Utf8Length(c[0]);
    for (std::size_t i = 1; i < n; ++i)
        if (::read(STDIN_FILENO, c + i, 1) != 1)
            return -1;
    return Utf8CodePoint(c, n);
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
