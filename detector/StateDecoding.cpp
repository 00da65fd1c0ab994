// The state register decoded: its bit pattern, the detector's type and its state rows.
#include "detector/StateDecoding.h"

#include "detector/Protocol.h"

DecodedState DecodeState(uint16_t value)
{
    DecodedState out;
    for (int bit = 15; bit >= 0; --bit) {
        out.pattern += (value >> bit) & 1 ? '1' : '0';
        if (bit == 8)
            out.pattern += ' ';
    }

    auto set = [value](uint16_t mask) { return (value & mask) != 0; };

    // The heater bit only means something on a triple infra-red detector.
    if (set(ST_TYPE_3IR)) {
        out.typeText = " ИПП 3ИК ";
        out.rows.push_back(set(ST_HEATER_OFF) ? " Подогрев выкл" : " Подогрев вкл");
    } else {
        out.typeText = " ИПП ИК/УФ ";
    }
    out.rows.push_back(set(ST_SENS_LOW) ? " Чувствительность низкая"
                                        : " Чувствительность высокая");
    out.rows.push_back(set(ST_SELFTEST_OFF) ? " Самотестирование выкл"
                                            : " Самотестирование вкл");
    out.rows.push_back(set(ST_OVERLOAD) ? " Перегрузка есть" : " Перегрузки нет");
    if (set(ST_FAULT))
        out.rows.push_back(" Режим Неисправность");
    else if (set(ST_FIRE))
        out.rows.push_back(" Режим Пожар");
    else
        out.rows.push_back(" Дежурный режим");
    return out;
}
