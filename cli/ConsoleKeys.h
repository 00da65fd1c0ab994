// Keys as the terminal delivers them, turned into characters.

// Plain functions, the same on every system, so that the tests see both.
#ifndef ULMAR_CLI_CONSOLEKEYS_H
#define ULMAR_CLI_CONSOLEKEYS_H

#include <cstddef>

// A UTF-8 character starting with this byte is this many bytes long; 0 for a
// byte that cannot start one.
std::size_t Utf8Length(unsigned char lead);
// The code point of the n bytes (n = Utf8Length of the first); -1 when they
// are no character.
int Utf8CodePoint(const unsigned char* bytes, std::size_t n);

// One code of the Windows console's _getwch: the key, or -1. 0 and 0xE0 lead
// a function or arrow key, whose second code would read as a letter (F7 is
// 0 then 'A'): dropNext is then set, and the caller reads that code and
// drops it.
int WindowsConsoleKey(unsigned code, bool& dropNext);

// The answers to a yes/no question: y or д, n or н (Esc is no too).
bool IsYesKey(int key);
bool IsNoKey(int key);

#endif
