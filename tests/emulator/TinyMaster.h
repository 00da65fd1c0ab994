// A minimal Modbus master for the emulator's own tests: plain termios on
// the slave side of the pseudo-terminal, no Modbus library.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "emulator/DetectorLine.h"
#include "emulator/ModbusFrame.h"

namespace emutest {

using emu::Bytes;

inline Bytes Request(uint8_t address, uint8_t function, uint16_t first, uint16_t second) {
    Bytes frame{address, function, static_cast<uint8_t>(first >> 8),
                static_cast<uint8_t>(first & 0xFF), static_cast<uint8_t>(second >> 8),
                static_cast<uint8_t>(second & 0xFF)};
    emu::AppendCrc(frame);
    return frame;
}

inline Bytes ReadState(uint8_t address) { return Request(address, 0x04, 1, 1); }
inline Bytes WriteControl(uint8_t address, uint16_t word) {
    return Request(address, 0x06, 2, word);
}

class TinyMaster {
public:
    TinyMaster(const std::string& path, int baud, int stopBits) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path);
        Configure(baud, stopBits);
    }
    ~TinyMaster() { close(fd_); }
    TinyMaster(const TinyMaster&) = delete;
    TinyMaster& operator=(const TinyMaster&) = delete;

    void Configure(int baud, int stopBits) {
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, emu::SpeedFromBaud(baud));
        cfsetospeed(&t, emu::SpeedFromBaud(baud));
        t.c_cflag |= CLOCAL | CREAD;
        if (stopBits == 2)
            t.c_cflag |= CSTOPB;
        else
            t.c_cflag &= ~CSTOPB;
        if (tcsetattr(fd_, TCSANOW, &t) != 0)
            throw std::runtime_error("tcsetattr");
        tcflush(fd_, TCIOFLUSH);
    }

    void Send(const Bytes& frame) {
        if (write(fd_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
            throw std::runtime_error("short write");
    }

    // Whatever arrives within `timeoutMs`, ended early by 30 ms of silence
    // after the first byte.
    Bytes Receive(int timeoutMs) {
        Bytes got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return got;
            pollfd p{fd_, POLLIN, 0};
            const int wait = got.empty() ? static_cast<int>(left) : 30;
            if (poll(&p, 1, wait) <= 0)
                return got;
            uint8_t buffer[256];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n > 0)
                got.insert(got.end(), buffer, buffer + n);
        }
    }

    // Sends a request and returns the answer, empty when none came. When
    // the line is given, a missing answer is only concluded once the line
    // has recorded the request, so that silence is told apart from slowness.
    Bytes Exchange(const Bytes& request, const emu::DetectorLine* line = nullptr) {
        const size_t before = line ? line->Frames().size() : 0;
        const size_t answered = line ? line->Answers().size() : 0;
        Send(request);
        if (!line)
            return Receive(1000);
        if (!line->WaitForFrames(before + 1, 2000))
            throw std::runtime_error("the line never recorded the request");
        Bytes got = Receive(150);
        if (got.empty() && line->Answers().size() > answered)
            got = Receive(2000);  // it did answer; a busy machine was slow to hand it over
        return got;
    }

private:
    int fd_ = -1;
};

}  // namespace emutest
