#include "detector/ModbusRequest.h"

#include "detector/ControlWords.h"
#include "detector/NetExchange.h"
#include "detector/Protocol.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"

#include <modbus/modbus.h>

unsigned short g_errorCode = ERR_NONE;

namespace {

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

void RunCommand(modbus_t* ctx, LineHold& line, int command, const RequestLink& link,
                const NewLink& newLink, const RequestSteps& steps)
{
    switch (command) {
    case CMD_READ_STATE: {
        uint16_t value = 0;
        if (modbus_read_input_registers(ctx, REG_STATE, 1, &value) == -1)
            Fail(ERR_READ, steps);
        else if (steps.stateRead)
            steps.stateRead(value);
        break;
    }
    case CMD_WRITE_LINK: {
        const uint16_t word =
            LinkParameterWord(newLink.slaveAddress, newLink.stopBits, newLink.baudRate);
        if (modbus_write_register(ctx, REG_CONTROL, word) == -1)
            Fail(ERR_WRITE_LINK, steps);
        else
            Notify(steps.linkWritten);
        break;
    }
    case CMD_STANDBY_ONE:
        if (modbus_write_register(ctx, REG_CONTROL, StandbyWord(link.slaveAddress)) == -1)
            Fail(ERR_STANDBY, steps);
        else
            Notify(steps.standbyOneDone);
        break;
    case CMD_STANDBY_ALL: {
        // Nobody answers a broadcast, yet the library's register write would
        // wait the whole response time-out for it. The raw request sends the
        // same frame (the library adds the CRC) and waits for nothing; the
        // drain keeps the close from cutting the frame's tail.
        const uint16_t word = StandbyWord(0);
        const uint8_t frame[] = {MODBUS_BROADCAST_ADDRESS, 0x06,
                                 static_cast<uint8_t>(REG_CONTROL >> 8),
                                 static_cast<uint8_t>(REG_CONTROL & 0xFF),
                                 static_cast<uint8_t>(word >> 8),
                                 static_cast<uint8_t>(word & 0xFF)};
        if (modbus_send_raw_request(ctx, frame, sizeof frame) != -1)
            line.Drain(link.baudRate, static_cast<int>(sizeof frame) + 2);
        Notify(steps.standbyAllDone);
        break;
    }
    default:
        break;  // the prompt entry sends nothing
    }
}

// A network line: the same steps through its framer on the held connection.
// A connection that fails or drops on the way is the connect failure.
unsigned short RunNetworkRequest(int command, const RequestLink& link, const NewLink& newLink,
                                 const RequestSteps& steps, LineHold& line)
{
    LineAddress address;
    if (!ParseLineAddress(link.device, address)) {
        Fail(ERR_CREATE, steps);
        return g_errorCode;
    }
    if (command != CMD_STANDBY_ALL && (link.slaveAddress < 0 || link.slaveAddress > 247))
        Fail(ERR_ADDRESS, steps);
    NetFramer framer;
    const long waitMicros = static_cast<long>(link.responseMs) * 1000;
    if ((!line.Held() && !line.Take(link.device)) || line.Network() == nullptr ||
        !framer.Open(*line.Network(), {link.baudRate, link.stopBits}, waitMicros)) {
        Fail(ERR_CONNECT, steps);
        return g_errorCode;
    }
    if (g_errorCode != ERR_NONE)
        return g_errorCode;
    ExchangeTiming timing;
    timing.firstByteMicros = waitMicros;
    ExchangeRecord record;
    auto write = [&](int slave, uint16_t word) {
        return framer.Request(slave, {0x06, static_cast<uint8_t>(REG_CONTROL >> 8),
                                      static_cast<uint8_t>(REG_CONTROL & 0xFF),
                                      static_cast<uint8_t>(word >> 8),
                                      static_cast<uint8_t>(word & 0xFF)},
                              slave == 0 ? 0 : 8, timing, record);
    };
    auto failed = [&](const Exchange& e, unsigned short code) {
        Fail(e.reply == Reply::LineError ? ERR_CONNECT : code, steps);
    };
    switch (command) {
    case CMD_READ_STATE: {
        const Exchange e = framer.Request(link.slaveAddress,
                                          {0x04, static_cast<uint8_t>(REG_STATE >> 8),
                                           static_cast<uint8_t>(REG_STATE & 0xFF), 0x00, 0x01},
                                          7, timing, record);
        if (e.reply != Reply::Ok)
            failed(e, ERR_READ);
        else if (steps.stateRead)
            steps.stateRead(e.value);
        break;
    }
    case CMD_WRITE_LINK: {
        const Exchange e = write(link.slaveAddress, LinkParameterWord(newLink.slaveAddress,
                                                                      newLink.stopBits,
                                                                      newLink.baudRate));
        if (e.reply != Reply::Ok)
            failed(e, ERR_WRITE_LINK);
        else
            Notify(steps.linkWritten);
        break;
    }
    case CMD_STANDBY_ONE: {
        const Exchange e = write(link.slaveAddress, StandbyWord(link.slaveAddress));
        if (e.reply != Reply::Ok)
            failed(e, ERR_STANDBY);
        else
            Notify(steps.standbyOneDone);
        break;
    }
    case CMD_STANDBY_ALL: {
        const Exchange e = write(0, StandbyWord(0));
        if (e.reply == Reply::LineError)
            failed(e, ERR_STANDBY);
        else
            Notify(steps.standbyAllDone);
        break;
    }
    default:
        break;
    }
    return g_errorCode;
}

}  // namespace

unsigned short RunRequest(int command, const RequestLink& link, const NewLink& newLink,
                          const RequestSteps& steps)
{
    LineHold line;
    return RunRequest(command, link, newLink, steps, line);
}

unsigned short RunRequest(int command, const RequestLink& link, const NewLink& newLink,
                          const RequestSteps& steps, LineHold& line)
{
    g_errorCode = ERR_NONE;
    if (IsNetworkLine(link.device))
        return RunNetworkRequest(command, link, newLink, steps, line);

    modbus_t* ctx = modbus_new_rtu(link.device, link.baudRate, 'N', 8, link.stopBits);
    if (ctx == nullptr) {
        Fail(ERR_CREATE, steps);
        return g_errorCode;
    }

    const int slave = command == CMD_STANDBY_ALL ? MODBUS_BROADCAST_ADDRESS : link.slaveAddress;
    if (modbus_set_slave(ctx, slave) == -1)
        Fail(ERR_ADDRESS, steps);

    // Another program on the same line would garble both sides' frames; the
    // line is taken before the library's connect changes its settings.
    if ((!line.Held() && !line.Take(link.device)) || modbus_connect(ctx) == -1)
        Fail(ERR_CONNECT, steps);

    modbus_set_response_timeout(ctx, static_cast<uint32_t>(link.responseMs / 1000),
                                static_cast<uint32_t>(link.responseMs % 1000) * 1000);

    if (g_errorCode == ERR_NONE)
        RunCommand(ctx, line, command, link, newLink, steps);

    modbus_close(ctx);
    modbus_free(ctx);
    return g_errorCode;
}
