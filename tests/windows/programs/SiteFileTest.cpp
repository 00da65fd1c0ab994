// The site file on Windows, under a folder with a Cyrillic name: made,
// written through its writer thread, continued; refused while another
// holds it (naming it), and what is not a site file refused; two files
// merged.
#include "site/SiteFile.h"
#include "site/SiteFileMerge.h"
#include "site/SiteFileSink.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace {

std::wstring Wide(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], n);
    wide.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
    return wide;
}

std::string Utf8(const std::wstring& text)
{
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
    const std::string folder = Utf8(temp) + "объект-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryW(Wide(folder).c_str(), nullptr);
    return folder;
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD n = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(h);
}

const std::vector<MonitorTarget> kSite{
    {1, {19200, 2}, "Насосная 1", "COM1"},
    {2, {19200, 2}, "Насосная 2", "COM1"},
    {5, {9600, 1}, "Склад", "COM2"},
};

}  // namespace

TEST(WinSiteFile, MadeWrittenContinuedAndHeld)
{
    const std::string path = Folder() + "\\участок.ulmar";
    {
        SiteOpening o = SiteFile::Open(path, SiteAccess::Write, "win-test");
        ASSERT_TRUE(o.result.Ok()) << o.result.message;
        EXPECT_TRUE(o.created);
        // While it is held, a second writer is refused with who holds it; a reader is not.
        SiteOpening second = SiteFile::Open(path, SiteAccess::Write, "another");
        EXPECT_EQ(second.result.fault, SiteFault::Busy);
        EXPECT_NE(second.result.message.find("win-test, PID " + std::to_string(GetCurrentProcessId())),
                  std::string::npos)
            << second.result.message;
        SiteOpening reader = SiteFile::Open(path, SiteAccess::Read, "reader");
        EXPECT_TRUE(reader.result.Ok()) << reader.result.message;
        reader.file.reset();

        SiteRun run;
        ASSERT_TRUE(o.file->BeginRun(kSite, std::chrono::system_clock::now(), false, run).Ok());
        std::mutex mutex;
        std::condition_variable done;
        size_t kept = 0;
        SiteFileSink::Options options;
        options.shown = [&](const SiteRecord&, bool k) {
            std::lock_guard<std::mutex> lock(mutex);
            kept += k ? 1 : 0;
            done.notify_all();
        };
        SiteFileSink sink(std::move(o.file), run, options);
        for (size_t i = 0; i < 20; ++i) {
            MonitorEvent e;
            e.kind = MonitorEventKind::Change;
            e.time = std::chrono::system_clock::now();
            e.target = i % kSite.size();
            e.oldState = 0x0800;
            e.state = 0x0801;
            ASSERT_TRUE(sink.Add(SiteRecord::Of(e)));
        }
        WalkRecord w;
        w.fireSeen = true;
        w.fireAt = std::chrono::system_clock::now();
        ASSERT_TRUE(sink.Add(SiteRecord::WalkOf(2, w)));
        sink.Stop();
        EXPECT_EQ(kept, 21u);
    }
    SiteOpening again = SiteFile::Open(path, SiteAccess::Write, "win-test");
    ASSERT_TRUE(again.result.Ok()) << again.result.message;
    EXPECT_FALSE(again.created);
    SiteWalk walk;
    ASSERT_TRUE(again.file->Walk(kSite, walk).Ok());
    EXPECT_EQ(walk.summary.tested, 1u);
    EXPECT_TRUE(walk.records[2].fireSeen);
    std::vector<SiteRunInfo> runs;
    ASSERT_TRUE(again.file->Runs(runs).Ok());
    ASSERT_EQ(runs.size(), 1u);
    size_t events = 0;
    ASSERT_TRUE(again.file->Events(runs[0].id, [&](const MonitorEvent&, uint64_t) {
                             ++events;
                             return true;
                         }).Ok());
    EXPECT_EQ(events, 20u);
}

TEST(WinSiteFile, WhatIsNotASiteFileIsRefusedAndMergeKeepsEachOnce)
{
    const std::string folder = Folder();
    WriteBytes(folder + "\\шум.ulmar", std::string(4096, '\x5A'));
    SiteOpening noise = SiteFile::Open(folder + "\\шум.ulmar", SiteAccess::Write, "win-test");
    EXPECT_EQ(noise.result.fault, SiteFault::NotSiteFile) << noise.result.message;
    SiteOpening dir = SiteFile::Open(folder, SiteAccess::Write, "win-test");
    EXPECT_EQ(dir.result.fault, SiteFault::NotSiteFile) << dir.result.message;

    const std::string a = folder + "\\а.ulmar";
    const std::string b = folder + "\\б.ulmar";
    for (const std::string* p : {&a, &b}) {
        SiteOpening o = SiteFile::Open(*p, SiteAccess::Write, "win-test");
        ASSERT_TRUE(o.result.Ok()) << o.result.message;
        std::vector<MonitorTarget> site = kSite;
        if (p == &b)
            site[0].name = "Насосная первая";
        ASSERT_TRUE(o.file->PutTargets(site).Ok());
    }
    const SiteMerge m = MergeSiteFiles(a, b, folder + "\\вместе.ulmar", "win-test");
    ASSERT_TRUE(m.result.Ok()) << m.result.message;
    ASSERT_EQ(m.warnings.size(), 2u);
    EXPECT_NE(m.warnings[1].find("«Насосная первая»"), std::string::npos) << m.warnings[1];
    SiteOpening c = SiteFile::Open(folder + "\\вместе.ulmar", SiteAccess::Read, "win-test");
    ASSERT_TRUE(c.result.Ok()) << c.result.message;
    std::vector<MonitorTarget> targets;
    ASSERT_TRUE(c.file->Targets(targets).Ok());
    EXPECT_EQ(targets.size(), kSite.size());
}
