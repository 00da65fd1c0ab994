// Ports that exist but that this user may not open: what the listing keeps
// of them, the texts that name them and the fix, and the same for real as
// an unprivileged user.
#include "serial/PortTexts.h"
#include "serial/SerialGate.h"
#include "serial/SerialGate_linux.h"

#include "support/PtyDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace
{

using serialtest::PtyDir;

// The heading that opens every non-empty rights text, and the closing line that follows only when
// a group is advised.
const std::string kHead = "Нет прав на открытие:";
const std::string kRelogin = "затем выйдите из системы и войдите снова.";

TEST(RightsTexts, NamesTheRefusedPortsAndOnlySerialGroupsAsTheFix)
{
    // Each refused port gives one "name: device" line, in the order given. Only dialout and uucp
    // are advised, each once however many ports need it; tty, root and plugdev never are, and with
    // no such group the text ends after the port lines. No refusal gives an empty text. Two groups
    // change the wording and are joined by ", " in the sentence and by "," in the usermod command.
    const struct
    {
        const char* what;
        std::vector<RefusedPort> refused;
        std::string text;
    } cases[] = {
        {"none", {}, ""},
        {"dialout",
         {{"COM2", "/dev/ttyUSB1", "dialout"}},
         kHead + "\nCOM2: /dev/ttyUSB1\nНужно членство в группе dialout:\n"
                 "sudo usermod -aG dialout \"$USER\"\n" + kRelogin},
        {"uucp, two ports",
         {{"COM1", "/dev/ttyS0", "uucp"}, {"COM3", "/dev/ttyACM0", "uucp"}},
         kHead + "\nCOM1: /dev/ttyS0\nCOM3: /dev/ttyACM0\nНужно членство в группе uucp:\n"
                 "sudo usermod -aG uucp \"$USER\"\n" + kRelogin},
        {"tty and root are never advised",
         {{"COM1", "/dev/ttyS0", "tty"}, {"COM2", "/dev/ttyS1", "root"}, {"COM3", "/dev/ttyUSB0", "plugdev"}},
         kHead + "\nCOM1: /dev/ttyS0\nCOM2: /dev/ttyS1\nCOM3: /dev/ttyUSB0"},
        {"both serial groups once each",
         {{"COM1", "/dev/ttyS0", "dialout"}, {"COM2", "/dev/ttyS1", "tty"}, {"COM3", "/dev/ttyUSB0", "uucp"},
          {"COM4", "/dev/ttyUSB1", "dialout"}},
         kHead + "\nCOM1: /dev/ttyS0\nCOM2: /dev/ttyS1\nCOM3: /dev/ttyUSB0\nCOM4: /dev/ttyUSB1\n"
                 "Нужно членство в группах dialout, uucp:\nsudo usermod -aG dialout,uucp \"$USER\"\n" + kRelogin},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RightsLines(c.refused), c.text) << c.what;
}

TEST(RightsTexts, ToolTipGivesThePortThenTheRefused)
{
    const std::vector<RefusedPort> refused = {{"COM2", "/dev/ttyUSB1", "dialout"}};
    // The tooltip is "name: device", then ", description" only when there is one. Refusals follow
    // on a new line, and for an empty port the rights text stands alone.
    const struct
    {
        PortInfo port;
        std::vector<RefusedPort> refused;
        std::string text;
    } cases[] = {
        {{"COM33", "/dev/ttyUSB0", "FTDI, FT232R USB UART, A50285BI"}, {},
         "COM33: /dev/ttyUSB0, FTDI, FT232R USB UART, A50285BI"},
        {{"COM1", "/dev/ttyS0", "serial"}, {}, "COM1: /dev/ttyS0, serial"},
        {{"COM1", "/tmp/d/ttyUSB0", ""}, {}, "COM1: /tmp/d/ttyUSB0"},
        {{"COM1", "/dev/ttyS0", ""}, refused, "COM1: /dev/ttyS0\n" + RightsLines(refused)},
        {{"", "", ""}, refused, RightsLines(refused)},
        {{"", "", ""}, {}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PortToolTip(c.port, c.refused), c.text) << c.port.name;
}

class RefusedListing : public ::testing::Test
{
protected:
    // The open seam and the device directory belong to no test object, so each test resets both
    // for the next.
    void TearDown() override
    {
        serial_testing::SetOpenCall(nullptr);
        serial_testing::SetDeviceDirectory("/dev");
    }
    PtyDir dir;
};

// Root is never refused: the system's answer comes through the open seam.
TEST_F(RefusedListing, RefusedForRightsIsKeptApartFromBusy)
{
    // The four terminals, linked as ttyS0, ttyUSB0, ttyUSB1 and ttyACM0, become COM1 to COM4.
    const std::string free = dir.NewPty(), refused = dir.NewPty(), busy = dir.NewPty(), gone = dir.NewPty();
    dir.Link("ttyS0", free);
    dir.Link("ttyUSB0", refused);
    dir.Link("ttyUSB1", busy);
    dir.Link("ttyACM0", gone);
    dir.Hold(busy, true);
    // The group the listing names: dialout, which only root may give the
    // terminal; any other user's terminal keeps its own.
    std::string groupName = "dialout";
    if (::getuid() == 0)
    {
        const group* dialout = ::getgrnam("dialout");
        ASSERT_NE(dialout, nullptr);
        ASSERT_EQ(::chown(refused.c_str(), static_cast<uid_t>(-1), dialout->gr_gid), 0);
    }
    else
    {
        struct stat st;
        ASSERT_EQ(::stat(refused.c_str(), &st), 0);
        const group* own = ::getgrgid(st.st_gid);
        // With no group name known, the group number is what the listing is expected to report.
        groupName = own != nullptr ? own->gr_name : std::to_string(st.st_gid);
    }
    serial_testing::SetDeviceDirectory(dir.Path());
    // EACCES on ttyUSB0 (COM2) makes a refusal for rights, EIO on ttyACM0 (COM4) only makes the
    // port unopenable, and every other path opens for real.
    serial_testing::SetOpenCall([&](const char* path, int flags) {
        if (path == dir.At("ttyUSB0"))
        {
            errno = EACCES;
            return -1;
        }
        if (path == dir.At("ttyACM0"))
        {
            errno = EIO;  // not a matter of rights
            return -1;
        }
        return ::open(path, flags);
    });

    PortList list;
    SerialGate gate;
    gate.ListPorts(list);
    ASSERT_EQ(list.count, 4);
    // All three unopenable ports read 0; only RefusedPorts tells the rights case apart from the
    // busy one and the failing one.
    EXPECT_EQ(list.entries[0].openable, 1);
    EXPECT_EQ(list.entries[1].openable, 0);
    EXPECT_EQ(list.entries[2].openable, 0);
    EXPECT_EQ(list.entries[3].openable, 0);
    const std::vector<RefusedPort> got = RefusedPorts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "COM2");
    EXPECT_EQ(got[0].device, dir.At("ttyUSB0"));
    EXPECT_EQ(got[0].group, groupName);
    // COM1 itself is free, yet its tooltip carries the refusals of the whole listing.
    EXPECT_EQ(PortToolTipFor("COM1"), "COM1: " + dir.At("ttyS0") + "\n" + RightsLines(got));

    // Refusals are those of the last listing only.
    serial_testing::SetOpenCall(nullptr);
    gate.ListPorts(list);
    EXPECT_TRUE(RefusedPorts().empty());
    // Without the seam, ttyUSB0 opens again and COM2 reads 1.
    EXPECT_EQ(list.entries[1].openable, 1);
}

// The same without the seam: the listing made by nobody, who may open one
// terminal (its own) and not another (root's, group dialout, mode 0660).
TEST_F(RefusedListing, AnUnprivilegedUserIsRefusedForReal)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    const passwd* nobody = ::getpwnam("nobody");
    const group* dialout = ::getgrnam("dialout");
    ASSERT_TRUE(nobody != nullptr && dialout != nullptr);
    // own belongs to nobody with mode 0600; others belongs to root and group dialout with mode
    // 0660, which nobody may not open.
    const std::string own = dir.NewPty(), others = dir.NewPty();
    ASSERT_EQ(::chown(own.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
    ASSERT_EQ(::chown(others.c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(::chmod(others.c_str(), 0660), 0);
    dir.Link("ttyUSB0", others);
    dir.Link("ttyUSB1", own);
    // nobody must be able to search the folder, or every device in it would fail before its own
    // mode counted.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    serial_testing::SetDeviceDirectory(dir.Path());

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(out[0]);
        // Groups must change before the user id: once setuid has made the process nobody, it may
        // no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(10);
        // The child only gathers results into a string and the parent checks them; _exit keeps the
        // copied process from running exit handlers.
        PortList list;
        SerialGate gate;
        gate.ListPorts(list);
        std::string report;
        for (int i = 0; i < list.count; ++i)
            report += std::to_string(list.entries[i].number) + (list.entries[i].openable ? "+" : "-") + " ";
        for (const RefusedPort& r : RefusedPorts())
            report += r.name + " " + r.group + " ";
        report += "|" + RightsLines(RefusedPorts());
        const ssize_t written = ::write(out[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 12);
    }
    ::close(out[1]);
    std::string report;
    char buffer[512];
    // Reads until end of file, which comes once the child exits, because the parent closed its own
    // write end first.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // ttyUSB0 links to root's terminal, so COM1 is refused for dialout; ttyUSB1 is nobody's own
    // terminal, so COM2 opens.
    EXPECT_EQ(report, "1- 2+ COM1 dialout |" + RightsLines({{"COM1", dir.At("ttyUSB0"), "dialout"}}));
}

}  // namespace
