// ulmar-cli commission: addresses for new detectors, one after another, and its log.
#include "cli/CliLine.h"

#include "cli/CliLog.h"
#include "cli/CliOutput.h"
#include "cli/CliWork.h"
#include "cli/Console.h"
#include "detector/ErrorTexts.h"
#include "detector/Protocol.h"
#include "detector/StateDecoding.h"
#include "site/Commission.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace {

// The work itself is site/Commission's; this says each step in the
// terminal and keeps the log.
class CliCommissioning {
public:
    // o and device are kept by reference, so both must outlive this object; RunCommission builds
    // it and runs it within one scope.
    CliCommissioning(const CliOptions& o, const std::string& device,
                     const ExchangeObserver& observer, std::FILE* out, std::FILE* err)
        : o(o), device(device), out(out), err(err),
          // Messages go with the results, unless the results are JSON.
          talk(o.json ? err : out), work(Options(o, device, observer))
    {
    }

    int Run()
    {
        // Begin is asked before the log is opened, so a refused setting or an unopened port leaves
        // neither a log file nor a header behind.
        switch (work.Begin()) {
        case CommissionBegin::SettingFixed:
            // SettingFixed ends the run with the usage exit code: through such a line only the
            // factory 19200 bit/s and 2 stop bits could be given.
            Print(err, "ulmar-cli: скорость и стоп-биты линии " + device + " задаёт её сервер: "
                       "новым извещателям через неё даются только заводские 19200 бит/сек и "
                       "СтопБитов 2\nСправка: ulmar-cli commission --help\n");
            return kExitUsage;
        case CommissionBegin::PortFailure:
            return PortFailure();  // the line first: a run that cannot start leaves no log
        case CommissionBegin::Ok:
            break;
        }
        // When only the header failed, the file is already open, so CloseLog runs on this path
        // too.
        if (!OpenLog()) {
            CloseLog();
            return kExitFailed;
        }
        Print(talk, "Адреса новым извещателям: с " + std::to_string(o.firstAddress) + ", " +
                        std::to_string(o.toSpeed) + " бит/сек, СтопБитов " +
                        std::to_string(o.toStopBits) + ".\n"
                        "Подключайте новые извещатели по одному: два новых извещателя на линии "
                        "сразу получили бы один и тот же адрес.\n");
        // The first callback is the stop test: it is true on Ctrl+C or when out or talk has lost
        // its reader. Step prints each event, and Keep answers whether the detector's log line was
        // kept.
        const CommissionEnd end = work.Run(
            [this] { return StopRequested() || !ReaderStillThere(out) || !ReaderStillThere(talk); },
            [this](const CommissionEvent& e) { Step(e); },
            [this](const CommissionedDetector& d) { return Keep(d); });
        // The log is closed before the outcome is chosen, so a failed close already counts in
        // OutputHasFailed below.
        CloseLog();
        int code = kExitOk;
        switch (end) {
        case CommissionEnd::Done:
            break;
        case CommissionEnd::Stopped:
            code = kExitInterrupted;
            break;
        case CommissionEnd::PortFailure:
            return PortFailure();
        case CommissionEnd::NoFreeAddress:
            Print(err, "Свободных адресов больше нет: все до 247 отвечают или выданы.\n");
            code = kExitFailed;
            break;
        case CommissionEnd::NotKept:
            // Keep has already said on err which address was given but not logged.
            return kExitOutput;
        }
        // Once any output has failed, the closing tally is left out, but the exit code chosen
        // above is kept.
        if (OutputHasFailed())
            return code;
        // A run stopped after three detectors prints "Прервано: выдано адресов: 3".
        Print(talk, std::string(code == kExitInterrupted ? "Прервано" : "Готово") +
                        ": выдано адресов: " + std::to_string(work.Done()) + "\n");
        return code;
    }

private:
    // target is the link setting written to each new detector, and count is the --count limit.
    static CommissionOptions Options(const CliOptions& o, const std::string& device,
                                     const ExchangeObserver& observer)
    {
        CommissionOptions c;
        c.device = device;
        c.firstAddress = o.firstAddress;
        c.target = LinkSetting{o.toSpeed, o.toStopBits};
        c.count = o.count;
        c.observer = observer;
        return c;
    }

    std::string Setting() const
    {
        return std::to_string(o.toSpeed) + " бит/сек, СтопБитов " + std::to_string(o.toStopBits);
    }

    // Progress goes to talk, while a write that was not confirmed or not read back goes to err;
    // Found prints nothing.
    void Step(const CommissionEvent& e)
    {
        switch (e.step) {
        case CommissionStep::Waiting:
            Print(talk, "Ждём новый извещатель (адрес 1, 19200 бит/сек, СтопБитов 2)... "
                        "Ctrl+C - закончить.\n");
            break;
        case CommissionStep::Found:
            break;
        case CommissionStep::Garbled:
            Print(talk, "На адресе 1 отвечают сразу несколько извещателей (ответы искажены): "
                        "адрес не записан. Оставьте на линии один новый извещатель.\n");
            break;
        case CommissionStep::Exception:
            Print(talk, "По адресу 1 отвечает устройство, которое отказывает в чтении (исключение " +
                            std::to_string(e.exceptionCode) + "): адрес не записан.\n");
            break;
        case CommissionStep::Taken:
            Print(talk, "Адрес " + std::to_string(e.address) + " уже отвечает (" + Setting() +
                            "): пропущен.\n");
            break;
        case CommissionStep::NotConfirmed:
            Print(err, std::string(ErrorText(ERR_WRITE_LINK)) + "\n");
            break;
        case CommissionStep::NoReadBack:
            Print(err, "Запись подтверждена, но извещатель не отвечает с новыми параметрами "
                       "(адрес " + std::to_string(e.address) + ")\n");
            break;
        case CommissionStep::Written: {
            const DecodedState decoded = DecodeState(e.state);
            // Under --json only a written detector becomes a JSON object on out; every other step
            // is text on talk or err.
            if (o.json)
                Print(out, JsonState(LinkPoint{e.address, o.toSpeed, o.toStopBits}, e.state).Text() +
                               "\n");
            // byEcho picks the wording: either the write's own reply came back, or only the read
            // that followed confirmed it.
            Print(talk, std::to_string(e.done) + ": " + WithoutSurroundingBlanks(decoded.typeText) +
                            " получил адрес " + std::to_string(e.address) + ", " + Setting() + "; " +
                            (e.byEcho ? "проверено чтением ("
                                      : "ответ на запись потерян, проверено чтением (") +
                            decoded.pattern + "). Подключите следующий новый извещатель.\n");
            break;
        }
        }
    }

    // With no --log every detector counts as kept; otherwise it counts only when its line reached
    // the disk.
    bool Keep(const CommissionedDetector& d)
    {
        if (log == nullptr || Append(LogLine(device, d)))
            return true;
        Print(err, "Адрес " + std::to_string(d.address) + " выдан, но в журнал не записан.\n");
        return false;
    }

    bool OpenLog()
    {
        if (o.logFile.empty())
            return true;
        struct stat st;
        // This is decided before fopen because mode "a" creates a missing file. A missing or empty
        // file gets the header first, and one with content is appended to as it is.
        const bool fresh = ::stat(o.logFile.c_str(), &st) != 0 || st.st_size == 0;
        log = std::fopen(o.logFile.c_str(), "a");
        if (log == nullptr) {
            Print(err, "ulmar-cli: не открыть журнал " + o.logFile + ": " + std::strerror(errno) + "\n");
            return false;
        }
        // Unbuffered: a line that fails leaves nothing behind to be written
        // after it has been taken back.
        std::setvbuf(log, nullptr, _IONBF, 0);
        // If the header cannot be written, OpenLog is false and Run ends before any detector is
        // touched.
        return !fresh || Append(LogHeader());
    }

    // Each line reaches the disk before the next detector is connected: a
    // record not kept stops the work, and a line cut short is taken back.
    bool Append(const std::string& text)
    {
        // The length is taken before writing so a failed or partial line can be cut back to it.
        // errno is saved at once because fflush and SyncFile may change it.
        const long long before = FileLength(log);
        const bool whole = std::fputs(text.c_str(), log) != EOF;
        int error = errno;
        if (whole) {
            if (std::fflush(log) == 0 && SyncFile(log))
                return true;
            // errno now comes from whichever of fflush and SyncFile failed.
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
        // A failed close is still a log not written and is reported the same way.
        if (std::fclose(log) != 0)
            LogFailed(errno);
        log = nullptr;
    }

    // Used both for a port that fails at the start and for one that fails mid-run: the connection
    // error, then PortTrouble's hint for this device, and exit kExitPort.
    int PortFailure()
    {
        Print(err, std::string(ErrorText(ERR_CONNECT)) + "\n" + PortTrouble(device));
        return kExitPort;
    }

    const CliOptions& o;
    const std::string& device;
    std::FILE* out;
    std::FILE* err;
    // talk is err under --json, so out carries only JSON lines.
    std::FILE* talk;
    // Null without --log, and null again once CloseLog has run.
    std::FILE* log = nullptr;
    // Built in the initializer list from Options, after the stream fields, in declaration order.
    Commissioning work;
};

}  // namespace

int RunCommission(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
                  std::FILE* out, std::FILE* err)
{
    CliCommissioning c(o, device, observer, out, err);
    return c.Run();
}
