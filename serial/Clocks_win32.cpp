// The standard library's two clocks for the 32-bit Windows build. Its C
// runtime and thread library have a 32-bit time_t, and libstdc++'s
// system_clock::now() reads the seconds of clock_gettime as signed: in
// January 2038 every moment the program stamps (events, logs, reports,
// journals) would go back to 1901. These replace the two of libstdc++'s
// chrono.o, so that its own are not linked: the same calls, with the wall
// clock's seconds read as unsigned, which the thread library counts up to
// 2106 before they wrap.
#include <chrono>
#include <cstdint>

#include <time.h>

static_assert(sizeof(time_t) == 4, "only where time_t is 32 bits");

namespace std {
namespace chrono {
inline namespace _V2 {

system_clock::time_point system_clock::now() noexcept
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return time_point(duration(seconds(static_cast<std::uint32_t>(t.tv_sec)) +
                               nanoseconds(t.tv_nsec)));
}

steady_clock::time_point steady_clock::now() noexcept
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return time_point(duration(seconds(t.tv_sec) + nanoseconds(t.tv_nsec)));
}

}  // namespace _V2
}  // namespace chrono
}  // namespace std
