// The site file's file system on Windows (XP's wide calls only).
#include "site/SiteDisk.h"

#include <windows.h>

#include <string>

namespace sitedisk {

namespace {

// Converts UTF-8 to UTF-16 for the wide calls in two passes: the first measures and the second
// fills. Empty text returns at once, since a zero length makes MultiByteToWideChar fail. A
// measuring call that returns zero or less also yields an empty string rather than a sized buffer
// of zeros.
std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

// The reverse conversion, from a counted UTF-16 run to UTF-8. The length is a character count and
// need not include a terminator, so ErrorText and HostName pass the exact counts they got back.
std::string Utf8(const wchar_t* text, int length)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], n, nullptr, nullptr);
    return out;
}

// The system's words for an error code, in the user's language.
std::string ErrorText(DWORD code)
{
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
    // pointer, hence the cast of &text. The result n is the number of characters written, or zero
    // when the code has no message.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // A code the system has no words for still gives a readable text: a fixed word and the number
    // in decimal.
    std::string out = n > 0 ? Utf8(text, static_cast<int>(n)) : "ошибка " + std::to_string(code);
    if (text != nullptr)
        LocalFree(text);
    // System messages end in a period and a line break. Trimming them lets callers put the text
    // after their own words. For example, a message ending ".\r\n" loses all three characters.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                            out.back() == '.'))
        out.pop_back();
    return out;
}

// Win32 codes grouped into the site's faults. Access denied counts as ReadOnly along with write
// protection, and any code not listed is IoError.
SiteFault FaultOf(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: return SiteFault::NotFound;
    case ERROR_ACCESS_DENIED: case ERROR_WRITE_PROTECT: return SiteFault::ReadOnly;
    case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: return SiteFault::DiskFull;
    case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: return SiteFault::Busy;
    default: return SiteFault::IoError;
    }
}

}  // namespace

PathInfo Inspect(const std::string& path)
{
    PathInfo info;
    const std::wstring wide = Wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD e = GetLastError();
        // Both not-found codes mean the path simply is not there, with no fault or text. Any other
        // failure, such as access denied on a folder above, is Failed and carries the fault and
        // the system's words.
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            info.kind = PathKind::Missing;
        } else {
            info.kind = PathKind::Failed;
            info.fault = FaultOf(e);
            info.error = ErrorText(e);
        }
        return info;
    }
    // A folder returns with only its kind: no size, read-only mark or identity is filled.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        info.kind = PathKind::Directory;
        return info;
    }
    info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) ? PathKind::Other : PathKind::Regular;
    // The size is joined from its two 32-bit halves. For example, high 1 and low 5 give
    // 4294967301.
    info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.markedReadOnly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    // Which file: a handle that asks for no access at all opens even a file
    // another program holds.
    HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // When this open fails, volume and node keep their defaults and the rest of the info is still
    // returned. A caller comparing identities sees that as an unidentified file.
    if (h != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION by;
        if (GetFileInformationByHandle(h, &by)) {
            info.volume = by.dwVolumeSerialNumber;
            // The volume serial and the 64-bit file index together tell one file from another even
            // when the same path later names a different file.
            info.node = (static_cast<uint64_t>(by.nFileIndexHigh) << 32) | by.nFileIndexLow;
        }
        CloseHandle(h);
    }
    return info;
}

// Reads at most cap bytes from the start of the file; a shorter file gives fewer. On failure out
// is left cleared or partial and error holds the system's words.
bool ReadStart(const std::string& path, size_t cap, std::string& out, std::string& error)
{
    out.clear();
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = ErrorText(GetLastError());
        return false;
    }
    // The buffer is sized to cap first and trimmed to the bytes actually read at the end.
    out.resize(cap);
    size_t got = 0;
    // ReadFile may return less than asked, so it loops. A read of zero bytes is the end of the
    // file.
    while (got < cap) {
        DWORD n = 0;
        if (!ReadFile(h, &out[got], static_cast<DWORD>(cap - got), &n, nullptr)) {
            error = ErrorText(GetLastError());
            CloseHandle(h);
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    CloseHandle(h);
    out.resize(got);
    return true;
}

bool FolderWritable(const std::string& folder, std::string& error)
{
    // Windows says only by trying: a file made and removed at once.
    const std::wstring probe =
        Wide(folder) + L"\\.ulmar-probe-" + std::to_wstring(GetCurrentProcessId());
    // The process id in the probe's name keeps two programs probing one folder from colliding on
    // CREATE_NEW. DELETE_ON_CLOSE removes the probe at CloseHandle, so nothing is left behind.
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = ErrorText(GetLastError());
        return false;
    }
    CloseHandle(h);
    return true;
}

// The same probe as FolderWritable, answering a narrower question. It is true only when creation
// fails with write protection. Success, access denied or a name already taken all give false.
bool MediumReadOnly(const std::string& folder)
{
    const std::wstring probe =
        Wide(folder) + L"\\.ulmar-probe-" + std::to_wstring(GetCurrentProcessId());
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_WRITE_PROTECT;
}

bool MoveIntoPlace(const std::string& from, const std::string& to, SiteFault& fault,
                   std::string& error)
{
    // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` is there.
    if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD e = GetLastError();
        // Both codes for an existing target become Exists, which Open treats as a file someone
        // else has just made rather than as a failure.
        fault = (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) ? SiteFault::Exists
                                                                        : FaultOf(e);
        error = ErrorText(e);
        return false;
    }
    return true;
}

void Remove(const std::string& path)
{
    // The result is ignored: the callers remove files that may well not exist.
    DeleteFileW(Wide(path).c_str());
}

long ProcessId()
{
    return static_cast<long>(GetCurrentProcessId());
}

std::string HostName()
{
    // The buffer fits the longest computer name plus its terminator. On success n is the length
    // without the terminator, so no trailing zero reaches the UTF-8 text.
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
    // A failure gives an empty name, which the owner record carries as is.
    if (!GetComputerNameW(name, &n))
        return std::string();
    return Utf8(name, static_cast<int>(n));
}

// Holds the lock file's handle, and the lock lasts exactly as long as the handle is open.
struct OwnerLock::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
};

OwnerLock::OwnerLock(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

// Take builds an OwnerLock only around a handle that opened, so the handle closed here is always a
// live one.
OwnerLock::~OwnerLock()
{
    CloseHandle(impl->handle);  // FILE_FLAG_DELETE_ON_CLOSE removes it
}

std::unique_ptr<OwnerLock> OwnerLock::Take(const std::string& path, const Owner& owner,
                                           SiteFault& fault, Owner& holder, std::string& error)
{
    const std::wstring lockPath = Wide(LockPath(path));
    // Shared for reading only (and for the removal at close): a second
    // writer is refused, a reader learns who holds it. The system closes
    // the handle when the program dies, and the file goes with it.
    HANDLE h = CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    // On failure, a sharing violation means another program holds the lock. Any other code is
    // reported as a plain fault with the system's words.
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_SHARING_VIOLATION) {
            fault = SiteFault::Busy;
            // A second open that asks only to read, with full sharing, can pass the holder's share
            // mode and read its owner record. If it fails, holder is left as the caller gave it.
            HANDLE r = CreateFileW(lockPath.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (r != INVALID_HANDLE_VALUE) {
                char buffer[kOwnerRecordCap];
                DWORD n = 0;
                // The holder's record is read in a single call of at most kOwnerRecordCap bytes.
                // An empty read leaves holder untouched.
                if (ReadFile(r, buffer, sizeof buffer, &n, nullptr) && n > 0)
                    holder = ParseOwnerRecord(std::string(buffer, n));
                CloseHandle(r);
            }
        } else {
            fault = FaultOf(e);
            error = ErrorText(e);
        }
        return nullptr;
    }
    const std::string record = OwnerRecord(owner);
    DWORD written = 0;
    // The handle is at offset zero, so SetEndOfFile first empties whatever the file held. A
    // shorter record then leaves no tail of an older one. A short write counts as a failure.
    if (!SetEndOfFile(h) ||
        !WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &written, nullptr) ||
        written != record.size()) {
        const DWORD e = GetLastError();
        // Closing here also deletes the half-written lock file, through DELETE_ON_CLOSE.
        CloseHandle(h);
        fault = FaultOf(e);
        error = ErrorText(e);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->handle = h;
    return std::unique_ptr<OwnerLock>(new OwnerLock(std::move(impl)));
}

}  // namespace sitedisk
