// A line of emulated detectors on the far end of a pseudo-terminal pair.
// The master (the program, a test, mbpoll) opens SlavePath(); the detectors
// listen on the master side in a background thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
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
    void SetBadCrc(bool bad);     // answers go out with a wrong CRC

    // Called from the serving thread for every frame received and sent. Set
    // it before Start().
    void SetMonitor(std::function<void(const Traffic&)> monitor);

    std::vector<Bytes> Frames() const;   // every frame received, byte for byte
    std::vector<Bytes> Answers() const;  // every frame sent
    void ClearFrames();                  // clears both
    bool WaitForFrames(size_t count, int timeoutMs) const;
    LineSettings LastSettings() const;   // the master's settings at the last frame

    size_t DetectorCount() const;
    DetectorConfig Detector(size_t index) const;  // current address/state/speed/stop bits
    void SetState(size_t index, uint16_t state);

private:
    void Serve();
    void HandleFrame(const Bytes& frame, LineSettings settings);
    LineSettings ReadSettings() const;
    void WriteAll(const Bytes& bytes);

    int master_ = -1;
    int slaveKeeper_ = -1;  // keeps the slave side open so the master never sees a hang-up
    int wake_ = -1;         // eventfd that ends the serving thread's poll
    std::string slavePath_;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable framesArrived_;
    std::vector<DetectorConfig> detectors_;
    std::vector<Bytes> frames_;
    std::vector<Bytes> answers_;
    LineSettings last_;
    bool silent_ = false;
    bool badCrc_ = false;
    std::function<void(const Traffic&)> monitor_;
};

// termios speed to bit/s and back; 0 / B0 for a speed outside the table.
int BaudFromSpeed(unsigned speed);
unsigned SpeedFromBaud(int baud);

}  // namespace emu
