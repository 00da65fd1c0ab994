// Constants of the detector's Modbus protocol and of the command choice.
#ifndef ULMAR_DETECTOR_PROTOCOL_H
#define ULMAR_DETECTOR_PROTOCOL_H

#include <cstdint>

// Entries of the command choice, in the order the choice lists them.
enum : int {
    CMD_NONE = 0,
    CMD_READ_STATE = 1,
    CMD_WRITE_LINK = 2,
    CMD_STANDBY_ONE = 3,
    CMD_STANDBY_ALL = 4,
};

// Error codes of a request; 0 is "no error".
constexpr unsigned short ERR_NONE = 0;
constexpr unsigned short ERR_READ = 1;
constexpr unsigned short ERR_CREATE = 2;
constexpr unsigned short ERR_ADDRESS = 3;
constexpr unsigned short ERR_CONNECT = 4;
constexpr unsigned short ERR_WRITE_LINK = 5;
constexpr unsigned short ERR_STANDBY = 6;

// Registers of a detector.
constexpr int REG_STATE = 0x0001;    // input register, function 0x04
constexpr int REG_CONTROL = 0x0002;  // holding register, function 0x06

// Low byte of a control word.
constexpr uint16_t CTRL_STANDBY = 5;
constexpr uint16_t CTRL_LINK_MARK = 0x80;  // set in every link-parameter word

// Bits of the state register.
constexpr uint16_t ST_FIRE = 0x0001;
constexpr uint16_t ST_OVERLOAD = 0x0002;
constexpr uint16_t ST_FAULT = 0x0004;
constexpr uint16_t ST_SELFTEST_OFF = 0x0100;
constexpr uint16_t ST_SENS_LOW = 0x0200;
constexpr uint16_t ST_HEATER_OFF = 0x0400;
constexpr uint16_t ST_TYPE_3IR = 0x0800;

#endif
