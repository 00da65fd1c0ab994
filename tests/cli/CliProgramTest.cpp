// ulmar-cli as a process against the emulator on a pseudo-terminal.
#include "tests/cli/CliProcess.h"

#include "emulator/DetectorLine.h"
#include "support/PtyDir.h"
#include "support/StuckPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

using clitest::Finished;
using clitest::Cli;

namespace {

emu::Bytes Framed(emu::Bytes frame)
{
    emu::AppendCrc(frame);
    return frame;
}

const char* kReadFailed = "  Сбой чтения. Проверьте \nномер порта, адрес и скорость.\n";

class CliProgram : public testing::Test {
protected:
    CliProgram()
        : line({{1, 0x0000, 19200, 2}, {5, 0x0801, 19200, 2}, {17, 0x0C04, 9600, 1}})
    {
        line.Start();
        // The terminal itself: a link named like a converter would share its
        // UUCP lock name with every other test's converter.
        port = line.SlavePath();
    }
    emu::DetectorLine line;
    serialtest::PtyDir dir;
    std::string port;
};

TEST_F(CliProgram, ReadPrintsTheWindowsTextsOrOneJsonObject)
{
    const Finished human = Cli({"read", "--port", port, "--address", "5"});
    EXPECT_EQ(0, human.status) << human.err;
    EXPECT_EQ("00001000 00000001\n ИПП 3ИК \n Подогрев вкл\n Чувствительность высокая\n"
              " Самотестирование вкл\n Перегрузки нет\n Режим Пожар\n",
              human.out);
    EXPECT_EQ("", human.err);

    // Options before the subcommand, --name=value, another speed and stop bits.
    const Finished json =
        Cli({"--json", "--port=" + port, "read", "--address=17", "--speed", "9600", "--stop-bits", "1"});
    EXPECT_EQ(0, json.status) << json.err;
    EXPECT_EQ("{\"address\":17,\"speed\":9600,\"stop_bits\":1,\"state\":3076,"
              "\"bits\":\"00001100 00000100\",\"type\":\"ИПП 3ИК\",\"lines\":[\"Подогрев выкл\","
              "\"Чувствительность высокая\",\"Самотестирование вкл\",\"Перегрузки нет\","
              "\"Режим Неисправность\"]}\n",
              json.out);
    EXPECT_EQ((emu::LineSettings{9600, 1}), line.LastSettings());
}

TEST_F(CliProgram, TextsStayUtf8WhateverTheLocale)
{
    // The C locale and a Latin-1 one change nothing in the bytes written.
    for (const char* locale : {"C", "POSIX", "en_US.ISO-8859-1"}) {
        SCOPED_TRACE(locale);
        setenv("LC_ALL", locale, 1);
        const Finished f = Cli({"read", "--port", port});
        unsetenv("LC_ALL");
        EXPECT_EQ(0, f.status);
        EXPECT_NE(std::string::npos, f.out.find(" ИПП ИК/УФ \n")) << f.out;
    }
}

TEST_F(CliProgram, SilentDetectorFailsWithTheReadText)
{
    const Finished f = Cli({"read", "--port", port, "--address", "9"});
    EXPECT_EQ(1, f.status);
    EXPECT_EQ("", f.out);
    EXPECT_EQ(kReadFailed, f.err);

    const Finished json = Cli({"read", "--port", port, "--address", "9", "--json"});
    EXPECT_EQ(1, json.status);
    EXPECT_EQ("", json.out);
    EXPECT_EQ(kReadFailed, json.err);

    const Finished standby = Cli({"standby", "--port", port, "--address", "9", "--json"});
    EXPECT_EQ(1, standby.status);
    EXPECT_EQ("{\"address\":9,\"speed\":19200,\"stop_bits\":2,\"done\":false,"
              "\"text\":\"Ошибка установки Дежурного режима по адресу\"}\n",
              standby.out);
    EXPECT_EQ("Ошибка установки Дежурного режима по адресу\n", standby.err);
}

TEST_F(CliProgram, SetLinkWritesThenReadsBackUnderTheNewValues)
{
    const Finished f = Cli({"set-link", "--port", port, "--address", "5", "--to-address", "6",
                            "--to-speed", "9600", "--to-stop-bits", "1"});
    EXPECT_EQ(0, f.status) << f.err;
    EXPECT_EQ("Установлены \n Скорость 9600 бит/сек ,  СтопБитов 1 , Адрес извещателя 6\n"
              "Проверено чтением: Адрес 6, 9600 бит/сек, СтопБитов 1\n",
              f.out);
    EXPECT_EQ((emu::DetectorConfig{6, 0x0801, 9600, 1}), line.Detector(1));
    const std::vector<emu::Bytes> frames = line.Frames();
    ASSERT_EQ(3u, frames.size());
    // Nothing answered at the new address before the write: only the
    // written detector can answer the read after it.
    EXPECT_EQ(Framed({0x06, 0x04, 0x00, 0x01, 0x00, 0x01}), frames[0]);
    EXPECT_EQ(Framed({0x05, 0x06, 0x00, 0x02, 0x06, 0x88}), frames[1]);
    EXPECT_EQ(Framed({0x06, 0x04, 0x00, 0x01, 0x00, 0x01}), frames[2]);  // read back at the new address
    EXPECT_EQ((emu::LineSettings{9600, 1}), line.LastSettings());

    const Finished json = Cli({"set-link", "--port", port, "--address", "6", "--speed", "9600",
                               "--stop-bits", "1", "--to-address", "5", "--to-speed", "19200",
                               "--to-stop-bits", "2", "--json"});
    EXPECT_EQ(0, json.status) << json.err;
    EXPECT_EQ("{\"address\":5,\"speed\":19200,\"stop_bits\":2,\"done\":true,\"text\":"
              "\"Установлены \\n Скорость 19200 бит/сек ,  СтопБитов 2 , Адрес извещателя 5\"}\n",
              json.out);
    EXPECT_EQ((emu::DetectorConfig{5, 0x0801, 19200, 2}), line.Detector(1));
}

TEST_F(CliProgram, SetLinkWithALostEchoFindsTheDetectorAtTheNewValues)
{
    line.InjectFault(emu::LineFault::DropEcho);
    const Finished f = Cli({"set-link", "--port", port, "--address", "5", "--to-address", "6",
                            "--to-speed", "9600", "--to-stop-bits", "1"});
    EXPECT_EQ(0, f.status) << f.err;
    EXPECT_EQ("Ответ на запись не получен, но извещатель отвечает с новыми параметрами\n"
              "Проверено чтением: Адрес 6, 9600 бит/сек, СтопБитов 1\n",
              f.out);
    EXPECT_EQ((emu::DetectorConfig{6, 0x0801, 9600, 1}), line.Detector(1));
    EXPECT_TRUE(line.Answers().size() == 1u) << "only the read at the new values answered";
}

TEST(CliProgramStuckPort, BroadcastThatNeverLeftThePortFails)
{
    serialtest::StuckPort stuck;
    ASSERT_TRUE(stuck.Ready());
    const Finished f = Cli({"standby", "--all", "--port", stuck.Path()});
    EXPECT_EQ(1, f.status) << f.out;
    EXPECT_EQ("", f.out);
    EXPECT_EQ("Невозможно соединиться с ведомым\n", f.err);
}

TEST_F(CliProgram, SetLinkToASilentDetectorFails)
{
    line.SetSilent(true);
    const Finished f = Cli({"set-link", "--port", port, "--address", "5", "--to-address", "7",
                            "--to-speed", "9600", "--to-stop-bits", "1"});
    EXPECT_EQ(1, f.status);
    EXPECT_EQ("", f.out);
    EXPECT_EQ("Ошибка записи параметров\n", f.err);
    EXPECT_EQ((emu::DetectorConfig{5, 0x0801, 19200, 2}), line.Detector(1));
}

// The read after a link write proves it only where nothing answered before
// it: a taken place is refused before anything is written, and a lost echo
// at the detector's own place claims nothing.
TEST_F(CliProgram, SetLinkClaimsOnlyWhatTheReadCanProve)
{
    const std::string taken =
        "По новым параметрам (Адрес 17, 9600 бит/сек, СтопБитов 1) уже отвечает другой "
        "извещатель: после записи на одном адресе отвечали бы два, а чтение не показало бы, что "
        "запись прошла. Параметры не записаны; записать всё равно: --force\n";
    const std::vector<std::string> toTaken = {"--to-address", "17", "--to-speed", "9600",
                                              "--to-stop-bits", "1"};
    const struct {
        const char* what;
        std::vector<std::string> args;  // after set-link --port
        bool dropEcho;
        int status;
        std::string out;
        std::string err;
        size_t writes;     // frames of function 0x06 on the line
        size_t readsAfter;  // reads after the write
        emu::DetectorConfig detector5;
    } cases[] = {
        {"a write to nobody where another detector answers", {"--address", "200"}, false, 1, "",
         taken, 0, 0, {5, 0x0801, 19200, 2}},
        {"json", {"--address", "200", "--json"}, false, 1,
         "{\"address\":17,\"speed\":9600,\"stop_bits\":1,\"done\":false,\"text\":\"" +
             taken.substr(0, taken.size() - 1) + "\"}\n",
         taken, 0, 0, {5, 0x0801, 19200, 2}},
        {"written anyway to nobody", {"--address", "200", "--force"}, false, 1, "",
         "Ошибка записи параметров\n", 1, 0, {5, 0x0801, 19200, 2}},
        {"its own place, echo lost",
         {"--address", "5", "--to-address", "5", "--to-speed", "19200", "--to-stop-bits", "2"},
         true, 1, "", "Ошибка записи параметров\n", 1, 0, {5, 0x0801, 19200, 2}},
        // Last: two detectors share address 17 after it.
        {"written anyway onto the other detector's place", {"--address", "5", "--force"}, false, 0,
         "Установлены \n Скорость 9600 бит/сек ,  СтопБитов 1 , Адрес извещателя 17\n",
         "Чтением не проверено: до записи по новым параметрам уже отвечал другой извещатель.\n", 1,
         0, {17, 0x0801, 9600, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        line.ClearFrames();
        std::vector<std::string> args = {"set-link", "--port", port};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (std::find(c.args.begin(), c.args.end(), "--to-address") == c.args.end())
            args.insert(args.end(), toTaken.begin(), toTaken.end());
        if (c.dropEcho)
            line.InjectFault(emu::LineFault::DropEcho);
        const Finished f = Cli(args);
        EXPECT_EQ(c.status, f.status);
        EXPECT_EQ(c.out, f.out);
        EXPECT_EQ(c.err, f.err);
        const std::vector<emu::Bytes> frames = line.Frames();
        size_t writes = 0, readsAfter = 0;
        for (const emu::Bytes& frame : frames) {
            writes += frame.at(1) == 0x06 ? 1 : 0;
            readsAfter += writes > 0 && frame.at(1) == 0x04 ? 1 : 0;
        }
        EXPECT_EQ(c.writes, writes);
        EXPECT_EQ(c.readsAfter, readsAfter);
        EXPECT_EQ(c.detector5, line.Detector(1));
    }
}

TEST(CliProgramReadBack, FailureSaysTheWriteWasConfirmed)
{
    // The detector echoes the write and then never answers again: it
    // confirmed, but nothing answers under the new values. The monitor runs
    // on the serving thread right after the echo, before the next frame.
    emu::DetectorLine line({{5, 0x0801, 19200, 2}});
    line.SetMonitor([&line](const emu::Traffic& t) {
        if (t.sent && t.bytes.size() > 1 && t.bytes[1] == 0x06)
            line.SetSilent(true);
    });
    line.Start();
    const Finished f = Cli({"set-link", "--port", line.SlavePath(), "--address", "5",
                            "--to-address", "8", "--to-speed", "4800", "--to-stop-bits", "1",
                            "--json"});
    EXPECT_EQ(1, f.status);
    EXPECT_EQ("{\"address\":8,\"speed\":4800,\"stop_bits\":1,\"done\":false,\"text\":"
              "\"Запись подтверждена, но извещатель не отвечает с новыми параметрами\"}\n",
              f.out);
    EXPECT_EQ("Запись подтверждена, но извещатель не отвечает с новыми параметрами\n", f.err);
    EXPECT_EQ((emu::DetectorConfig{8, 0x0801, 4800, 1}), line.Detector(0));
    // The read-back was tried again within its second of short waits, then
    // given up: the write and two to six reads.
    EXPECT_GE(line.Frames().size(), 3u);
    EXPECT_LE(line.Frames().size(), 7u);
    EXPECT_EQ(Framed({0x08, 0x04, 0x00, 0x01, 0x00, 0x01}), line.Frames().back());

    const Finished human = Cli({"set-link", "--port", line.SlavePath(), "--address", "8",
                                "--speed", "4800", "--stop-bits", "1", "--to-address", "9",
                                "--to-speed", "4800", "--to-stop-bits", "1"});
    EXPECT_EQ(1, human.status);
    EXPECT_EQ("Ошибка записи параметров\n", human.err);  // silent now: the write itself fails
}

TEST_F(CliProgram, StandbyOneAndAll)
{
    const Finished one = Cli({"standby", "--port", port, "--address", "5"});
    EXPECT_EQ(0, one.status) << one.err;
    EXPECT_EQ("Извещатель с адресом  5  переведен в Дежурный режим\n", one.out);
    EXPECT_EQ(0x0800, line.Detector(1).state);

    const Finished json = Cli({"standby", "--port", port, "--address", "5", "--json"});
    EXPECT_EQ("{\"address\":5,\"speed\":19200,\"stop_bits\":2,\"done\":true,"
              "\"text\":\"Извещатель с адресом  5  переведен в Дежурный режим\"}\n",
              json.out);

    // The broadcast goes out under the chosen settings: only the detector
    // that listens at them hears it. 1200 bit/s keeps the frame on the
    // emulated wire long enough to be heard under those settings on a busy
    // machine before the port is closed.
    emu::DetectorLine slow({{1, 0x0801, 19200, 2}, {17, 0x0C04, 1200, 1}});
    std::mutex heardMutex;
    std::chrono::steady_clock::time_point heard{};
    slow.SetMonitor([&](const emu::Traffic& t) {
        std::lock_guard<std::mutex> lock(heardMutex);
        if (!t.sent)
            heard = std::chrono::steady_clock::now();
    });
    slow.Start();
    const Finished all = Cli({"standby", "--port", slow.SlavePath(), "--all", "--speed", "1200",
                              "--stop-bits", "1"});
    EXPECT_EQ(0, all.status) << all.err;
    EXPECT_EQ("Все извещатели переведены в Дежурный режим\n", all.out);
    ASSERT_TRUE(slow.WaitForFrames(1, 1000));
    EXPECT_EQ("00 06 00 02 00 05 E9 D8", emu::ToHex(slow.Frames()[0]));
    EXPECT_EQ((emu::LineSettings{1200, 1}), slow.LastSettings());
    EXPECT_EQ(0x0C00, slow.Detector(1).state);
    EXPECT_EQ(0x0801, slow.Detector(0).state);  // 19200 bit/s: did not hear it
    // Nobody answers a broadcast and the program does not wait for it: it
    // ends soon after its frame is on the line, not a response time-out
    // later. Counted from the frame, so a slow start on a busy machine
    // does not weigh in.
    {
        std::lock_guard<std::mutex> lock(heardMutex);
        const long afterFrame = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(all.ended - heard).count());
        EXPECT_LT(afterFrame, 500);
    }

    const Finished allJson = Cli({"standby", "--port", port, "--all", "--json"});
    EXPECT_EQ("{\"address\":0,\"speed\":19200,\"stop_bits\":2,\"done\":true,"
              "\"text\":\"Все извещатели переведены в Дежурный режим\"}\n",
              allJson.out);
}

TEST_F(CliProgram, BusyAndMissingPortsExitWithThree)
{
    const int held = dir.Hold(port, true);
    const Finished busy = Cli({"read", "--port", port});
    EXPECT_EQ(3, busy.status);
    EXPECT_EQ("Невозможно соединиться с ведомым\nulmar-cli: порт " + port +
                  " занят другой программой или не открывается\n",
              busy.err);
    const Finished busyWrite = Cli({"standby", "--port", port, "--all", "--json"});
    EXPECT_EQ(3, busyWrite.status);
    EXPECT_EQ("{\"address\":0,\"speed\":19200,\"stop_bits\":2,\"done\":false,"
              "\"text\":\"Невозможно соединиться с ведомым\"}\n",
              busyWrite.out);
    dir.Release(held);
    EXPECT_TRUE(line.Frames().empty());

    const Finished missing = Cli({"read", "--port", dir.At("ttyUSB7")});
    EXPECT_EQ(3, missing.status);
    EXPECT_EQ("Невозможно соединиться с ведомым\nulmar-cli: порт " + dir.At("ttyUSB7") +
                  " не найден\n",
              missing.err);
}

TEST(CliProgramExceptions, ExceptionAnswerIsAFailedRequest)
{
    emu::DetectorConfig refusing{1, 0, 19200, 2};
    refusing.refuseWith = 0x04;
    emu::DetectorLine line({refusing});
    line.Start();
    const Finished read = Cli({"read", "--port", line.SlavePath()});
    const Finished link = Cli({"set-link", "--port", line.SlavePath(), "--to-address", "2",
                               "--to-speed", "19200", "--to-stop-bits", "2"});
    const Finished standby = Cli({"standby", "--port", line.SlavePath(), "--address", "1"});
    EXPECT_EQ(1, read.status);
    EXPECT_EQ(kReadFailed, read.err);
    EXPECT_EQ(1, link.status);
    EXPECT_EQ("Ошибка записи параметров\n", link.err);
    EXPECT_EQ(1, standby.status);
    EXPECT_EQ("Ошибка установки Дежурного режима по адресу\n", standby.err);
    // Each was answered, with the exception: not a time-out.
    ASSERT_EQ(3u, line.Answers().size());
    for (const emu::Bytes& a : line.Answers())
        EXPECT_EQ(0x80, a.at(1) & 0x80);
    EXPECT_EQ((emu::DetectorConfig{1, 0, 19200, 2, emu::kDefaultTurnaroundMs, 0x04}), line.Detector(0));
}

TEST(CliProgramUsage, WrongUsageExitsWithTwoAndSaysWhy)
{
    const struct {
        std::vector<std::string> args;
        const char* error;  // the first line on stderr
    } cases[] = {
        {{}, "ulmar-cli: не указана команда"},
        {{"frobnicate"}, "ulmar-cli: неизвестная команда: frobnicate"},
        {{"read", "--bogus"}, "ulmar-cli: неизвестный параметр: --bogus"},
        {{"read", "--address", "0"}, "ulmar-cli: --address: адрес от 1 до 247, а не «0»"},
        {{"read", "--address"}, "ulmar-cli: параметру --address нужно значение"},
        {{"read", "--speed", "14400"},
         "ulmar-cli: --speed: скорость одна из 1200, 2400, 4800, 9600, 19200, 38400, а не «14400»"},
        {{"standby", "--port", "/dev/null"}, "ulmar-cli: команде standby нужен либо --address A, либо --all"},
        {{"standby", "--all", "--address", "3"},
         "ulmar-cli: команде standby нужен либо --address A, либо --all"},
        {{"set-link", "--to-address", "248", "--to-speed", "9600", "--to-stop-bits", "1"},
         "ulmar-cli: --to-address: адрес от 1 до 247, а не «248»"},
        {{"set-link", "--to-address", "3", "--to-speed", "9601", "--to-stop-bits", "1"},
         "ulmar-cli: --to-speed: скорость одна из 1200, 2400, 4800, 9600, 19200, 38400, а не «9601»"},
        {{"ports", "--address", "3"}, "ulmar-cli: команда ports не принимает параметр --address"},
        {{"read", "--port", "ttyUSB0"},
         "ulmar-cli: --port: COM порт (COM3) или устройство (/dev/ttyUSB0), а не «ttyUSB0»"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const Finished f = Cli(c.args);
        EXPECT_EQ(2, f.status);
        EXPECT_EQ("", f.out);
        EXPECT_EQ(std::string(c.error) + "\n", f.err.substr(0, f.err.find('\n') + 1));
        EXPECT_NE(std::string::npos, f.err.find("Справка: ulmar-cli")) << f.err;
    }
}

TEST(CliProgramUsage, HelpOfEachSubcommandHasAnExample)
{
    for (const char* sub : {"ports", "read", "set-link", "standby", "scan", "commission", "monitor"}) {
        SCOPED_TRACE(sub);
        const Finished f = Cli({sub, "--help"});
        EXPECT_EQ(0, f.status);
        EXPECT_EQ(0u, f.out.find(std::string("Использование: ulmar-cli ") + sub)) << f.out;
        const std::size_t example = f.out.find("\nПример");
        ASSERT_NE(std::string::npos, example) << f.out;
        EXPECT_NE(std::string::npos, f.out.find(std::string("\n  ulmar-cli ") + sub, example)) << f.out;
    }
    const Finished all = Cli({"--help"});
    EXPECT_EQ(0, all.status);
    for (const char* sub : {"ports", "read", "set-link", "standby", "scan", "commission", "monitor"})
        EXPECT_NE(std::string::npos, all.out.find(std::string("\n  ") + sub + " ")) << sub;
}

// A program the tests start gets none of the test's terminals: a child that
// kept a far side or a held port open would keep that terminal alive after
// the test let it go.
TEST_F(CliProgram, StartedProgramsInheritNoTerminalOfTheTest)
{
    const std::string slave = dir.NewPty();
    dir.Hold(slave, true);
    clitest::CliProcess shell({"-c", "for f in /proc/$$/fd/*; do readlink \"$f\" || :; done"}, -1,
                              "/bin/sh");
    const Finished f = shell.Wait();
    ASSERT_EQ(0, f.status) << f.err;
    EXPECT_NE(std::string::npos, f.out.find("pipe:")) << f.out;  // its own output, at least
    EXPECT_EQ(std::string::npos, f.out.find("/dev/ptmx")) << f.out;
    EXPECT_EQ(std::string::npos, f.out.find(slave + "\n")) << f.out;
    EXPECT_EQ(std::string::npos, f.out.find(line.SlavePath() + "\n")) << f.out;
}

// A program the tests start writes its UUCP lock files in a folder of its
// own, never in the machine's /var/lock: a lock left there by a child killed
// at the end of a test would, once its pid was given to a live process, make
// that port's name read as busy for later tests.
TEST_F(CliProgram, StartedProgramsLockInAFolderOfTheirOwn)
{
    const std::string name = line.SlavePath().substr(line.SlavePath().rfind('/') + 1);
    std::string folder;
    {
        clitest::CliProcess monitor(
            {"monitor", "--port", port, "--addresses", "5", "--duration", "10"});
        folder = monitor.LockDirectory();
        const pid_t pid = monitor.Pid();
        const std::string own = folder + "/LCK.." + name;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (clitest::LockFilePid(own) != pid && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(pid, clitest::LockFilePid(own)) << own;
        EXPECT_NE(pid, clitest::LockFilePid("/var/lock/LCK.." + name));
        // Killed, it leaves its lock behind, in its own folder.
        monitor.Signal(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, monitor.Wait().status);
        EXPECT_EQ(pid, clitest::LockFilePid(own)) << own;
    }
    // The folder goes with the process.
    EXPECT_NE(0, access(folder.c_str(), F_OK)) << folder;
}

}  // namespace
