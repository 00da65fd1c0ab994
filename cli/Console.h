// What the command-line program needs from the system it runs on.

// Ctrl+C, terminals, the console's character set, local time and the forms
// --port takes. One file per system (Console_posix.cpp, Console_windows.cpp).
#ifndef ULMAR_CLI_CONSOLE_H
#define ULMAR_CLI_CONSOLE_H

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

// Ctrl+C (and a request to end the program: SIGTERM, SIGHUP, closing the
// console window) calls onStop, which must only set a flag. A wait on the
// line may return early; the program then looks at the flag. A second
// Ctrl+C ends the program at once with exit code 130. A closed pipe is an
// error of the write (EPIPE), not a signal.
void InstallStopHandler(void (*onStop)());
// The stops so far are dealt with: the next Ctrl+C is a first one again
// (a last question takes it as its answer "no").
void RearmStopHandler();
// After a stop: wakes a thread that the stop signal did not land on from a
// wait or a write blocked on a reader that takes nothing, as the signal
// would have (POSIX; nothing on Windows, where such a write cannot be cut
// short). The thread must not have been joined.
void InterruptThread(std::thread& thread);

// Writes UTF-8 text whole and flushes it. A pipe or a file gets the bytes; a
// Windows console gets the characters, whatever its code page, and "\033[K"
// (erase to the end of the line) done by the console's own calls. False,
// with errno set, when the text could not be written whole. Once a stop has
// been asked for, readers that take nothing hold the writes for at most
// kStoppedWriteMs in all: they then give up with errno EINTR (POSIX; a
// Windows write to a pipe cannot be cut short, and a second Ctrl+C ends the
// program there).
bool WriteText(std::FILE* stream, const std::string& text);
constexpr int kStoppedWriteMs = 500;

// The stream is a pipe whose reader has gone: the next write would fail.
// Asks without writing anything.
bool ReaderGone(std::FILE* stream);

// Makes what was written to the file reach the disk. A pipe or a device has
// nothing to keep: true. False with errno set.
bool SyncFile(std::FILE* file);
// The file's length (-1: not known), and the file cut back to a length: a
// line written only in part is taken back.
long long FileLength(std::FILE* file);
void CutFile(std::FILE* file, long long length);

// The stream is shown on a terminal (a console window), not a pipe or a file.
bool IsTerminal(std::FILE* stream);

// --port names a device path rather than a COM name: /dev/ttyUSB0 on Linux,
// \\.\COM3 on Windows.
bool IsDevicePath(const std::string& port);

// A device path for the texts that show the forms of --port, and the hint
// at the form that scripts should prefer when port numbers shift ("" where
// there is none).
const char* DevicePathExample();
const char* StablePortHint();

// A file named on the command line (--targets), read whole but never past
// limit + 1 bytes, so that a bigger one can be told. It is opened without
// waiting, so a FIFO with no writer does not hold the program in the open,
// and read as it comes: one that has not ended within deadlineMs (a FIFO
// nobody writes, a terminal) is TooSlow, and a stop (*stop set) ends the
// wait at once. Windows: a pipe the same way; a device is refused. The
// loop is common (InputFile.cpp), over the system's reader below.
enum class InputFile { Read, CannotOpen, CannotRead, TooSlow, Stopped };
InputFile ReadInputFile(const std::string& path, std::size_t limit, int deadlineMs,
                        const std::atomic<bool>* stop, std::string& text);

// The system's part: one open input file, a piece at a time.
class InputReader {
public:
    // Opens without waiting for a writer; Opened() says whether it did.
    explicit InputReader(const std::string& path);
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;
    bool Opened() const { return opened_; }
    // A kind of file that would hold a read (Windows: a device).
    bool Refused() const { return refused_; }
    // Waits up to waitMs for bytes and reads up to size of them: their
    // count, 0 at the end, kNothingYet, or kFailed.
    static constexpr long kNothingYet = -1;
    static constexpr long kFailed = -2;
    long Read(char* buffer, std::size_t size, int waitMs);

private:
    long long handle_ = -1;
    bool opened_ = false;
    bool refused_ = false;
    bool pipe_ = false;  // Windows: read only what is there
};

// The device a COM name given with --port stands for, listed at `listed`: on
// Windows the name itself, as the user gave it, for every text to name it
// so (the serial layer opens it as \\.\COM3); elsewhere the listed device.
std::string ComPortDevice(const std::string& name, const std::string& listed);

// The device exists, so a port that did not open is busy rather than missing.
bool DeviceExists(const std::string& device);

// Moves the cursor to the start of the row `lines` above it, to draw a
// table again in place.
void MoveCursorUp(std::FILE* stream, int lines);

// The width of the terminal the stream shows on; 0 when unknown.
int TerminalColumns(std::FILE* stream);

// Keys typed on the terminal one at a time, without echo or Enter (Ctrl+C
// still stops). BeginKeys is false when standard input is no terminal;
// ReadKey gives the character typed (its code point: 0x434 for д, Enter as
// '\n'), -1 when no key is waiting or for a function or arrow key; EndKeys
// puts the terminal back.
bool BeginKeys();
int ReadKey();
void EndKeys();

#endif
