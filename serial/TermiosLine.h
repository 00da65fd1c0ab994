// Linux layer: how Configure's arguments become termios fields. Apart so
// that the coding can be checked on any record (a pseudo-terminal keeps no
// data bits or parity of its own).
#ifndef ULMAR_SERIAL_TERMIOSLINE_H
#define ULMAR_SERIAL_TERMIOSLINE_H

#include <termios.h>

// Raw transfer, reads that return at once, and the line's speed, data bits,
// stop bits (0 one, 1 one and a half, 2 two) and parity (0 none, 1 odd,
// 2 even, 3 mark, 4 space). A value without a termios form leaves its
// field as it was.
void ApplyLineSettings(termios& t, int baudRate, int dataBits, int stopBits, int parity);

#endif
