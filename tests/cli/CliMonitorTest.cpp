// ulmar-cli monitor as a process against the emulator on a pseudo-terminal:
// its events, summary, log and report, and its exit codes.
#include "tests/cli/CliProcess.h"

#include "emulator/DetectorLine.h"
#include "emulator/Options.h"
#include "support/EnglishWords.h"
#include "support/PtyDir.h"
#include "support/SyscallStops.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <thread>

using clitest::CliProcess;
using clitest::Finished;
using clitest::Spawn;
using clitest::TempDir;

namespace {

using texttest::Lines;
using texttest::NamesIn;
using texttest::ReadFile;

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

bool OnlyStateReadsAndResets(const emu::DetectorLine& line, size_t allowedWrites)
{
    size_t writes = 0;
    for (const emu::Bytes& f : line.Frames()) {
        if (f.size() == 8 && f[1] == 0x04 && f[2] == 0 && f[3] == 1 && f[4] == 0 && f[5] == 1)
            continue;
        if (f.size() == 8 && f[1] == 0x06 && f[2] == 0 && f[3] == 2 && f[5] == 0x05)
            ++writes;
        else
            return false;
    }
    return writes == allowedWrites;
}

// A text event line's start: "2026-12-16T08:30:01.250+01:00 ".
bool IsoTimeMillisPrefix(const std::string& line)
{
    return line.size() > 30 && line[4] == '-' && line[10] == 'T' && line[19] == '.' &&
           (line[23] == '+' || line[23] == '-') && line[29] == ' ';
}

// "time" as ISO 8601 with milliseconds and the offset.
bool IsoMillis(const std::string& jsonLine)
{
    const std::string key = "{\"time\":\"";
    if (jsonLine.compare(0, key.size(), key) != 0)
        return false;
    const std::string t = jsonLine.substr(key.size(), 29);
    return t[10] == 'T' && t[19] == '.' && (t[23] == '+' || t[23] == '-') && t[26] == ':' &&
           jsonLine[key.size() + 29] == '"';
}

// The exit code, or -1 when the program had to be killed after timeoutMs;
// pump runs meanwhile.
int WaitExit(pid_t pid, int timeoutMs, const std::function<void()>& pump)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        pump();
    }
    pump();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ulmar-cli as a user runs it: a terminal for its input, output and error.
// The test types on the terminal's other side and reads what it shows.
class OnTerminal {
public:
    explicit OnTerminal(const std::vector<std::string>& args)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        const int slave = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        winsize size{};
        size.ws_row = 50;
        size.ws_col = 200;  // the table's rows uncut
        ioctl(slave, TIOCSWINSZ, &size);
        pid_ = Spawn(args, slave, slave, slave);
        close(slave);
        if (pid_ < 0)
            throw std::runtime_error("cannot start ulmar-cli");
    }
    ~OnTerminal()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
    }

    void Type(const std::string& keys) { ASSERT_EQ(ssize_t(keys.size()), write(master_, keys.data(), keys.size())); }
    void Signal(int signal) { kill(pid_, signal); }
    const std::string& Shown() const { return shown_; }
    pid_t Pid() const { return pid_; }
    // Reads what the terminal shows now, waiting at most a millisecond.
    void Pump() { Read(1); }
    // Its end was seen by whoever traced it: there is nothing to wait for.
    void Reaped() { pid_ = -1; }

    // True once the terminal has shown `text` after what was waited for last.
    bool WaitFor(const std::string& text, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        size_t at;
        while ((at = shown_.find(text, from_)) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            Read(20);
        }
        from_ = at + text.size();
        return true;
    }

    int Wait(int timeoutMs)
    {
        const int status = WaitExit(pid_, timeoutMs, [this] { Read(5); });
        pid_ = -1;
        while (Read(0)) {
        }
        return status;
    }

private:
    bool Read(int waitMs)
    {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1 || (p.revents & POLLIN) == 0)
            return false;
        char chunk[4096];
        const ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        shown_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    std::string shown_;
    size_t from_ = 0;
};

const char* kPrompt = "q или Ctrl+C - закончить.";
const char* kLastQuestion = "Сбросить их в Дежурный режим? (д/н)";

}  // namespace

// A walk test in JSON with the event log and the HTML report: the lamp on
// detector 1 is a change; nothing but reads goes out.
TEST(Monitor, WalkTestInJsonWithLogAndReport)
{
    emu::DetectorLine line(emu::DefaultLine());
    line.SetWireTiming(true);
    line.Start();
    TempDir dir;
    const std::string log = dir.path + "/events.csv";
    const std::string report = dir.path + "/walk.html";
    CliProcess cli({"monitor", "--port", line.SlavePath(), "--addresses", "1,5,17,30",
                    "--duration", "3", "--json", "--log", log, "--report", report});
    ASSERT_TRUE(cli.WaitForOutput("\"address\":1,", 3000)) << cli.OutSoFar();
    line.Lamp({emu::LampAction::Fire, 1});
    const Finished f = cli.Wait(10000);
    EXPECT_EQ(0, f.status) << f.err;
    const std::vector<std::string> lines = Lines(f.out);
    ASSERT_GE(lines.size(), 5u) << f.out;
    size_t first = 0, change = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(IsoMillis(lines[i]));
        first += lines[i].find("\"event\":\"first\"") != std::string::npos;
        if (lines[i].find("\"event\":\"change\"") != std::string::npos) {
            ++change;
            EXPECT_NE(std::string::npos,
                      lines[i].find("\"address\":1,\"speed\":19200,\"stop_bits\":2,"));
            EXPECT_NE(std::string::npos, lines[i].find("\"old_state\":0,\"state\":1,"));
            EXPECT_NE(std::string::npos, lines[i].find("\"Режим Пожар\"]"));
        }
    }
    EXPECT_EQ(3u, first);
    EXPECT_EQ(1u, change);
    const std::string& summary = lines.back();
    EXPECT_EQ(0u, summary.find("{\"event\":\"summary\",\"cycles\":")) << summary;
    EXPECT_NE(std::string::npos, summary.find("\"tested\":1,\"total\":4,"));
    EXPECT_NE(std::string::npos, summary.find("{\"address\":1,\"speed\":19200,\"stop_bits\":2,"));
    EXPECT_NE(std::string::npos, summary.find("\"fire_seen\":true,\"fault_seen\":false,"
                                              "\"reset_seen\":false}"));
    EXPECT_NE(std::string::npos, summary.find("{\"address\":30,\"speed\":19200,\"stop_bits\":2,"
                                              "\"answers\":0,"));
    EXPECT_EQ(std::string::npos, summary.find("\"cycle_ms\":0,"));

    // Ended with detectors in fire and fault: named, never reset silently.
    EXPECT_NE(std::string::npos,
              f.err.find("В режиме Пожар или Неисправность остались: адрес 1 (Пожар), адрес 5 "
                         "(Пожар), адрес 17 (Неисправность)"))
        << f.err;
    EXPECT_TRUE(OnlyStateReadsAndResets(line, 0));

    const std::vector<std::string> logLines = Lines(ReadFile(log));
    ASSERT_EQ(lines.size(), logLines.size());  // the header, and one line an event
    EXPECT_EQ("time,address,speed,stop_bits,name,event,state,bits,text\r", logLines[0]);
    const std::string html = ReadFile(report);
    EXPECT_EQ(0u, html.find("<!DOCTYPE html>"));
    EXPECT_NE(std::string::npos, html.find(line.SlavePath()));
    EXPECT_NE(std::string::npos, html.find("проверено 1 из 4"));
}

// A site list with names and a scan's JSON lines as targets, one line an
// event in the program's words.
TEST(Monitor, TargetsFromASiteListOrAScan)
{
    emu::DetectorLine line({{3, 0x0800, 19200, 2}, {42, 0x0C04, 4800, 1}});
    line.Start();
    TempDir dir;
    const std::string sites = dir.path + "/site.csv";
    WriteFile(sites, "address,speed,stop_bits,name\r\n3,19200,2,\"Резервуар 3, север\"\r\n"
                     "42,4800,1,Насосная\r\n");
    const Finished a =
        clitest::Cli({"monitor", "--port", line.SlavePath(), "--targets", sites, "--duration", "1"});
    EXPECT_EQ(0, a.status) << a.err;
    EXPECT_NE(std::string::npos,
              a.out.find(" Адрес 3, 19200 бит/сек, СтопБитов 2 «Резервуар 3, север»: Первый "
                         "ответ: ИПП 3ИК, Подогрев вкл,"))
        << a.out;
    EXPECT_NE(std::string::npos, a.out.find(" Адрес 42, 4800 бит/сек, СтопБитов 1 «Насосная»: "))
        << a.out;
    EXPECT_NE(std::string::npos, a.out.find("Итог: проверено 0 из 2; отвечают 2 из 2;")) << a.out;

    const std::string scan = dir.path + "/scan.json";
    WriteFile(scan, "{\"address\":42,\"speed\":4800,\"stop_bits\":1,\"state\":3076,\"status\":\"ok\"}\n"
                    "{\"address\":7,\"speed\":19200,\"stop_bits\":2,\"status\":\"garbled\"}\n");
    const Finished b = clitest::Cli({"monitor", "--port", line.SlavePath(), "--targets", scan,
                                     "--duration", "1", "--json"});
    EXPECT_EQ(0, b.status) << b.err;
    EXPECT_NE(std::string::npos, b.out.find("\"address\":42,\"speed\":4800,\"stop_bits\":1,"
                                            "\"event\":\"first\",\"state\":3076,"))
        << b.out;
    EXPECT_EQ(std::string::npos, b.out.find("\"address\":7,"));
}

// Names a spreadsheet would run as formulas, from a site list: the --log and
// the CSV report hold them as texts (a quote first, inside the quotes), the
// numbers stay numbers.
TEST(Monitor, FormulasInNamesAreTextsInTheLogAndTheReport)
{
    emu::DetectorLine line({{3, 0x0800, 19200, 2}, {5, 0x0000, 19200, 2}});
    line.Start();
    TempDir dir;
    const std::string sites = dir.path + "/site.csv", log = dir.path + "/events.csv",
                      report = dir.path + "/walk.csv";
    WriteFile(sites, "address,speed,stop_bits,name\r\n"
                     "3,19200,2,\"=HYPERLINK(\"\"http://evil\"\",\"\"click\"\")\"\r\n"
                     "5,19200,2,+cmd|' /C calc'!A0\r\n");
    const Finished f = clitest::Cli({"monitor", "--port", line.SlavePath(), "--targets", sites,
                                     "--duration", "1", "--log", log, "--report", report});
    EXPECT_EQ(0, f.status) << f.err;
    const std::string events = ReadFile(log), walk = ReadFile(report);
    for (const std::string* csv : {&events, &walk}) {
        EXPECT_NE(std::string::npos,
                  csv->find(",\"'=HYPERLINK(\"\"http://evil\"\",\"\"click\"\")\","))
            << *csv;
        EXPECT_NE(std::string::npos, csv->find(",\"'+cmd|' /C calc'!A0\",")) << *csv;
        EXPECT_EQ(std::string::npos, csv->find(",=")) << *csv;
        EXPECT_EQ(std::string::npos, csv->find(",+")) << *csv;
    }
    EXPECT_NE(std::string::npos, walk.find("\r\n3,19200,2,\"'=HYPERLINK(")) << walk;
    EXPECT_NE(std::string::npos, events.find(",3,19200,2,\"'=HYPERLINK(")) << events;
}

TEST(Monitor, CtrlCEndsWithTheSummaryAnd130)
{
    emu::DetectorLine line(emu::DefaultLine());
    line.Start();
    CliProcess cli({"monitor", "--port", line.SlavePath(), "--addresses", "1,5"});
    ASSERT_TRUE(cli.WaitForOutput("Адрес 5,", 3000)) << cli.OutSoFar();
    cli.Signal(SIGINT);
    const Finished f = cli.Wait(5000);
    EXPECT_EQ(130, f.status) << f.err;
    EXPECT_NE(std::string::npos, f.out.find("Итог: проверено 0 из 2; отвечают 2 из 2;")) << f.out;
    EXPECT_NE(std::string::npos, f.err.find("остались: адрес 5 (Пожар)")) << f.err;
    EXPECT_TRUE(OnlyStateReadsAndResets(line, 0));
}

TEST(Monitor, ExitCodes)
{
    emu::DetectorLine line(emu::DefaultLine());
    line.Start();
    TempDir dir;
    {
        SCOPED_TRACE("no target answered");
        const Finished f = clitest::Cli(
            {"monitor", "--port", line.SlavePath(), "--addresses", "100-101", "--duration", "1"});
        EXPECT_EQ(1, f.status);
        EXPECT_NE(std::string::npos, f.err.find("Ни один извещатель не ответил")) << f.err;
    }
    line.ClearFrames();  // nothing below may reach the line
    {
        SCOPED_TRACE("busy port");
        serialtest::PtyDir pty;
        const int held = pty.Hold(line.SlavePath(), true);
        const Finished f = clitest::Cli(
            {"monitor", "--port", line.SlavePath(), "--addresses", "1", "--duration", "1"});
        EXPECT_EQ(3, f.status);
        EXPECT_EQ("Невозможно соединиться с ведомым\nulmar-cli: порт " + line.SlavePath() +
                      " занят другой программой или не открывается\n",
                  f.err);
        pty.Release(held);
    }
    {
        SCOPED_TRACE("missing port");
        const Finished f = clitest::Cli(
            {"monitor", "--port", "/dev/ttyNOSUCH9", "--addresses", "1", "--duration", "1"});
        EXPECT_EQ(3, f.status) << f.err;
    }
    const std::string twice = dir.path + "/twice.csv";
    WriteFile(twice, "address,speed,stop_bits,name\n5,19200,2,a\n5,19200,2,b\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"monitor", "--port", line.SlavePath()},
          {"monitor", "--port", line.SlavePath(), "--targets", dir.path + "/none.csv"},
          {"monitor", "--port", line.SlavePath(), "--targets", twice}}) {
        SCOPED_TRACE(args.back());
        const Finished f = clitest::Cli(args);
        EXPECT_EQ(2, f.status) << f.err;
        EXPECT_NE(std::string::npos, f.err.find("ulmar-cli monitor --help")) << f.err;
    }
    const std::string bad = dir.path + "/bad.csv";
    WriteFile(bad, "address,speed,stop_bits,name\n1,14400,2,x\n");
    const Finished f = clitest::Cli({"monitor", "--port", line.SlavePath(), "--targets", bad});
    EXPECT_EQ(2, f.status);
    EXPECT_NE(std::string::npos, f.err.find(bad + ": строка 2: скорость одна из")) << f.err;
    EXPECT_TRUE(line.Frames().empty());
}

// Files that are no list of targets are refused before the port is opened,
// at once and by their line: nothing of /dev/zero or of a big file is read
// past the limit, and a scan's number is a whole number.
TEST(Monitor, WrongTargetsFilesAreRefusedAtOnce)
{
    emu::DetectorLine line(emu::DefaultLine());
    line.Start();
    TempDir dir;
    const std::string big = dir.path + "/big.csv";
    WriteFile(big, "address,speed,stop_bits,name\n1,19200,2,a\n");
    ASSERT_EQ(0, truncate(big.c_str(), 100 << 20));  // 100 MB, sparse
    const std::string scan = dir.path + "/scan.json";
    WriteFile(scan, "{\"address\":5,\"speed\":19200,\"stop_bits\":2,\"status\":\"ok\"}\n"
                    "{\"address\":1e2,\"speed\":19200,\"stop_bits\":2,\"status\":\"ok\"}\n");
    const std::string status = dir.path + "/status.json";
    WriteFile(status, "{\"address\":5,\"speed\":19200,\"stop_bits\":2,\"status\":5}\n");
    const std::string cp1251 = dir.path + "/cp1251.csv";
    WriteFile(cp1251, "address,speed,stop_bits,name\n1,19200,2,\xCD\xE0\xF1\xEE\xF1\xED\xE0\xFF\n");
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {"/dev/zero", "/dev/zero: файл больше 1 МиБ"},
        {big, big + ": файл больше 1 МиБ"},
        {dir.path, "не прочитать файл " + dir.path},  // a folder
        {dir.path + "/none", "не открыть файл " + dir.path + "/none"},
        {scan, scan + ": строка 2: address: нужно целое число"},
        {status, status + ": строка 1: status: нужна строка"},
        {cp1251, cp1251 + ": строка 2: имя не в UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto started = std::chrono::steady_clock::now();
        const Finished f = clitest::Cli({"monitor", "--port", line.SlavePath(), "--targets", c.file});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(2, f.status) << f.err;
        EXPECT_EQ(0u, f.err.find("ulmar-cli: --targets: " + c.error)) << f.err;
        EXPECT_EQ("", f.out);
    }
    EXPECT_TRUE(line.Frames().empty());
}

namespace {

// Until the program sits in one of these system calls (a blocked open, or
// the wait on a file), seen twice a little apart; false after timeoutMs.
bool WaitsIn(pid_t pid, std::initializer_list<long> calls, int timeoutMs)
{
    const std::string file = "/proc/" + std::to_string(pid) + "/syscall";
    auto inOne = [&] {
        const std::string now = ReadFile(file);
        for (long call : calls)
            if (now.rfind(std::to_string(call) + " ", 0) == 0)
                return true;
        return false;
    };
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (inOne()) {
            usleep(50000);
            if (inOne())
                return true;
        }
        usleep(10000);
    }
    return false;
}

}  // namespace

// A FIFO as --targets: opened without waiting for its writer, so Ctrl+C
// stops the wait with 130 and nobody writing ends it with 2 after the
// deadline; a writer that delivers the list in pieces is read to its end.
TEST(Monitor, TargetsFromAFifoAreReadWithinADeadline)
{
    emu::DetectorLine line(emu::DefaultLine());
    line.Start();
    TempDir dir;
    const std::string fifo = dir.path + "/site.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    {
        SCOPED_TRACE("Ctrl+C while nobody writes");
        CliProcess cli({"monitor", "--port", line.SlavePath(), "--targets", fifo});
        ASSERT_TRUE(WaitsIn(cli.Pid(), {SYS_openat, SYS_open, SYS_poll, SYS_ppoll}, 5000));
        cli.Signal(SIGINT);
        const Finished f = cli.Wait(5000);
        EXPECT_EQ(130, f.status) << f.err;
        EXPECT_EQ("", f.err);
        EXPECT_EQ("", f.out);
    }
    {
        SCOPED_TRACE("nobody writes");
        const Finished f = clitest::Cli({"monitor", "--port", line.SlavePath(), "--targets", fifo},
                                        15000);
        EXPECT_EQ(2, f.status) << f.err;
        EXPECT_GE(f.ms, 4900);
        EXPECT_EQ(0u, f.err.find("ulmar-cli: --targets: файл " + fifo +
                                 " не прочитан за 5 секунд: в него никто не пишет или пишет "
                                 "слишком долго\n"))
            << f.err;
    }
    EXPECT_TRUE(line.Frames().empty());
    {
        SCOPED_TRACE("a writer in two pieces");
        CliProcess cli({"monitor", "--port", line.SlavePath(), "--targets", fifo, "--duration", "1"});
        std::thread writer([&fifo] {
            // Once the program has it open for reading (until then: ENXIO).
            int fd = -1;
            for (int i = 0; i < 1000 && fd < 0; ++i)
                if ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
                    usleep(10000);
            if (fd < 0)
                return;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            const std::string head = "address,speed,stop_bits,name\n1,19200";
            const std::string rest = ",2,Насосная\n";
            (void)!write(fd, head.data(), head.size());
            usleep(300000);
            (void)!write(fd, rest.data(), rest.size());
            close(fd);
        });
        const Finished f = cli.Wait(10000);
        writer.join();
        EXPECT_EQ(0, f.status) << f.err;
        EXPECT_NE(std::string::npos, f.out.find(" Адрес 1, 19200 бит/сек, СтопБитов 2 «Насосная»: "))
            << f.out;
    }
}

// Every row of the list names its port: a --port beside it would be
// watched by no row, and is refused rather than left out unsaid. With a
// row without a port it is that row's line.
TEST(Monitor, APortThatNoRowOfTheListTakesIsRefused)
{
    emu::DetectorLine a(emu::DefaultLine());
    a.Start();
    TempDir dir;
    const std::string missing = dir.path + "/ttyUSB9";
    const std::string listed = dir.path + "/listed.csv";
    WriteFile(listed, "port,address,speed,stop_bits,name\n" + a.SlavePath() + ",1,19200,2,\n");
    for (const std::string& port : {missing, a.SlavePath()}) {
        SCOPED_TRACE(port);
        const Finished f = clitest::Cli(
            {"monitor", "--targets", listed, "--port", port, "--duration", "1"});
        EXPECT_EQ(2, f.status) << f.out << f.err;
        EXPECT_EQ(0u, f.err.find("ulmar-cli: у каждой строки списка --targets свой порт "
                                 "(колонка port): --port " + port + " не нужен\n"))
            << f.err;
        EXPECT_EQ("", f.out);
    }
    EXPECT_TRUE(a.Frames().empty());
    const std::string blank = dir.path + "/blank.csv";
    WriteFile(blank, "port,address,speed,stop_bits,name\n" + a.SlavePath() + ",1,19200,2,\n" +
                         ",5,19200,2,\n");
    emu::DetectorLine b(emu::DefaultLine());
    b.Start();
    const Finished f = clitest::Cli(
        {"monitor", "--targets", blank, "--port", b.SlavePath(), "--duration", "1"});
    EXPECT_EQ(0, f.status) << f.out << f.err;
    EXPECT_NE(std::string::npos, f.out.find("Порт " + b.SlavePath() + "  Адрес 5,")) << f.out;
}

// Names from a site list, escapes and line breaks in them, as events: one
// text line an event with the name shown escaped, one JSON object a line
// holding the name itself.
TEST(Monitor, NamesWithControlsStayInTheirLine)
{
    emu::DetectorLine line({{3, 0x0800, 19200, 2}});
    line.Start();
    TempDir dir;
    const std::string sites = dir.path + "/site.csv";
    const std::string name = "\x1b]0;взлом\x07\x1b[2J\nвторая строка";
    WriteFile(sites, "address,speed,stop_bits,name\n3,19200,2,\"" + name + "\"\n");
    const Finished text =
        clitest::Cli({"monitor", "--port", line.SlavePath(), "--targets", sites, "--duration", "1"});
    EXPECT_EQ(0, text.status) << text.err;
    EXPECT_EQ(std::string::npos, text.out.find('\x1b')) << text.out;
    EXPECT_EQ(std::string::npos, text.out.find('\x07')) << text.out;
    // Each line an event of its own (its time first), then the summary.
    const std::vector<std::string> lines = Lines(text.out);
    ASSERT_GE(lines.size(), 2u) << text.out;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_TRUE(IsoTimeMillisPrefix(lines[i])) << lines[i];
    EXPECT_EQ(0u, lines.back().find("Итог: ")) << lines.back();
    EXPECT_NE(std::string::npos,
              lines[0].find(" Адрес 3, 19200 бит/сек, СтопБитов 2 «\\x1b]0;взлом\\x07\\x1b[2J"
                            "\\nвторая строка»: Первый ответ: "))
        << lines[0];

    const Finished json = clitest::Cli(
        {"monitor", "--port", line.SlavePath(), "--targets", sites, "--duration", "1", "--json"});
    EXPECT_EQ(0, json.status) << json.err;
    const std::vector<std::string> objects = Lines(json.out);
    ASSERT_GE(objects.size(), 2u) << json.out;
    for (const std::string& object : objects) {
        SCOPED_TRACE(object);
        const nlohmann::json parsed = nlohmann::json::parse(object);  // throws if not JSON
        EXPECT_EQ(parsed.at("event") == "summary", &object == &objects.back());
        if (&object != &objects.back()) {
            EXPECT_EQ(name, parsed.at("name"));
        }
    }
}

namespace {

// A pseudo-terminal's number goes to the next one made: once the line's
// terminal is gone, the test makes terminals until its name is there again,
// as another program's would be. They stay open while this lives.
class NumberTakenAgain {
public:
    explicit NumberTakenAgain(const std::string& path) : path_(path)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (access(path.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < end)
            usleep(10000);
        for (int i = 0; i < 64 && access(path.c_str(), F_OK) != 0; ++i) {
            const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0)
                break;
            masters_.push_back(master);
            grantpt(master);
            unlockpt(master);
        }
    }
    ~NumberTakenAgain()
    {
        for (int m : masters_)
            close(m);
    }
    bool Taken() const { return access(path_.c_str(), F_OK) == 0; }

private:
    std::string path_;
    std::vector<int> masters_;
};

}  // namespace

// The converter pulled out and not put back: its detectors lost, the run
// goes on to --duration, the summary says the line is away, then the
// connect-failure text and code 3. The port is named as gone, though its
// pseudo-terminal's number belongs to another terminal by then; detector 5,
// silent since its fire, is named with its last answer and as silent.
TEST(Monitor, ConverterStillAwayAtTheEndExitsWithThree)
{
    emu::DetectorLine line(emu::DefaultLine());
    line.Start();
    CliProcess cli({"monitor", "--port", line.SlavePath(), "--addresses", "1,5", "--duration",
                    "3", "--json"});
    ASSERT_TRUE(cli.WaitForOutput("\"address\":5,", 3000)) << cli.OutSoFar();
    line.Unplug();
    const NumberTakenAgain other(line.SlavePath());
    ASSERT_TRUE(other.Taken());
    const Finished f = cli.Wait(8000);
    EXPECT_EQ(3, f.status) << f.out << f.err;
    for (const char* lost : {"\"address\":1,\"speed\":19200,\"stop_bits\":2,\"event\":\"lost\"",
                             "\"address\":5,\"speed\":19200,\"stop_bits\":2,\"event\":\"lost\""})
        EXPECT_NE(std::string::npos, f.out.find(lost)) << lost << "\n" << f.out;
    EXPECT_EQ(std::string::npos, f.out.find("\"event\":\"ended\"")) << f.out;
    const size_t summary = f.out.find("{\"event\":\"summary\",");
    ASSERT_NE(std::string::npos, summary) << f.out;
    EXPECT_NE(std::string::npos, f.out.find("\"line_away\":true", summary)) << f.out;
    // After the last known fire of detector 5, asked of nobody: it is away.
    EXPECT_NE(std::string::npos, f.err.find("остались: адрес 5 (Пожар, не отвечает)\n")) << f.err;
    EXPECT_NE(std::string::npos, f.err.find("\nНевозможно соединиться с ведомым\n")) << f.err;
    EXPECT_NE(std::string::npos, f.err.find("ulmar-cli: порт " + line.SlavePath() +
                                            " пропал во время наблюдения и до конца не вернулся\n"))
        << f.err;
    EXPECT_EQ(std::string::npos, f.err.find("занят")) << f.err;

    emu::DetectorLine text(emu::DefaultLine());
    text.Start();
    CliProcess plain({"monitor", "--port", text.SlavePath(), "--addresses", "1", "--duration",
                      "2"});
    ASSERT_TRUE(plain.WaitForOutput("Адрес 1, 19200", 3000)) << plain.OutSoFar();
    text.Unplug();
    const Finished g = plain.Wait(8000);
    EXPECT_EQ(3, g.status) << g.out << g.err;
    EXPECT_NE(std::string::npos, g.out.find("; линия недоступна до конца\n")) << g.out;
}

// Pulled out and put back under the same name: lost, then back, the walk
// record of the whole run in the summary, and code 0 as for any run.
TEST(Monitor, ConverterPutBackUnderTheSameNameIsBackAndExitsWithZero)
{
    serialtest::PtyDir dir;
    const std::string name = "usb-Ulmar_RS485-if00-port0";
    emu::DetectorLine line(emu::DefaultLine());  // 1 standby, 5 fire
    line.Start();
    dir.Link(name, line.SlavePath());
    CliProcess cli({"monitor", "--port", dir.At(name), "--addresses", "1,5", "--duration", "5",
                    "--json"});
    ASSERT_TRUE(cli.WaitForOutput("\"address\":1,\"speed\":19200,\"stop_bits\":2,\"event\":\"first\"",
                                  3000))
        << cli.OutSoFar();
    line.SetState(0, 0x0001);  // fire: detector 1 is tested
    ASSERT_TRUE(cli.WaitForOutput("\"event\":\"change\"", 3000)) << cli.OutSoFar();
    line.Unplug();
    dir.Unlink(name);
    ASSERT_TRUE(cli.WaitForOutput("\"event\":\"lost\"", 3000)) << cli.OutSoFar();
    line.Replug();
    dir.Link(name, line.SlavePath());
    ASSERT_TRUE(cli.WaitForOutput("\"address\":1,\"speed\":19200,\"stop_bits\":2,\"event\":\"back\"",
                                  3000))
        << cli.OutSoFar();
    const Finished f = cli.Wait(8000);
    EXPECT_EQ(0, f.status) << f.out << f.err;
    EXPECT_NE(std::string::npos, f.out.find("\"address\":5,\"speed\":19200,\"stop_bits\":2,"
                                            "\"event\":\"back\""))
        << f.out;
    const size_t summary = f.out.find("{\"event\":\"summary\",");
    ASSERT_NE(std::string::npos, summary) << f.out;
    EXPECT_NE(std::string::npos, f.out.find("\"tested\":1,\"total\":2,", summary)) << f.out;
    EXPECT_EQ(std::string::npos, f.out.find("line_away")) << f.out;
    EXPECT_EQ(std::string::npos, f.err.find("Невозможно соединиться")) << f.err;
}

// Another line put behind the same name, where detector 1 is of another
// type (ИПП 3ИК for the ИПП ИК/УФ tested in fire): an event says so, in
// JSON, in the text and in the log, and the report shows both detectors,
// the one before with its test and marked replaced, the new one untested.
TEST(Monitor, AnotherDetectorBehindTheSameNameIsNoDetectorBack)
{
    for (const bool json : {true, false}) {
        SCOPED_TRACE(json ? "json" : "text");
        serialtest::PtyDir dir;
        TempDir files;
        const std::string name = "usb-Ulmar_RS485-if00-port0";
        emu::DetectorLine line({{1, 0x0000, 19200, 2}, {5, 0x0800, 19200, 2}});
        emu::DetectorLine other({{1, 0x0800, 19200, 2}, {5, 0x0800, 19200, 2}});
        line.Start();
        other.Start();
        dir.Link(name, line.SlavePath());
        const std::string report = files.path + "/walk.csv";
        const std::string log = files.path + "/events.csv";
        std::vector<std::string> args{"monitor", "--port", dir.At(name), "--addresses", "1,5",
                                      "--duration", "4", "--report", report, "--log", log};
        if (json)
            args.push_back("--json");
        CliProcess cli(args);
        ASSERT_TRUE(cli.WaitForOutput(json ? "\"address\":1,\"speed\":19200,\"stop_bits\":2,"
                                             "\"event\":\"first\""
                                           : "Адрес 1, 19200 бит/сек, СтопБитов 2: Первый ответ",
                                      3000))
            << cli.OutSoFar();
        line.SetState(0, 0x0001);  // fire: detector 1 is tested
        ASSERT_TRUE(cli.WaitForOutput(json ? "\"event\":\"change\"" : "Изменение", 3000))
            << cli.OutSoFar();
        line.Unplug();
        dir.Unlink(name);
        ASSERT_TRUE(cli.WaitForOutput(json ? "\"event\":\"lost\"" : "Нет ответа", 3000))
            << cli.OutSoFar();
        dir.Link(name, other.SlavePath());
        const Finished f = cli.Wait(10000);
        EXPECT_EQ(0, f.status) << f.out << f.err;
        if (json) {
            EXPECT_NE(std::string::npos,
                      f.out.find("\"address\":1,\"speed\":19200,\"stop_bits\":2,\"event\":"
                                 "\"replaced\",\"old_state\":1,\"old_type\":\"ИПП ИК/УФ\","
                                 "\"state\":2048,"))
                << f.out;
            EXPECT_EQ(std::string::npos,
                      f.out.find("\"address\":1,\"speed\":19200,\"stop_bits\":2,\"event\":"
                                 "\"back\""))
                << f.out;
            EXPECT_NE(std::string::npos,
                      f.out.find("\"address\":5,\"speed\":19200,\"stop_bits\":2,\"event\":"
                                 "\"back\""))
                << f.out;
            const size_t summary = f.out.find("{\"event\":\"summary\",");
            ASSERT_NE(std::string::npos, summary) << f.out;
            EXPECT_NE(std::string::npos, f.out.find("\"tested\":0,\"total\":2,", summary))
                << f.out;
            EXPECT_NE(std::string::npos,
                      f.out.find("\"fire_seen\":false,\"fault_seen\":false,\"reset_seen\":"
                                 "false,\"replacements\":1,\"replaced\":[{\"type\":\"ИПП "
                                 "ИК/УФ\",\"replaced_at\":",
                                 summary))
                << f.out;
            EXPECT_NE(std::string::npos,
                      f.out.find("\"fire_seen\":true,\"fault_seen\":false,\"reset_seen\":"
                                 "false}]",
                                 summary))
                << f.out;
        } else {
            EXPECT_NE(std::string::npos,
                      f.out.find("Адрес 1, 19200 бит/сек, СтопБитов 2: Другой извещатель: ИПП "
                                 "ИК/УФ → ИПП 3ИК, "))
                << f.out;
            EXPECT_EQ(std::string::npos, f.out.find("Адрес 1, 19200 бит/сек, СтопБитов 2: Снова"))
                << f.out;
            EXPECT_NE(std::string::npos, f.out.find("Итог: проверено 0 из 2;")) << f.out;
        }
        const std::string csv = ReadFile(report);
        const size_t before = csv.find("\r\n1,19200,2,,ИПП ИК/УФ,Заменён ");
        const size_t now = csv.find("\r\n1,19200,2,,ИПП 3ИК,Дежурный режим,,,,");
        ASSERT_NE(std::string::npos, before) << csv;
        ASSERT_NE(std::string::npos, now) << csv;
        EXPECT_LT(before, now);
        // The one before keeps the time of its fire.
        std::vector<std::string> cells(1);
        for (size_t i = before + 2; i < csv.size() && csv[i] != '\r'; ++i)
            if (csv[i] == ',')
                cells.emplace_back();
            else
                cells.back().push_back(csv[i]);
        ASSERT_GE(cells.size(), 7u) << csv;
        EXPECT_EQ(19u, cells[6].size()) << csv;  // "16.12.2026 08:30:01"
        EXPECT_NE(std::string::npos, csv.find("Итог,проверено 0 из 2\r\n")) << csv;
        EXPECT_NE(std::string::npos, ReadFile(log).find(",replaced,0x0800,")) << ReadFile(log);
    }
}

// On a terminal the run ends by --duration or by q; detector 5 is still in
// fire, and the last question takes д or y for yes, н or n for no, and
// Ctrl+C as no (then the exit is 130). Only a yes resets it. A function or
// arrow key is no letter: it neither ends the run nor asks to reset all.
TEST(MonitorOnTerminal, TheLastQuestionTakesRussianAndLatinAnswers)
{
    const struct {
        const char* name;
        bool duration;
        std::string keys;  // typed while the table is shown
        std::string answer;  // "": Ctrl+C
        size_t resets;
        int status;
    } cases[] = {
        {"duration, д", true, "", "\xD0\xB4", 1, 0},
        {"duration, y", true, "", "y", 1, 0},
        {"duration, н", true, "", "\xD0\xBD", 0, 0},
        {"duration, Ctrl+C", true, "", "", 0, 130},
        {"q, n", false, "q", "n", 0, 0},
        {"arrow up, F7, then q", false, "\033[A\033[18~q", "\xD0\x9D", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DetectorLine line(emu::DefaultLine());
        line.Start();
        std::vector<std::string> args{"monitor", "--port", line.SlavePath(), "--addresses", "1,5"};
        if (c.duration)
            args.insert(args.end(), {"--duration", "2"});
        OnTerminal cli(args);
        ASSERT_TRUE(cli.WaitFor(kPrompt, 5000)) << cli.Shown();
        if (!c.keys.empty()) {
            ASSERT_TRUE(cli.WaitFor("Адрес", 3000));
            cli.Type(c.keys);
        }
        ASSERT_TRUE(cli.WaitFor(kLastQuestion, 5000)) << cli.Shown();
        EXPECT_EQ(std::string::npos, cli.Shown().find("Сбросить ВСЕ")) << cli.Shown();
        if (c.answer.empty())
            cli.Signal(SIGINT);
        else
            cli.Type(c.answer);
        EXPECT_EQ(c.status, cli.Wait(15000)) << cli.Shown();
        EXPECT_NE(std::string::npos, cli.Shown().find(c.resets ? "да\r\n" : "нет\r\n"));
        EXPECT_NE(std::string::npos, cli.Shown().find("Итог: проверено 0 из 2;")) << cli.Shown();
        // The table, its prompts, the events, the question and the summary.
        EXPECT_EQ("", texttest::Joined(texttest::EnglishWords(cli.Shown())));
        EXPECT_TRUE(OnlyStateReadsAndResets(line, c.resets));
    }
}

// Ctrl+C ends the run, and Ctrl+C again at the last question is its "no":
// nothing is reset, and the report, the journal, the capture, the log and
// the summary are all written before the exit with 130.
TEST(MonitorOnTerminal, CtrlCAtTheLastQuestionAnswersNoAndKeepsEverything)
{
    emu::DetectorLine line(emu::DefaultLine());
    line.Start();
    TempDir dir;
    const std::string report = dir.path + "/walk.html", trace = dir.path + "/trace.txt",
                      capture = dir.path + "/line.pcap", log = dir.path + "/events.csv";
    OnTerminal cli({"monitor", "--port", line.SlavePath(), "--addresses", "1,5", "--report",
                    report, "--trace", trace, "--capture", capture, "--log", log});
    ASSERT_TRUE(cli.WaitFor(kPrompt, 5000)) << cli.Shown();
    ASSERT_TRUE(cli.WaitFor("Адрес", 3000));
    cli.Signal(SIGINT);
    ASSERT_TRUE(cli.WaitFor(kLastQuestion, 5000)) << cli.Shown();
    cli.Signal(SIGINT);
    EXPECT_EQ(130, cli.Wait(10000)) << cli.Shown();
    EXPECT_NE(std::string::npos, cli.Shown().find("нет\r\n")) << cli.Shown();
    EXPECT_NE(std::string::npos, cli.Shown().find("Итог: проверено 0 из 2;")) << cli.Shown();
    EXPECT_NE(std::string::npos, ReadFile(report).find("проверено 0 из 2"));
    EXPECT_NE(std::string::npos, ReadFile(trace).find("04"));
    EXPECT_GT(ReadFile(capture).size(), 24u + 16u);  // the file's header and a frame
    EXPECT_EQ(3u, Lines(ReadFile(log)).size());      // the header, two first answers
    EXPECT_TRUE(OnlyStateReadsAndResets(line, 0));
}

// The report replaces the one from before at the run's end, once the last
// question is answered. The run is stepped from one system call to the next
// from the answer on, and at every moment the report on the disk is the one
// from before or the new one, never empty or a part. Then the question is
// answered with Ctrl+C and Ctrl+C comes again (the exit that does not wait)
// at moments while the new report is being written: the one from before
// stays whole, and nothing is left beside it.
TEST(MonitorOnTerminal, TheReportIsTheOldOrTheNewOneAtEveryMomentOfTheEnd)
{
    emu::DetectorLine line(emu::DefaultLine());  // 5 in fire: the question is asked
    line.Start();
    TempDir dir;
    const std::string report = dir.path + "/walk.csv";
    const std::string old = "Отчёт о проверке линии извещателей\r\nвчерашний обход\r\n";
    const std::vector<std::string> args{"monitor", "--port", line.SlavePath(), "--addresses",
                                        "1,5", "--duration", "1", "--report", report};
    // ends: after how many system calls, counted from the first that made
    // anything in the folder, a second Ctrl+C comes (or at the first call
    // that changed the report itself, if that comes sooner); 0: none, the
    // question answered «н».
    struct End {
        size_t calls = 0;     // up to the one that put the new report in place, or the Ctrl+C
        bool inside = false;  // the Ctrl+C came while the report was the old one
        int status = -1;      // -2: the system let no test trace its child
    };
    auto run = [&](size_t ends) -> End {
        End end;
        WriteFile(report, old);
        OnTerminal cli(args);
        EXPECT_TRUE(cli.WaitFor(kLastQuestion, 8000)) << cli.Shown();
        proctest::SyscallStops stops;
        if (!stops.Seize(cli.Pid())) {
            end.status = -2;
            return end;
        }
        const auto pump = [&cli] { cli.Pump(); };
        if (ends == 0)
            cli.Type("\xD0\xBD");  // н
        else
            cli.Signal(SIGINT);
        for (proctest::SyscallStops::Stop s; (s = stops.Next(pump)) != proctest::SyscallStops::Stop::Gone;) {
            if (s != proctest::SyscallStops::Stop::Exit)
                continue;
            const std::string now = ReadFile(report);
            end.calls += now != old || NamesIn(dir.path).size() > 1 || end.calls > 0;
            if (now != old) {
                // The first change of the report itself: a whole new one.
                EXPECT_EQ(0u, now.find("Отчёт о проверке линии извещателей\r\nПорт,"))
                    << "after call " << end.calls << ": " << now.size() << " bytes";
                EXPECT_NE(std::string::npos, now.find("\r\n5,19200,2,"))
                    << "after call " << end.calls << ": " << now.size() << " bytes";
            }
            if (now != old || (ends > 0 && end.calls == ends)) {
                if (ends == 0) {
                    stops.Detach();
                } else {
                    end.inside = now == old;
                    for (s = stops.Signal(SIGINT, pump); s != proctest::SyscallStops::Stop::Gone;)
                        s = stops.Next(pump);
                }
                break;
            }
        }
        if (stops.ExitStatus() >= 0) {
            end.status = stops.ExitStatus();
            cli.Reaped();
        } else {
            end.status = cli.Wait(15000);
        }
        EXPECT_EQ(std::set<std::string>{"walk.csv"}, NamesIn(dir.path)) << "nothing beside it";
        return end;
    };

    const End answered = run(0);
    if (answered.status == -2)
        GTEST_SKIP() << "the system does not let a test trace its child";
    EXPECT_EQ(0, answered.status);
    const std::string fresh = ReadFile(report);
    EXPECT_NE(std::string::npos, fresh.find("проверено 0 из 2")) << fresh;
    ASSERT_GE(answered.calls, 1u);

    // Right after the first call that made anything, the next, half way, and
    // the last before the new report took its place in the run above (a run
    // may take a call more or less: then the Ctrl+C finds the new one).
    size_t inside = 0;
    for (const size_t ends : std::set<size_t>{1, 2, std::max<size_t>(1, answered.calls / 2),
                                               std::max<size_t>(1, answered.calls - 1)}) {
        SCOPED_TRACE("Ctrl+C again after call " + std::to_string(ends) + " of " +
                     std::to_string(answered.calls));
        const End hurried = run(ends);
        EXPECT_EQ(130, hurried.status);
        const std::string now = ReadFile(report);
        if (hurried.inside) {
            ++inside;
            EXPECT_EQ(old, now);
        } else {
            EXPECT_EQ(0u, now.find("Отчёт о проверке линии извещателей\r\nПорт,")) << now;
            EXPECT_NE(std::string::npos, now.find("\r\n5,19200,2,")) << now;
        }
    }
    EXPECT_GE(inside, 2u) << "Ctrl+C came while the report was written";
}

// A log that stops taking lines ends the work with 4 and says which: a full
// device at once, before the first frame; a file at its size limit at the
// first event, the line cut short taken back, the summary still shown.
TEST(Monitor, ALogThatCannotBeWrittenEndsTheWorkWithFour)
{
    emu::DetectorLine line(emu::DefaultLine());
    line.Start();
    {
        SCOPED_TRACE("/dev/full");
        const Finished f = clitest::Cli({"monitor", "--port", line.SlavePath(), "--addresses",
                                         "1,5", "--duration", "2", "--log", "/dev/full"});
        EXPECT_EQ(4, f.status) << f.err;
        EXPECT_NE(std::string::npos,
                  f.err.find("ulmar-cli: журнал /dev/full не записан: No space left on device"))
            << f.err;
        EXPECT_TRUE(line.Frames().empty());
    }
    {
        SCOPED_TRACE("file size limit");
        TempDir dir;
        const std::string log = dir.path + "/events.csv";
        const std::string before = "time,address,speed,stop_bits,name,event,state,bits,text\r\n";
        WriteFile(log, before);
        rlimit saved{};
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
        rlimit small = saved;
        small.rlim_cur = before.size() + 20;  // the first event's line cut short
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
        CliProcess cli({"monitor", "--port", line.SlavePath(), "--addresses", "1,5", "--duration",
                        "5", "--log", log});
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
        const Finished f = cli.Wait(10000);
        EXPECT_EQ(4, f.status) << f.err;
        EXPECT_NE(std::string::npos,
                  f.err.find("ulmar-cli: журнал " + log + " не записан: File too large"))
            << f.err;
        EXPECT_LT(f.ms, 4000) << "it went on to the end of --duration";
        EXPECT_NE(std::string::npos, f.out.find("Итог: проверено 0 из 2;")) << f.out;
        EXPECT_EQ(before, ReadFile(log));
    }
}

// A file the run writes at its end, in a folder that does not exist, is
// found out before anything goes out on the line, and nothing is left.
TEST(Monitor, AnOutputThatCannotBeCreatedStopsTheRunBeforeTheFirstFrame)
{
    emu::DetectorLine line(emu::DefaultLine());
    line.Start();
    TempDir dir;
    const std::string missing = dir.path + "/no/such/dir";
    const struct {
        const char* option;
        std::string file;
        std::string text;
    } cases[] = {
        {"--report", missing + "/walk.html",
         "ulmar-cli: не создать отчёт " + missing + "/walk.html: No such file or directory\n"},
        {"--report", missing + "/walk.csv",
         "ulmar-cli: не создать отчёт " + missing + "/walk.csv: No such file or directory\n"},
        {"--log", missing + "/events.csv",
         "ulmar-cli: не открыть журнал " + missing + "/events.csv: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Finished f = clitest::Cli({"monitor", "--port", line.SlavePath(), "--addresses",
                                         "1", "--duration", "1", c.option, c.file});
        EXPECT_EQ(1, f.status);
        EXPECT_EQ(c.text, f.err);
        EXPECT_TRUE(line.Frames().empty());
    }
    // A report that can be made is not left behind by a run that fails.
    const std::string report = dir.path + "/walk.html";
    serialtest::PtyDir pty;
    const int held = pty.Hold(line.SlavePath(), true);
    const Finished busy = clitest::Cli({"monitor", "--port", line.SlavePath(), "--addresses", "1",
                                        "--duration", "1", "--report", report});
    pty.Release(held);
    EXPECT_EQ(3, busy.status) << busy.err;
    EXPECT_NE(0, access(report.c_str(), F_OK));
}

// Ctrl+C while the program waits to write to a pipe that its reader has
// stopped reading: the stop's 130 with the report written, not a failed
// write's 4 with «Interrupted system call».
TEST(Monitor, CtrlCDuringAWriteToAFullPipeIsAStop)
{
    emu::DetectorLine line(emu::DefaultLine());
    line.Start();
    TempDir dir;
    const std::string report = dir.path + "/walk.csv";
    int out[2], err[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(err, O_CLOEXEC));
    // Full before the program starts; its reader stays, reading nothing.
    const int flags = fcntl(out[1], F_GETFL);
    fcntl(out[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(out[1], block.data(), block.size()) > 0) {
    }
    fcntl(out[1], F_SETFL, flags);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = Spawn({"monitor", "--port", line.SlavePath(), "--addresses", "1,5",
                             "--report", report},
                            in, out[1], err[1]);
    close(in);
    close(out[1]);
    close(err[1]);
    ASSERT_GT(pid, 0);
    // Until the program sits in write(2) on its output.
    const std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
    const std::string writing = std::to_string(SYS_write) + " 0x1 ";
    bool blocked = false;
    for (int i = 0; i < 500 && !blocked; ++i) {
        blocked = ReadFile(syscall).rfind(writing, 0) == 0;
        if (!blocked)
            usleep(10000);
    }
    std::string errText;
    auto drain = [&] {
        pollfd p{err[0], POLLIN, 0};
        char chunk[4096];
        ssize_t n;
        if (poll(&p, 1, 5) == 1 && (n = read(err[0], chunk, sizeof chunk)) > 0)
            errText.append(chunk, static_cast<size_t>(n));
    };
    if (!blocked) {
        kill(pid, SIGKILL);
        WaitExit(pid, 5000, drain);
        FAIL() << "never blocked on its output";
    }
    kill(pid, SIGINT);
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(130, WaitExit(pid, 5000, drain)) << errText;
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
    EXPECT_EQ(std::string::npos, errText.find("Interrupted system call")) << errText;
    EXPECT_NE(std::string::npos, errText.find("остались: адрес 5 (Пожар)")) << errText;
    EXPECT_NE(std::string::npos, ReadFile(report).find("Итог,проверено 0 из 2"));
    EXPECT_TRUE(OnlyStateReadsAndResets(line, 0));
    close(out[0]);
    close(err[0]);
}

namespace {

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

// Two lines at once, the same addresses on each (--port twice): every event
// names its port, the walk on line A counts for A and for the site, the
// log has the port column and the report a group per line.
TEST(Monitor, TwoLinesAtOnceEachEventNamingItsPort)
{
    emu::DetectorLine a(emu::DefaultLine());  // 1 standby, 5 fire, 17 fault
    emu::DetectorLine b(emu::DefaultLine());
    a.SetWireTiming(true);
    b.SetWireTiming(true);
    a.Start();
    b.Start();
    TempDir dir;
    const std::string log = dir.path + "/events.csv";
    const std::string report = dir.path + "/walk.csv";
    CliProcess cli({"monitor", "--port", a.SlavePath(), "--port", b.SlavePath(), "--addresses",
                    "1,5", "--duration", "3", "--json", "--log", log, "--report", report});
    ASSERT_TRUE(cli.WaitForOutput("{\"time\":", 3000)) << cli.OutSoFar();
    a.Lamp({emu::LampAction::Fire, 1});
    const Finished f = cli.Wait(10000);
    EXPECT_EQ(0, f.status) << f.out << f.err;
    const std::vector<std::string> lines = Lines(f.out);
    ASSERT_GE(lines.size(), 6u) << f.out;
    std::map<std::string, size_t> firsts;
    size_t changes = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const nlohmann::json e = nlohmann::json::parse(lines[i]);
        const std::string port = e.at("port");
        EXPECT_TRUE(port == a.SlavePath() || port == b.SlavePath());
        if (e.at("event") == "first")
            ++firsts[port];
        if (e.at("event") == "change") {
            ++changes;
            EXPECT_EQ(a.SlavePath(), port);
            EXPECT_EQ(1, e.at("address"));
        }
    }
    EXPECT_EQ(2u, firsts[a.SlavePath()]);
    EXPECT_EQ(2u, firsts[b.SlavePath()]);
    EXPECT_EQ(1u, changes);

    const nlohmann::json summary = nlohmann::json::parse(lines.back());
    EXPECT_EQ("summary", summary.at("event"));
    EXPECT_EQ(1, summary.at("tested"));
    EXPECT_EQ(4, summary.at("total"));
    ASSERT_EQ(4u, summary.at("detectors").size());
    const std::string order[] = {a.SlavePath(), a.SlavePath(), b.SlavePath(), b.SlavePath()};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(order[i], summary.at("detectors")[i].at("port")) << i;
    ASSERT_EQ(2u, summary.at("lines").size());
    EXPECT_EQ(a.SlavePath(), summary.at("lines")[0].at("port"));
    EXPECT_EQ(1, summary.at("lines")[0].at("tested"));
    EXPECT_EQ(b.SlavePath(), summary.at("lines")[1].at("port"));
    EXPECT_EQ(0, summary.at("lines")[1].at("tested"));
    EXPECT_EQ(2, summary.at("lines")[1].at("total"));
    EXPECT_GT(summary.at("lines")[1].at("cycles").get<int>(), 3);
    EXPECT_FALSE(summary.at("lines")[0].contains("error"));

    const std::vector<std::string> logLines = Lines(ReadFile(log));
    ASSERT_GE(logLines.size(), 6u);
    EXPECT_EQ("time,port,address,speed,stop_bits,name,event,state,bits,text\r", logLines[0]);
    EXPECT_NE(std::string::npos, logLines[1].find("," + a.SlavePath() + ",") +
                                     logLines[1].find("," + b.SlavePath() + ",") + 1);
    size_t logChanges = 0;
    for (const std::string& l : logLines)
        logChanges += l.find("," + a.SlavePath() + ",1,19200,2,,change,") != std::string::npos;
    EXPECT_EQ(1u, logChanges);

    const std::string csv = ReadFile(report);
    EXPECT_NE(std::string::npos, csv.find("Итог,проверено 1 из 4\r\n")) << csv;
    const size_t lineA = csv.find("Линия," + a.SlavePath() + "\r\nИтог линии,проверено 1 из 2\r\n");
    const size_t lineB = csv.find("Линия," + b.SlavePath() + "\r\nИтог линии,проверено 0 из 2\r\n");
    ASSERT_NE(std::string::npos, lineA) << csv;
    ASSERT_NE(std::string::npos, lineB) << csv;
    EXPECT_LT(lineA, lineB);
    EXPECT_TRUE(OnlyStateReadsAndResets(a, 0));
    EXPECT_TRUE(OnlyStateReadsAndResets(b, 0));
}

// A site list with a port column whose one port is not there: said once,
// with its reason, the other line watched to the end, code 3 then. The
// text events name their port; the summary names each line's outcome.
TEST(Monitor, SiteListLineMissingIsToldOnceAndTheOtherGoesOn)
{
    emu::DetectorLine a(emu::DefaultLine());
    a.Start();
    TempDir dir;
    const std::string missing = dir.path + "/ttyUSB9";
    const std::string list = dir.path + "/site.csv";
    WriteFile(list, "port,address,speed,stop_bits,name\n" + a.SlavePath() +
                        ",1,19200,2,Насосная\n" + missing + ",1,19200,2,Склад\n" + a.SlavePath() +
                        ",5,19200,2,\n");
    const std::string report = dir.path + "/walk.html";
    CliProcess cli({"monitor", "--targets", list, "--duration", "2", "--report", report});
    const Finished f = cli.Wait(10000);
    EXPECT_EQ(3, f.status) << f.out << f.err;
    EXPECT_EQ(1u, CountOf(f.err, missing)) << f.err;
    EXPECT_NE(std::string::npos, f.err.find("ulmar-cli: Порт " + missing + " не найден\n")) << f.err;
    EXPECT_NE(std::string::npos,
              f.out.find(" Порт " + a.SlavePath() + "  Адрес 1, 19200 бит/сек, СтопБитов 2 «Насосная»: Первый ответ"))
        << f.out;
    EXPECT_NE(std::string::npos, f.out.find(" Порт " + a.SlavePath() + "  Адрес 5,")) << f.out;
    EXPECT_NE(std::string::npos, f.out.find("Итог: проверено 0 из 3; отвечают 2 из 3; линий 2\n"))
        << f.out;
    EXPECT_NE(std::string::npos,
              f.out.find("  Линия " + missing + ": проверено 0 из 1; отвечают 0 из 1; "
                         "не открылась: Порт " + missing + " не найден\n"))
        << f.out;
    const std::string html = ReadFile(report);
    EXPECT_NE(std::string::npos, html.find("<h2>Линия " + a.SlavePath() + "</h2>")) << html;
    EXPECT_NE(std::string::npos, html.find("<h2>Линия " + missing + "</h2>")) << html;
    // Grouped by line: the missing line's detector under its own heading.
    const size_t headingMissing = html.find("<h2>Линия " + missing + "</h2>");
    EXPECT_LT(html.find("Насосная"), headingMissing);
    EXPECT_LT(headingMissing, html.find("Склад"));
}

// The exit code of several lines is the worst of their outcomes, in the
// scan's order 0 < 1 < 3 < 130 < 4: a port that could not be opened gives
// 3 even when the other line answered; Ctrl+C stands above that; with no
// line to take the run ends at once with 3.
TEST(Monitor, SeveralLinesExitWithTheWorstOutcome)
{
    emu::DetectorLine a(emu::DefaultLine());
    a.Start();
    TempDir dir;
    const std::string missing = dir.path + "/ttyUSB9";
    const std::string other = dir.path + "/ttyUSB8";
    {
        SCOPED_TRACE("one port missing, the other answers");
        const Finished f = clitest::Cli({"monitor", "--port", a.SlavePath(), "--port", missing,
                                         "--addresses", "1", "--duration", "1"});
        EXPECT_EQ(3, f.status) << f.out << f.err;
        EXPECT_NE(std::string::npos, f.out.find("Порт " + a.SlavePath() + "  Адрес 1,")) << f.out;
    }
    {
        SCOPED_TRACE("one port missing, none answers on the other: 3 above 1");
        const Finished f = clitest::Cli({"monitor", "--port", a.SlavePath(), "--port", missing,
                                         "--addresses", "99", "--duration", "1"});
        EXPECT_EQ(3, f.status) << f.out << f.err;
        EXPECT_NE(std::string::npos, f.err.find("Ни один извещатель не ответил")) << f.err;
    }
    {
        SCOPED_TRACE("Ctrl+C: 130 above the missing port's 3");
        CliProcess cli({"monitor", "--port", missing, "--port", a.SlavePath(), "--addresses", "1"});
        ASSERT_TRUE(cli.WaitForOutput("Адрес 1,", 3000)) << cli.OutSoFar();
        cli.Signal(SIGINT);
        const Finished f = cli.Wait(5000);
        EXPECT_EQ(130, f.status) << f.out << f.err;
        EXPECT_EQ(1u, CountOf(f.err, missing)) << f.err;
    }
    {
        SCOPED_TRACE("no line can be taken");
        const Finished f = clitest::Cli({"monitor", "--port", missing, "--port", other,
                                         "--addresses", "1", "--duration", "5"});
        EXPECT_EQ(3, f.status) << f.out << f.err;
        EXPECT_LT(f.ms, 2000);
        EXPECT_EQ(1u, CountOf(f.err, missing)) << f.err;
        EXPECT_EQ(1u, CountOf(f.err, other)) << f.err;
    }
    {
        SCOPED_TRACE("one line pulled out and not put back: 3, the other line watched on");
        emu::DetectorLine b(emu::DefaultLine());
        b.Start();
        const std::string bPort = b.SlavePath();
        CliProcess cli({"monitor", "--port", a.SlavePath(), "--port", bPort, "--addresses", "1",
                        "--duration", "3", "--json"});
        ASSERT_TRUE(cli.WaitForOutput("{\"time\":", 3000)) << cli.OutSoFar();
        ASSERT_TRUE(cli.WaitForOutput("\"port\":\"" + bPort + "\",\"address\":1,", 3000))
            << cli.OutSoFar();
        b.Unplug();
        const NumberTakenAgain other(bPort);
        ASSERT_TRUE(other.Taken());
        const Finished f = cli.Wait(8000);
        EXPECT_EQ(3, f.status) << f.out << f.err;
        EXPECT_NE(std::string::npos,
                  f.err.find("ulmar-cli: порт " + bPort +
                             " пропал во время наблюдения и до конца не вернулся\n"))
            << f.err;
        EXPECT_EQ(1u, CountOf(f.out, "\"port\":\"" + bPort + "\",\"event\":\"line_away\"")) << f.out;
        EXPECT_EQ(0u, CountOf(f.out, "\"port\":\"" + a.SlavePath() + "\",\"event\":\"line_away\""));
        const nlohmann::json summary = nlohmann::json::parse(Lines(f.out).back());
        EXPECT_TRUE(summary.at("line_away"));
        EXPECT_FALSE(summary.at("lines")[0].contains("line_away"));
        EXPECT_TRUE(summary.at("lines")[1].at("line_away"));
        EXPECT_GT(summary.at("detectors")[0].at("answers").get<int>(), 20);  // line A went on
        EXPECT_NE(std::string::npos, f.err.find(bPort)) << f.err;
    }
    {
        SCOPED_TRACE("a list with ports and two --port is wrong usage");
        const std::string list = dir.path + "/site.csv";
        WriteFile(list, "port,address,speed,stop_bits,name\n" + a.SlavePath() + ",1,19200,2,\n");
        const Finished f = clitest::Cli({"monitor", "--targets", list, "--port", missing,
                                         "--port", other});
        EXPECT_EQ(2, f.status) << f.err;
    }
    EXPECT_TRUE(OnlyStateReadsAndResets(a, 0));
}

// What opens but is no serial line (/dev/null, a file, a pipe) is refused
// at the start, as read and scan refuse it: named once with its reason,
// never away and back, and the run's code is 3. Alone it ends at once.
TEST(Monitor, WhatIsNoSerialLineIsRefusedAtTheStart)
{
    emu::DetectorLine a(emu::DefaultLine());
    a.Start();
    TempDir dir;
    const std::string plain = dir.path + "/plain";
    WriteFile(plain, "not a port\n");
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const std::string& port : {std::string("/dev/null"), plain, fifo}) {
        SCOPED_TRACE(port);
        const Finished f = clitest::Cli({"monitor", "--port", a.SlavePath(), "--port", port,
                                         "--addresses", "1", "--duration", "2", "--json"});
        EXPECT_EQ(3, f.status) << f.out << f.err;
        EXPECT_EQ("ulmar-cli: Порт " + port + " - не последовательный порт\n", f.err);
        EXPECT_EQ(0u, CountOf(f.out, "\"event\":\"line_away\"")) << f.out;
        EXPECT_EQ(0u, CountOf(f.out, "\"event\":\"line_back\"")) << f.out;
        const nlohmann::json summary = nlohmann::json::parse(Lines(f.out).back());
        ASSERT_EQ(2u, summary.at("lines").size()) << f.out;
        EXPECT_EQ("Порт " + port + " - не последовательный порт",
                  summary.at("lines")[1].at("error"));
        EXPECT_GT(summary.at("detectors")[0].at("answers").get<int>(), 3);

        const Finished alone =
            clitest::Cli({"monitor", "--port", port, "--addresses", "1", "--duration", "5"});
        EXPECT_EQ(3, alone.status) << alone.out << alone.err;
        EXPECT_LT(alone.ms, 2500);
        const Finished read = clitest::Cli({"read", "--port", port, "--address", "1"});
        EXPECT_EQ(3, read.status) << read.err;
        EXPECT_EQ(read.err, alone.err);
    }
}

// One converter under two or three names is one line: watched once, under
// its link's name whichever comes first; each other name is said once and
// counts nowhere: not in the summary, the report or the exit code.
TEST(Monitor, OneConverterNamedTwiceIsOneLine)
{
    emu::DetectorLine line({{1, 0x0000}, {2, 0x0000}});
    line.Start();
    serialtest::PtyDir names;
    names.Link("usb-Ulmar_RS485-if00-port0", line.SlavePath());
    names.Link("ttyUSB0", line.SlavePath());
    const std::string byId = names.At("usb-Ulmar_RS485-if00-port0");
    const std::string device = line.SlavePath();
    TempDir dir;
    const std::string report = dir.path + "/walk.csv";
    const struct {
        std::vector<std::string> ports;
        std::vector<std::string> refused;
    } cases[] = {
        {{byId, device}, {device}},
        {{device, byId}, {device}},
        {{byId, device, names.At("ttyUSB0")}, {device, names.At("ttyUSB0")}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"monitor"};
        for (const std::string& port : c.ports)
            args.insert(args.end(), {"--port", port});
        args.insert(args.end(), {"--addresses", "1,2", "--duration", "2", "--json", "--report",
                                 report});
        SCOPED_TRACE(c.ports.size() == 3 ? "three names" : c.ports.front());
        const Finished f = clitest::Cli(args);
        EXPECT_EQ(0, f.status) << f.out << f.err;
        std::string said;
        for (const std::string& port : c.refused)
            said += "ulmar-cli: Порт " + port + " - та же линия, что " + byId + "\n";
        EXPECT_EQ(said, f.err);
        const nlohmann::json summary = nlohmann::json::parse(Lines(f.out).back());
        EXPECT_EQ(2, summary.at("total")) << f.out;
        EXPECT_EQ(2u, summary.at("detectors").size()) << f.out;
        ASSERT_EQ(1u, summary.at("lines").size()) << f.out;
        EXPECT_EQ(byId, summary.at("lines")[0].at("port"));
        EXPECT_FALSE(summary.at("lines")[0].contains("error"));
        const std::string csv = ReadFile(report);
        EXPECT_EQ(1u, CountOf(csv, "Итог")) << csv;
        EXPECT_NE(std::string::npos, csv.find("Итог,проверено 0 из 2\r\n")) << csv;
    }
}

// Many lines start in a time that grows with their number, not with its
// square, and a stop while they start ends the run with 130.
TEST(Monitor, ManyLinesStartAtOnceAndAStopEndsTheStart)
{
    TempDir dir;
    {
        SCOPED_TRACE("10000 missing ports");
        std::string list = "port,address,speed,stop_bits,name\n";
        for (int i = 0; i < 10000; ++i)
            list += dir.path + "/ttyNONE" + std::to_string(i) + ",1,19200,2,\n";
        WriteFile(dir.path + "/site.csv", list);
        const Finished f =
            clitest::Cli({"monitor", "--targets", dir.path + "/site.csv", "--duration", "5"}, 60000);
        EXPECT_EQ(3, f.status) << f.err.substr(0, 2000);
        EXPECT_EQ(10000u, CountOf(f.err, " не найден\n"));
        EXPECT_EQ(1u, CountOf(f.err, "/ttyNONE9999 не найден\n"));
        // Each pair of lines compared would take minutes.
        EXPECT_LT(f.ms, 20000);
    }
    {
        SCOPED_TRACE("SIGTERM while a network line connects");
        // Accepts and never answers: the RFC 2217 offer waits its whole time-out.
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(server, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&at), size));
        ASSERT_EQ(0, listen(server, 4));
        ASSERT_EQ(0, getsockname(server, reinterpret_cast<sockaddr*>(&at), &size));
        const std::string url = "rfc2217://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
        CliProcess cli({"monitor", "--port", dir.path + "/ttyNONE1", "--port", url, "--addresses",
                        "1", "--duration", "5"});
        pollfd p{server, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000)) << "never connected";
        const int peer = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        cli.Signal(SIGTERM);
        const auto signalled = std::chrono::steady_clock::now();
        const Finished f = cli.Wait(10000);
        EXPECT_EQ(130, f.status) << f.err;
        EXPECT_LT(f.ended - signalled, std::chrono::milliseconds(2500));
        close(peer);
        close(server);
    }
}

// Four converters whose links share a name (.../line1/master and so on)
// are four lines: every one is taken and watched, none is said busy.
TEST(Monitor, LinesWhoseLinksShareANameAreAllWatched)
{
    std::vector<std::unique_ptr<emu::DetectorLine>> lines;
    TempDir dir;
    std::vector<std::string> args{"monitor"};
    std::vector<std::string> ports;
    for (int i = 1; i <= 4; ++i) {
        lines.push_back(std::make_unique<emu::DetectorLine>(
            std::vector<emu::DetectorConfig>{{1, 0x0000, 19200, 2}}));
        lines.back()->Start();
        const std::string folder = dir.path + "/line" + std::to_string(i);
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        ports.push_back(folder + "/master");
        ASSERT_EQ(0, symlink(lines.back()->SlavePath().c_str(), ports.back().c_str()));
        args.insert(args.end(), {"--port", ports.back()});
    }
    args.insert(args.end(), {"--addresses", "1", "--duration", "2", "--json"});
    const Finished f = clitest::Cli(args);
    EXPECT_EQ(0, f.status) << f.out << f.err;
    EXPECT_EQ("", f.err);
    for (const std::string& port : ports)
        EXPECT_EQ(1u, CountOf(f.out, "\"port\":\"" + port + "\",\"address\":1,\"speed\":19200,"
                                      "\"stop_bits\":2,\"event\":\"first\""))
            << port << "\n" << f.out;
}
