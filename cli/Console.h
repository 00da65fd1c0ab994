// What the command-line program needs from the system it runs on: Ctrl+C,
// terminals, the console's character set, local time and the forms --port
// takes. One file per system (Console_posix.cpp, Console_windows.cpp).
#ifndef ULMAR_CLI_CONSOLE_H
#define ULMAR_CLI_CONSOLE_H

#include <cstdio>
#include <ctime>
#include <string>

// Ctrl+C (and a request to end the program: SIGTERM, closing the console
// window) calls onStop, which must only set a flag. A wait on the line may
// return early; the program then looks at the flag.
void InstallStopHandler(void (*onStop)());

// Writes UTF-8 text whole and flushes it. A pipe or a file gets the bytes; a
// Windows console gets the characters, whatever its code page, and "\033[K"
// (erase to the end of the line) done by the console's own calls.
void WriteText(std::FILE* stream, const std::string& text);

// The stream is shown on a terminal (a console window), not a pipe or a file.
bool IsTerminal(std::FILE* stream);

// Local time of when and its offset from UTC in seconds (east positive).
std::tm LocalTime(std::time_t when, long& utcOffsetSeconds);

// --port names a device path rather than a COM name: /dev/ttyUSB0 on Linux,
// \\.\COM3 on Windows.
bool IsDevicePath(const std::string& port);

// A device path for the texts that show the forms of --port, and the hint
// at the form that scripts should prefer when port numbers shift ("" where
// there is none).
const char* DevicePathExample();
const char* StablePortHint();

// The device exists, so a port that did not open is busy rather than missing.
bool DeviceExists(const std::string& device);

// Moves the cursor to the start of the row `lines` above it, to draw a
// table again in place.
void MoveCursorUp(std::FILE* stream, int lines);

// The width of the terminal the stream shows on; 0 when unknown.
int TerminalColumns(std::FILE* stream);

// Keys typed on the terminal one at a time, without echo or Enter (Ctrl+C
// still stops). BeginKeys is false when standard input is no terminal;
// ReadKey gives -1 when no key is waiting; EndKeys puts the terminal back.
bool BeginKeys();
int ReadKey();
void EndKeys();

#endif
