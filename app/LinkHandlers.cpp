// The handlers that store the user's link choices in the link settings.
#include "app/UlmarFrame.h"

#include "app/Text.h"
#include "serial/Line.h"
#include "serial/LinkSettings.h"
#include "serial/PortTexts.h"
#include "serial/SerialGate.h"

#include <wx/choice.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>

#include <string>

namespace
{
// The selected entry as 8-bit text in the system's code page; empty when
// nothing is selected or the text does not convert.
std::string SelectedText(const wxChoice* choice)
{
    const int index = choice->GetSelection();
    if (index == wxNOT_FOUND)
        return std::string();
    const wxCharBuffer text = choice->GetString(static_cast<unsigned>(index)).mb_str(wxConvLibc);
    if (text.data() == nullptr)
        return std::string();
    return std::string(text.data(), text.length());
}

int SelectedNumber(const wxChoice* choice)
{
    return ReadNumber(SelectedText(choice).c_str());
}
}

void UlmarFrame::OnPortChoice(wxCommandEvent& /*event*/)
{
    // The network line's entry is its address (serial/Line.h), taken whole.
    wxString entry = Choice1->GetStringSelection();
    entry.Trim(true).Trim(false);
    if (IsNetworkLine(entry.utf8_str()))
    {
        // Held whole: a host name is often longer than the device buffer.
        g_portName[0] = '\0';
        g_networkLine = std::string(entry.utf8_str());
        const bool fits = g_networkLine.size() < sizeof g_deviceName;
        CopyCut(g_deviceName, sizeof g_deviceName, fits ? g_networkLine.c_str() : "");
        Choice1->SetToolTip(U8(NetworkLineToolTip(g_networkLine.c_str()).c_str()));
        return;
    }
    g_networkLine.clear();
    // The search's entries (" COM255 \n" at most) fit whole; anything longer
    // is cut to the buffer before trimming.
    CopyCut(g_portName, sizeof g_portName, SelectedText(Choice1).c_str());
    TrimBlanks(g_portName);
    char device[32];
    PortDevicePath(g_portName, device, sizeof device);
    CopyCut(g_deviceName, sizeof g_deviceName, device);

    // Which Linux device the number stands for, and what is behind it.
    const std::string tip = PortToolTipFor(g_portName);
    if (tip.empty())
        Choice1->UnsetToolTip();
    else
        Choice1->SetToolTip(U8(tip.c_str()));
}

void UlmarFrame::OnBaudChoice(wxCommandEvent& /*event*/)
{
    g_baudRate = SelectedNumber(Choice2);
}

void UlmarFrame::OnStopBitsChoice(wxCommandEvent& /*event*/)
{
    g_stopBits = SelectedNumber(Choice4);
}

void UlmarFrame::OnNewBaudChoice(wxCommandEvent& /*event*/)
{
    g_newBaudRate = SelectedNumber(Choice8);
}

void UlmarFrame::OnNewStopBitsChoice(wxCommandEvent& /*event*/)
{
    g_newStopBits = SelectedNumber(Choice7);
}

// Setting a control from code raises no event, so the two address handlers
// never call each other.
void UlmarFrame::OnAddressSlider(wxCommandEvent& /*event*/)
{
    SpinCtrl1->SetValue(Slider1->GetValue());
    g_slaveAddress = Slider1->GetValue();
}

void UlmarFrame::OnAddressSpin(wxSpinEvent& /*event*/)
{
    Slider1->SetValue(SpinCtrl1->GetValue());
    g_slaveAddress = SpinCtrl1->GetValue();
}

void UlmarFrame::OnNewAddressSpin(wxSpinEvent& /*event*/)
{
    g_newSlaveAddress = SpinCtrl2->GetValue();
}
