// The state register in the three forms the window shows.
#ifndef ULMAR_DETECTOR_STATEDECODING_H
#define ULMAR_DETECTOR_STATEDECODING_H

#include <cstdint>
#include <string>
#include <vector>

struct DecodedState {
    std::string pattern;             // "bits 15..8 bits 7..0", e.g. "00001000 00000001"
    const char* typeText;            // UTF-8
    std::vector<const char*> rows;   // UTF-8, top row first
};

DecodedState DecodeState(uint16_t value);

#endif
