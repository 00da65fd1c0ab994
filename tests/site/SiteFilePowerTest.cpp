// Two programs on one site file, and the power cut: a program writing
// events killed at random moments, 200 times. Each time the file opens,
// passes PRAGMA integrity_check (Debian's sqlite3 asks it too) and holds
// every event the program had said was kept.
#include "site/SiteFile.h"
#include "support/SiteFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>

#ifndef ULMAR_SITE_FILE_WRITER
#error "the test needs the path of site_file_writer"
#endif

namespace {

using namespace sitetest;
using Clock = std::chrono::steady_clock;

// A child with its output on a pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int in = -1;  // its input, to end a holder
};

Child Spawn(const std::string& mode, const std::string& path)
{
    Child c;
    int out[2];
    int in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
        return c;
    c.pid = proctest::Spawn({ULMAR_SITE_FILE_WRITER, mode, path}, in[0], out[1], 2);
    ::close(out[1]);
    ::close(in[0]);
    c.out = out[0];
    c.in = in[1];
    return c;
}

// Reads what came until the deadline or the end of its output.
std::string ReadUntil(int fd, Clock::time_point deadline, const std::string& enough = std::string())
{
    std::string text;
    while (Clock::now() < deadline && (enough.empty() || text.find(enough) == std::string::npos)) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, std::max(left, 1)) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

void End(Child& c)
{
    ::close(c.in);
    int status = 0;
    proctest::WaitFor(c.pid, 20, &status);
    ::close(c.out);
}

}  // namespace

TEST(SiteFilePower, SecondProgramIsRefusedNamingTheFirst)
{
    Scratch scratch;
    const std::string path = scratch.Path("two.ulmar");
    Child first = Spawn("hold", path);
    ASSERT_GT(first.pid, 0);
    ASSERT_NE(ReadUntil(first.out, Clock::now() + std::chrono::seconds(30), "\n").find("ready"),
              std::string::npos);
    // Another process, and this one, are both refused while it holds it.
    Child second = Spawn("hold", path);
    const std::string refused = ReadUntil(second.out, Clock::now() + std::chrono::seconds(30), "\n");
    End(second);
    EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
    SiteOpening mine = SiteFile::Open(path, SiteAccess::Write, kProgram);
    EXPECT_EQ(mine.result.fault, SiteFault::Busy);
    for (const std::string& text : {refused, mine.result.message}) {
        EXPECT_NE(text.find("занят"), std::string::npos) << text;
        EXPECT_NE(text.find("site_file_writer, PID " + std::to_string(first.pid)), std::string::npos) << text;
        EXPECT_NE(text.find("компьютер "), std::string::npos) << text;
    }
    // A report may read it meanwhile.
    SiteOpening reader = SiteFile::Open(path, SiteAccess::Read, kProgram);
    EXPECT_TRUE(reader.result.Ok()) << reader.result.message;
    reader.file.reset();
    // Once it is gone, killed without a word, the file is free.
    ::kill(first.pid, SIGKILL);
    End(first);
    SiteOpening after = SiteFile::Open(path, SiteAccess::Write, kProgram);
    EXPECT_TRUE(after.result.Ok()) << after.result.message;
}

TEST(SiteFilePower, KilledAtRandomMomentsLosesNothingItSaidWasKept)
{
    Scratch scratch;
    const std::string path = scratch.Path("power.ulmar");
    std::mt19937 random(20261216);
    // A quarter of the kills fall anywhere from the start (opening, making
    // the file, the first writes), the rest among the events.
    std::uniform_int_distribution<int> early(0, 800);
    std::uniform_int_distribution<int> late(0, 60);
    const int kills = 200;
    size_t checked = 0;
    int beforeAnyEvent = 0;
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round + 1));
        Child c = Spawn("write", path);
        ASSERT_GT(c.pid, 0);
        std::string said;
        if (round % 4 == 0) {
            said = ReadUntil(c.out, Clock::now() + std::chrono::milliseconds(early(random)));
        } else {
            said = ReadUntil(c.out, Clock::now() + std::chrono::seconds(20), "\n");
            said += ReadUntil(c.out, Clock::now() + std::chrono::milliseconds(late(random)));
        }
        ::kill(c.pid, SIGKILL);
        said += ReadUntil(c.out, Clock::now() + std::chrono::seconds(10));
        int status = 0;
        ASSERT_TRUE(proctest::WaitFor(c.pid, 10, &status));
        ASSERT_TRUE(WIFSIGNALED(status));
        ::close(c.in);
        ::close(c.out);
        // Only whole lines were said; a line cut by the kill was not.
        std::map<std::string, std::set<uint64_t>> keys;
        std::istringstream lines(said);
        for (std::string line; std::getline(lines, line);) {
            if (lines.eof() && said.back() != '\n')
                break;
            const size_t slash = line.find('/');
            ASSERT_NE(slash, std::string::npos) << line;
            keys[line.substr(0, slash)].insert(std::stoull(line.substr(slash + 1)));
        }
        if (keys.empty())
            ++beforeAnyEvent;
        // The file is whole and opens (the next run's own opening).
        if (::access(path.c_str(), F_OK) != 0) {
            ASSERT_TRUE(keys.empty());
            continue;
        }
        EXPECT_EQ(Sqlite(path, "PRAGMA integrity_check"), "ok\n");
        SiteOpening o = SiteFile::Open(path, SiteAccess::Write, kProgram);
        ASSERT_TRUE(o.result.Ok()) << o.result.message;
        std::vector<SiteRunInfo> runs;
        ASSERT_TRUE(o.file->Runs(runs).Ok());
        for (const auto& run : keys) {
            const auto info = std::find_if(runs.begin(), runs.end(),
                                           [&](const SiteRunInfo& r) { return r.uid == run.first; });
            ASSERT_NE(info, runs.end()) << run.first;
            std::set<uint64_t> inFile;
            ASSERT_TRUE(o.file->Events(info->id, [&](const MonitorEvent&, uint64_t seq) {
                                 inFile.insert(seq);
                                 return true;
                             }).Ok());
            for (uint64_t seq : run.second)
                ASSERT_EQ(inFile.count(seq), 1u) << run.first << "/" << seq;
            checked += run.second.size();
        }
    }
    // The kills fell both before the first event and among them.
    EXPECT_GT(checked, 200u);
    EXPECT_GT(beforeAnyEvent, 0);
    EXPECT_LT(beforeAnyEvent, kills);
    std::printf("%zu events said kept and found, %d kills before any\n", checked, beforeAnyEvent);
}
