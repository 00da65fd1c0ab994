// A file written whole: its buffer, its steps and the temporaries under way.
#include "site/WholeFile.h"

#include "site/WholeFileOs.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Writes go to the system in pieces of this size at most.
constexpr size_t kBuffer = 64 * 1024;

// The temporaries under way, for a signal handler to remove: fixed room,
// no allocation, each slot's state told by one atomic.
constexpr size_t kSlots = 16;
// A path needing this many characters or more, counting its terminator, is not registered;
// ClaimSlot then returns -1.
constexpr size_t kSlotPath = 4096;
// The claimer moves a slot from Free to Filling to Held, and release moves it back to Free. A
// handler moves it from Held to Removing, after which it stays taken.
enum SlotState : int { kFree = 0, kFilling = 1, kHeld = 2, kRemoving = 3 };
struct Slot {
    std::atomic<int> state{kFree};
    NativeChar path[kSlotPath];
};
Slot s_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads it");

// Goes up for every temporary name, so two writes in one process never share a name.
std::atomic<unsigned> s_made{0};

}  // namespace

// Filling keeps a handler from reading a half-copied path, and the later store of Held publishes
// the path. The result is -1 when the path is too long or all 16 slots are taken.
int ClaimSlot(const NativePath& temporary)
{
    if (temporary.size() >= kSlotPath)
        return -1;
    for (size_t i = 0; i < kSlots; ++i) {
        int free = kFree;
        if (!s_slots[i].state.compare_exchange_strong(free, kFilling))
            continue;
        std::memcpy(s_slots[i].path, temporary.c_str(),
                    (temporary.size() + 1) * sizeof(NativeChar));
        s_slots[i].state.store(kHeld);
        return static_cast<int>(i);
    }
    return -1;
}

// Any out-of-range value, including -1 from ClaimSlot, is ignored.
void ReleaseSlot(int slot)
{
    if (slot < 0 || static_cast<size_t>(slot) >= kSlots)
        return;
    // One that a handler is removing stays its own: the process is ending.
    int held = kHeld;
    s_slots[slot].state.compare_exchange_strong(held, kFree);
}

// Each slot is removed only after this call wins Held to Removing, so a path is removed at most
// once and never while it is still being copied.
void RemoveUnfinishedFiles()
{
    for (Slot& slot : s_slots) {
        int held = kHeld;
        if (slot.state.compare_exchange_strong(held, kRemoving))
            RemoveNative(slot.path);
    }
}

// For example, "/data/site.db" with process 42 and counter 0 gives "/data/.site.db.42-0.tmp" in
// the same folder, so the final rename stays on one volume.
NativePath TemporaryBeside(const NativePath& target, unsigned long process)
{
#ifdef _WIN32
    const size_t cut = target.find_last_of(L"\\/:");
#else
    const size_t cut = target.rfind('/');
#endif
    const NativePath folder = cut == NativePath::npos ? NativePath() : target.substr(0, cut + 1);
    NativePath name = cut == NativePath::npos ? target : target.substr(cut + 1);
    // Room for what is added, within a file name's 255.
    if (name.size() > 200)
        name.resize(200);
    const std::string tail = "." + std::to_string(process) + "-" +
                             std::to_string(s_made.fetch_add(1)) + ".tmp";
    return folder + NativeChar('.') + name + NativePath(tail.begin(), tail.end());
}

WholeFile::WholeFile() = default;

WholeFile::~WholeFile()
{
    Abandon();
}

// Any earlier file is abandoned first. os is set only when OpenWhole succeeds, so a failed Open
// leaves nothing open and its code in error.
bool WholeFile::Open(const std::string& path)
{
    Abandon();
    error = 0;
    auto made = std::make_unique<WholeFileOs>();
    if (!OpenWhole(path, *made, error))
        return false;
    os = std::move(made);
    return true;
}

// After any error every write is refused, so a later Commit sees the failure. Data is sent once
// the buffer reaches kBuffer.
bool WholeFile::Write(const void* data, size_t size)
{
    if (!os) {
        if (error == 0)
            error = EBADF;
        return false;
    }
    if (error != 0)
        return false;
    buffer.append(static_cast<const char*>(data), size);
    return buffer.size() < kBuffer || Flush();
}

// The buffer is emptied even when writing fails; error then holds the cause.
bool WholeFile::Flush()
{
    const bool written = buffer.empty() || WriteAll(*os, buffer.data(), buffer.size(), error);
    buffer.clear();
    return written;
}

// Any earlier error or a failed last flush abandons the temporary. After CommitWhole the handle is
// dropped whether or not it succeeded.
bool WholeFile::Commit()
{
    if (!os) {
        if (error == 0)
            error = EBADF;
        return false;
    }
    if (error != 0 || !Flush()) {
        Abandon();
        return false;
    }
    const bool done = CommitWhole(*os, error);
    os.reset();
    return done;
}

void WholeFile::Abandon()
{
    if (os)
        AbandonWhole(*os);
    os.reset();
    buffer.clear();
}

int WholeFile::Error() const
{
    return error;
}

bool WriteWholeFile(const std::string& path, const std::string& text, int* error)
{
    WholeFile file;
    const bool done = file.Open(path) && file.Write(text.data(), text.size()) && file.Commit();
    if (error != nullptr)
        *error = done ? 0 : file.Error();
    return done;
}

// Opens the temporary and abandons it at once, so the target is never changed.
bool CanWriteWhole(const std::string& path, int* error)
{
    WholeFile file;
    const bool can = file.Open(path);
    if (error != nullptr)
        *error = file.Error();
    file.Abandon();
    return can;
}
