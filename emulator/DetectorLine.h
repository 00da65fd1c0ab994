// A line of emulated detectors on the far end of a pseudo-terminal pair.
// The master (the program, a test, mbpoll) opens SlavePath(); the detectors
// listen on the master side in a background thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator/Detector.h"
#include "emulator/ModbusFrame.h"

namespace emu {

// One frame on the line, as the monitor sees it.
struct Traffic {
    bool sent = false;      // false: received from the master; true: an answer
    Bytes bytes;
    LineSettings settings;  // the master's settings when the frame arrived
    bool crcOk = true;      // received frames only
};

// Ways a real line fails, for the tests.
enum class LineFault {
    DropEcho,       // a register write is obeyed, but its echo never goes out
    DropAnswer,     // any answer: the detector obeys, nothing goes out
    LateAnswer,     // the answer goes out delayMs later than it should
    PartialAnswer,  // only the first half of the answer goes out
    Unplug,         // the converter is pulled out as the frame arrives
};

class DetectorLine {
public:
    // Opens a pseudo-terminal pair; throws std::runtime_error if it cannot.
    explicit DetectorLine(std::vector<DetectorConfig> detectors);
    ~DetectorLine();  // stops and closes everything
    DetectorLine(const DetectorLine&) = delete;
    DetectorLine& operator=(const DetectorLine&) = delete;

    const std::string& SlavePath() const;  // /dev/pts/N, what a master opens

    // Serves in a background thread; bytes that came while nobody served are
    // dropped. Again while running: nothing.
    void Start();
    void Stop();   // joins the thread; may be called more than once

    void SetSilent(bool silent);  // hear and record, but never answer or obey
    // The next count frames that draw an answer get the fault (Unplug: the
    // next frame, whatever it is).
    void InjectFault(LineFault fault, int count = 1, int delayMs = 200);
    // The converter is pulled out now: the master's port hangs up, and the
    // device is gone once the master closes it.
    void Unplug();
    bool Unplugged() const;
    // The converter put back: a new pseudo-terminal pair (SlavePath()
    // changes), the same detectors in the state they were in, served again
    // if they were. The caller points its link name at the new path.
    void Replug();
    void SetBadCrc(bool bad);     // answers go out with a wrong CRC

    // Off (the default here): answers go out at once and whole. On: an
    // answer waits for the request's own time on the wire at the master's
    // speed plus the detector's turnaround, and goes out byte by byte at
    // that speed. Set it before Start().
    void SetWireTiming(bool on);
    // Off (the default): a detector hears only its own stop bits, stricter
    // than most real UARTs. On: it hears either at its own speed.
    void SetTolerantStopBits(bool on);
    // Bursts of a few random bytes (never a valid frame) on an idle line,
    // one every meanGapMs on average; 0 stops them. Set it before Start().
    void SetNoise(int meanGapMs, unsigned seed = 1);
    // A second master on the line: `frame` reaches the program every
    // everyMs from Start to Stop, whatever else the line carries, on a
    // thread of its own (so it talks over answers too); the detectors do not
    // hear it. 0 stops it. Set it before Start().
    void SetTalker(int everyMs, Bytes frame);
    size_t TalkerFrames() const;
    // A detector that joins the line afterMs from now (as if just connected).
    void Join(const DetectorConfig& detector, int afterMs);
    size_t NoiseBursts() const;

    // Called from the serving thread for every frame received and sent. Set
    // it before Start().
    void SetMonitor(std::function<void(const Traffic&)> monitor);

    std::vector<Bytes> Frames() const;   // every frame received, byte for byte
    std::vector<Bytes> Answers() const;  // every frame sent, listed as it starts going out
    void ClearFrames();                  // clears both
    bool WaitForFrames(size_t count, int timeoutMs) const;
    LineSettings LastSettings() const;   // the master's settings at the last frame

    size_t DetectorCount() const;
    DetectorConfig Detector(size_t index) const;  // current address/state/speed/stop bits
    void SetState(size_t index, uint16_t state);
    // The test lamp (see LampCommand): the number of detectors it reached.
    size_t Lamp(const LampCommand& command);

private:
    void Serve();
    void Talk();
    using TimePoint = std::chrono::steady_clock::time_point;
    void HandleFrame(const Bytes& frame, LineSettings settings, TimePoint arrived);
    void SendNoise(std::mt19937& random);
    void WritePaced(const Bytes& bytes, TimePoint start, int baud, int stopBits);
    LineSettings ReadSettings() const;
    void WriteAll(const Bytes& bytes);

    int master_ = -1;
    int slaveKeeper_ = -1;  // keeps the slave side open so the master never sees a hang-up
    int wake_ = -1;         // eventfd that ends the serving thread's poll
    std::string slavePath_;
    std::thread thread_;
    std::thread talker_;

    mutable std::mutex mutex_;
    mutable std::condition_variable framesArrived_;
    std::vector<DetectorConfig> detectors_;
    std::vector<Bytes> frames_;
    std::vector<Bytes> answers_;
    LineSettings last_;
    bool silent_ = false;
    struct PendingFault {
        LineFault fault;
        int count;
        int delayMs;
    };
    std::vector<PendingFault> faults_;
    bool unplugRequested_ = false;
    bool unplugged_ = false;
    void CloseLine();  // the serving thread's, or with the thread stopped
    void OpenLine();   // throws; with the thread stopped
    bool badCrc_ = false;
    bool wireTiming_ = false;
    bool tolerantStopBits_ = false;
    int noiseGapMs_ = 0;
    unsigned noiseSeed_ = 1;
    size_t noiseBursts_ = 0;
    int talkEveryMs_ = 0;
    Bytes talkFrame_;
    bool talkStop_ = false;
    size_t talkerFrames_ = 0;
    std::condition_variable talkWake_;
    struct Joining {
        TimePoint at;
        DetectorConfig detector;
    };
    std::vector<Joining> joining_;
    std::function<void(const Traffic&)> monitor_;
};

// termios speed to bit/s and back; 0 / B0 for a speed outside the table.
int BaudFromSpeed(unsigned speed);
unsigned SpeedFromBaud(int baud);

}  // namespace emu
