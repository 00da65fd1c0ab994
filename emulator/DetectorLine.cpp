/*
 * Runs the emulated detectors behind a pseudo-terminal. The program under test opens the slave
 * path, and a serving thread reads its requests on the master side, cuts them into frames, answers
 * them through ServeAll and writes the answers back, optionally paced at wire speed. Detectors,
 * recorded frames and answers, pending faults and switches are shared under mutex_, and
 * HandleFrame reads them again at each frame. An eventfd wakes the serving thread for Stop and
 * Unplug. An optional talker thread writes a fixed frame at intervals, and an idle line can be
 * given random noise bursts.
 */
#include "emulator/DetectorLine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace emu {

namespace {

// Silence that ends a frame of unknown length. A pseudo-terminal hands over
// a whole write at once, so a few milliseconds is plenty.
constexpr int kFrameGapMs = 5;
// A frame whose length is known is given longer to complete, so that a busy
// machine does not cut it in two.
constexpr int kPartialFrameMs = 50;
// How long an answer may wait for room on the terminal.
constexpr int kWriteTimeoutMs = 200;

struct SpeedEntry {
    speed_t speed;
    int baud;
};
// Termios speed constants and their bit rates. A speed missing from the table reads as 0, which
// means unknown.
constexpr SpeedEntry kSpeeds[] = {
    {B300, 300},     {B600, 600},     {B1200, 1200},   {B2400, 2400},
    {B4800, 4800},   {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
    {B57600, 57600}, {B115200, 115200},
};

std::runtime_error SystemError(const char* what) {
    // Reads errno when it is called, so callers build the error before a close that could change
    // errno.
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

int BaudFromSpeed(unsigned speed) {
    for (const SpeedEntry& e : kSpeeds)
        if (e.speed == speed)
            return e.baud;
    return 0;
}

unsigned SpeedFromBaud(int baud) {
    for (const SpeedEntry& e : kSpeeds)
        if (e.baud == baud)
            return e.speed;
    return B0;
}

DetectorLine::DetectorLine(std::vector<DetectorConfig> detectors)
    : detectors_(std::move(detectors)) {
    OpenLine();
    // Non-blocking, so that Start can drain old wake-ups without blocking.
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        const auto error = SystemError("eventfd");
        CloseLine();
        throw error;
    }
}

void DetectorLine::OpenLine() {
    // A non-blocking master lets Serve read until nothing is left and lets WriteAll wait for room
    // with poll.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0)
        throw SystemError("posix_openpt");
    char name[64];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        const auto error = SystemError("pseudo-terminal");
        close(master);
        throw error;
    }
    // The slave side is held open here, so the master side does not see a hang-up between the
    // tested program's opens.
    const int keeper = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keeper < 0) {
        const auto error = SystemError(name);
        close(master);
        throw error;
    }
    // Raw from the start: an echo on the slave side would hand the answers
    // back to the detectors as if the master had sent them.
    termios t{};
    if (tcgetattr(keeper, &t) == 0) {
        cfmakeraw(&t);
        // Starts at 19200 bit/s with 2 stop bits (CSTOPB), the defaults of DetectorConfig.
        cfsetispeed(&t, B19200);
        cfsetospeed(&t, B19200);
        t.c_cflag |= CLOCAL | CREAD | CSTOPB;
        // A failure to apply these settings is ignored.
        tcsetattr(keeper, TCSANOW, &t);
    }
    master_ = master;
    slaveKeeper_ = keeper;
    slavePath_ = name;
}

void DetectorLine::Replug() {
    // Records whether the thread was serving, so it is restarted only in that case.
    const bool serving = thread_.joinable();
    Stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        CloseLine();
        OpenLine();
        unplugRequested_ = false;
        unplugged_ = false;
        // Pending unplug faults are dropped so the fresh terminal is not cut at once; other faults
        // stay.
        faults_.erase(std::remove_if(faults_.begin(), faults_.end(),
                                     [](const PendingFault& f) {
                                         return f.fault == LineFault::Unplug;
                                     }),
                      faults_.end());
    }
    if (serving)
        Start();
}

DetectorLine::~DetectorLine() {
    // Both threads are stopped before closing the descriptors they poll and write.
    Stop();
    close(wake_);
    CloseLine();
}

void DetectorLine::CloseLine() {
    if (slaveKeeper_ >= 0)
        close(slaveKeeper_);
    if (master_ >= 0)
        close(master_);
    slaveKeeper_ = -1;
    master_ = -1;
}

void DetectorLine::InjectFault(LineFault fault, int count, int delayMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back({fault, count, delayMs});
}

void DetectorLine::Unplug() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // While serving, the thread closes the line itself when woken, so the terminal is never
        // closed under its read or write.
        unplugRequested_ = true;
    }
    if (!thread_.joinable()) {
        std::lock_guard<std::mutex> lock(mutex_);
        CloseLine();
        unplugged_ = true;
        return;
    }
    const uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool DetectorLine::Unplugged() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unplugged_;
}

const std::string& DetectorLine::SlavePath() const { return slavePath_; }

void DetectorLine::Start() {
    if (thread_.joinable() || master_ < 0)
        return;
    uint64_t drained;
    // Wake-ups left over from an earlier Stop or Unplug would make Serve return at once.
    while (read(wake_, &drained, sizeof drained) > 0) {
    }
    // What was sent while nobody listened is lost, as on a real line.
    tcflush(master_, TCIFLUSH);
    thread_ = std::thread([this] { Serve(); });
    std::lock_guard<std::mutex> lock(mutex_);
    // The talker settings take effect only here, at Start.
    talkStop_ = false;
    if (talkEveryMs_ > 0 && !talkFrame_.empty())
        talker_ = std::thread([this] { Talk(); });
}

void DetectorLine::Stop() {
    // The talker is stopped first; it writes while holding the mutex.
    if (talker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            talkStop_ = true;
        }
        talkWake_.notify_all();
        talker_.join();
    }
    if (!thread_.joinable())
        return;
    const uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void DetectorLine::SetTalker(int everyMs, Bytes frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    talkEveryMs_ = everyMs > 0 ? everyMs : 0;
    talkFrame_ = std::move(frame);
}

size_t DetectorLine::TalkerFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return talkerFrames_;
}

// Under the lock, so that an unplug cannot close the terminal under a write;
// a frame that finds no room is lost, as it would be on the wire.
void DetectorLine::Talk() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto next = std::chrono::steady_clock::now();
    while (!talkStop_) {
        // Each deadline is the previous one plus the period, so write time does not make the
        // intervals drift.
        next += std::chrono::milliseconds(talkEveryMs_);
        // Releases the lock while it waits. It returns true only when stopped, not when the
        // deadline passes.
        if (talkWake_.wait_until(lock, next, [this] { return talkStop_; }))
            break;
        // While unplugged the schedule keeps running, and no frames are sent or counted.
        if (master_ < 0)
            continue;
        if (write(master_, talkFrame_.data(), talkFrame_.size()) > 0)
            ++talkerFrames_;
    }
}

void DetectorLine::SetSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

void DetectorLine::SetBadCrc(bool bad) {
    std::lock_guard<std::mutex> lock(mutex_);
    badCrc_ = bad;
}

void DetectorLine::SetMonitor(std::function<void(const Traffic&)> monitor) {
    std::lock_guard<std::mutex> lock(mutex_);
    monitor_ = std::move(monitor);
}

std::vector<Bytes> DetectorLine::Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<Bytes> DetectorLine::Answers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
}

void DetectorLine::ClearFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
    answers_.clear();
}

bool DetectorLine::WaitForFrames(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // False if fewer than `count` frames have arrived when the time-out ends.
    return framesArrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return frames_.size() >= count; });
}

LineSettings DetectorLine::LastSettings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
}

size_t DetectorLine::DetectorCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return detectors_.size();
}

DetectorConfig DetectorLine::Detector(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // at() throws for an index beyond the detectors.
    return detectors_.at(index);
}

void DetectorLine::SetState(size_t index, uint16_t state) {
    std::lock_guard<std::mutex> lock(mutex_);
    detectors_.at(index).state = state;
}

size_t DetectorLine::Lamp(const LampCommand& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ApplyLamp(detectors_, command);
}

LineSettings DetectorLine::ReadSettings() const {
    // On Linux the master side reports what the other side set; parity and
    // data bits are not kept by a pseudo-terminal, speed and stop bits are.
    termios t{};
    if (tcgetattr(master_, &t) != 0)
        return {};
    // A speed missing from the table gives a baud of 0. The stop bits come from CSTOPB alone.
    return {BaudFromSpeed(cfgetospeed(&t)), (t.c_cflag & CSTOPB) ? 2 : 1};
}

void DetectorLine::SetWireTiming(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    wireTiming_ = on;
}

void DetectorLine::SetTolerantStopBits(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    tolerantStopBits_ = on;
}

void DetectorLine::SetNoise(int meanGapMs, unsigned seed) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Serve reads these only when it starts, so a change takes effect at the next Start.
    noiseGapMs_ = meanGapMs > 0 ? meanGapMs : 0;
    noiseSeed_ = seed;
}

void DetectorLine::Join(const DetectorConfig& detector, int afterMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The detector joins the line at the first frame handled at or after this time.
    joining_.push_back(
        {std::chrono::steady_clock::now() + std::chrono::milliseconds(afterMs), detector});
}

size_t DetectorLine::NoiseBursts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return noiseBursts_;
}

void DetectorLine::Serve() {
    using Clock = std::chrono::steady_clock;
    Bytes pending;
    LineSettings settings;
    Clock::time_point arrived;
    uint8_t buffer[512];
    int noiseGap;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        noiseGap = noiseGapMs_;
    }
    std::mt19937 random(noiseSeed_);
    // The mean gap is noiseGap milliseconds. With noise off, the rate 1.0 only keeps the
    // distribution valid.
    std::exponential_distribution<double> gaps(noiseGap > 0 ? 1.0 / noiseGap : 1.0);
    auto nextNoise = [&] {
        // A draw of 2.5 ms gives 2500 µs.
        return Clock::now() + std::chrono::microseconds(static_cast<long>(gaps(random) * 1000.0));
    };
    Clock::time_point noiseAt = nextNoise();
    for (;;) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {master_, POLLIN, 0}};
        int timeout = -1;
        if (!pending.empty()) {
            // An incomplete frame whose length is known gets 50 ms. A frame of unknown length
            // (RequestLength 0) ends after 5 ms of silence.
            timeout = RequestLength(pending.data(), pending.size()) > pending.size()
                          ? kPartialFrameMs
                          : kFrameGapMs;
        } else if (noiseGap > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(noiseAt - Clock::now());
            // An overdue burst gives a time-out of 0, so it goes out at once.
            timeout = static_cast<int>(std::max<long>(0, left.count()));
        }
        const int ready = poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stop and unplug take precedence over data; bytes still pending are discarded.
        if (fds[0].revents) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (unplugRequested_) {
                CloseLine();
                unplugged_ = true;
            }
            return;
        }
        // Reachable only when noise is on: with no noise and nothing pending, the time-out is
        // infinite.
        if (ready == 0 && pending.empty()) {  // the idle line's time for noise
            SendNoise(random);
            noiseAt = nextNoise();
            continue;
        }
        if (ready == 0) {  // silence ends a frame of unknown length or a cut one
            // A cut frame is still recorded and reported; its CRC normally fails, so it gets no
            // answer.
            HandleFrame(pending, settings, arrived);
            pending.clear();
            if (master_ < 0)
                return;  // unplugged by the frame
            continue;
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const ssize_t got = read(master_, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                if (pending.empty()) {
                    // Settings are sampled when a frame's first bytes arrive, because the master
                    // sets them before it writes.
                    settings = ReadSettings();
                    arrived = Clock::now();
                }
                pending.insert(pending.end(), buffer, buffer + got);
            }
            // Cut off every frame whose length its function code tells.
            for (size_t length; (length = RequestLength(pending.data(), pending.size())) != 0 &&
                                pending.size() >= length;) {
                const Bytes frame(pending.begin(), pending.begin() + length);
                pending.erase(pending.begin(), pending.begin() + length);
                HandleFrame(frame, settings, arrived);
                if (master_ < 0)
                    return;  // unplugged by the frame
                if (!pending.empty()) {
                    // The leftover bytes start a new frame, so settings and arrival time are
                    // sampled again.
                    settings = ReadSettings();
                    arrived = Clock::now();
                }
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Not expected while the slave side is kept open; wait instead of spinning.
            pollfd wake = {wake_, POLLIN, 0};
            // Polls the wake descriptor alone for 50 ms and returns if Stop or Unplug woke it.
            if (poll(&wake, 1, 50) > 0)
                return;
        }
    }
}

void DetectorLine::SendNoise(std::mt19937& random) {
    // 2 to 6 random bytes.
    Bytes burst(2 + random() % 5);
    for (uint8_t& b : burst)
        b = static_cast<uint8_t>(random());
    // If the random bytes happen to form a valid frame, flipping the last byte makes the burst
    // invalid again.
    if (HasValidCrc(burst))
        burst.back() ^= 0xFF;
    WriteAll(burst);
    std::lock_guard<std::mutex> lock(mutex_);
    ++noiseBursts_;
}

namespace {

double CharacterMicros(int baud, int stopBits) {
    // One character is a start bit, 8 data bits and the stop bits: 9600 bit/s with 2 stop bits
    // gives 1145.83 µs.
    return baud > 0 ? (1.0 + 8.0 + stopBits) * 1e6 / baud : 0.0;
}

}  // namespace

void DetectorLine::HandleFrame(const Bytes& frame, LineSettings settings, TimePoint arrived) {
    Traffic received{false, frame, settings, HasValidCrc(frame)};
    std::optional<Bytes> answer;
    std::function<void(const Traffic&)> monitor;
    bool corrupted = false;
    bool wireTiming;
    int turnaroundMs = 0;
    int lateMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(frame);
        last_ = settings;
        // Copied so that the monitor can be called outside the lock.
        monitor = monitor_;
        wireTiming = wireTiming_;
        // Detectors whose time has come are on the line for this frame.
        const auto now = std::chrono::steady_clock::now();
        for (auto j = joining_.begin(); j != joining_.end();) {
            if (j->at <= now) {
                detectors_.push_back(j->detector);
                j = joining_.erase(j);
            } else {
                ++j;
            }
        }
        // A silent line or a bad CRC gets no answer, but the frame is still recorded and due
        // detectors still join.
        if (!silent_ && received.crcOk) {
            const std::vector<Answer> answers =
                ServeAll(detectors_, frame, settings, tolerantStopBits_);
            if (answers.size() == 1) {
                answer = answers.front().bytes;
                turnaroundMs = answers.front().turnaroundMs;
            } else if (answers.size() > 1) {
                answer = Collide(answers);
                // Colliding answers start at the earliest turnaround among them.
                turnaroundMs = answers.front().turnaroundMs;
                for (const Answer& a : answers)
                    turnaroundMs = std::min(turnaroundMs, a.turnaroundMs);
                // Reported to the monitor as an answer whose CRC is not valid.
                corrupted = true;
            }
            if (answer && badCrc_) {
                answer->back() ^= 0xFF;
                corrupted = true;
            }
        }
        // At most one fault acts on each frame, the first that applies in order. Unplug applies
        // even without an answer, and after it no answer is sent.
        for (auto f = faults_.begin(); f != faults_.end(); ++f) {
            if (f->fault == LineFault::Unplug) {
                // Erasing invalidates `f`, so the loop breaks right after.
                faults_.erase(f);
                CloseLine();
                unplugged_ = true;
                break;
            }
            // A fault waits while there is no answer. DropEcho waits for an answered write request
            // (function 0x06).
            if (!answer || (f->fault == LineFault::DropEcho && frame.size() > 1 && frame[1] != 0x06))
                continue;
            if (f->fault == LineFault::DropEcho || f->fault == LineFault::DropAnswer)
                answer.reset();
            else if (f->fault == LineFault::LateAnswer)
                lateMs = f->delayMs;
            else if (f->fault == LineFault::PartialAnswer)
                answer->resize(std::max<size_t>(1, answer->size() / 2));
            // A count of 2 acts on two answers; the fault is then removed.
            if (--f->count <= 0)
                faults_.erase(f);
            break;
        }
        if (unplugged_)
            answer.reset();
    }
    // Notified after the lock is released, so that waiters can take it.
    framesArrived_.notify_all();
    if (monitor)
        monitor(received);
    if (!answer)
        return;
    {
        // Listed before it goes out: whoever has read the answer at the
        // master finds it here too.
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(*answer);
    }
    if (wireTiming && settings.baud > 0) {
        // The request ends on the wire its own time after its first byte
        // came; the answer starts a turnaround later.
        const double character = CharacterMicros(settings.baud, settings.stopBits);
        // The request's end is its first byte's arrival plus one character per byte: 8 bytes at
        // 9600 bit/s with 2 stop bits give 9166 µs.
        const auto end =
            arrived + std::chrono::microseconds(static_cast<long>(frame.size() * character));
        WritePaced(*answer, end + std::chrono::milliseconds(turnaroundMs + lateMs), settings.baud,
                   settings.stopBits);
    } else {
        // Without pacing, a late answer is made by sleeping before the write.
        if (lateMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
        WriteAll(*answer);
    }
    if (monitor)
        monitor(Traffic{true, *answer, settings, !corrupted});
}

// Each byte reaches the master once its last bit is on the wire.
void DetectorLine::WritePaced(const Bytes& bytes, TimePoint start, int baud, int stopBits) {
    const double character = CharacterMicros(baud, stopBits);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Byte i is handed over at start + (i + 1) characters, so the first byte arrives one
        // character, about 1146 µs at 9600 bit/s with 2 stop bits, after start.
        std::this_thread::sleep_until(
            start + std::chrono::microseconds(static_cast<long>((i + 1) * character)));
        WriteAll(Bytes{bytes[i]});
    }
}

void DetectorLine::WriteAll(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(master_, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        // An error other than EAGAIN drops the rest of the answer.
        if (put < 0 && errno != EAGAIN)
            return;
        // EAGAIN means the terminal is full; the write waits up to 200 ms for room.
        pollfd out = {master_, POLLOUT, 0};
        if (poll(&out, 1, kWriteTimeoutMs) <= 0)
            return;  // nobody reads the terminal; the answer is lost as on a real line
    }
}

}  // namespace emu
