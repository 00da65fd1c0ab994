// ReadInputFile: the deadline, the stop and the byte cap, over the system's reader.
#include "cli/Console.h"

#include <algorithm>
#include <chrono>

InputFile ReadInputFile(const std::string& path, std::size_t limit, int deadlineMs,
                        const std::atomic<bool>* stop, std::string& text)
{
    text.clear();
    InputReader in(path);
    if (!in.Opened())
        return InputFile::CannotOpen;
    if (in.Refused())
        return InputFile::CannotRead;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(deadlineMs);
    char buffer[64 * 1024];
    while (text.size() <= limit) {
        if (stop != nullptr && stop->load())
            return InputFile::Stopped;
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return InputFile::TooSlow;
        // A stop's signal may land on another thread: look again now and then.
        const long n = in.Read(buffer, std::min(sizeof buffer, limit + 1 - text.size()),
                               static_cast<int>(std::min(left, 100LL)));
        if (n == InputReader::kFailed)
            return InputFile::CannotRead;
        if (n == 0)
            break;
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    return InputFile::Read;
}
