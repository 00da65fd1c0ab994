// The window tests' start against the emulator: the program's link settings
// at their start values, a private device directory for the port search,
// and an emulator line linked there as ttyUSB0. At the end the window goes,
// then the line, then the directory with all the test left in it.
#ifndef ULMAR_TESTS_SUPPORT_LINEWINDOWTEST_H
#define ULMAR_TESTS_SUPPORT_LINEWINDOWTEST_H

#include "emulator/DetectorLine.h"
#include "serial/LinkSettings.h"
#include "serial/SerialGate.h"
#include "support/EmulatorLines.h"
#include "support/GuiTesting.h"
#include "support/RemoveTree.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace guitest {

class LineWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_baudRate = 19200;
        g_stopBits = 2;
        g_slaveAddress = 1;
        dir_ = emutest::NewDeviceDirectory();
        ASSERT_FALSE(dir_.empty());
        device_ = dir_ + "/ttyUSB0";
        serial_testing::SetDeviceDirectory(dir_);
    }

    void TearDown() override
    {
        CloseFrame(frame_);
        line_.reset();
        if (!dir_.empty())
            serialtest::RemoveTree(dir_);
    }

    // `line`: these detectors, with the wire's timing when asked, linked as
    // `device` for the port search. Callers check for a fatal failure.
    static void PlugIn(std::unique_ptr<emu::DetectorLine>& line,
                       std::vector<emu::DetectorConfig> detectors, const std::string& device,
                       bool wireTiming, std::function<void(const emu::Traffic&)> monitor = nullptr)
    {
        line = std::make_unique<emu::DetectorLine>(std::move(detectors));
        line->SetWireTiming(wireTiming);
        if (monitor)
            line->SetMonitor(std::move(monitor));
        ASSERT_TRUE(emutest::PlugIn(*line, device)) << device;
    }
    // line_, as device_.
    void PlugInLine(std::vector<emu::DetectorConfig> detectors, bool wireTiming,
                    std::function<void(const emu::Traffic&)> monitor = nullptr)
    {
        PlugIn(line_, std::move(detectors), device_, wireTiming, std::move(monitor));
    }

    std::string dir_, device_;
    std::unique_ptr<emu::DetectorLine> line_;
    UlmarFrame* frame_ = nullptr;
};

}  // namespace guitest

#endif
