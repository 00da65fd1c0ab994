// The site file on a small tmpfs of the test's own, in a mount namespace of
// this process's own (root only; skipped otherwise): a disk that fills up
// under a run and empties again, and a read-only medium.
#include "site/SiteDisk.h"
#include "site/SiteFile.h"
#include "site/SiteFileSink.h"
#include "support/SiteFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

namespace {

using namespace sitetest;

// A tmpfs of `size` at a folder of the scratch one, seen by this process only.
class Tmpfs {
public:
    Tmpfs(const Scratch& scratch, const char* size) : dir(scratch.Path("medium"))
    {
        if (::geteuid() != 0) {
            why = "needs root: a tmpfs of its own in a private mount namespace (unshare -m)";
            return;
        }
        // The result is static, so unsharing runs once per process and every later Tmpfs reuses
        // it. Making "/" recursively private keeps the mounts made after it out of the namespace
        // the process came from.
        static const bool unshared = ::unshare(CLONE_NEWNS) == 0 &&
                                     ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!unshared) {
            why = std::string("no mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        ::mkdir(dir.c_str(), 0755);
        // The size becomes a tmpfs option: "1m" is passed as "size=1m", which caps the medium at
        // one mebibyte. Every failure before this point leaves mounted false with why set, so the
        // test skips with that text.
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
            why = std::string("no tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted = true;
    }
    ~Tmpfs()
    {
        // A lazy detach lets the unmount go through even while something on the medium is still
        // open.
        if (mounted)
            ::umount2(dir.c_str(), MNT_DETACH);
    }
    bool ReadOnly(bool on)
    {
        // A remount with or without MS_RDONLY flips the whole medium. On failure the result is
        // false and errno is left for the caller's message.
        return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0;
    }
    std::string Path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
    std::string why;
    bool mounted = false;
};

// Fills the medium to its last byte.
void Fill(const std::string& path)
{
    // The first loop writes whole 4096-byte blocks until a write takes nothing or fails. The
    // second loop then takes the space a whole block no longer fits in, one byte at a time.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ASSERT in a void helper returns from Fill only; the calling test goes on.
    ASSERT_GE(fd, 0);
    static const char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    while (::write(fd, block, 1) > 0) {
    }
    ::close(fd);
}

}  // namespace

// Five records are kept, then the disk is filled and writing goes on until one is shown not kept.
// Five more fail, the filler is removed, and five more are kept. The troubles say the full disk
// once and its end once. The lost count is the first failing write plus the five after it: 1 + 5 =
// 6.
TEST(SiteFileDisk, FullDiskIsSaidOnceAndWritesCatchUpOnceThereIsRoom)
{
    Scratch scratch;
    Tmpfs medium(scratch, "1m");
    if (!medium.mounted)
        GTEST_SKIP() << medium.why;
    const std::string path = medium.Path("s.ulmar");
    Begun begun = BeginSmallSite(path);
    ASSERT_TRUE(begun.result.Ok()) << begun.result.message;
    const SiteRun run = begun.run;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint64_t, bool>> shown;
    std::vector<SiteResult> troubles;
    SiteFileSink::Options options;
    // The callback takes the mutex that the write lambda waits on, and wakes it on each record
    // shown.
    options.shown = [&](const SiteRecord& r, bool kept) {
        std::lock_guard<std::mutex> lock(mutex);
        shown.emplace_back(r.seq, kept);
        changed.notify_all();
    };
    options.trouble = [&](const SiteResult& r) {
        std::lock_guard<std::mutex> lock(mutex);
        troubles.push_back(r);
    };
    SiteFileSink sink(std::move(begun.file), run, options);
    // added counts the records handed to the sink. write waits until shown has that many entries,
    // so the kept flag it returns belongs to the record just added.
    int added = 0;
    // One at a time, each written before the next; the last one's outcome.
    auto write = [&] {
        // added % 5 spreads the records over the targets, and the time moves one millisecond per
        // record, so no two records are alike.
        EXPECT_TRUE(sink.Add(SiteRecord::Of(Change(run, static_cast<size_t>(added % 5), 0x0800,
                                                   0x0801, At(kDay + added)))));
        ++added;
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return shown.size() >= static_cast<size_t>(added); }));
        return !shown.empty() && shown.back().second;
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(write());
    Fill(medium.Path("filler"));
    int failedAt = -1;
    // After the fill, writes may still be kept for a while, so writing goes on until the first one
    // shown not kept, up to 1000 tries.
    for (int i = 0; i < 1000 && failedAt < 0; ++i)
        if (!write())
            failedAt = added;
    ASSERT_GT(failedAt, 0) << "a full disk took every write";
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(write());
    // Removing the filler gives the space back; the next writes must be kept again without a new
    // sink.
    ASSERT_EQ(::unlink(medium.Path("filler").c_str()), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(write());
    // Stop comes before troubles is read, so no callback can still be adding to it.
    sink.Stop();
    ASSERT_EQ(troubles.size(), 2u);
    EXPECT_EQ(troubles[0].fault, SiteFault::DiskFull);
    EXPECT_NE(troubles[0].message.find("Диск заполнен"), std::string::npos) << troubles[0].message;
    EXPECT_EQ(troubles[1].fault, SiteFault::None);
    EXPECT_NE(troubles[1].message.find("не сохранено записей: 6"), std::string::npos)
        << troubles[1].message;
    // Release hands the file back and reset closes it, so EventKeys reads what is on the medium as
    // another reader would.
    sink.Release().reset();

    // Exactly what was said kept is in the file.
    std::set<uint64_t> kept;
    for (const auto& s : shown)
        if (s.second)
            kept.insert(s.first);
    // The comparison is exact both ways: every record shown kept is in the file, and no record
    // shown not kept is there.
    EXPECT_EQ(EventKeys(path), KeysOf(run, kept));
}

// The medium itself becomes read-only: opening for writing is refused, for an existing file and
// for a new one alike, while reading still works.
TEST(SiteFileDisk, ReadOnlyMediumIsReadAndNeverWritten)
{
    Scratch scratch;
    Tmpfs medium(scratch, "4m");
    if (!medium.mounted)
        GTEST_SKIP() << medium.why;
    const std::string path = medium.Path("s.ulmar");
    {
        Begun begun = BeginSmallSite(path);
        ASSERT_TRUE(begun.result.Ok()) << begun.result.message;
        std::vector<SiteRecord> records{
            SiteRecord::Of(Change(begun.run, 1, 0x0800, 0x0801, At(kDay + 5)))};
        ASSERT_TRUE(begun.file->Write(begun.run, records).Ok());
    }
    // MediumReadOnly is false before the remount and true after it.
    EXPECT_FALSE(sitedisk::MediumReadOnly(medium.dir));
    ASSERT_TRUE(medium.ReadOnly(true)) << std::strerror(errno);
    // What a failed write looks for, to tell a medium gone read-only from a pulled one.
    EXPECT_TRUE(sitedisk::MediumReadOnly(medium.dir));
    // Both a file that is there and one that is not yet there get the ReadOnly fault.
    for (const std::string& file : {path, medium.Path("new.ulmar")}) {
        SiteOpening w = SiteFile::Open(file, SiteAccess::Write, kProgram);
        EXPECT_EQ(w.result.fault, SiteFault::ReadOnly) << w.result.message;
        EXPECT_NE(w.result.message.find("только для чтения"), std::string::npos) << w.result.message;
    }
    SiteOpening r = SiteFile::Open(path, SiteAccess::Read, kProgram);
    ASSERT_TRUE(r.result.Ok()) << r.result.message;
    std::vector<MonitorTarget> targets;
    ASSERT_TRUE(r.file->Targets(targets).Ok());
    EXPECT_EQ(targets.size(), SmallSite().size());
    MonitorSnapshot s;
    std::vector<SiteRunInfo> runs;
    ASSERT_TRUE(r.file->Runs(runs).Ok());
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_TRUE(r.file->RunSnapshot(runs[0].id, s).Ok());
    // Detector 1 reads back 0x0801 from the one change written before the remount.
    EXPECT_EQ(s.detectors[1].state, 0x0801);
    r.file.reset();
    // The medium is made writable again before the Tmpfs destructor unmounts it.
    ASSERT_TRUE(medium.ReadOnly(false));
}
