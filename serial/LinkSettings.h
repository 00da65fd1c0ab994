// The process-wide link settings: how the next request reaches a detector,
// and what the link-parameter write puts into one. GUI thread only.
#ifndef ULMAR_SERIAL_LINKSETTINGS_H
#define ULMAR_SERIAL_LINKSETTINGS_H

#include <cstddef>
#include <string>

extern char g_portName[10];      // selected port after trimming, e.g. COM3
extern char g_devicePrefix[10];  // put before the port name on Windows
extern char g_deviceName[32];    // device path handed to the Modbus library
// The chosen network line's address in full (serial/Line.h; a host name may
// be long); empty while a serial port is chosen. g_deviceName holds it too
// when it fits, and is empty when it does not.
extern std::string g_networkLine;
extern int g_baudRate;
extern int g_stopBits;
extern int g_slaveAddress;
extern int g_newBaudRate;
extern int g_newStopBits;
extern int g_newSlaveAddress;
extern const int g_baudRates[6];

// The line the next request takes: the network line when one is chosen,
// else g_deviceName.
const char* ChosenLineName();

// Removes leading and trailing tab, line feed, carriage return and space,
// in place.
void TrimBlanks(char* text);

// Reads a number the way atoi reads 8-bit text in the C locale: leading
// white space, an optional sign, decimal digits up to the first non-digit;
// 0 without digits. Out-of-range values stop at INT_MIN / INT_MAX.
int ReadNumber(const char* text);

// Copies at most size - 1 characters of source into dest and terminates it.
void CopyCut(char* dest, std::size_t size, const char* source);

#endif
