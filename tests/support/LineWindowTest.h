// The window tests' start against the emulator: the program's link settings
// at their start values, a private device directory for the port search,
// and an emulator line linked there as ttyUSB0, with more lines beside it
// when a test asks. At the end the window goes, then the lines, then the
// directory with all the test left in it.
#ifndef ULMAR_TESTS_SUPPORT_LINEWINDOWTEST_H
#define ULMAR_TESTS_SUPPORT_LINEWINDOWTEST_H

#include "emulator/DetectorLine.h"
#include "serial/LinkSettings.h"
#include "serial/SerialGate.h"
#include "support/EmulatorLines.h"
#include "support/GuiTesting.h"
#include "support/RemoveTree.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/choice.h>

#include <unistd.h>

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
        second_.reset();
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

    // With the frame open: two more lines beside line_, `second` as ttyUSB1
    // (second_) and another as ttyUSB2, then the port search, which offers
    // all three; the third is pulled out right after it.
    void SearchThreeLinesOneGone(std::vector<emu::DetectorConfig> second)
    {
        secondDevice_ = dir_ + "/ttyUSB1";
        ASSERT_NO_FATAL_FAILURE(PlugIn(second_, std::move(second), secondDevice_, true));
        std::unique_ptr<emu::DetectorLine> gone;
        const std::string goneDevice = dir_ + "/ttyUSB2";
        ASSERT_NO_FATAL_FAILURE(PlugIn(gone, {{2, 0, 19200, 2}}, goneDevice, false));
        Click(Find<wxButton>(UlmarFrame::ID_BUTTON1));
        ASSERT_EQ(3u, Find<wxChoice>(UlmarFrame::ID_CHOICE1)->GetCount());
        unlink(goneDevice.c_str());
    }

    std::string dir_, device_;
    std::unique_ptr<emu::DetectorLine> line_;
    UlmarFrame* frame_ = nullptr;
    std::string secondDevice_;
    std::unique_ptr<emu::DetectorLine> second_;
};

}  // namespace guitest

#endif
