// A file written whole: old or new at every moment of the write, whatever
// ends the writer; its rights, links, devices and failures.
#include "site/WholeFile.h"

#include "support/RemoveTree.h"
#include "support/SyscallStops.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <set>

namespace {

using proctest::SyscallStops;
using texttest::ReadFile;

class WholeFileTest : public testing::Test {
protected:
    WholeFileTest()
    {
        char templ[] = "/tmp/ulwfXXXXXX";
        if (mkdtemp(templ) != nullptr)
            dir = templ;
    }
    ~WholeFileTest() override { serialtest::RemoveTree(dir); }

    void Put(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::set<std::string> Names() const { return texttest::NamesIn(dir); }
    void RemoveAllBut(const std::string& name)
    {
        for (const std::string& n : Names())
            if (n != name)
                unlink((dir + "/" + n).c_str());
    }

    std::string dir;
};

// A writer of its own: waits for a byte on `go`, writes `text` whole over
// path and ends. A SIGINT ends it at once, as a second Ctrl+C ends ulmar-cli
// (cli/Console_posix.cpp).
pid_t StartWriter(const std::string& path, const std::string& text, int& go)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeEnds[1]);
        struct sigaction hurry {};
        hurry.sa_handler = [](int) {
            RemoveUnfinishedFiles();
            _exit(130);
        };
        sigaction(SIGINT, &hurry, nullptr);
        char byte = 0;
        while (read(pipeEnds[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(WriteWholeFile(path, text) ? 0 : 1);
    }
    close(pipeEnds[0]);
    go = pipeEnds[1];
    return pid;
}

// Every moment of a write: the writer is stepped from one system call to
// the next, and at each the file is the old one or the new one. Then it is
// ended at each of those moments, by SIGKILL (nothing of its own runs: its
// temporary may stay behind) and by the hurried exit of a second Ctrl+C
// (its temporary goes): the file is the old one or the new one, never
// empty or a part.
TEST_F(WholeFileTest, EndedAtAnyMomentTheFileIsTheOldOrTheNewOne)
{
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/walk.csv";
    const std::string old = "the report from before\r\n";
    std::string fresh;
    for (int i = 0; fresh.size() < 300 * 1024; ++i)  // several writes of the buffer
        fresh += "row " + std::to_string(i) + ",19200,2,проверен\r\n";

    // Every moment, looked at.
    Put(path, old);
    int go = -1;
    pid_t pid = StartWriter(path, fresh, go);
    ASSERT_GT(pid, 0);
    SyscallStops stops;
    if (!stops.Seize(pid)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        GTEST_SKIP() << "the system does not let a test trace its child: " << stops.Why();
    }
    ASSERT_EQ(1, write(go, "x", 1));
    close(go);
    size_t moments = 0;
    bool temporarySeen = false;
    for (SyscallStops::Stop s; (s = stops.Next({})) != SyscallStops::Stop::Gone;) {
        if (s != SyscallStops::Stop::Exit)
            continue;
        ++moments;
        const std::string now = ReadFile(path);
        ASSERT_TRUE(now == old || now == fresh) << "after call " << moments << ": "
                                                << now.size() << " bytes";
        temporarySeen = temporarySeen || Names().size() > 1;
    }
    EXPECT_EQ(0, stops.ExitStatus());
    EXPECT_EQ(fresh, ReadFile(path));
    EXPECT_EQ(std::set<std::string>{"walk.csv"}, Names());
    EXPECT_TRUE(temporarySeen);  // the moments were inside the write
    ASSERT_GT(moments, 5u);

    // Ended at each moment.
    for (const int signal : {SIGKILL, SIGINT}) {
        size_t oldKept = 0, freshFound = 0;
        for (size_t at = 1; at <= moments + 1; ++at) {
            SCOPED_TRACE(std::string(signal == SIGKILL ? "SIGKILL" : "SIGINT") + " after call " +
                         std::to_string(at));
            Put(path, old);
            pid = StartWriter(path, fresh, go);
            ASSERT_GT(pid, 0);
            SyscallStops each;
            ASSERT_TRUE(each.Seize(pid)) << each.Why();
            ASSERT_EQ(1, write(go, "x", 1));
            close(go);
            size_t exits = 0;
            SyscallStops::Stop s;
            while ((s = each.Next({})) != SyscallStops::Stop::Gone &&
                   (s != SyscallStops::Stop::Exit || ++exits < at)) {
            }
            if (s != SyscallStops::Stop::Gone) {
                if (signal == SIGKILL)
                    kill(pid, SIGKILL);
                else
                    s = each.Signal(SIGINT, {});
                while (s != SyscallStops::Stop::Gone)
                    s = each.Next({});
            }
            const std::string now = ReadFile(path);
            ASSERT_TRUE(now == old || now == fresh) << now.size() << " bytes";
            oldKept += now == old;
            freshFound += now == fresh;
            if (signal == SIGINT) {
                EXPECT_EQ(std::set<std::string>{"walk.csv"}, Names());
                if (now == old) {
                    EXPECT_EQ(130, each.ExitStatus());
                }
            }
            RemoveAllBut("walk.csv");
        }
        EXPECT_GT(oldKept, 0u);
        EXPECT_GT(freshFound, 0u);
    }
}

TEST_F(WholeFileTest, RightsLinksAndDevices)
{
    ASSERT_FALSE(dir.empty());
    // The rights of the file it replaces.
    const std::string path = dir + "/site.csv";
    Put(path, "old");
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    ASSERT_TRUE(WriteWholeFile(path, "new"));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ("new", ReadFile(path));

    // A link stays a link; the file it names is the new one.
    const std::string link = dir + "/latest.csv";
    ASSERT_EQ(0, symlink("site.csv", link.c_str()));
    ASSERT_TRUE(WriteWholeFile(link, "newer"));
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("newer", ReadFile(path));

    // No regular file: written in place; nothing made beside it.
    EXPECT_TRUE(WriteWholeFile("/dev/null", "x"));
    int error = 0;
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(WriteWholeFile("/dev/full", "x", &error));
        EXPECT_EQ(ENOSPC, error);
    }
    // A pipe without its reader is refused, not waited on.
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_FALSE(CanWriteWhole(fifo, &error));
    EXPECT_EQ(ENXIO, error);
    unlink(fifo.c_str());
    unlink(link.c_str());
    EXPECT_EQ(std::set<std::string>{"site.csv"}, Names());
}

// What cannot be written leaves the file from before, and no temporary.
TEST_F(WholeFileTest, AFailedWriteLeavesTheOldFile)
{
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/walk.html";
    Put(path, "old report");
    int error = 0;
    EXPECT_FALSE(WriteWholeFile(dir + "/no/such/folder/x.csv", "x", &error));
    EXPECT_EQ(ENOENT, error);
    EXPECT_FALSE(WriteWholeFile(dir, "x", &error));
    EXPECT_EQ(EISDIR, error);
    EXPECT_FALSE(CanWriteWhole(dir + "/no/x.csv", &error));
    EXPECT_EQ(ENOENT, error);

    // Checked before a run: the folder takes a file; the file is untouched.
    EXPECT_TRUE(CanWriteWhole(path));
    EXPECT_TRUE(CanWriteWhole(dir + "/new.csv"));
    EXPECT_EQ(std::set<std::string>{"walk.html"}, Names());
    EXPECT_EQ("old report", ReadFile(path));

    // The disk full in the middle (the file size limit stands for it).
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        int code = 0;
        const bool written = WriteWholeFile(path, std::string(200000, 'x'), &code);
        _exit(!written && code == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("old report", ReadFile(path));
    EXPECT_EQ(std::set<std::string>{"walk.html"}, Names());

    // Given up, or dropped unfinished: the old file stays.
    {
        WholeFile file;
        ASSERT_TRUE(file.Open(path));
        ASSERT_TRUE(file.Write("half", 4));
        EXPECT_EQ(2u, Names().size());
    }
    EXPECT_EQ("old report", ReadFile(path));
    EXPECT_EQ(std::set<std::string>{"walk.html"}, Names());
    WholeFile again;
    EXPECT_FALSE(again.Commit());  // never opened
    EXPECT_FALSE(again.Write("x", 1));
}

}  // namespace
