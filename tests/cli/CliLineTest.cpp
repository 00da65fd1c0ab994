// The scan and the commissioning of new detectors, through the real program
// against the emulator on a pseudo-terminal.
#include "tests/cli/CliProcess.h"

#include "cli/CliRun.h"
#include "emulator/DetectorLine.h"
#include "support/Descriptors.h"
#include "support/PtyDir.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstring>
#include <thread>

using clitest::CliProcess;
using clitest::Finished;
using clitest::Spawn;
using clitest::TempDir;

namespace {

using texttest::Lines;
using texttest::ReadFile;

// Counts the frames the emulator has seen whose second byte is 0x06, the byte these tests take as
// marking an address write. The size check keeps a one-byte frame from being indexed past its end.
size_t CountWrites(const emu::DetectorLine& line)
{
    size_t n = 0;
    for (const emu::Bytes& f : line.Frames())
        n += f.size() > 1 && f[1] == 0x06;
    return n;
}

// The log's fields after the time: port, address, speed, stop bits, type, state.
std::string AfterTime(const std::string& logLine)
{
    // Returns everything after the first comma. With no comma, find gives npos and npos + 1 wraps
    // to 0, so the whole line comes back. For "T,P,2" it returns "P,2".
    return logLine.substr(logLine.find(',') + 1);
}

// Checks only the shape of the time field, not its values. It must be 25 characters laid out as
// yyyy-mm-ddThh:mm:ss+hh:mm, with separators at offsets 4, 7, 10, 13 and 16, the offset's sign at
// 19 and a colon at 22.
bool LooksLikeIsoTime(const std::string& logLine)
{
    const std::string t = logLine.substr(0, logLine.find(','));
    return t.size() == 25 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' &&
           t[16] == ':' && (t[19] == '+' || t[19] == '-') && t[22] == ':';
}


// True once one of the process's threads sits in write(2) on its output.
bool SomeThreadWritesOutput(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // If the process has already gone, the directory cannot be opened and the answer is false.
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return false;
    // The per-thread syscall file starts with the number of the call in progress, followed by its
    // arguments in hex. A prefix made of the write call's number and a first argument of 0x1
    // therefore means a write to descriptor 1, standard output.
    const std::string writing = std::to_string(SYS_write) + " 0x1 ";
    bool found = false;
    // The check skips "." and "..". Once found is true, the || stops any further file from being
    // read. rfind(writing, 0) == 0 is a starts-with test.
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            found = found || ReadFile(tasks + "/" + e->d_name + "/syscall").rfind(writing, 0) == 0;
    closedir(dir);
    return found;
}

// The program must confirm the first address by reading it back and still count that detector. The
// second detector joined must then get address 3, with address 2 not reported as already
// answering.
TEST(Commission, ALostEchoLosesNoDetector)
{
    // The first detector takes its address but its echo is lost on the way.
    emu::DetectorLine line({});
    line.Start();
    TempDir dir;
    const std::string log = dir.path + "/site.csv";
    // The fault is armed before the program starts, so it is already in place for the first
    // address write.
    line.InjectFault(emu::LineFault::DropEcho);
    line.Join({1, 0x0800, 19200, 2}, 300);

    CliProcess cli({"commission", "--port", line.SlavePath(), "--first-address", "2", "--count",
                    "2", "--log", log});
    // The second detector joins only once the first report line appears. Two fresh detectors
    // answering at once would be refused, as TwoFreshDetectorsAtOnceAreRefused shows.
    ASSERT_TRUE(cli.WaitForOutput("\n1: ", 5000)) << cli.OutSoFar();
    line.Join({1, 0x0000, 19200, 2}, 200);
    const Finished f = cli.Wait(8000);
    EXPECT_EQ(0, f.status) << f.out << f.err;
    EXPECT_NE(std::string::npos,
              f.out.find("\n1: ИПП 3ИК получил адрес 2, 19200 бит/сек, СтопБитов 2; ответ на запись "
                         "потерян, проверено чтением (00001000 00000000)."))
        << f.out;
    // The next one gets the next address: the first is not taken for a stranger.
    EXPECT_NE(std::string::npos, f.out.find("\n2: ИПП ИК/УФ получил адрес 3,")) << f.out;
    EXPECT_EQ(std::string::npos, f.err.find("уже отвечает")) << f.err;
    const std::vector<std::string> logLines = Lines(ReadFile(log));
    // The log holds a header plus one row per detector. Status read_only marks the detector
    // confirmed only by reading, and 2048 is 0x0800 in decimal.
    ASSERT_EQ(3u, logLines.size()) << ReadFile(log);
    EXPECT_EQ(line.SlavePath() + ",2,19200,2,ИПП 3ИК,2048,read_only", AfterTime(logLines[1]));
    EXPECT_EQ(line.SlavePath() + ",3,19200,2,ИПП ИК/УФ,0,echo", AfterTime(logLines[2]));
}

TEST(Commission, ThreeDetectorsJoiningOneAfterAnotherGetThreeAddresses)
{
    emu::DetectorLine line({});
    line.SetWireTiming(true);  // answers take the wire's own time, as on a real line
    line.Start();
    TempDir dir;
    const std::string log = dir.path + "/site.csv";
    // These states decide the type the program reports. Per the log check below, a state with bit
    // 0x0800 set is expected as "ИПП 3ИК" and any other as "ИПП ИК/УФ".
    const uint16_t states[] = {0x0800, 0x0000, 0x0200};
    line.Join({1, states[0], 19200, 2}, 300);

    CliProcess cli({"commission", "--port", line.SlavePath(), "--first-address", "2", "--count",
                    "3", "--log", log});
    // Each new detector is connected once the one before has its address.
    ASSERT_TRUE(cli.WaitForOutput("\n1: ", 5000)) << cli.OutSoFar();
    line.Join({1, states[1], 19200, 2}, 200);
    ASSERT_TRUE(cli.WaitForOutput("\n2: ", 5000)) << cli.OutSoFar();
    line.Join({1, states[2], 19200, 2}, 200);
    const Finished f = cli.Wait(8000);
    EXPECT_EQ(0, f.status) << f.out << f.err;

    // Each detector, in join order, must end with address 2 + i while keeping its state, speed and
    // stop bits.
    ASSERT_EQ(3u, line.DetectorCount());
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ((emu::DetectorConfig{static_cast<int>(2 + i), states[i], 19200, 2}), line.Detector(i));

    const std::vector<std::string> logLines = Lines(ReadFile(log));
    ASSERT_EQ(4u, logLines.size()) << ReadFile(log);
    EXPECT_EQ("time,port,address,speed,stop_bits,type,state,status", logLines[0]);
    for (size_t i = 0; i < 3; ++i) {
        const emu::DetectorConfig d = line.Detector(i);
        // The time is checked only for shape because it changes on every run. The rest of the row
        // is built from the emulator's own view of each detector, so a wrong address written to
        // the line shows up here.
        EXPECT_TRUE(LooksLikeIsoTime(logLines[1 + i])) << logLines[1 + i];
        EXPECT_EQ(line.SlavePath() + "," + std::to_string(d.address) + "," + std::to_string(d.baud) +
                      "," + std::to_string(d.stopBits) + "," +
                      (d.state & 0x0800 ? "ИПП 3ИК" : "ИПП ИК/УФ") + "," + std::to_string(d.state) +
                      ",echo",
                  AfterTime(logLines[1 + i]));
    }
    EXPECT_NE(std::string::npos, f.out.find("Подключайте новые извещатели по одному")) << f.out;
    EXPECT_NE(std::string::npos,
              f.out.find("\n1: ИПП 3ИК получил адрес 2, 19200 бит/сек, СтопБитов 2; проверено чтением "
                         "(00001000 00000000). Подключите следующий новый извещатель.\n"))
        << f.out;
    EXPECT_NE(std::string::npos, f.out.find("\n3: ИПП ИК/УФ получил адрес 4,")) << f.out;
    EXPECT_NE(std::string::npos, f.out.find("Готово: выдано адресов: 3\n")) << f.out;

    // A second run appends to the log without a second header.
    line.Join({1, 0x0800, 19200, 2}, 200);
    const Finished again = clitest::Cli({"commission", "--port", line.SlavePath(),
                                         "--first-address", "2", "--count", "1", "--log", log,
                                         "--json"},
                                        8000);
    EXPECT_EQ(0, again.status) << again.err;
    // 2, 3 and 4 answer already: each is reported and skipped.
    for (int taken : {2, 3, 4})
        EXPECT_NE(std::string::npos, again.err.find("Адрес " + std::to_string(taken) +
                                                    " уже отвечает (19200 бит/сек, СтопБитов 2): пропущен.\n"))
            << again.err;
    // The JSON result must be the very first thing on standard output. Address 5 follows from 2, 3
    // and 4 being skipped.
    EXPECT_EQ(0u, again.out.find("{\"address\":5,\"speed\":19200,\"stop_bits\":2,\"state\":2048,")) << again.out;
    const std::vector<std::string> more = Lines(ReadFile(log));
    // The log now has five lines: the single header, three rows from the first run and this one.
    ASSERT_EQ(5u, more.size());
    EXPECT_EQ(line.SlavePath() + ",5,19200,2,ИПП 3ИК,2048,echo", AfterTime(more[4]));
}

TEST(Commission, OtherTargetSettingsAndATakenAddress)
{
    // Address 3 is taken at the target settings, address 4 only at others.
    emu::DetectorLine line({{3, 0x0800, 9600, 1}, {4, 0x0800, 19200, 2}});
    line.SetWireTiming(true);
    line.Start();
    // The fresh detector joins at address 1 with the line's common 19200/2 settings. --to-speed
    // and --to-stop-bits set what it is moved to.
    line.Join({1, 0x0000, 19200, 2}, 200);
    const Finished f = clitest::Cli({"commission", "--port", line.SlavePath(), "--first-address",
                                     "3", "--count", "1", "--to-speed", "9600", "--to-stop-bits",
                                     "1"},
                                    8000);
    EXPECT_EQ(0, f.status) << f.err;
    EXPECT_NE(std::string::npos,
              f.out.find("Адрес 3 уже отвечает (9600 бит/сек, СтопБитов 1): пропущен.\n"))
        << f.out;
    // Index 2 is the joined detector, after the two given at construction. It takes address 4
    // because the detector already there answers only at 19200/2, which the check at the target
    // settings does not count.
    EXPECT_EQ((emu::DetectorConfig{4, 0x0000, 9600, 1}), line.Detector(2));
    EXPECT_NE(std::string::npos, f.out.find("1: ИПП ИК/УФ получил адрес 4, 9600 бит/сек, СтопБитов 1;"))
        << f.out;
}

TEST(Commission, ALateAnswerDoesNotSpillOntoTheNextAddress)
{
    // Address 5 answers later than the first wait: its answer must count
    // for 5 and not make the silent 6 look taken.
    emu::DetectorLine line({{5, 0x0800, 19200, 2, 90}});
    line.SetWireTiming(true);
    line.Start();
    line.Join({1, 0x0000, 19200, 2}, 200);
    const Finished f = clitest::Cli({"commission", "--port", line.SlavePath(), "--first-address",
                                     "5", "--count", "1"},
                                    8000);
    EXPECT_EQ(0, f.status) << f.err;
    EXPECT_NE(std::string::npos, f.out.find("Адрес 5 уже отвечает")) << f.out;
    EXPECT_EQ(std::string::npos, f.out.find("Адрес 6 уже отвечает")) << f.out;
    // Index 1 is the joined detector. It gets address 6, which shows the late answer from 5 was
    // not carried over to the probe of 6.
    EXPECT_EQ((emu::DetectorConfig{6, 0x0000, 19200, 2}), line.Detector(1));
}

TEST(Commission, TwoFreshDetectorsAtOnceAreRefused)
{
    // Two fresh detectors both sit at address 1 with the same settings, so a write to address 1
    // would reach both.
    emu::DetectorLine line({{1, 0x0800, 19200, 2}, {1, 0x0000, 19200, 2}});
    line.SetWireTiming(true);
    line.Start();
    TempDir dir;
    const std::string log = dir.path + "/site.csv";
    CliProcess cli({"commission", "--port", line.SlavePath(), "--first-address", "2", "--log", log});
    ASSERT_TRUE(cli.WaitForOutput("отвечают сразу несколько извещателей", 5000)) << cli.OutSoFar();
    // It goes on waiting, polling, and never writes.
    const size_t polls = line.Frames().size();
    ASSERT_TRUE(line.WaitForFrames(polls + 3, 3000));
    cli.Signal(SIGINT);
    const Finished f = cli.Wait(3000);
    // 130 is the exit status every stop signal leads to in these tests.
    EXPECT_EQ(130, f.status);
    EXPECT_EQ(0u, CountWrites(line));
    EXPECT_EQ((emu::DetectorConfig{1, 0x0800, 19200, 2}), line.Detector(0));
    EXPECT_EQ((emu::DetectorConfig{1, 0x0000, 19200, 2}), line.Detector(1));
    // The log was created and given its header at the start, but holds no row because no address
    // was given.
    EXPECT_EQ("time,port,address,speed,stop_bits,type,state,status\n", ReadFile(log));
    // Said once, not at every poll.
    const size_t first = f.out.find("отвечают сразу несколько");
    EXPECT_EQ(std::string::npos, f.out.find("отвечают сразу несколько", first + 1)) << f.out;
    EXPECT_NE(std::string::npos, f.out.find("Прервано: выдано адресов: 0\n")) << f.out;
}

// For each stop signal, a run that is interrupted during an address write must still finish that
// detector, log it and count it.
TEST(Commission, StopSignalsFinishTheDetectorInHand)
{
    // Ctrl+C, a stop of the service, a dropped SSH session.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        emu::DetectorLine line({});
        std::atomic<pid_t> cliPid{0};
        // The signal comes the moment the address write reaches the detector.
        line.SetMonitor([&cliPid, signal](const emu::Traffic& t) {
            if (!t.sent && t.bytes.size() > 1 && t.bytes[1] == 0x06 && cliPid != 0)
                kill(cliPid, signal);
        });
        line.Start();
        TempDir dir;
        const std::string log = dir.path + "/site.csv";
        line.Join({1, 0x0800, 19200, 2}, 300);
        CliProcess cli({"commission", "--port", line.SlavePath(), "--first-address", "10", "--log", log});
        cliPid = cli.Pid();
        const Finished f = cli.Wait(8000);
        EXPECT_EQ(130, f.status) << f.out << f.err;
        // Although the signal came during the write, the detector ends at address 10, its row is
        // logged with status echo, and the count reported is 1.
        EXPECT_EQ((emu::DetectorConfig{10, 0x0800, 19200, 2}), line.Detector(0));
        const std::vector<std::string> logLines = Lines(ReadFile(log));
        ASSERT_EQ(2u, logLines.size());
        EXPECT_EQ(line.SlavePath() + ",10,19200,2,ИПП 3ИК,2048,echo", AfterTime(logLines[1]));
        EXPECT_NE(std::string::npos, f.out.find("1: ИПП 3ИК получил адрес 10,")) << f.out;
        EXPECT_NE(std::string::npos, f.out.find("Прервано: выдано адресов: 1\n")) << f.out;
    }
}

TEST(Commission, BusyPortAndBadLog)
{
    emu::DetectorLine line({});
    line.Start();
    serialtest::PtyDir dir;
    // The port is held as another program would hold it, so the program's own open fails. It is
    // released before the next run.
    const int held = dir.Hold(line.SlavePath(), true);
    TempDir logDir;
    const std::string log = logDir.path + "/site.csv";
    const Finished busy = clitest::Cli({"commission", "--port", line.SlavePath(), "--first-address",
                                        "2", "--log", log});
    // A port that cannot be opened gives exit 3, the same code ALineThatGoesAwayEndsIt expects
    // when a port fails during a scan.
    EXPECT_EQ(3, busy.status);
    EXPECT_EQ("Невозможно соединиться с ведомым\nulmar-cli: порт " + line.SlavePath() +
                  " занят другой программой или не открывается\n",
              busy.err);
    EXPECT_NE(0, access(log.c_str(), F_OK));  // nothing started, no log made
    dir.Release(held);

    const Finished badLog = clitest::Cli({"commission", "--port", line.SlavePath(),
                                          "--first-address", "2", "--log", "/nonexistent/dir/x.csv"});
    // A log that cannot be opened gives exit 1, and the message carries the system's error text.
    EXPECT_EQ(1, badLog.status);
    EXPECT_EQ("ulmar-cli: не открыть журнал /nonexistent/dir/x.csv: No such file or directory\n",
              badLog.err);
    // Neither run sent a single frame to the line.
    EXPECT_TRUE(line.Frames().empty());
}

}  // namespace

namespace {

TEST(Scan, FindsTheDetectorsInBothForms)
{
    // Address 3 with state 0x0801 (2049) and address 9 with state 0 sit at different speeds and
    // stop bits. Both settings must be tried for both detectors to be found.
    emu::DetectorLine line({{3, 0x0801, 19200, 2}, {9, 0x0000, 9600, 1}});
    line.Start();
    const Finished json = clitest::Cli({"scan", "--port", line.SlavePath(), "--from", "1", "--to",
                                        "12", "--speeds", "19200,9600", "--json"},
                                       30000);
    EXPECT_EQ(0, json.status) << json.err;
    // One JSON object per line is expected, address 3 first and then 9. The bits field shows the
    // state's high byte, then its low byte, in binary: 0x0801 gives 00001000 00000001.
    EXPECT_EQ(
        "{\"address\":3,\"speed\":19200,\"stop_bits\":2,\"state\":2049,\"bits\":\"00001000 00000001\","
        "\"type\":\"ИПП 3ИК\",\"lines\":[\"Подогрев вкл\",\"Чувствительность высокая\","
        "\"Самотестирование вкл\",\"Перегрузки нет\",\"Режим Пожар\"],\"status\":\"ok\"}\n"
        "{\"address\":9,\"speed\":9600,\"stop_bits\":1,\"state\":0,\"bits\":\"00000000 00000000\","
        "\"type\":\"ИПП ИК/УФ\",\"lines\":[\"Чувствительность высокая\",\"Самотестирование вкл\","
        "\"Перегрузки нет\",\"Дежурный режим\"],\"status\":\"ok\"}\n",
        json.out);
    EXPECT_EQ("", json.err);  // no progress line when standard error is no terminal

    // A single speed and stop-bits value narrow this run to three probes. The text line carries
    // the same data as the JSON.
    const Finished human = clitest::Cli({"scan", "--port", line.SlavePath(), "--from", "2", "--to",
                                         "4", "--speeds", "19200", "--stop-bits", "2"});
    EXPECT_EQ(0, human.status) << human.err;
    EXPECT_EQ("Адрес 3, 19200 бит/сек, СтопБитов 2: 00001000 00000001, ИПП 3ИК, Подогрев вкл, "
              "Чувствительность высокая, Самотестирование вкл, Перегрузки нет, Режим Пожар\n",
              human.out);

    // --first: the scan ends at the first detector that answers.
    const Finished first = clitest::Cli({"scan", "--port", line.SlavePath(), "--from", "1", "--to",
                                         "12", "--speeds", "9600,19200", "--first", "--json"},
                                        30000);
    EXPECT_EQ(0, first.status) << first.err;
    // Although 9600 is listed first, the first find expected is address 3 at 19200, and address 9
    // never shows.
    EXPECT_EQ(0u, first.out.find("{\"address\":3,\"speed\":19200,")) << first.out;
    EXPECT_EQ(std::string::npos, first.out.find("\"address\":9,")) << first.out;

    const Finished nothing = clitest::Cli({"scan", "--port", line.SlavePath(), "--from", "4", "--to",
                                           "8", "--speeds", "19200,9600"});
    // When nothing answers, the exit code is 1, the message goes to standard error and standard
    // output stays empty.
    EXPECT_EQ(1, nothing.status);
    EXPECT_EQ("", nothing.out);
    EXPECT_EQ("Извещатели не найдены\n", nothing.err);
}

TEST(Scan, GarbledAndExceptionAnswersHaveNoState)
{
    {
        // Two detectors at the same address and settings answer over each other. The scan reports
        // this as garbled, with no state fields.
        emu::DetectorLine line({{4, 0x0800, 19200, 2}, {4, 0x0000, 19200, 2}});
        line.Start();
        const Finished f = clitest::Cli({"scan", "--port", line.SlavePath(), "--from", "3", "--to",
                                         "5", "--speeds", "19200", "--stop-bits", "2", "--json"});
        EXPECT_EQ(0, f.status) << f.err;
        EXPECT_EQ("{\"address\":4,\"speed\":19200,\"stop_bits\":2,\"status\":\"garbled\"}\n", f.out);
    }
    // A device that refuses every read with exception 2.
    emu::DetectorConfig refusing{7, 0, 38400, 1};
    // Exception code 2 comes back as status exception in the JSON and, in the text form, with its
    // number.
    refusing.refuseWith = 0x02;
    emu::DetectorLine line({refusing});
    line.Start();
    const Finished f = clitest::Cli({"scan", "--port", line.SlavePath(), "--from", "7", "--to", "7",
                                     "--speeds", "38400", "--stop-bits", "1", "--json"});
    EXPECT_EQ(0, f.status) << f.err;
    EXPECT_EQ("{\"address\":7,\"speed\":38400,\"stop_bits\":1,\"status\":\"exception\"}\n", f.out);
    const Finished human = clitest::Cli({"scan", "--port", line.SlavePath(), "--from", "7", "--to",
                                         "7", "--speeds", "38400", "--stop-bits", "1"});
    EXPECT_EQ("Адрес 7, 38400 бит/сек, СтопБитов 1: отвечает отказом (исключение 2)\n", human.out);
}

TEST(Scan, ProgressLineOnATerminalOnly)
{
    emu::DetectorLine line({{3, 0x0801, 19200, 2}});
    line.Start();
    serialtest::PtyDir dir;
    const std::string terminal = dir.NewPty();
    // The slave side of a fresh pseudo-terminal becomes the program's standard error, so the
    // program sees a terminal there.
    const int errFd = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(errFd, 0);
    CliProcess cli({"scan", "--port", line.SlavePath(), "--from", "1", "--to", "30", "--speeds",
                    "19200"},
                   errFd);
    // The parent's copy is closed once the child has been given its own.
    close(errFd);
    const Finished f = cli.Wait(30000);
    EXPECT_EQ(0, f.status);
    std::string shown;
    char chunk[4096];
    // Reads the master side until it stays silent for 50 ms. The program has already ended, so
    // everything it wrote is buffered there.
    for (ssize_t n; (n = read(dir.MasterOf(0), chunk, sizeof chunk)) > 0;) {
        shown.append(chunk, static_cast<size_t>(n));
        pollfd p{dir.MasterOf(0), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            break;
    }
    EXPECT_EQ(0u, shown.find("\rПоиск: ")) << shown;
    EXPECT_NE(std::string::npos, shown.find(" из ")) << shown;
    EXPECT_NE(std::string::npos, shown.find(", осталось ")) << shown;
    EXPECT_EQ(std::string::npos, shown.find('\n')) << shown;  // updated in place
    // The last four characters are \r, ESC, [ and K, the terminal's clear-to-end-of-line sequence.
    EXPECT_EQ("\r\033[K", shown.substr(shown.size() - 4));   // and cleared at the end
    // Results still go to standard output, apart from the progress line.
    EXPECT_EQ(0u, f.out.find("Адрес 3, 19200 бит/сек, СтопБитов 2: "));
}

TEST(Scan, StopSignalsEndItWithinOneProbeAndPrintWhatWasFound)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        emu::DetectorLine line({{2, 0x0801, 19200, 2}, {3, 0x0000, 19200, 2}});
        line.Start();
        CliProcess cli({"scan", "--port", line.SlavePath()});
        // Past address 3 of the first sweep; the whole scan would take minutes.
        ASSERT_TRUE(line.WaitForFrames(40, 10000));
        // The clock starts before the signal is sent, so ms covers the whole way out.
        const auto signalled = std::chrono::steady_clock::now();
        cli.Signal(signal);
        // Frames are counted right after signalling; at most one more may follow.
        const size_t framesAtSignal = line.Frames().size();
        const Finished f = cli.Wait(5000);
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(f.ended - signalled).count());
        EXPECT_EQ(130, f.status);
        // Within one probe: at most the one on its way when the signal came
        // goes out after it.
        EXPECT_LE(line.Frames().size(), framesAtSignal + 1);
        EXPECT_LT(ms, 2000);  // and no time-out of a second or more on the way out
        // Both detectors found before the stop are printed, address 2 first. Standard error holds
        // only the stop's message.
        EXPECT_EQ(0u, f.out.find("Адрес 2, 19200 бит/сек, СтопБитов 2: ")) << f.out;
        EXPECT_NE(std::string::npos, f.out.find("\nАдрес 3, 19200 бит/сек, СтопБитов 2: ")) << f.out;
        EXPECT_EQ("Поиск прерван\n", f.err);
        // The line is free again at once.
        const int fd = open(line.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
        close(fd);
    }
}

// The converter pulled out in the middle of a scan: the scan ends with the
// port's failure instead of reading a dead line for ever, deaf to Ctrl+C.
TEST(Scan, ALineThatGoesAwayEndsIt)
{
    // The line is kept in a unique_ptr so the emulator can be destroyed in the middle of a scan
    // while the program still runs.
    auto line = std::make_unique<emu::DetectorLine>(std::vector<emu::DetectorConfig>{{2, 0x0801, 19200, 2}});
    line->Start();
    const std::string device = line->SlavePath();
    CliProcess cli({"scan", "--port", device, "--json"});
    ASSERT_TRUE(line->WaitForFrames(20, 10000));
    line.reset();  // closes the far side of the terminal
    const Finished f = cli.Wait(5000);
    // A port failing mid-scan gives exit 3, like a busy port at the start. What was found before
    // the failure is still printed.
    EXPECT_EQ(3, f.status) << f.err;
    EXPECT_EQ(0u, f.err.find("Невозможно соединиться с ведомым\n")) << f.err;
    EXPECT_EQ(0u, f.out.find("{\"address\":2,")) << f.out;
}

TEST(Scan, ASecondCtrlCEndsItAtOnce)
{
    // Nothing answers at 5: the probe waits a whole second for its answer,
    // and the first Ctrl+C would let that wait end.
    emu::DetectorLine line({});
    line.Start();
    CliProcess cli({"scan", "--port", line.SlavePath(), "--from", "5", "--to", "5", "--speeds",
                    "1200", "--stop-bits", "2", "--turnaround", "1000"});
    ASSERT_TRUE(line.WaitForFrames(1, 10000));
    const auto signalled = std::chrono::steady_clock::now();
    cli.Signal(SIGINT);
    // The 20 ms gap lets the first signal land before the second one is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cli.Signal(SIGINT);
    const Finished f = cli.Wait(5000);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(f.ended - signalled).count());
    EXPECT_EQ(130, f.status);
    EXPECT_EQ("", f.err) << "ended without the orderly stop's text";
    EXPECT_LT(ms, 1000) << "before the probe's wait was over";
}

// Several lines at once, each on its own thread.
TEST(ScanLines, EveryLinesDetectorsNameTheirPort)
{
    emu::DetectorLine a({{3, 0x0801, 19200, 2}, {7, 0x0000, 19200, 1}});
    emu::DetectorLine b({{5, 0x0000, 19200, 2}});
    a.Start();
    b.Start();
    const auto started = std::chrono::steady_clock::now();
    const Finished f = clitest::Cli({"scan", "--port", a.SlavePath(), "--port", b.SlavePath(),
                                     "--from", "1", "--to", "10", "--speeds", "19200", "--json"},
                                    30000);
    // took covers both lines scanned in one process.
    const auto took = f.ended - started;
    EXPECT_EQ(0, f.status) << f.err;
    EXPECT_EQ("", f.err);
    std::vector<std::string> lines = Lines(f.out);
    std::sort(lines.begin(), lines.end());  // the lines' findings come as they are found
    const std::string pa = "{\"port\":\"" + a.SlavePath() + "\",";
    const std::string pb = "{\"port\":\"" + b.SlavePath() + "\",";
    std::vector<std::string> expected = {
        pa + "\"address\":3,\"speed\":19200,\"stop_bits\":2,\"state\":2049,",
        pa + "\"address\":7,\"speed\":19200,\"stop_bits\":1,\"state\":0,",
        pb + "\"address\":5,\"speed\":19200,\"stop_bits\":2,\"state\":0,",
    };
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(expected.size(), lines.size()) << f.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(0u, lines[i].find(expected[i])) << lines[i];
        // The last 14 characters are exactly "status":"ok"}: 8 for the quoted name, 1 for the
        // colon, 4 for the quoted value and 1 for the brace.
        EXPECT_EQ("\"status\":\"ok\"}", lines[i].substr(lines[i].size() - 14)) << lines[i];
    }

    // Side by side, not one after the other: each line alone takes about as long.
    const auto startedA = std::chrono::steady_clock::now();
    const Finished alone = clitest::Cli({"scan", "--port", a.SlavePath(), "--from", "1", "--to",
                                         "10", "--speeds", "19200", "--json"},
                                        30000);
    EXPECT_EQ(0, alone.status) << alone.err;
    // Run together, the two lines must take less than one and a half times a single line. Run one
    // after the other, they would take about twice as long.
    EXPECT_LT(took, (alone.ended - startedA) * 3 / 2);

    // The text names the port in a first column.
    const Finished human = clitest::Cli({"scan", "--port", a.SlavePath(), "--port", b.SlavePath(),
                                         "--from", "5", "--to", "5", "--speeds", "19200",
                                         "--stop-bits", "2"});
    EXPECT_EQ(1, human.status) << human.err;  // nothing on a at 5: the worse of the two
    // Two spaces separate the port column from the usual text.
    EXPECT_EQ("Порт " + b.SlavePath() + "  Адрес 5, 19200 бит/сек, СтопБитов 2: 00000000 00000000, "
              "ИПП ИК/УФ, Чувствительность высокая, Самотестирование вкл, Перегрузки нет, "
              "Дежурный режим\n",
              human.out);
    // The line with nothing found is named on standard error.
    EXPECT_EQ("ulmar-cli: порт " + a.SlavePath() + ": извещатели не найдены\n", human.err);
}

TEST(ScanLines, OneProgressLineForAllTheLines)
{
    emu::DetectorLine a({{3, 0x0801, 19200, 2}});
    emu::DetectorLine b({});
    a.Start();
    b.Start();
    serialtest::PtyDir dir;
    const std::string terminal = dir.NewPty();
    const int errFd = open(terminal.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(errFd, 0);
    CliProcess cli({"scan", "--port", a.SlavePath(), "--port", b.SlavePath(), "--from", "1", "--to",
                    "30", "--speeds", "19200"},
                   errFd);
    // The parent's copy of the terminal is closed once the child holds its own.
    close(errFd);
    const Finished f = cli.Wait(30000);
    EXPECT_EQ(1, f.status);  // nothing on b
    std::string shown;
    char chunk[4096];
    for (ssize_t n; (n = read(dir.MasterOf(0), chunk, sizeof chunk)) > 0;) {
        shown.append(chunk, static_cast<size_t>(n));
        pollfd p{dir.MasterOf(0), POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            break;
    }
    // Both lines' probes in one count from the first: 30 addresses at two
    // stop bits each, on each line.
    EXPECT_EQ(0u, shown.find("\rПоиск (линий: 2): ")) << shown;
    EXPECT_EQ(std::string::npos, shown.find(" из 60 (")) << shown;
    // Each line gets 30 addresses × 2 stop bits = 60 probes. With two lines in one count the total
    // reads 120, and 60 must not appear as a total.
    EXPECT_NE(std::string::npos, shown.find(" из 120 (")) << shown;
    // The line's own failure on a line of its own, the progress cleared first
    // (the terminal shows a line feed as \r\n).
    EXPECT_NE(std::string::npos,
              shown.find("\r\033[Kulmar-cli: порт " + b.SlavePath() + ": извещатели не найдены\r\n"))
        << shown;
    // And no progress left standing at the end.
    const std::string last = shown.substr(shown.rfind('\n') + 1);
    EXPECT_TRUE(last.empty() || (last.size() >= 4 && last.substr(last.size() - 4) == "\r\033[K"))
        << last;
    // The text output names the port, even though only line a found anything.
    EXPECT_EQ(0u, f.out.find("Порт " + a.SlavePath() + "  Адрес 3, 19200 бит/сек, СтопБитов 2: "));
}

TEST(ScanLines, AMissingOrBusyLineIsReportedOnceAndTheOthersGoOn)
{
    emu::DetectorLine a({{2, 0x0801, 19200, 2}});
    emu::DetectorLine b({{4, 0x0000, 19200, 2}});
    emu::DetectorLine busy({{6, 0x0000, 19200, 2}});
    a.Start();
    b.Start();
    busy.Start();
    serialtest::PtyDir dir;
    // This is a path inside the temporary directory with nothing behind it, used as a port that
    // does not exist.
    const std::string missing = dir.At("ttyUSB9");
    const int held = dir.Hold(busy.SlavePath(), true);
    const Finished f = clitest::Cli({"scan", "--port", a.SlavePath(), "--port", missing, "--port",
                                     busy.SlavePath(), "--port", b.SlavePath(), "--from", "1",
                                     "--to", "10", "--speeds", "19200", "--json"},
                                    30000);
    dir.Release(held);
    // A missing or busy port gives exit 3, even though other lines found detectors.
    EXPECT_EQ(3, f.status) << f.err;
    std::vector<std::string> errLines = Lines(f.err);
    // The errors are sorted because the lines report from their own threads in no fixed order.
    std::sort(errLines.begin(), errLines.end());
    std::vector<std::string> expectedErr = {
        "ulmar-cli: порт " + missing + " не найден",
        "ulmar-cli: порт " + busy.SlavePath() + " занят другой программой или не открывается",
    };
    std::sort(expectedErr.begin(), expectedErr.end());
    EXPECT_EQ(expectedErr, errLines) << f.err;
    EXPECT_NE(std::string::npos, f.out.find("{\"port\":\"" + a.SlavePath() + "\",\"address\":2,"))
        << f.out;
    EXPECT_NE(std::string::npos, f.out.find("{\"port\":\"" + b.SlavePath() + "\",\"address\":4,"))
        << f.out;
    EXPECT_EQ(2u, Lines(f.out).size()) << f.out;
    // The busy line never received a frame.
    EXPECT_TRUE(busy.Frames().empty());

    // One line at a time for everything that writes.
    const Finished commission =
        clitest::Cli({"commission", "--port", a.SlavePath(), "--port", b.SlavePath(),
                      "--first-address", "2"});
    // A commission given more than one port is refused with exit 2.
    EXPECT_EQ(2, commission.status);
    EXPECT_NE(std::string::npos,
              commission.err.find("команда commission работает с одной линией: укажите один --port"))
        << commission.err;
    // a's frames come from the scan above. Neither line received a write from the commission.
    EXPECT_TRUE(a.Frames().size() > 0 && CountWrites(a) == 0 && CountWrites(b) == 0);
}

// One converter under two names is one line: scanned once, under its link's
// name whichever comes first, never found busy by the scan itself; the
// other name is said once and adds nothing to the exit code.
TEST(ScanLines, OneConverterNamedTwiceIsScannedOnceUnderItsLink)
{
    emu::DetectorLine a({{2, 0x0801, 19200, 2}});
    a.Start();
    serialtest::PtyDir dir;
    // Creates a symbolic link in the directory, under a device-style name, pointing at the
    // emulator's terminal.
    dir.Link("usb-Ulmar_RS485-if00-port0", a.SlavePath());
    const std::string byId = dir.At("usb-Ulmar_RS485-if00-port0");
    for (const std::vector<std::string>& ports :
         {std::vector<std::string>{byId, a.SlavePath()}, {a.SlavePath(), byId}}) {
        SCOPED_TRACE(ports.front());
        std::vector<std::string> args{"scan"};
        for (const std::string& port : ports)
            args.insert(args.end(), {"--port", port});
        args.insert(args.end(),
                    {"--from", "1", "--to", "3", "--speeds", "19200", "--stop-bits", "2", "--json"});
        const Finished f = clitest::Cli(args, 30000);
        EXPECT_EQ(0, f.status) << f.err;
        // The other name is reported once on standard error, and the exit status stays 0.
        EXPECT_EQ("ulmar-cli: Порт " + a.SlavePath() + " - та же линия, что " + byId + "\n", f.err);
        ASSERT_EQ(1u, Lines(f.out).size()) << f.out;
        EXPECT_EQ(0u, f.out.find("{\"port\":\"" + byId + "\",\"address\":2,")) << f.out;
    }
}

TEST(ScanLines, StopSignalsEndEveryLineWithinOneProbe)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        emu::DetectorLine a({{2, 0x0801, 19200, 2}});
        emu::DetectorLine b({{3, 0x0000, 19200, 2}});
        a.Start();
        b.Start();
        CliProcess cli({"scan", "--port", a.SlavePath(), "--port", b.SlavePath(), "--json"});
        // Past the detectors of the first sweep on both; the whole scan takes minutes.
        ASSERT_TRUE(a.WaitForFrames(40, 10000));
        ASSERT_TRUE(b.WaitForFrames(40, 10000));
        const auto signalled = std::chrono::steady_clock::now();
        cli.Signal(signal);
        // Frames on each line right after signalling; each line may send at most one more.
        const size_t atSignalA = a.Frames().size(), atSignalB = b.Frames().size();
        const Finished f = cli.Wait(5000);
        const long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(f.ended - signalled).count());
        EXPECT_EQ(130, f.status);
        EXPECT_LE(a.Frames().size(), atSignalA + 1);
        EXPECT_LE(b.Frames().size(), atSignalB + 1);
        EXPECT_LT(ms, 2000);
        EXPECT_EQ("Поиск прерван\n", f.err);  // once for all the lines
        EXPECT_NE(std::string::npos, f.out.find("\"address\":2,")) << f.out;
        EXPECT_NE(std::string::npos, f.out.find("\"address\":3,")) << f.out;
    }
}

// A line's thread blocked writing to a pipe whose reader reads nothing,
// while the stop signal lands on another thread: it still ends the scan.
TEST(ScanLines, AStopEndsAWriteBlockedOnAFullPipe)
{
    emu::DetectorLine a({{2, 0x0801, 19200, 2}});
    emu::DetectorLine b({{3, 0x0000, 19200, 2}});
    a.Start();
    b.Start();
    int out[2];
    // The pipe becomes the program's standard output, and nothing ever reads out[0].
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    const int flags = fcntl(out[1], F_GETFL);
    // The write end is non-blocking only while the pipe is filled: writes go on until the pipe is
    // full and write fails. Blocking mode is then restored so the program's own writes block.
    fcntl(out[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(out[1], block.data(), block.size()) > 0) {
    }
    fcntl(out[1], F_SETFL, flags);
    const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Standard input and standard error go to /dev/null, standard output to the full pipe.
    const pid_t pid = Spawn({"scan", "--port", a.SlavePath(), "--port", b.SlavePath(), "--json"},
                            quiet, out[1], quiet);
    close(quiet);
    // The parent closes its write end, so only the child holds it.
    close(out[1]);
    ASSERT_GT(pid, 0);
    bool blocked = false;
    // Up to 1000 checks, 10 ms apart, for about ten seconds in all, wait for one of the program's
    // threads to sit in a write on descriptor 1.
    for (int i = 0; i < 1000 && !blocked; ++i) {
        blocked = SomeThreadWritesOutput(pid);
        if (!blocked)
            usleep(10000);
    }
    int status = 0;
    if (!blocked) {
        // The process is killed and reaped before failing, so none is left behind.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        close(out[0]);
        FAIL() << "never blocked on its output";
    }
    // SIGTERM is sent to the process as a whole, so any of its threads may take it, not only the
    // blocked writer.
    kill(pid, SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    bool ended = false;
    // Reaps without blocking, checking every 10 ms for up to five seconds. The SIGKILL below makes
    // sure the child is reaped even if it hangs.
    while (!ended && std::chrono::steady_clock::now() - signalled < std::chrono::seconds(5)) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            usleep(10000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // The read end is closed before the asserts, so a failing assert leaves no descriptor open.
    close(out[0]);
    ASSERT_TRUE(ended) << "the stop did not end the blocked write";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
    EXPECT_TRUE(WIFEXITED(status));
    // The program must exit normally with status 130, not die of the signal.
    EXPECT_EQ(130, WEXITSTATUS(status));
}

// Runs the scan inside the test process and stops it there, so any descriptor it leaks stays
// visible to the count.
TEST(Scan, InterruptedInTheProcessLeavesNoDescriptor)
{
    emu::DetectorLine line({{2, 0x0801, 19200, 2}});
    line.Start();
    // The baseline is taken before the two temporary files; opened counts them too.
    const int before = CountOpenDescriptors();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int opened = CountOpenDescriptors();
    int status = -1;
    // RunCli runs the program on its own thread in this process and writes to the two files.
    std::thread scan([&] { status = RunCli({"scan", "--port", line.SlavePath()}, out, err); });
    ASSERT_TRUE(line.WaitForFrames(20, 10000));
    // RequestStop ends the scan from outside. ClearStop follows the join so the stop is not left
    // set for code run later in this process.
    RequestStop();
    scan.join();
    ClearStop();
    EXPECT_EQ(kExitInterrupted, status);
    // The count must equal the one taken after opening the files: the interrupted scan closed
    // every descriptor it opened.
    EXPECT_EQ(opened, CountOpenDescriptors());
    std::fclose(out);
    std::fclose(err);
    // After closing the two files, the count returns to the baseline.
    EXPECT_EQ(before, CountOpenDescriptors());
}

}  // namespace
