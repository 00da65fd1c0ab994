// The stop every subcommand heeds and the checked output it writes through.
#include "cli/CliWork.h"

#include "cli/Console.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"

#include <cerrno>
#include <cstring>

namespace {

std::atomic<bool> s_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets it");
// The first output that failed; set and read on the subcommand's thread.
std::string s_outputFailure;

}  // namespace

std::string PortTrouble(const std::string& device)
{
    if (IsNetworkLine(device.c_str()))
        return "ulmar-cli: " + device + " не отвечает, отказал в соединении или разорвал его\n";
    if (!DeviceExists(device))
        return "ulmar-cli: порт " + device + " не найден\n";
    if (HeldByThisProgram(device))
        return "ulmar-cli: порт " + device + " уже открыт этой программой\n";
    return "ulmar-cli: порт " + device + " занят другой программой или не открывается\n";
}

std::string LineGoneTrouble(const std::string& device)
{
    // Whatever has that name now is not the line: a pseudo-terminal's
    // number, for one, goes to the next program that makes one.
    if (IsNetworkLine(device.c_str()))
        return "ulmar-cli: связь с " + device +
               " потеряна во время наблюдения и до конца не восстановлена\n";
    return "ulmar-cli: порт " + device + " пропал во время наблюдения и до конца не вернулся\n";
}

const std::atomic<bool>* StopFlag()
{
    return &s_stop;
}

void RequestStop()
{
    s_stop.store(true);
}

bool StopRequested()
{
    return s_stop.load();
}

void ClearStop()
{
    RearmStop();
    s_outputFailure.clear();
}

void RearmStop()
{
    s_stop.store(false);
    RearmStopHandler();
}

bool Print(std::FILE* to, const std::string& text)
{
    if (WriteText(to, text))
        return true;
    // Ctrl+C while the reader took nothing: the stop's exit code, not the
    // output's.
    if (errno == EINTR && StopRequested())
        return false;
    OutputFailed(std::string("вывод не записан: ") + std::strerror(errno));
    return false;
}

void OutputFailed(const std::string& what)
{
    if (s_outputFailure.empty())
        s_outputFailure = what;
    RequestStop();
}

bool ReaderStillThere(std::FILE* to)
{
    if (!ReaderGone(to))
        return true;
    OutputFailed(std::string("вывод не записан: ") + std::strerror(EPIPE));
    return false;
}

bool OutputHasFailed()
{
    return !s_outputFailure.empty();
}

const std::string& OutputFailure()
{
    return s_outputFailure;
}
