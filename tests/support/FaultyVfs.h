// An SQLite file system that passes everything to the machine's own, and
// fails writes and syncs on demand as the machine's own does for a system
// error: a pulled USB stick (EIO: SQLITE_IOERR_WRITE, SQLITE_IOERR_FSYNC), a
// full disk (ENOSPC: SQLITE_FULL): faults this machine cannot have while a
// test runs. Or makes each sync slow. Registered as SQLite's default, so
// that the code under test uses it unchanged.
#ifndef ULMAR_TESTS_SUPPORT_FAULTYVFS_H
#define ULMAR_TESTS_SUPPORT_FAULTYVFS_H

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace sitetest {

class FaultyVfs {
public:
    // errno to fail with, 0: none.
    static void Fail(int error) { Fault().store(error); }
    // Each sync takes this much longer, as on a slow medium.
    static void SlowSync(int ms) { Slow().store(ms); }
    static void Install()
    {
        static bool done = false;
        if (done)
            return;
        done = true;
        Real() = sqlite3_vfs_find(nullptr);
        static sqlite3_vfs vfs = *Real();
        vfs.zName = "faulty";
        vfs.szOsFile = static_cast<int>(sizeof(File)) + Real()->szOsFile;
        vfs.xOpen = Open;
        vfs.xGetLastError = LastError;
        sqlite3_vfs_register(&vfs, 1);
    }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };
    static std::atomic<int>& Fault()
    {
        static std::atomic<int> fault{0};
        return fault;
    }
    static std::atomic<int>& Slow()
    {
        static std::atomic<int> slow{0};
        return slow;
    }
    static sqlite3_vfs*& Real()
    {
        static sqlite3_vfs* real = nullptr;
        return real;
    }
    static sqlite3_file* R(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static int Failed() { return Fault().load(); }

    static int Close(sqlite3_file* f) { return R(f)->pMethods->xClose(R(f)); }
    static int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return R(f)->pMethods->xRead(R(f), b, n, o); }
    static int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o)
    {
        if (Failed())
            return Failed() == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
        return R(f)->pMethods->xWrite(R(f), b, n, o);
    }
    static int Truncate(sqlite3_file* f, sqlite3_int64 n)
    {
        return Failed() ? SQLITE_IOERR_TRUNCATE : R(f)->pMethods->xTruncate(R(f), n);
    }
    static int Sync(sqlite3_file* f, int flags)
    {
        if (Slow().load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(Slow().load()));
        return Failed() ? SQLITE_IOERR_FSYNC : R(f)->pMethods->xSync(R(f), flags);
    }
    static int Size(sqlite3_file* f, sqlite3_int64* n) { return R(f)->pMethods->xFileSize(R(f), n); }
    static int Lock(sqlite3_file* f, int l) { return R(f)->pMethods->xLock(R(f), l); }
    static int Unlock(sqlite3_file* f, int l) { return R(f)->pMethods->xUnlock(R(f), l); }
    static int Reserved(sqlite3_file* f, int* r) { return R(f)->pMethods->xCheckReservedLock(R(f), r); }
    static int Control(sqlite3_file* f, int op, void* a) { return R(f)->pMethods->xFileControl(R(f), op, a); }
    static int Sector(sqlite3_file* f) { return R(f)->pMethods->xSectorSize(R(f)); }
    static int Device(sqlite3_file* f) { return R(f)->pMethods->xDeviceCharacteristics(R(f)); }
    static int ShmMap(sqlite3_file* f, int i, int s, int w, void volatile** p) { return R(f)->pMethods->xShmMap(R(f), i, s, w, p); }
    static int ShmLock(sqlite3_file* f, int o, int n, int fl) { return R(f)->pMethods->xShmLock(R(f), o, n, fl); }
    static void ShmBarrier(sqlite3_file* f) { R(f)->pMethods->xShmBarrier(R(f)); }
    static int ShmUnmap(sqlite3_file* f, int d) { return R(f)->pMethods->xShmUnmap(R(f), d); }
    static int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return R(f)->pMethods->xFetch(R(f), o, n, p); }
    static int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return R(f)->pMethods->xUnfetch(R(f), o, p); }

    static int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out)
    {
        static const sqlite3_io_methods methods = {
            3, Close, Read, Write, Truncate, Sync, Size, Lock, Unlock, Reserved, Control, Sector,
            Device, ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch};
        File* file = reinterpret_cast<File*>(f);
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        std::memset(file->real, 0, static_cast<size_t>(Real()->szOsFile));
        const int rc = Real()->xOpen(Real(), name, file->real, flags, out);
        file->base.pMethods = file->real->pMethods != nullptr ? &methods : nullptr;
        return rc;
    }
    // While failing, every error SQLite asks about is the one it fails with.
    static int LastError(sqlite3_vfs*, int n, char* text)
    {
        const int e = Fault().load();
        return e != 0 ? e : Real()->xGetLastError(Real(), n, text);
    }
};

}  // namespace sitetest

#endif
