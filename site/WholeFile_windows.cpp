// site/WholeFile.h on Windows: a temporary made beside the file, its buffers
// flushed, MoveFileEx over the old one.
#include "site/WholeFileOs.h"

#include <cerrno>

#include <windows.h>

namespace {

// Windows' errors in errno's terms, as the callers' texts have them.
int ErrnoOf(DWORD code)
{
    // Folds Windows error codes into the errno values that callers report. Several codes share one
    // value: a sharing or lock violation reads as EACCES, the same as missing rights, and any code
    // not listed reads as EIO.
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DIRECTORY:
        return EISDIR;
    default:
        return EIO;
    }
}

// UTF-8, or else the ANSI code page of a console program's arguments.
bool WideOf(const std::string& text, std::wstring& wide)
{
    // The length is passed explicitly, so the text need not end in a null and no terminator is
    // converted.
    const int size = static_cast<int>(text.size());
    UINT codePage = CP_UTF8;
    // This first pass only counts the wide characters needed. With MB_ERR_INVALID_CHARS, a name
    // that is not valid UTF-8 returns 0 here, and the ANSI code page is then tried without that
    // flag.
    int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (n <= 0) {
        codePage = CP_ACP;
        n = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    }
    // Zero also comes back for empty text, so an empty name fails here too; OpenWhole refuses it
    // before calling.
    if (n <= 0)
        return false;
    wide.assign(static_cast<size_t>(n), L'\0');
    // The filling pass uses the same code page and flags as the counting pass, so exactly n
    // characters are written into the buffer sized for them.
    MultiByteToWideChar(codePage, codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, text.data(),
                        size, &wide[0], n);
    return true;
}

HANDLE HandleOf(const WholeFileOs& os)
{
    return reinterpret_cast<HANDLE>(os.handle);
}

}  // namespace

void RemoveNative(const wchar_t* path)
{
    DeleteFileW(path);
}

bool OpenWhole(const std::string& path, WholeFileOs& os, int& error)
{
    std::wstring target;
    if (path.empty() || !WideOf(path, target)) {
        error = ENOENT;
        return false;
    }
    // A name that does not exist gives INVALID_FILE_ATTRIBUTES and goes on to the temporary; only
    // an existing folder is refused.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = EISDIR;
        return false;
    }
    // A device (NUL, CON, a COM port) is written in place.
    const HANDLE existing = CreateFileW(target.c_str(), 0,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
    // The open with no access rights only asks the type. If it fails (for example, no file yet),
    // the code falls through to the temporary.
    if (existing != INVALID_HANDLE_VALUE) {
        const DWORD type = GetFileType(existing);
        CloseHandle(existing);
        // Anything that is not a disk file, such as a character device or a pipe, is opened for
        // writing as it is. It gets no temporary and slot -1, so commit only closes it and abandon
        // deletes nothing.
        if (type != FILE_TYPE_DISK) {
            const HANDLE device = CreateFileW(target.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr);
            if (device == INVALID_HANDLE_VALUE) {
                error = ErrnoOf(GetLastError());
                return false;
            }
            os = WholeFileOs{reinterpret_cast<intptr_t>(device), true, target, std::wstring(), -1};
            return true;
        }
    }
    // A temporary whose name already exists is passed over and another is tried. After 100 such
    // clashes the open gives up with EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring temporary = TemporaryBeside(target, GetCurrentProcessId());
        // Listed before it exists: a hurried exit just after it is made
        // removes it too.
        const int slot = ClaimSlot(temporary);
        // Shared for deleting only: a hurried exit deletes it while it is
        // open (it goes when the process closes it).
        const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            // The slot is given back before a retry or a failure, so failed attempts do not fill
            // the list of unfinished temporaries.
            ReleaseSlot(slot);
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
                continue;
            error = ErrnoOf(code);
            return false;
        }
        os = WholeFileOs{reinterpret_cast<intptr_t>(file), false, target, temporary, slot};
        return true;
    }
    error = EEXIST;
    return false;
}

bool WriteAll(WholeFileOs& os, const char* data, size_t size, int& error)
{
    while (size > 0) {
        // The size goes to WriteFile as a DWORD, so it is cut into pieces of at most 1u << 20 =
        // 1,048,576 bytes. For example, 3,000,000 bytes are sent as 1,048,576, then 1,048,576,
        // then 902,848.
        const DWORD piece = size > 1u << 20 ? 1u << 20 : static_cast<DWORD>(size);
        DWORD written = 0;
        // A call that reports success but writes nothing also counts as a failure, so the loop
        // cannot spin without progress.
        if (!WriteFile(HandleOf(os), data, piece, &written, nullptr) || written == 0) {
            error = ErrnoOf(GetLastError());
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool CommitWhole(WholeFileOs& os, int& error)
{
    const HANDLE file = HandleOf(os);
    // The handle is marked closed before any step, so a later AbandonWhole does not close it a
    // second time.
    os.handle = -1;
    if (os.inPlace) {
        CloseHandle(file);
        return true;
    }
    // On the disk before it takes the old one's place.
    bool done = FlushFileBuffers(file) != 0;
    if (!done)
        error = ErrnoOf(GetLastError());
    // The temporary is closed whether the flush worked or not, before the move or the delete that
    // follows.
    CloseHandle(file);
    // MOVEFILE_REPLACE_EXISTING lets the temporary take the old file's name.
    // MOVEFILE_WRITE_THROUGH makes the call return only once the move has reached the disk.
    if (done && !MoveFileExW(os.temporary.c_str(), os.target.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = ErrnoOf(GetLastError());
        done = false;
    }
    if (!done)
        DeleteFileW(os.temporary.c_str());
    // The slot is given back on both outcomes. After success the temporary's name is the target
    // itself, so it must leave the list.
    ReleaseSlot(os.slot);
    os.slot = -1;
    return done;
}

void AbandonWhole(WholeFileOs& os)
{
    // A handle of -1 means CommitWhole already closed it, or it was never opened.
    if (os.handle != -1)
        CloseHandle(HandleOf(os));
    os.handle = -1;
    // A device written in place has no temporary to delete.
    if (!os.inPlace && !os.temporary.empty())
        DeleteFileW(os.temporary.c_str());
    ReleaseSlot(os.slot);
    os.slot = -1;
}
