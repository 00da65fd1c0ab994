// ulmar-cli commission: addresses for new detectors, one after another, and its log.
#include "cli/CliLine.h"

#include "cli/CliLog.h"
#include "cli/CliOutput.h"
#include "cli/CliWork.h"
#include "cli/Console.h"
#include "detector/DetectorLink.h"
#include "detector/ErrorTexts.h"
#include "detector/Protocol.h"
#include "detector/StateDecoding.h"
#include "serial/SerialGate.h"
#include "site/ScanProbe.h"
#include "site/ScanTiming.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr LinkSetting kFactory{19200, 2};
constexpr int kFactoryAddress = 1;
constexpr int kPollMs = 250;  // a few polls a second
// Commissioning is not in a hurry: a generous wait for the first byte keeps
// a slow detector from looking garbled.
constexpr int kTurnaroundMs = 50;

// Before an address is given, nothing may answer there even slowly: the
// check that it is free waits half a second, still far less than the time
// it takes to connect the next detector.
constexpr int kFreeCheckFactor = 500 / kTurnaroundMs;

// A probe that a late answer cannot fool: what is still on the line is read
// away first, and a garbled answer is asked for again with a longer wait.
// Two detectors answering together stay garbled.
ProbeResult SureProbe(LineProbe& probe, int address, int budgetFactor = 1)
{
    probe.TakeStrayInput();
    ProbeResult r = probe.Probe(address, budgetFactor);
    if (r.status == ProbeStatus::Garbled) {
        probe.TakeStrayInput();
        r = probe.Probe(address, std::max(budgetFactor, kRetryBudgetFactor));
    }
    return r;
}

// Sleeps in short steps so that Ctrl+C is seen at once.
void Pause(int ms)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (!StopRequested() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class Commissioning {
public:
    Commissioning(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
                  std::FILE* out, std::FILE* err)
        : o(o), device(device), observer(observer), out(out), err(err), next(o.firstAddress),
          target{o.toSpeed, o.toStopBits},
          // Messages go with the results, unless the results are JSON.
          talk(o.json ? err : out)
    {
    }

    int Run()
    {
        // Through a gateway the new detector is reached at the gateway's own
        // setting: another one could be written but never read back.
        if (PlaceOnWire(device.c_str(), kFactory, kFactoryAddress, o.firstAddress, target) ==
            NewPlace::Unseen) {
            Print(err, "ulmar-cli: скорость и стоп-биты линии " + device + " задаёт её сервер: "
                       "новым извещателям через неё даются только заводские 19200 бит/сек и "
                       "СтопБитов 2\nСправка: ulmar-cli commission --help\n");
            return kExitUsage;
        }
        // The line first: a run that cannot start leaves no log behind.
        if (!line.Take(device.c_str()))
            return PortFailure();
        if (!OpenLog()) {
            CloseLog();
            return kExitFailed;
        }
        Print(talk, "Адреса новым извещателям: с " + std::to_string(next) + ", " +
                        std::to_string(target.baudRate) + " бит/сек, СтопБитов " +
                        std::to_string(target.stopBits) + ".\n"
                        "Подключайте новые извещатели по одному: два новых извещателя на линии "
                        "сразу получили бы один и тот же адрес.\n");
        Waiting();
        int code = kExitOk;
        while (o.count == 0 || done < o.count) {
            if (StopRequested() || !ReaderStillThere(out) || !ReaderStillThere(talk)) {
                code = kExitInterrupted;
                break;
            }
            const int step = Poll();
            if (step != kKeepGoing) {
                code = step;
                break;
            }
        }
        factory.Close();
        line.Release();
        CloseLog();
        if (code == kExitPort || OutputHasFailed())
            return code;
        Print(talk, std::string(code == kExitInterrupted ? "Прервано" : "Готово") +
                        ": выдано адресов: " + std::to_string(done) + "\n");
        return code;
    }

private:
    static constexpr int kKeepGoing = -1;

    bool OpenLog()
    {
        if (o.logFile.empty())
            return true;
        struct stat st;
        const bool fresh = ::stat(o.logFile.c_str(), &st) != 0 || st.st_size == 0;
        log = std::fopen(o.logFile.c_str(), "a");
        if (log == nullptr) {
            Print(err, "ulmar-cli: не открыть журнал " + o.logFile + ": " + std::strerror(errno) + "\n");
            return false;
        }
        // Unbuffered: a line that fails leaves nothing behind to be written
        // after it has been taken back.
        std::setvbuf(log, nullptr, _IONBF, 0);
        return !fresh || Append(LogHeader());
    }

    // Each line reaches the disk before the next detector is connected: a
    // record not kept stops the work, and a line cut short is taken back.
    bool Append(const std::string& text)
    {
        const long long before = FileLength(log);
        const bool whole = std::fputs(text.c_str(), log) != EOF;
        int error = errno;
        if (whole) {
            if (std::fflush(log) == 0 && SyncFile(log))
                return true;
            error = errno;
        }
        CutFile(log, before);
        LogFailed(error);
        return false;
    }

    void LogFailed(int error)
    {
        OutputFailed("журнал " + o.logFile + " не записан: " + std::strerror(error));
    }

    void CloseLog()
    {
        if (log == nullptr)
            return;
        if (std::fclose(log) != 0)
            LogFailed(errno);
        log = nullptr;
    }

    int PortFailure()
    {
        Print(err, std::string(ErrorText(ERR_CONNECT)) + "\n" + PortTrouble(device));
        return kExitPort;
    }

    void Waiting()
    {
        Print(talk, "Ждём новый извещатель (адрес 1, 19200 бит/сек, СтопБитов 2)... "
                    "Ctrl+C - закончить.\n");
    }

    // One poll at the factory setting, and the detector in hand if one answered.
    int Poll()
    {
        if (!factory.IsOpen() && !OpenProbe(factory, kFactory))
            return PortFailure();
        const ProbeResult first = SureProbe(factory, kFactoryAddress);
        if (first.status == ProbeStatus::LineError)
            return PortFailure();
        if (first.status != ProbeStatus::Ok) {
            Report(first);
            Pause(kPollMs);
            return kKeepGoing;
        }
        // Asked twice: a second new detector being connected right now, or
        // noise, shows as a different answer.
        const ProbeResult again = SureProbe(factory, kFactoryAddress);
        if (again.status != ProbeStatus::Ok || again.state != first.state) {
            Report(again.status == ProbeStatus::Ok ? ProbeResult{ProbeStatus::Garbled, 0, 0} : again);
            Pause(kPollMs);
            return kKeepGoing;
        }
        reported = ProbeStatus::Silent;
        quietPolls = 0;
        factory.Close();  // the requests below open the port themselves
        return Commission();
    }

    // Says once what keeps it from writing, until the line has been quiet
    // for a few polls: one quiet poll among garbled ones is a late answer
    // on a busy machine, not the second detector gone.
    void Report(const ProbeResult& r)
    {
        if (r.status == ProbeStatus::Silent) {
            if (++quietPolls >= kQuietPollsToForget)
                reported = ProbeStatus::Silent;
            return;
        }
        quietPolls = 0;
        if (r.status == reported)
            return;
        reported = r.status;
        if (r.status == ProbeStatus::Garbled)
            Print(talk, "На адресе 1 отвечают сразу несколько извещателей (ответы искажены): "
                        "адрес не записан. Оставьте на линии один новый извещатель.\n");
        else if (r.status == ProbeStatus::Exception)
            Print(talk, "По адресу 1 отвечает устройство, которое отказывает в чтении (исключение " +
                            std::to_string(r.exceptionCode) + "): адрес не записан.\n");
    }

    // The next address that nothing answers at under the target settings.
    bool FindFreeAddress()
    {
        LineProbe probe;
        if (!OpenProbe(probe, target))
            return false;
        for (; next <= 247; ++next) {
            if (target == kFactory && next == kFactoryAddress)
                continue;  // where new detectors wait
            const ProbeResult r = SureProbe(probe, next, kFreeCheckFactor);
            if (r.status == ProbeStatus::Silent)
                return true;
            if (r.status == ProbeStatus::LineError)
                return false;
            Print(talk, "Адрес " + std::to_string(next) + " уже отвечает (" +
                            std::to_string(target.baudRate) + " бит/сек, СтопБитов " +
                            std::to_string(target.stopBits) + "): пропущен.\n");
        }
        return true;
    }

    int Commission()
    {
        if (!FindFreeAddress())
            return PortFailure();
        if (next > 247) {
            Print(err, "Свободных адресов больше нет: все до 247 отвечают или выданы.\n");
            return kExitFailed;
        }
        const int address = next;
        LinkWriteOptions options;
        options.writeTiming.firstByteMicros = 1000000;
        options.observer = observer;
        // FindFreeAddress has just heard nothing there, with a longer wait.
        options.lookFirst = false;
        const LinkWriteResult r =
            WriteLink(line, device.c_str(), kFactory, kFactoryAddress, address, target, options);
        switch (r.status) {
        case LinkWriteStatus::LineError:
            return PortFailure();
        case LinkWriteStatus::Withheld:  // refused above, before the run
        case LinkWriteStatus::Refused:
        case LinkWriteStatus::NotConfirmed:
            // Nothing answers at the new settings: the detector still waits
            // at the factory ones, and the address is offered again.
            Print(err, std::string(ErrorText(ERR_WRITE_LINK)) + "\n");
            Waiting();
            return kKeepGoing;
        case LinkWriteStatus::Confirmed:
        case LinkWriteStatus::ConfirmedByRead:
            break;
        }
        ++next;  // given either way: the detector took it
        if (!r.readBack) {
            Print(err, "Запись подтверждена, но извещатель не отвечает с новыми параметрами "
                       "(адрес " + std::to_string(address) + ")\n");
            Waiting();
            return kKeepGoing;
        }
        const uint16_t state = r.state;
        const bool byEcho = r.status == LinkWriteStatus::Confirmed;

        ++done;
        const LinkPoint at{address, target.baudRate, target.stopBits};
        if (log != nullptr &&
            !Append(LogLine({Iso8601(std::time(nullptr)), device, address, target.baudRate,
                             target.stopBits, state, byEcho ? kLogByEcho : kLogByRead}))) {
            Print(err, "Адрес " + std::to_string(address) + " выдан, но в журнал не записан.\n");
            return kExitOutput;
        }
        const DecodedState decoded = DecodeState(state);
        if (o.json)
            Print(out, JsonState(at, state).Text() + "\n");
        Print(talk, std::to_string(done) + ": " + WithoutSurroundingBlanks(decoded.typeText) +
                        " получил адрес " + std::to_string(address) + ", " +
                        std::to_string(target.baudRate) + " бит/сек, СтопБитов " +
                        std::to_string(target.stopBits) + "; " +
                        (byEcho ? "проверено чтением (" : "ответ на запись потерян, проверено чтением (") +
                        decoded.pattern + "). Подключите следующий новый извещатель.\n");
        return kKeepGoing;
    }

    bool OpenProbe(LineProbe& probe, LinkSetting setting)
    {
        if (!probe.Open(line, device.c_str(), setting, kTurnaroundMs))
            return false;
        probe.SetObserver(observer);
        return true;
    }

    const CliOptions& o;
    const std::string& device;
    const ExchangeObserver& observer;
    std::FILE* out;
    std::FILE* err;
    int next;
    LinkSetting target;
    std::FILE* talk;
    std::FILE* log = nullptr;
    LineHold line;
    LineProbe factory;
    int done = 0;
    ProbeStatus reported = ProbeStatus::Silent;
    static constexpr int kQuietPollsToForget = 4;
    int quietPolls = 0;
};

}  // namespace

int RunCommission(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
                  std::FILE* out, std::FILE* err)
{
    Commissioning c(o, device, observer, out, err);
    return c.Run();
}
