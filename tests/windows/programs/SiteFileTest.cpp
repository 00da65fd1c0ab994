// The site file on Windows, under a folder with a Cyrillic name: made,
// written through its writer thread, continued; refused while another
// holds it (naming it), and what is not a site file refused; two files
// merged. Without GoogleTest, so that what it imports is the site file's
// own (its SQLite), which scripts/build-windows.sh checks beside the
// programs' until they hold the site file themselves.
#include "site/SiteFile.h"
#include "site/SiteFileMerge.h"
#include "site/SiteFileSink.h"

#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Counts failed checks across both scenarios. Check adds to it, and main prints the total and
// turns any nonzero count into exit status 1.
int failures = 0;

// A failed check says where and what, and the program's exit status is 1.
bool Check(bool ok, int line, const std::string& what)
{
    if (!ok) {
        std::printf("SiteFileTest.cpp:%d: failed: %s\n", line, what.c_str());
        ++failures;
    }
    // Returning the outcome lets a scenario write `if (!CHECK(...)) return;` and stop where later
    // steps depend on this one.
    return ok;
}
// The printed text is the condition's own source followed by `what`. For example,
// `CHECK(o.created, "")` prints "o.created " and the line where the macro is used.
#define CHECK(cond, what) Check((cond), __LINE__, std::string(#cond) + " " + (what))

std::wstring Wide(const std::string& text)
{
    // With a length of -1, the first call counts the terminating NUL too, so "абв" gives n = 4.
    // The string is filled, then cut to 3 characters. A failed conversion gives n = 0 and an empty
    // string.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], n);
    wide.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
    return wide;
}

std::string Utf8(const std::wstring& text)
{
    // Same two-call pattern as Wide. Each Cyrillic letter takes two UTF-8 bytes, so "объект"
    // counts 13 with its NUL and is cut to 12.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
    return out;
}

// A folder of its own in the temporary folder, with a Cyrillic name.
std::string Folder()
{
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its path with a backslash, so the name is appended directly.
    // CreateDirectoryW's failure on an existing folder is ignored, so both scenarios get the same
    // folder for this process.
    const std::string folder = Utf8(temp) + "объект-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryW(Wide(folder).c_str(), nullptr);
    return folder;
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    // CREATE_ALWAYS replaces any earlier file whole. No call here is checked.
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD n = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
}

// A target's index in this list is what an event's `target` and `WalkOf(2, …)` refer to.
const std::vector<MonitorTarget> kSite{
    {1, {19200, 2}, "Насосная 1", "COM1"},
    {2, {19200, 2}, "Насосная 2", "COM1"},
    {5, {9600, 1}, "Склад", "COM2"},
};

void MadeWrittenContinuedAndHeld()
{
    const std::string path = Folder() + "\\участок.ulmar";
    {
        // The block's end drops this opening and everything made from it, so the later Write
        // opening of the same path is expected to succeed where the one inside is Busy.
        SiteOpening o = SiteFile::Open(path, SiteAccess::Write, "win-test");
        if (!CHECK(o.result.Ok(), o.result.message))
            return;
        CHECK(o.created, "");
        // While it is held, a second writer is refused with who holds it; a reader is not.
        SiteOpening second = SiteFile::Open(path, SiteAccess::Write, "another");
        CHECK(second.result.fault == SiteFault::Busy, "");
        // The holder is named by the name passed to Open and this process's id.
        const std::string holder = "win-test, PID " + std::to_string(GetCurrentProcessId());
        CHECK(second.result.message.find(holder) != std::string::npos, second.result.message);
        SiteOpening reader = SiteFile::Open(path, SiteAccess::Read, "reader");
        CHECK(reader.result.Ok(), reader.result.message);
        // The reader is dropped before the run begins, so only the writer is left using the file.
        reader.file.reset();

        SiteRun run;
        if (!CHECK(o.file->BeginRun(kSite, std::chrono::system_clock::now(), false, run).Ok(), ""))
            return;
        std::mutex mutex;
        size_t kept = 0;
        SiteFileSink::Options options;
        // The sink may call this from its writer thread, hence the lock. The 20 changes and 1 walk
        // record give 21.
        options.shown = [&](const SiteRecord&, bool k) {
            std::lock_guard<std::mutex> lock(mutex);
            kept += k ? 1 : 0;
        };
        SiteFileSink sink(std::move(o.file), run, options);
        for (size_t i = 0; i < 20; ++i) {
            MonitorEvent e;
            e.kind = MonitorEventKind::Change;
            e.time = std::chrono::system_clock::now();
            // Cycles through targets 0, 1, 2, 0, … over the three.
            e.target = i % kSite.size();
            e.oldState = 0x0800;
            e.state = 0x0801;
            if (!CHECK(sink.Add(SiteRecord::Of(e)), ""))
                return;
        }
        WalkRecord w;
        w.fireSeen = true;
        w.fireAt = std::chrono::system_clock::now();
        if (!CHECK(sink.Add(SiteRecord::WalkOf(2, w)), ""))
            return;
        // Stop comes before `kept` is read, so every record has been reported by then.
        sink.Stop();
        CHECK(kept == 21u, "");
    }
    SiteOpening again = SiteFile::Open(path, SiteAccess::Write, "win-test");
    if (!CHECK(again.result.Ok(), again.result.message))
        return;
    CHECK(!(again.created), "");
    SiteWalk walk;
    if (!CHECK(again.file->Walk(kSite, walk).Ok(), ""))
        return;
    // One walk record was added, for target 2, so exactly one target counts as tested.
    CHECK(walk.summary.tested == 1u, "");
    CHECK(walk.records[2].fireSeen, "");
    std::vector<SiteRunInfo> runs;
    if (!CHECK(again.file->Runs(runs).Ok(), ""))
        return;
    if (!CHECK(runs.size() == 1u, ""))
        return;
    size_t events = 0;
    // Returning true asks for the next event. Only the 20 changes are counted; the walk record is
    // expected among them not.
    const SiteResult read = again.file->Events(runs[0].id, [&](const MonitorEvent&, uint64_t) {
        ++events;
        return true;
    });
    CHECK(read.Ok(), read.message);
    CHECK(events == 20u, "");
}

void WhatIsNotASiteFileIsRefusedAndMergeKeepsEachOnce()
{
    const std::string folder = Folder();
    // 4096 copies of one byte: a file that exists but holds no site file.
    WriteBytes(folder + "\\шум.ulmar", std::string(4096, '\x5A'));
    SiteOpening noise = SiteFile::Open(folder + "\\шум.ulmar", SiteAccess::Write, "win-test");
    CHECK(noise.result.fault == SiteFault::NotSiteFile, noise.result.message);
    SiteOpening dir = SiteFile::Open(folder, SiteAccess::Write, "win-test");
    CHECK(dir.result.fault == SiteFault::NotSiteFile, dir.result.message);

    const std::string a = folder + "\\а.ulmar";
    const std::string b = folder + "\\б.ulmar";
    for (const std::string* p : {&a, &b}) {
        SiteOpening o = SiteFile::Open(*p, SiteAccess::Write, "win-test");
        if (!CHECK(o.result.Ok(), o.result.message))
            return;
        std::vector<MonitorTarget> site = kSite;
        // The second file differs from the first only in its first target's name. The merge is
        // expected to warn about that name and still keep each target once.
        if (p == &b)
            site[0].name = "Насосная первая";
        if (!CHECK(o.file->PutTargets(site).Ok(), ""))
            return;
    }
    const SiteMerge m = MergeSiteFiles(a, b, folder + "\\вместе.ulmar", "win-test");
    if (!CHECK(m.result.Ok(), m.result.message))
        return;
    if (!CHECK(m.warnings.size() == 2u, ""))
        return;
    CHECK(m.warnings[1].find("«Насосная первая»") != std::string::npos, m.warnings[1]);
    SiteOpening c = SiteFile::Open(folder + "\\вместе.ulmar", SiteAccess::Read, "win-test");
    if (!CHECK(c.result.Ok(), c.result.message))
        return;
    std::vector<MonitorTarget> targets;
    if (!CHECK(c.file->Targets(targets).Ok(), ""))
        return;
    CHECK(targets.size() == kSite.size(), "");
}

}  // namespace

int main()
{
    // Each scenario stops at its first failed precondition, but the failure count goes on across
    // both.
    MadeWrittenContinuedAndHeld();
    WhatIsNotASiteFileIsRefusedAndMergeKeepsEachOnce();
    std::printf("%s: %d failed\n", failures == 0 ? "PASSED" : "FAILED", failures);
    return failures == 0 ? 0 : 1;
}
