// Tests only, Windows only: the serial layer's one open call. Wine does not
// emulate the exclusive share mode (a second open of an open port succeeds
// there), so a test stands in for a port that another program holds by
// replacing this call.
#ifndef ULMAR_SERIAL_WINDOWSOPENCALL_H
#define ULMAR_SERIAL_WINDOWSOPENCALL_H

#include <windows.h>

namespace serial_testing
{
using CreateFileCall = HANDLE(WINAPI*)(LPCSTR path, DWORD access, DWORD shareMode,
                                       LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                       DWORD flags, HANDLE templateFile);
// null puts the system's CreateFileA back.
void SetCreateFileCall(CreateFileCall call);
}

#endif
