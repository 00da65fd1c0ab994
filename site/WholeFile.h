// A file written whole: the new contents go to a temporary file beside it
// (the same folder, so that one rename puts them in place), reach the disk,
// and then replace the old file in that one rename. At any moment the file
// is the old one or the new one, never empty or cut short; a write that
// fails, or is given up, removes its temporary and leaves the old file.
// Appended files (the logs) do not come here: they keep their lines.
//
//     WholeFile file;
//     if (!file.Open(path)) ... std::strerror(file.Error()) ...
//     file.Write(data, size);   // as often as needed
//     if (!file.Commit()) ... the old file is still there ...
//
// A name that is no regular file (a terminal, /dev/null, /dev/full, a pipe
// with its reader) is written in place: there is nothing there to replace.
// A link stays a link: the file it points at is replaced.
//
// Paths are UTF-8; on Windows a name that is no UTF-8 is taken in the ANSI
// code page, as a console program's arguments come.
#ifndef ULMAR_SITE_WHOLEFILE_H
#define ULMAR_SITE_WHOLEFILE_H

#include <cstddef>
#include <memory>
#include <string>

struct WholeFileOs;  // the system's part, site/WholeFileOs.h

class WholeFile {
public:
    WholeFile();
    // Not committed: the temporary goes and the old file stays.
    ~WholeFile();
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    // Makes the temporary file beside path; false (and Error) when it cannot
    // be made: a folder that does not exist, no rights, a folder as the name.
    bool Open(const std::string& path);
    // False once anything failed to be written; the rest is then dropped.
    bool Write(const void* data, size_t size);
    // Flushes and syncs the temporary and renames it over the file. False
    // (and Error) when any step failed: the old file is then left as it was.
    bool Commit();
    // Removes the temporary; the old file stays.
    void Abandon();
    // The errno value of the first failure (ENOENT, EACCES, EISDIR, ENOSPC,
    // EIO...; Windows' errors are told in the same terms); 0 while none.
    int Error() const;

private:
    std::unique_ptr<WholeFileOs> os;
    std::string buffer;
    int error = 0;
    bool Flush();
};

// The whole text at path in one go; false and *error (errno) when not.
bool WriteWholeFile(const std::string& path, const std::string& text, int* error = nullptr);

// Whether path could be written whole now: its temporary made and removed
// again, nothing left behind and the file itself untouched. For a file
// written at the end of a run, checked before the run begins.
bool CanWriteWhole(const std::string& path, int* error = nullptr);

// The temporaries of the writes still under way are removed. Safe in a
// signal handler: for an exit that does not wait (a second Ctrl+C), so that
// none is left beside the files it would have replaced.
void RemoveUnfinishedFiles();

#endif
