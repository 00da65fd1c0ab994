// The send button's one request, step by step, with the failing step's error code.
#include "detector/ModbusRequest.h"

#include "detector/ControlWords.h"
#include "detector/Protocol.h"
#include "serial/SerialGate.h"

unsigned short g_errorCode = ERR_NONE;

namespace {

// A write's echo that did not come may still have been obeyed: the
// detector is asked once at the new settings before the failure is shown.
// One short read: a detector that took the values answers at once, and the
// box must not keep the user waiting much past the write's own second.
constexpr int kReadBackMs = 0;
constexpr int kReadBackWaitMs = 250;

void Fail(unsigned short code, const RequestSteps& steps)
{
    g_errorCode = code;
    if (steps.failed)
        steps.failed(code);
}

void Notify(const std::function<void()>& step)
{
    if (step)
        step();
}

void RunCommand(DetectorLink& link, LineHold& line, int command, const RequestLink& request,
                const NewLink& newLink, const RequestSteps& steps)
{
    switch (command) {
    case CMD_READ_STATE: {
        const Exchange e = link.ReadState(request.slaveAddress);
        if (e.reply != Reply::Ok)
            Fail(ERR_READ, steps);
        else if (steps.stateRead)
            steps.stateRead(e.value);
        break;
    }
    case CMD_WRITE_LINK: {
        // An answer at the new settings after a lost echo proves the write
        // only where nothing answered before it: when that answer is to be
        // told at all, the new settings are looked at first, a read only.
        const LinkSetting from{request.baudRate, request.stopBits};
        const LinkSetting to{newLink.baudRate, newLink.stopBits};
        NewPlace place = NewPlace::Own;
        if (steps.linkAnswersAtNew) {
            place = PlaceOnWire(request.device, from, request.slaveAddress, newLink.slaveAddress, to);
            if (place == NewPlace::Free) {
                link.Close();
                LinkWriteOptions look;
                look.readWaitMs = kReadBackWaitMs;
                look.observer = steps.observer;
                place = LookAtNewPlace(line, request.device, from, request.slaveAddress,
                                       newLink.slaveAddress, to, look);
                if (!link.Open(line, request.device, from)) {
                    Fail(ERR_CONNECT, steps);
                    break;
                }
            }
        }
        const uint16_t word =
            LinkParameterWord(newLink.slaveAddress, newLink.stopBits, newLink.baudRate);
        const Exchange e = link.WriteControl(request.slaveAddress, word);
        if (e.reply == Reply::Ok) {
            Notify(steps.linkWritten);
            break;
        }
        if (e.reply != Reply::Exception && e.reply != Reply::LineError &&
            place == NewPlace::Free) {
            link.Close();
            LinkWriteOptions check;
            check.readBackMs = kReadBackMs;
            check.readWaitMs = kReadBackWaitMs;
            check.observer = steps.observer;
            uint16_t state = 0;
            if (ReadAtNewSettings(line, request.device, to, newLink.slaveAddress, check, state))
                steps.linkAnswersAtNew(state);
        }
        Fail(ERR_WRITE_LINK, steps);
        break;
    }
    case CMD_STANDBY_ONE:
        if (link.Standby(request.slaveAddress).reply != Reply::Ok)
            Fail(ERR_STANDBY, steps);
        else
            Notify(steps.standbyOneDone);
        break;
    case CMD_STANDBY_ALL:
        // Nobody answers a broadcast, so only a frame that never left the
        // port whole is a failure: the port is not working.
        if (link.StandbyAll().reply != Reply::Ok)
            Fail(ERR_CONNECT, steps);
        else
            Notify(steps.standbyAllDone);
        break;
    default:
        break;  // the prompt entry sends nothing
    }
}

}  // namespace

unsigned short RunRequest(int command, const RequestLink& link, const NewLink& newLink,
                          const RequestSteps& steps)
{
    LineHold line;
    return RunRequest(command, link, newLink, steps, line);
}

unsigned short RunRequest(int command, const RequestLink& request, const NewLink& newLink,
                          const RequestSteps& steps, LineHold& line)
{
    g_errorCode = ERR_NONE;

    DetectorLink link;
    if (!link.Create(request.device, {request.baudRate, request.stopBits})) {
        Fail(ERR_CREATE, steps);
        return g_errorCode;
    }
    link.SetObserver(steps.observer);

    const int slave = command == CMD_STANDBY_ALL ? 0 : request.slaveAddress;
    if (!link.SetSlave(slave))
        Fail(ERR_ADDRESS, steps);

    if (!link.Connect(line))
        Fail(ERR_CONNECT, steps);

    ExchangeTiming timing;
    timing.firstByteMicros = request.responseMs * 1000L;
    link.SetTiming(timing);

    if (g_errorCode == ERR_NONE)
        RunCommand(link, line, command, request, newLink, steps);

    link.Close();
    return g_errorCode;
}
