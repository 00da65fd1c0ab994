// A file written whole on Windows: MoveFileEx over the old one, nothing left
// beside it, names in UTF-8, devices in place, and what cannot be written.
#include "site/WholeFile.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// A folder of the test's own under the system's temporary folder; a death
// test's child, which runs the test again, takes its parent's.
class WholeFileOnWindows : public testing::Test {
protected:
    WholeFileOnWindows()
    {
        wchar_t given[MAX_PATH] = L"";
        if (GetEnvironmentVariableW(kFolder, given, MAX_PATH) > 0) {
            folder = given;
            return;
        }
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        folder = std::wstring(base) + L"ulmar-whole-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(folder.c_str(), nullptr);
        SetEnvironmentVariableW(kFolder, folder.c_str());
    }
    ~WholeFileOnWindows() override
    {
        for (const std::wstring& name : Names())
            DeleteFileW((folder + L"\\" + name).c_str());
        RemoveDirectoryW(folder.c_str());
        SetEnvironmentVariableW(kFolder, nullptr);
    }
    static constexpr const wchar_t* kFolder = L"ULMAR_TEST_WHOLE_FILE_FOLDER";
    static std::string Utf8(const std::wstring& wide)
    {
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &text[0], n, nullptr, nullptr);
        return text;
    }
    std::string At(const std::wstring& name) const { return Utf8(folder + L"\\" + name); }
    std::vector<std::wstring> Names() const
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE)
            return names;
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                names.push_back(name);
        } while (FindNextFileW(find, &found));
        FindClose(find);
        return names;
    }
    std::string Read(const std::wstring& name) const
    {
        const HANDLE file = CreateFileW((folder + L"\\" + name).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return "<none>";
        char buffer[4096];
        DWORD got = 0;
        std::string text;
        while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
            text.append(buffer, got);
        CloseHandle(file);
        return text;
    }

    std::wstring folder;
};

TEST_F(WholeFileOnWindows, TheOldFileIsReplacedWholeAndNothingIsLeft)
{
    const std::wstring name = L"\x043E\x0442\x0447\x0451\x0442.csv";  // отчёт.csv
    ASSERT_TRUE(WriteWholeFile(At(name), "old"));
    EXPECT_EQ("old", Read(name));
    ASSERT_TRUE(WriteWholeFile(At(name), std::string(200000, 'n')));
    EXPECT_EQ(std::string(200000, 'n'), Read(name));
    EXPECT_EQ(std::vector<std::wstring>{name}, Names());

    // Given up, or dropped unfinished: the old file stays, nothing beside it.
    {
        WholeFile file;
        ASSERT_TRUE(file.Open(At(name)));
        ASSERT_TRUE(file.Write("half", 4));
        EXPECT_EQ(2u, Names().size());
    }
    EXPECT_EQ(std::string(200000, 'n'), Read(name));
    EXPECT_EQ(std::vector<std::wstring>{name}, Names());

    // A hurried exit (a second Ctrl+C) while the temporary is open: it is
    // deleted, and goes when the process ends and the system closes it.
    const std::string path = At(name);
    EXPECT_EXIT(
        {
            WholeFile file;
            if (file.Open(path) && file.Write("new", 3)) {
                RemoveUnfinishedFiles();
                ExitProcess(130);
            }
            ExitProcess(1);
        },
        testing::ExitedWithCode(130), "");
    EXPECT_EQ(std::vector<std::wstring>{name}, Names());
    EXPECT_EQ(std::string(200000, 'n'), Read(name));
}

TEST_F(WholeFileOnWindows, WhatCannotBeWrittenLeavesTheOldFile)
{
    ASSERT_TRUE(WriteWholeFile(At(L"walk.html"), "old report"));
    int error = 0;
    EXPECT_FALSE(WriteWholeFile(At(L"no\\such\\walk.csv"), "x", &error));
    EXPECT_EQ(ENOENT, error);
    EXPECT_FALSE(WriteWholeFile(Utf8(folder), "x", &error));
    EXPECT_EQ(EISDIR, error);
    EXPECT_TRUE(CanWriteWhole(At(L"new.csv")));
    EXPECT_EQ(std::vector<std::wstring>{L"walk.html"}, Names());
    EXPECT_EQ("old report", Read(L"walk.html"));
    // A device is written in place.
    EXPECT_TRUE(WriteWholeFile("NUL", "x"));
}

}  // namespace
