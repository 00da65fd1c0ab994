// What an exchange's bytes mean, in plain words of the program's language
// (UTF-8): read from the bytes that went and came, and from how the link
// judged the answer, never from decoded values kept elsewhere.
#ifndef ULMAR_SITE_EXCHANGEMEANING_H
#define ULMAR_SITE_EXCHANGEMEANING_H

#include "detector/DetectorLink.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// «чтение состояния, адрес 5», «запись слова связи 0x0588: адрес 5, 9600,
// 1 стоп-бит», «дежурный режим, всем извещателям», ...; «прослушивание
// линии» for a record without a request (the link only listened).
std::string RequestMeaning(const std::vector<uint8_t>& request);

// A record's request and answer as RTU frames, whatever framed them: a
// Modbus TCP frame whose header is whole and right (protocol 0, its length,
// the answer under the request's transaction) becomes its unit id, PDU and
// a right CRC, so that one set of rules reads both framings. Anything else
// stays as it came, marked.
struct RtuView {
    std::vector<uint8_t> request;
    std::vector<uint8_t> answer;
    bool requestFramed = true;  // false: a Modbus TCP request with a wrong header
    bool answerFramed = true;   // false: a Modbus TCP answer with a wrong header
    bool otherTransaction = false;  // a right header under another transaction
};
RtuView RtuViewOf(const ExchangeRecord& record);

// True when a Modbus TCP answer is the gateway's own word that nobody
// answered at the unit (exception 0x0A or 0x0B): no byte of a detector.
bool IsGatewaySilence(const ExchangeRecord& record);

// The same words as RequestMeaning for a record of either framing.
std::string RecordRequestMeaning(const ExchangeRecord& record);

// «ответ 0x0801», «эхо записи 0x0588», «исключение 02», «неверная CRC»,
// «нет ответа за 20 мс», ... waitedMicros: how long the line was quiet
// before the link gave up (used for a silent answer only). Either framing;
// a record that kept only the first bytes of a flood adds «сохранены первые
// 1024 байта, отброшено ещё N байт».
std::string AnswerMeaning(const ExchangeRecord& record, long waitedMicros);

// The whole answer's length the request expects, CRC included; 0 when it
// expects none (a broadcast), -1 when the function is not known here.
int ExpectedAnswerBytes(const std::vector<uint8_t>& request);

// True when answer is, byte for byte, a well-formed answer to request: the
// right slave and function (or its exception), the expected length, a
// valid CRC. A late one the link had to call garbled passes this.
bool IsWellFormedAnswer(const std::vector<uint8_t>& request, const std::vector<uint8_t>& answer);

uint16_t ModbusCrc(const uint8_t* data, size_t size);

// "05 04 00 01 00 01 60 4E"
std::string HexBytes(const std::vector<uint8_t>& bytes);

// Local time of day with microseconds: "02:11:22.123456".
std::string ClockText(std::chrono::system_clock::time_point at);
// Local date: "2026-12-17".
std::string DateText(std::chrono::system_clock::time_point at);
// Milliseconds with one decimal: "7.5 мс".
std::string MillisText(long micros);

#endif
