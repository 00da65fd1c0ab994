// The line hold on Linux: other programs' UUCP locks (live or stale, ASCII
// or binary, under either name of the port), our own lock while we hold the
// line, and the low-latency flag put back on release.
#include "serial/SerialGate.h"
#include "serial/SerialGate_linux.h"

#include "support/PtyDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using serialtest::PtyDir;

std::string Binary(int32_t pid)
{
    return std::string(reinterpret_cast<const char*>(&pid), 4);
}

std::string Ascii(long pid)
{
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

// A pid that was just in use and is not any more.
pid_t DeadPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(LockFilePid, AsciiAndBinaryForms)
{
    const struct
    {
        std::string contents;
        long pid;
    } cases[] = {
        {"      1234\n", 1234},
        {"0000054321\n", 54321},
        {"1234\n", 1234},
        {"1234", 1234},          // four ASCII digits, not a binary number
        {"  77", 77},
        {"      1234\n\0\0", 1234},
        {Binary(4321), 4321},
        {Binary(4194304), 4194304},
        {Binary(4194305), 0},   // above any pid: four bytes of text, not a number
        {Binary(0), 0},
        {Binary(-5), 0},
        {"", 0},
        {"\n", 0},
        {"          \n", 0},
        {"abc\n", 0},
        {"12ab\n", 0},
        {"12 34\n", 0},
        {"99999999999\n", 0},   // beyond any pid
        {"-1\n", 0},
    };
    for (const auto& c : cases)
    {
        std::ostringstream shown;
        for (unsigned char ch : c.contents)
            shown << static_cast<int>(ch) << ' ';
        EXPECT_EQ(serial_linux::LockFilePid(c.contents), c.pid) << shown.str();
    }
}

class LockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/ullockXXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        locks = templ;
        serial_testing::SetLockDirectory(locks);
        pty = dir.NewPty();
        dir.Link("ttyUSB0", pty);
        serial_testing::SetDeviceDirectory(dir.Path());
        device = dir.At("ttyUSB0");
        byName = locks + "/LCK..ttyUSB0";
        byDevice = locks + "/LCK.." + pty.substr(pty.rfind('/') + 1);
    }
    void TearDown() override
    {
        serial_testing::SetDeviceDirectory("/dev");
        serial_testing::SetSerialInfoCall(nullptr);
        serial_testing::SetLockDirectory(locks + "-none");
        std::system(("rm -rf '" + locks + "'").c_str());
    }
    void Write(const std::string& file, const std::string& contents)
    {
        std::ofstream out(file, std::ios::binary);
        out << contents;
    }
    std::string Read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    bool Exists(const std::string& file)
    {
        struct stat st;
        return ::lstat(file.c_str(), &st) == 0;
    }
    bool SearchFindsItFree()
    {
        PortList list;
        SerialGate gate;
        gate.ListPorts(list);
        return list.count == 1 && list.entries[0].openable == 1;
    }

    PtyDir dir;
    std::string locks, pty, device, byName, byDevice;
};

TEST_F(LockTest, OtherProgramsLocksMakeThePortBusyUnlessStale)
{
    const long alive = ::getppid();  // the test runner: alive, and not us
    const long dead = DeadPid();
    const struct
    {
        const char* what;
        bool underDeviceName;
        std::string contents;
        bool busy;
    } cases[] = {
        {"live, ASCII", false, Ascii(alive), true},
        {"live, binary", false, Binary(static_cast<int32_t>(alive)), true},
        {"live, under the device's own name", true, Ascii(alive), true},
        {"live, short ASCII", false, std::to_string(alive) + "\n", true},
        {"stale, ASCII", false, Ascii(dead), false},
        {"stale, binary", true, Binary(static_cast<int32_t>(dead)), false},
        {"no pid in it", false, "garbage", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string file = c.underDeviceName ? byDevice : byName;
        Write(file, c.contents);
        EXPECT_EQ(SearchFindsItFree(), !c.busy);
        EXPECT_EQ(Read(file), c.contents) << "the search changes no lock";

        LineHold hold;
        EXPECT_EQ(hold.Take(device.c_str()), !c.busy);
        if (c.busy)
        {
            EXPECT_EQ(Read(file), c.contents) << "another program's lock was touched";
            EXPECT_FALSE(Exists(c.underDeviceName ? byName : byDevice)) << "a refused hold left a lock";
        }
        else
        {
            // The stale lock made way for ours, under both names.
            EXPECT_EQ(Read(byName), Ascii(::getpid()));
            EXPECT_EQ(Read(byDevice), Ascii(::getpid()));
            EXPECT_FALSE(SearchFindsItFree());
            hold.Release();
            EXPECT_FALSE(Exists(byName));
            EXPECT_FALSE(Exists(byDevice));
            EXPECT_TRUE(SearchFindsItFree());
        }
        ::unlink(file.c_str());
    }
}

TEST_F(LockTest, OwnLockWhileHeldAndGoneAfter)
{
    {
        LineHold hold;
        ASSERT_TRUE(hold.Take(device.c_str()));
        const std::string text = Read(byName);
        EXPECT_EQ(text.size(), 11u);
        EXPECT_EQ(text, Ascii(::getpid()));
        // A second hold of this process finds the line taken, by any name.
        dir.Link("ttyACM3", pty);
        LineHold second;
        EXPECT_FALSE(second.Take(dir.At("ttyACM3").c_str()));
        EXPECT_EQ(Read(byName), Ascii(::getpid())) << "the refused hold removed the holder's lock";
    }  // destruction releases
    EXPECT_FALSE(Exists(byName));
    EXPECT_FALSE(Exists(byDevice));

    // A lock directory that is not there: the hold goes on without a lock.
    serial_testing::SetLockDirectory(locks + "/none");
    LineHold hold;
    EXPECT_TRUE(hold.Take(device.c_str()));
}

// Four terminals, each linked as .../lineN/master: four ports. Every hold
// shares the lock under the link's name, which goes with the last of them;
// another program's lock under that name still keeps all four off, and the
// program tells its own holds from other programs'.
TEST_F(LockTest, PortsLinkedUnderOneNameAreTwoPorts)
{
    const std::string shared = locks + "/LCK..master";
    std::vector<std::string> ptys, links, own;
    for (int i = 1; i <= 4; ++i)
    {
        const std::string line = "line" + std::to_string(i);
        ptys.push_back(dir.NewPty());
        dir.SubDir(line);
        dir.Link(line + "/master", ptys.back());
        links.push_back(dir.At(line + "/master"));
        own.push_back(locks + "/LCK.." + ptys.back().substr(ptys.back().rfind('/') + 1));
    }
    {
        std::vector<LineHold> holds(4);
        for (size_t i = 0; i < 4; ++i)
        {
            SCOPED_TRACE(links[i]);
            ASSERT_TRUE(holds[i].Take(links[i].c_str()));
            EXPECT_EQ(Read(shared), Ascii(::getpid()));
            EXPECT_EQ(Read(own[i]), Ascii(::getpid()));
            EXPECT_TRUE(HeldByThisProgram(links[i]));
            EXPECT_TRUE(HeldByThisProgram(ptys[i]));  // by any name
            EXPECT_TRUE(serial_linux::LockedByLiveProcess(ptys[i]));
        }
        EXPECT_FALSE(HeldByThisProgram(device));  // ttyUSB0: another terminal
        // The same device again, by another name: refused, the holder's
        // locks kept.
        LineHold again;
        EXPECT_FALSE(again.Take(ptys[2].c_str()));
        EXPECT_EQ(Read(own[2]), Ascii(::getpid()));
        for (size_t i = 0; i < 3; ++i)
        {
            holds[i].Release();
            EXPECT_FALSE(Exists(own[i]));
            EXPECT_FALSE(HeldByThisProgram(links[i]));
            EXPECT_EQ(Read(shared), Ascii(::getpid())) << "line4 still counts on it";
        }
        holds[3].Release();
        EXPECT_FALSE(Exists(shared));
        EXPECT_FALSE(Exists(own[3]));
    }

    // Another program's lock under the link's name: all four stay busy.
    Write(shared, Ascii(::getppid()));
    for (const std::string& link : links)
    {
        LineHold hold;
        EXPECT_FALSE(hold.Take(link.c_str())) << link;
        EXPECT_EQ(Read(shared), Ascii(::getppid()));
    }
    // Our pid in a lock no hold of ours counts on: an earlier process's with
    // this pid, stale.
    Write(shared, Ascii(::getpid()));
    LineHold hold;
    EXPECT_TRUE(hold.Take(links[0].c_str()));
    EXPECT_EQ(Read(own[0]), Ascii(::getpid()));
    hold.Release();
    EXPECT_FALSE(Exists(shared));
}

// kill(pid, 0) gives EPERM for another user's process: still alive. Root is
// never refused, so root checks in a child that has become nobody; any other
// user checks as itself.
TEST_F(LockTest, ProcessOfAnotherUserCountsAsAlive)
{
    const bool root = ::getuid() == 0;
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody != nullptr || !root);
    ASSERT_EQ(::chmod(locks.c_str(), 0755), 0);
    Write(byName, Ascii(1));  // init, root's
    ::chmod(byName.c_str(), 0644);
    const std::string dead = locks + "/LCK..ttyUSB9";
    Write(dead, Ascii(DeadPid()));

    const pid_t child = ::fork();
    if (child == 0)
    {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
                     ::setuid(nobody->pw_uid) != 0))
            ::_exit(10);
        errno = 0;
        if (::kill(1, 0) == 0 || errno != EPERM)
            ::_exit(11);  // the premise of the test
        const bool live = serial_linux::LockedByLiveProcess(device);
        const bool stale = !serial_linux::LockedByLiveProcess(locks + "/ttyUSB9");
        ::_exit(live && stale ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (!root && WEXITSTATUS(status) == 11)
        GTEST_SKIP() << "process 1 belongs to this user: no other user's process to ask about";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become nobody, 11: no EPERM, 1: wrong answer";
}

// A fake driver behind the serial-info call: the flags of one port.
struct FakeDriver
{
    int flags = ASYNC_SKIP_TEST | ASYNC_SPD_HI;
    bool knowsSerialInfo = true;
    bool refusesChange = false;
    int changes = 0;
    int Call(unsigned long request, serial_struct* info)
    {
        if (!knowsSerialInfo)
        {
            errno = ENOTTY;
            return -1;
        }
        if (request == TIOCGSERIAL)
        {
            std::memset(info, 0, sizeof *info);
            info->type = PORT_16550A;
            info->flags = flags;
            return 0;
        }
        if (request == TIOCSSERIAL)
        {
            if (refusesChange)
            {
                errno = EPERM;
                return -1;
            }
            ++changes;
            flags = info->flags;
            return 0;
        }
        errno = EINVAL;
        return -1;
    }
};

TEST_F(LockTest, LowLatencyWhileHeldAndTheOldFlagsAfter)
{
    const int base = ASYNC_SKIP_TEST | ASYNC_SPD_HI;
    const struct
    {
        const char* what;
        int flags;
        bool knows, refuses;
        int whileHeld, after, changes;
    } cases[] = {
        {"flag off: set, then cleared", base, true, false, base | ASYNC_LOW_LATENCY, base, 2},
        {"flag already on: left alone", base | ASYNC_LOW_LATENCY, true, false, base | ASYNC_LOW_LATENCY,
         base | ASYNC_LOW_LATENCY, 0},
        {"driver without serial info", base, false, false, base, base, 0},
        {"driver refuses the change", base, true, true, base, base, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        FakeDriver driver;
        driver.flags = c.flags;
        driver.knowsSerialInfo = c.knows;
        driver.refusesChange = c.refuses;
        serial_testing::SetSerialInfoCall(
            [&](int, unsigned long request, serial_struct* info) { return driver.Call(request, info); });
        LineHold hold;
        ASSERT_TRUE(hold.Take(device.c_str())) << "a port without low latency is still taken";
        EXPECT_EQ(driver.flags, c.whileHeld);
        hold.Release();
        EXPECT_EQ(driver.flags, c.after);
        EXPECT_EQ(driver.changes, c.changes);
        hold.Release();
        EXPECT_EQ(driver.changes, c.changes) << "a second release changed the port again";
    }
    // A real pseudo-terminal refuses the call: the hold goes on.
    serial_testing::SetSerialInfoCall(nullptr);
    LineHold hold;
    EXPECT_TRUE(hold.Take(device.c_str()));
}

// A forked process that takes the port's locks when told, says whether it
// got them, and stays alive until told: a lock of a process gone is stale.
struct Racer
{
    pid_t pid = -1;
    int go[2]{-1, -1}, result[2]{-1, -1};
    bool traced = false;

    void Start(const std::string& device, bool trace)
    {
        traced = trace;
        if (::pipe(go) != 0 || ::pipe(result) != 0)
            return;
        pid = ::fork();
        if (pid != 0)
            return;
        if (trace && (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0))
            ::_exit(2);
        std::vector<std::string> written;
        const char got = serial_linux::WriteOwnLocks(device, written) && !written.empty() ? 'Y' : 'N';
        (void)::write(result[1], &got, 1);
        char c;
        (void)::read(go[0], &c, 1);
        ::_exit(0);
    }
    char Result()
    {
        char got = '?';
        return ::read(result[0], &got, 1) == 1 ? got : '?';
    }
    ~Racer()
    {
        if (pid > 0)
        {
            if (traced)
                ::kill(pid, SIGKILL);
            (void)::write(go[1], "x", 1);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : {go[0], go[1], result[0], result[1]})
            if (fd >= 0)
                ::close(fd);
    }
};

#if defined(__x86_64__)
// Runs the traced racer up to the return of its first call that creates a
// file, and leaves it stopped there. False when it never made one.
bool RunUntilItCreatesAFile(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return false;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    for (;;)
    {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0 || ::waitpid(pid, &status, 0) != pid ||
            !WIFSTOPPED(status))
            return false;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80))
            continue;
        user_regs_struct regs;
        if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
            return false;
        const bool entering = static_cast<long>(regs.rax) == -ENOSYS;
        const bool creates = (regs.orig_rax == SYS_openat && (regs.rdx & O_CREAT) != 0) ||
                             (regs.orig_rax == SYS_open && (regs.rsi & O_CREAT) != 0);
        if (!entering && creates && static_cast<long>(regs.rax) >= 0)
            return true;
    }
}
#endif

// The moment that matters in a race for one port: one program has just
// created its lock file and not yet written its pid into it, when the other
// looks. Stopped there for as long as the other takes, exactly one of them
// must end up with the port.
TEST_F(LockTest, OfTwoProcessesRacingForThePortExactlyOneGetsIt)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "stops the first process with ptrace at a system call, x86-64 only";
#else
    // The terminal by its own name: a single lock file.
    Racer first, second;
    first.Start(pty, true);
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(RunUntilItCreatesAFile(first.pid)) << "ptrace refused, or no file created";
    second.Start(pty, false);
    ASSERT_GT(second.pid, 0);
    const char gotSecond = second.Result();
    ASSERT_EQ(::ptrace(PTRACE_DETACH, first.pid, nullptr, nullptr), 0);
    first.traced = false;
    const char gotFirst = first.Result();
    EXPECT_EQ((gotFirst == 'Y') + (gotSecond == 'Y'), 1)
        << "first " << gotFirst << ", second " << gotSecond;
    EXPECT_EQ(Read(byDevice), Ascii(gotFirst == 'Y' ? first.pid : second.pid));
    std::vector<std::string> left;
    if (DIR* d = ::opendir(locks.c_str()))
    {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                left.push_back(e->d_name);
        ::closedir(d);
    }
    EXPECT_EQ(left, std::vector<std::string>{byDevice.substr(locks.size() + 1)}) << "no temporary file left";
#endif
}

#if defined(__x86_64__)
// Runs the traced racer up to the return of its first kill(pid, 0): it has
// just judged a lock, and is left stopped there.
bool RunUntilItAsksWhetherAlive(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return false;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    for (;;)
    {
        if (::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0 || ::waitpid(pid, &status, 0) != pid ||
            !WIFSTOPPED(status))
            return false;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80))
            continue;
        user_regs_struct regs;
        if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
            return false;
        if (static_cast<long>(regs.rax) != -ENOSYS && regs.orig_rax == SYS_kill)
            return true;
    }
}
#endif

// Two programs find the same stale lock. The first has judged it stale and
// is stopped there while the second removes it and takes the port with a
// lock of its own; the first, let go, must not remove that fresh lock as
// the stale one: it finds the port busy.
TEST_F(LockTest, AStaleLockRemovedByAnotherIsNotTakenForItsFreshOne)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "stops the first process with ptrace at a system call, x86-64 only";
#else
    Write(byDevice, Ascii(DeadPid()));
    Racer first, second;
    first.Start(pty, true);
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(RunUntilItAsksWhetherAlive(first.pid)) << "ptrace refused, or no lock judged";
    second.Start(pty, false);
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(second.Result(), 'Y');
    EXPECT_EQ(Read(byDevice), Ascii(second.pid));
    ASSERT_EQ(::ptrace(PTRACE_DETACH, first.pid, nullptr, nullptr), 0);
    first.traced = false;
    EXPECT_EQ(first.Result(), 'N');
    EXPECT_EQ(Read(byDevice), Ascii(second.pid)) << "the second's lock is still in place";
    std::vector<std::string> left;
    if (DIR* d = ::opendir(locks.c_str()))
    {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                left.push_back(e->d_name);
        ::closedir(d);
    }
    EXPECT_EQ(left, std::vector<std::string>{byDevice.substr(locks.size() + 1)}) << "no other file left";
#endif
}

TEST_F(LockTest, AReaderNeverFindsALockWithoutItsPid)
{
    const pid_t writer = ::fork();
    if (writer == 0)
    {
        for (int i = 0; i < 3000; ++i)
        {
            std::vector<std::string> written;
            serial_linux::WriteOwnLocks(device, written);
            serial_linux::RemoveOwnLocks(written);
        }
        ::_exit(0);
    }
    ASSERT_GT(writer, 0);
    int reads = 0, empty = 0;
    for (int status = 0; ::waitpid(writer, &status, WNOHANG) == 0;)
    {
        const int fd = ::open(byName.c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        char buffer[32];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        ++reads;
        empty += n == 0;
    }
    EXPECT_EQ(empty, 0) << "empty locks, of " << reads << " read";
    EXPECT_GT(reads, 0);
}

// A ttyS<k> node exists whether or not a UART answers behind it, so the hold
// asks the driver; only that family is asked, as in the port listing, and a
// link is of the family of the device it leads to.
TEST_F(LockTest, OnlyTheBuiltInUartFamilyNeedsAUartBehindIt)
{
    // The driver says: no UART here.
    serial_testing::SetSerialInfoCall([](int, unsigned long request, serial_struct* info) {
        if (request != TIOCGSERIAL)
            return errno = EINVAL, -1;
        std::memset(info, 0, sizeof *info);
        info->type = PORT_UNKNOWN;
        return 0;
    });
    const struct
    {
        const char* name;
        std::string target;
        bool taken;
    } cases[] = {
        {"ttyS0", pty, false},
        {"ttyS255", pty, false},
        {"ttySC0", pty, true},     // NXP SC16IS7xx
        {"ttySAC2", pty, true},    // Samsung
        {"ttySTM1", pty, true},    // STM32
        {"ttyS256", pty, true},    // no family's number
        {"ttyS01", pty, true},
        {"usb-FTDI_FT232R-if00-port0", pty, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        dir.Link(c.name, c.target);
        LineHold hold;
        EXPECT_EQ(hold.Take(dir.At(c.name).c_str()), c.taken) << c.name;
    }
}

void Tick(int) {}

TEST_F(LockTest, SignalsDoNotCutTheDrainShort)
{
    // A signal every 2 ms, without SA_RESTART, as Ctrl+C and its kind come.
    struct sigaction action {};
    action.sa_handler = Tick;
    sigemptyset(&action.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &old), 0);
    const itimerval every2ms{{0, 2000}, {0, 2000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every2ms, nullptr), 0);

    LineHold hold;
    ASSERT_TRUE(hold.Take(device.c_str()));
    const int frameMs = FrameMilliseconds(1200, 24);
    const auto start = std::chrono::steady_clock::now();
    hold.Drain(1200, 24);
    const long tookMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());

    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(tookMs, frameMs) << "the frame's time on the wire, in ms";
}

// What opens but is no serial line (no terminal) is not taken: a line on it
// would take every frame and answer none. Each says so, leaves no lock and
// no descriptor behind; a pseudo-terminal and a missing port say nothing of
// the kind.
TEST_F(LockTest, WhatIsNoSerialLineIsNotTaken)
{
    dir.PlainFile("plain");
    ASSERT_EQ(::mkfifo(dir.At("fifo").c_str(), 0600), 0);
    dir.Link("null", "/dev/null");
    const int before = serialtest::CountOpenDescriptors();
    for (const std::string name : {"null", "plain", "fifo"})
    {
        SCOPED_TRACE(name);
        LineHold hold;
        EXPECT_FALSE(hold.Take(dir.At(name).c_str()));
        EXPECT_TRUE(hold.NoSerialLine());
        EXPECT_FALSE(hold.Held());
        EXPECT_FALSE(Exists(locks + "/LCK.." + name));
        EXPECT_EQ(serialtest::CountOpenDescriptors(), before);
    }
    LineHold hold;
    EXPECT_FALSE(hold.Take(dir.At("ttyUSB9").c_str()));
    EXPECT_FALSE(hold.NoSerialLine());
    ASSERT_TRUE(hold.Take(device.c_str()));
    EXPECT_FALSE(hold.NoSerialLine());
}

}  // namespace
