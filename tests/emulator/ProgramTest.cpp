// ulmar-emulator as a process: what scripts rely on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/emulator/TinyMaster.h"

extern char** environ;

namespace {

// The program with its standard output on a pipe.
class Program {
public:
    // withInput: its standard input is a pipe that Type writes into.
    explicit Program(std::vector<std::string> args, bool withInput = false) {
        args.insert(args.begin(), ULMAR_EMULATOR_PATH);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        int in[2] = {-1, -1};
        if (withInput) {
            if (pipe2(in, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe");
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        }
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
        if (withInput) {
            close(in[0]);
            in_ = in[1];
        }
        if (spawned != 0)
            throw std::runtime_error("cannot start the program");
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        if (in_ >= 0)
            close(in_);
    }

    void Type(const std::string& text) {
        if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot type");
    }

    // The next line of its output, without the line feed; "" after a timeout.
    std::string ReadLine(int timeoutMs = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t at = buffer_.find('\n');
            if (at != std::string::npos) {
                std::string line = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now()).count();
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return "";
            char chunk[256];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Exit status after the signal, or -1 if it is still running after 3 s.
    int StopWith(int signal) {
        kill(pid_, signal);
        for (int i = 0; i < 300; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Its resident size in KiB; -1 when it cannot be read.
    long RssKib() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, 6, "VmRSS:") == 0)
                return std::stol(line.substr(6));
        return -1;
    }

    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
};

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/ulemuXXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(Program, PrintsThePathServesShowsFramesAndStopsOnSignal) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const std::string link = dir.path + "/ttyUSB0";
        const std::string pathFile = dir.path + "/path";
        Program program({"--detector", "7:0x0801", "--detector", "9:0x0C04:9600:1", "--link",
                         link, "--path-file", pathFile});
        const std::string path = program.ReadLine();
        ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
        std::ifstream file(pathFile);
        std::string written;
        std::getline(file, written);
        EXPECT_EQ(written, path);
        char target[64] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
        EXPECT_EQ(path, target);

        emutest::TinyMaster master(link, 19200, 2);
        master.Send(emutest::ReadState(7));
        EXPECT_EQ(master.Receive(2000), (emu::Bytes{0x07, 0x04, 0x02, 0x08, 0x01, 0xF7, 0x30}));
        EXPECT_EQ(program.ReadLine(), "<- 07 04 00 01 00 01 60 6C   (19200 bit/s, 2 stop bits)");
        EXPECT_EQ(program.ReadLine(), "-> 07 04 02 08 01 F7 30");
        master.Configure(9600, 1);
        master.Send(emutest::ReadState(9));
        EXPECT_EQ(master.Receive(2000).size(), 7u);
        EXPECT_EQ(program.ReadLine(), "<- 09 04 00 01 00 01 61 42   (9600 bit/s, 1 stop bit)");
        EXPECT_EQ(program.ReadLine().substr(0, 17), "-> 09 04 02 0C 04");

        EXPECT_EQ(program.StopWith(signal), 0);
        EXPECT_FALSE(Exists(link));
        EXPECT_FALSE(Exists(pathFile));
    }
}

TEST(Program, HelpAndBadOptions) {
    {
        Program program({"--help"});
        EXPECT_EQ(program.ReadLine().rfind("Usage: ulmar-emulator", 0), 0u);
        EXPECT_EQ(program.Wait(), 0);
    }
    {
        Program program({"--detector", "300:0"});
        EXPECT_EQ(program.ReadLine(1000), "");  // nothing on standard output
        EXPECT_EQ(program.Wait(), 2);
    }
    {
        TempDir dir;
        Program program({"--link", dir.path + "/no/such/dir/tty"});
        EXPECT_EQ(program.ReadLine(1000), "");
        EXPECT_EQ(program.Wait(), 1);
    }
}

// The demo's test lamp: a line typed on its standard input puts a detector
// into fire; it stays there until the master's standby word.
TEST(Program, TestLampFromItsStandardInput) {
    Program program({"--detector", "7:0x0800", "--no-wire-timing"}, true);
    const std::string path = program.ReadLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    emutest::TinyMaster master(path, 19200, 2);
    program.Type("smoke 7\nfire 7\n");
    emu::Bytes answer;
    for (int i = 0; i < 100; ++i) {
        master.Send(emutest::ReadState(7));
        answer = master.Receive(2000);
        if (answer.size() == 7 && answer[4] == 0x01)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(answer, (emu::Bytes{0x07, 0x04, 0x02, 0x08, 0x01, 0xF7, 0x30}));
    master.Send(emutest::WriteControl(7, 0x0705));
    EXPECT_EQ(master.Receive(2000), emutest::WriteControl(7, 0x0705));
    master.Send(emutest::ReadState(7));
    const emu::Bytes after = master.Receive(2000);
    ASSERT_EQ(after.size(), 7u);
    EXPECT_EQ(after[4], 0x00);
    EXPECT_EQ(program.StopWith(SIGTERM), 0);
}

namespace {

std::string LinkTarget(const std::string& link) {
    char target[64] = {};
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0)
        return "";
    return target;
}

// Up to 3 s for the link to be there (or gone).
bool WaitForLink(const std::string& link, bool there) {
    for (int i = 0; i < 300; ++i) {
        if (Exists(link) == there)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// The state word a detector gives on the line at `path`; empty when none.
emu::Bytes ReadStateOn(const std::string& path, uint8_t address) {
    emutest::TinyMaster master(path, 19200, 2);
    master.Send(emutest::ReadState(address));
    return master.Receive(2000);
}

}  // namespace

// Two lines in one process: each on its own terminal and link, each told
// in the output, each answering only for its own detectors.
TEST(Program, TwoLinesAnswerOnTheirOwnTerminals) {
    TempDir dir;
    const std::string a = dir.path + "/ttyUSB0", b = dir.path + "/ttyUSB1";
    const std::string pathFile = dir.path + "/paths";
    Program program({"--no-wire-timing", "--path-file", pathFile, "--line", "--detector",
                     "7:0x0801", "--link", a, "--line", "--detector", "7:0x0C04", "--detector",
                     "9:0x0800", "--link", b},
                    true);
    const std::string first = program.ReadLine();
    ASSERT_EQ(first.rfind("/dev/pts/", 0), 0u) << first;
    const std::string second = program.ReadLine();
    ASSERT_EQ(second.rfind("line 2: /dev/pts/", 0), 0u) << second;
    const std::string secondPath = second.substr(8);
    EXPECT_NE(first, secondPath);
    EXPECT_EQ(LinkTarget(a), first);
    EXPECT_EQ(LinkTarget(b), secondPath);
    EXPECT_EQ(FileLines(pathFile), (std::vector<std::string>{first, secondPath}));

    EXPECT_EQ(ReadStateOn(a, 7), (emu::Bytes{0x07, 0x04, 0x02, 0x08, 0x01, 0xF7, 0x30}));
    EXPECT_EQ(program.ReadLine(), "line 1: <- 07 04 00 01 00 01 60 6C   (19200 bit/s, 2 stop bits)");
    EXPECT_EQ(program.ReadLine(), "line 1: -> 07 04 02 08 01 F7 30");
    const emu::Bytes onB = ReadStateOn(b, 7);
    ASSERT_EQ(onB.size(), 7u);
    EXPECT_EQ(onB[3], 0x0C);
    EXPECT_EQ(onB[4], 0x04);
    EXPECT_EQ(program.ReadLine(), "line 2: <- 07 04 00 01 00 01 60 6C   (19200 bit/s, 2 stop bits)");
    EXPECT_EQ(program.ReadLine().substr(0, 25), "line 2: -> 07 04 02 0C 04");
    EXPECT_TRUE(ReadStateOn(a, 9).empty());  // only line 2 has it
    EXPECT_EQ(program.ReadLine(), "line 1: <- 09 04 00 01 00 01 61 42   (19200 bit/s, 2 stop bits)");

    // The lamp of line 2 reaches line 2 only.
    program.Type("fire 2/9\n");
    emu::Bytes fired;
    for (int i = 0; i < 100 && (fired.size() != 7 || fired[4] != 0x01); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fired = ReadStateOn(b, 9);
    }
    EXPECT_EQ(fired.size() == 7 ? fired[4] : -1, 0x01);
    const emu::Bytes onA = ReadStateOn(a, 7);
    EXPECT_EQ(onA, (emu::Bytes{0x07, 0x04, 0x02, 0x08, 0x01, 0xF7, 0x30}));

    EXPECT_EQ(program.StopWith(SIGTERM), 0);
    EXPECT_FALSE(Exists(a));
    EXPECT_FALSE(Exists(b));
    EXPECT_FALSE(Exists(pathFile));
}

// unplug pulls a line's converter out: its port hangs up and its link goes,
// the other line goes on; replug puts it back under the same name, on a new
// terminal, with its detectors as they were.
TEST(Program, UnplugAndReplugALine) {
    TempDir dir;
    const std::string a = dir.path + "/ttyUSB0", b = dir.path + "/ttyUSB1";
    const std::string pathFile = dir.path + "/paths";
    Program program({"--no-wire-timing", "--path-file", pathFile, "--detector", "3:0x0800",
                     "--link", a, "--line", "--detector", "4:0x0800", "--link", b},
                    true);
    ASSERT_EQ(program.ReadLine().rfind("/dev/pts/", 0), 0u);
    const std::string before = LinkTarget(b);
    ASSERT_EQ(before.rfind("/dev/pts/", 0), 0u) << before;
    program.Type("fire 2/4\n");
    emu::Bytes fired;
    for (int i = 0; i < 100 && (fired.size() != 7 || fired[4] != 0x01); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fired = ReadStateOn(b, 4);
    }
    ASSERT_EQ(fired.size(), 7u);
    ASSERT_EQ(fired[4], 0x01);

    // The master holds line 2 open as the converter goes.
    const int held = open(b.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    program.Type("unplug 2\n");
    EXPECT_TRUE(WaitForLink(b, false));
    pollfd p{held, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_NE(p.revents & POLLHUP, 0);
    EXPECT_TRUE(Exists(a));
    EXPECT_EQ(ReadStateOn(a, 3).size(), 7u);  // line 1 still answers

    program.Type("replug 2\n");
    ASSERT_TRUE(WaitForLink(b, true));
    const std::string after = LinkTarget(b);
    ASSERT_EQ(after.rfind("/dev/pts/", 0), 0u) << after;
    EXPECT_NE(after, before);  // the old one is still held open here
    close(held);
    const std::vector<std::string> paths = FileLines(pathFile);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1], after);
    // The same detector, still in fire: the lamp's latch outlives the plug.
    const emu::Bytes back = ReadStateOn(b, 4);
    ASSERT_EQ(back.size(), 7u);
    EXPECT_EQ(back[4], 0x01);

    // Again, and line 1 alone, by default.
    program.Type("unplug\n");
    EXPECT_TRUE(WaitForLink(a, false));
    EXPECT_TRUE(Exists(b));
    program.Type("replug 1\n");
    EXPECT_TRUE(WaitForLink(a, true));
    EXPECT_EQ(ReadStateOn(a, 3).size(), 7u);

    EXPECT_EQ(program.StopWith(SIGTERM), 0);
    EXPECT_FALSE(Exists(a));
    EXPECT_FALSE(Exists(b));
}

// A command that never ends is not kept: its memory stays flat, and the
// next command after its end works.
TEST(Program, EndlessCommandIsNotKept) {
    Program program({"--detector", "7:0x0800", "--no-wire-timing"}, true);
    const std::string path = program.ReadLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    program.Type("standby 7\n");
    const long before = program.RssKib();
    ASSERT_GT(before, 0);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 32; ++i)
        program.Type(chunk);
    program.Type("\nfire 7\n");
    emu::Bytes answer;
    for (int i = 0; i < 100 && (answer.size() != 7 || answer[4] != 0x01); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        answer = ReadStateOn(path, 7);
    }
    ASSERT_EQ(answer.size(), 7u);
    EXPECT_EQ(answer[4], 0x01);
    // 32 MiB typed; kept whole it would be that much at least.
    EXPECT_LT(program.RssKib() - before, 8 * 1024);
    EXPECT_EQ(program.StopWith(SIGTERM), 0);
}
