// The system's part of site/WholeFile.h: the temporary beside the file, its
// writes, its rename into place, and the list of those still under way.
#ifndef ULMAR_SITE_WHOLEFILEOS_H
#define ULMAR_SITE_WHOLEFILEOS_H

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif
using NativePath = std::basic_string<NativeChar>;

struct WholeFileOs {
    intptr_t handle = -1;  // a descriptor, or a Windows HANDLE
    bool inPlace = false;  // no regular file: written where it is
    NativePath target;
    NativePath temporary;
    int slot = -1;  // in the list of unfinished ones
};

// Each false with error set (errno's terms); CommitWhole closes the file
// whatever happens and removes the temporary when it fails.
bool OpenWhole(const std::string& path, WholeFileOs& os, int& error);
bool WriteAll(WholeFileOs& os, const char* data, size_t size, int& error);
bool CommitWhole(WholeFileOs& os, int& error);
void AbandonWhole(WholeFileOs& os);

// The list of temporaries under way (site/WholeFile.cpp): -1 when full or
// the name too long, and then the file is written all the same.
int ClaimSlot(const NativePath& temporary);
void ReleaseSlot(int slot);
// Removes one file; safe in a signal handler.
void RemoveNative(const NativeChar* path);

// "<folder>/.<name>.<process>-<n>.tmp": a name no other write of ours takes.
NativePath TemporaryBeside(const NativePath& target, unsigned long process);

#endif
