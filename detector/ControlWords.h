// Words written into a detector's control register.
#ifndef ULMAR_DETECTOR_CONTROLWORDS_H
#define ULMAR_DETECTOR_CONTROLWORDS_H

#include <cstdint>

// New address in the high byte, then the link mark, stop bits - 1 and
// speed / 1200 in the low byte.
uint16_t LinkParameterWord(int newAddress, int newStopBits, int newBaudRate);

// Address in the high byte (0 for all detectors), CTRL_STANDBY in the low byte.
uint16_t StandbyWord(int address);

#endif
