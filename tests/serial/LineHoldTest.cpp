// The line hold on Linux: other programs' UUCP locks (live or stale, ASCII
// or binary, under either name of the port), our own lock while we hold the
// line, and the low-latency flag put back on release.
#include "serial/SerialGate.h"
#include "serial/SerialGate_linux.h"

#include "support/PtyDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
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

// kill(pid, 0) gives EPERM for another user's process: still alive. Root is
// never refused, so the check runs in a child that has become nobody.
TEST_F(LockTest, ProcessOfAnotherUserCountsAsAlive)
{
    ASSERT_EQ(::getuid(), 0u) << "needs root to become another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chmod(locks.c_str(), 0755), 0);
    Write(byName, Ascii(1));  // init, root's
    ::chmod(byName.c_str(), 0644);
    const std::string dead = locks + "/LCK..ttyUSB9";
    Write(dead, Ascii(DeadPid()));

    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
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

}  // namespace
