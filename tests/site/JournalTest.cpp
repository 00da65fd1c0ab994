// The journal without a line: what the bytes mean, the line's health from
// records of a known line, the capture format as tshark reads it, the text
// trace, and the journal under several threads.
#include "site/ExchangeMeaning.h"
#include "site/Health.h"
#include "site/Journal.h"
#include "support/RemoveTree.h"
#include "support/Spawning.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
using SystemClock = std::chrono::system_clock;
using proctest::Shell;

// Appends the Modbus RTU CRC to the frame, low byte first. The argument is taken by value and
// comes back two bytes longer, so every helper below yields frames whose CRC the meaning, health
// and capture code accept as whole.
Bytes Frame(Bytes b)
{
    const uint16_t crc = ModbusCrc(b.data(), b.size());
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// Eight bytes with CRC: a read (function 0x04) of one input register at 0x0001. The address is
// cast to one byte, so 247 still fits, and 0 would make a broadcast frame.
Bytes ReadRequest(int address)
{
    return Frame({static_cast<uint8_t>(address), 0x04, 0x00, 0x01, 0x00, 0x01});
}

// The answer ReadRequest expects: address, function 0x04, byte count 2, then the state high byte
// first. With the CRC that is 7 bytes, which is the length the answer texts compare against ("из
// 7").
Bytes StateAnswer(int address, uint16_t state)
{
    return Frame({static_cast<uint8_t>(address), 0x04, 0x02, static_cast<uint8_t>(state >> 8),
                  static_cast<uint8_t>(state)});
}

// A single register write (function 0x06) to register 0x0002, high byte first. ExchangeMeaning
// names the same frame differently by address and word, so this one helper builds link-word
// writes, standby commands and broadcasts alike.
Bytes WriteRequest(int address, uint16_t word)
{
    return Frame({static_cast<uint8_t>(address), 0x06, 0x00, 0x02, static_cast<uint8_t>(word >> 8),
                  static_cast<uint8_t>(word)});
}

// Builds a record the way a link would report one, so meaning, health and capture can be tested
// with no line at all.
ExchangeRecord Record(Bytes request, Bytes answer, Reply reply, long responseMicros = -1,
                      LinkSetting setting = {19200, 2})
{
    ExchangeRecord r;
    r.sentAt = SystemClock::now();
    // With a response time, the answer is stamped 4 ms past it, so answeredAt minus sentAt is
    // larger than responseMicros: 7500 puts the answer 11.5 ms after the request. With -1 (no
    // answer time), both stamps are equal.
    r.answeredAt = responseMicros >= 0 ? r.sentAt + std::chrono::microseconds(responseMicros + 4000)
                                       : r.sentAt;
    r.setting = setting;
    // The address is the first request byte. An empty request, which is a listen, gets address 0.
    r.address = request.empty() ? 0 : request[0];
    // Only a non-empty request starting with 0 is a broadcast. A listen has address 0 too but is
    // not one.
    r.broadcast = !request.empty() && request[0] == 0;
    r.request = std::move(request);
    r.answer = std::move(answer);
    r.outcome.reply = reply;
    r.outcome.responseMicros = responseMicros;
    return r;
}

// A Modbus TCP frame: transaction, protocol 0, the length, the unit, the PDU.
Bytes Tcp(uint16_t transaction, uint8_t unit, Bytes pdu, uint16_t protocol = 0)
{
    // The length field counts the unit byte plus the PDU. Example: kReadPdu's 5 bytes give 6, and
    // the whole frame is 7 header bytes plus the PDU. That makes 12 bytes for a read, 11 for a
    // state answer and 9 for a two-byte exception.
    const size_t length = pdu.size() + 1;
    Bytes f{static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction),
            static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), unit};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

// The PDU of the state read: the same function and register as ReadRequest, without address or
// CRC.
const Bytes kReadPdu{0x04, 0x00, 0x01, 0x00, 0x01};

// A state answer's PDU: function 0x04, byte count 2, the state high byte first.
Bytes StatePdu(uint16_t state)
{
    return {0x04, 0x02, static_cast<uint8_t>(state >> 8), static_cast<uint8_t>(state)};
}

// A record of a Modbus TCP line between two real-looking ends.
ExchangeRecord TcpRecord(Bytes request, Bytes answer, Reply reply, long responseMicros = -1,
                         int family = 4)
{
    // Starts from the RTU record and then reframes it. The address Record took from request[0] is
    // here the transaction's high byte, so it must be recomputed.
    ExchangeRecord r = Record(std::move(request), std::move(answer), reply, responseMicros);
    r.framing = RecordFraming::ModbusTcp;
    // The unit id is byte 6, the last of the 7-byte header. A request of 6 bytes or fewer gets
    // address 0.
    r.address = r.request.size() > 6 ? r.request[6] : 0;
    // As in Record, unit 0 makes a broadcast only when a request exists.
    r.broadcast = r.address == 0 && !r.request.empty();
    r.ends.family = family;
    if (family == 4) {
        const uint8_t local[4] = {127, 0, 0, 1};
        std::copy(local, local + 4, r.ends.local);
        std::copy(local, local + 4, r.ends.peer);
    } else {
        // Only the last of the 16 address bytes is set here; the rest stay as the record had them.
        r.ends.local[15] = 1;  // ::1
        r.ends.peer[15] = 1;
    }
    // The peer port 502 is where tshark decodes Modbus/TCP in the capture tests. 40001 is the
    // client side, the source port of every request packet.
    r.ends.localPort = 40001;
    r.ends.peerPort = 502;
    return r;
}

// Each row pins the exact text RequestMeaning gives one request shape. The three writes to
// register 0x0002 differ only in address and word, yet get a link-word, standby or control-word
// text, so the word itself picks the meaning.
TEST(ExchangeMeaning, Requests)
{
    struct Row {
        Bytes request;
        const char* text;
    };
    // Flipping every bit of the last byte spoils only the CRC's high byte. Address and function
    // stay readable, so the text still names the read and adds the bad CRC.
    Bytes badCrc = ReadRequest(5);
    badCrc.back() ^= 0xFF;
    const Row rows[] = {
        {ReadRequest(5), "чтение состояния, адрес 5"},
        {ReadRequest(247), "чтение состояния, адрес 247"},
        {WriteRequest(3, 0x0588), "запись слова связи 0x0588: адрес 5, 9600, 1 стоп-бит (извещатель 3)"},
        {WriteRequest(1, 0x07E0), "запись слова связи 0x07E0: адрес 7, 38400, 2 стоп-бита (извещатель 1)"},
        {WriteRequest(5, 0x0505), "дежурный режим, адрес 5"},
        {WriteRequest(0, 0x0005), "дежурный режим, всем извещателям"},
        {WriteRequest(5, 0x0101), "запись управляющего слова 0x0101, адрес 5"},
        {Frame({5, 0x06, 0x00, 0x07, 0x12, 0x34}), "запись регистра 0x0007 = 0x1234, адрес 5"},
        {Frame({9, 0x04, 0x00, 0x02, 0x00, 0x03}), "чтение входных регистров 0x0002 (3), адрес 9"},
        {Frame({5, 0x03, 0x00, 0x01, 0x00, 0x01}), "функция 0x03, адрес 5"},
        {badCrc, "чтение состояния, адрес 5, неверная CRC запроса"},
        {{5, 4}, "короткий кадр: 2 байта"},
        {{}, "прослушивание линии"},
    };
    // The request in hex is streamed on failure so a failing row can be told apart from the
    // others.
    for (const Row& r : rows)
        EXPECT_EQ(r.text, RequestMeaning(r.request)) << HexBytes(r.request);
}

// Rows pair a request with an answer, a reply, a response time and a wait, and pin AnswerMeaning's
// text. In these rows only the silent replies carry a non-zero wait.
TEST(ExchangeMeaning, Answers)
{
    // Flips one bit of the state's high byte. Length, address and function stay right, so only the
    // CRC check can notice.
    Bytes badCrc = StateAnswer(5, 0x0801);
    badCrc[3] ^= 0x10;
    // A whole valid answer plus one byte: 8 bytes where 7 are expected. The row expects a bad CRC
    // with both counts named.
    Bytes overlapped = StateAnswer(5, 0x0801);
    overlapped.push_back(0xFF);  // a second talker's byte at the end
    struct Row {
        Bytes request, answer;
        Reply reply;
        long responseMicros, waited;
        const char* text;
    };
    // The silent rows show the wait in whole milliseconds (20400 µs as 20, 1000100 µs as 1000). A
    // correct frame marked Garbled with 45000 µs reads as a late answer. With an empty request,
    // bytes are reported as stray, unless they form a whole state answer; then the text names the
    // late answer and its address.
    const Row rows[] = {
        {ReadRequest(5), StateAnswer(5, 0x0801), Reply::Ok, 7500, 0, "ответ 0x0801"},
        {WriteRequest(5, 0x0588), WriteRequest(5, 0x0588), Reply::Ok, 6000, 0, "эхо записи 0x0588"},
        {ReadRequest(5), Frame({5, 0x84, 0x02}), Reply::Exception, 5000, 0, "исключение 02"},
        {ReadRequest(5), {}, Reply::Silent, -1, 20400, "нет ответа за 20 мс"},
        {ReadRequest(5), {}, Reply::Silent, -1, 1000100, "нет ответа за 1000 мс"},
        {ReadRequest(5), badCrc, Reply::Garbled, 7000, 0, "неверная CRC"},
        {ReadRequest(5), overlapped, Reply::Garbled, 7000, 0, "неверная CRC, 8 байт вместо 7"},
        {ReadRequest(5), {0x05, 0x04, 0x02}, Reply::Garbled, 7000, 0, "неполный ответ: 3 байта из 7"},
        {ReadRequest(5), {0x05}, Reply::Garbled, 7000, 0, "неполный ответ: 1 байт из 7"},
        {ReadRequest(5), StateAnswer(6, 0x0801), Reply::Garbled, 7000, 0, "ответ адреса 6 вместо 5"},
        {ReadRequest(5), Frame({5, 0x03, 0x02, 0x08, 0x01}), Reply::Garbled, 7000, 0,
         "неожиданная функция 0x03"},
        {ReadRequest(5), StateAnswer(5, 0x0801), Reply::Garbled, 45000, 0,
         "запоздалый ответ через 45.0 мс"},
        {WriteRequest(0, 0x0005), {}, Reply::Ok, -1, 0, "ответа не ждут: всем извещателям"},
        {WriteRequest(0, 0x0005), {}, Reply::LineError, -1, 0,
         "запрос не ушёл целиком или линия пропала"},
        {{}, {0x11, 0x22, 0x33, 0x44, 0x55}, Reply::Garbled, -1, 0, "байты без запроса: 5 байт"},
        {{}, StateAnswer(9, 0x0800), Reply::Garbled, -1, 0, "запоздалый ответ адреса 9: 0x0800"},
    };
    // Only reply, responseMicros, the bytes and the wait feed the expected text; the stamps Record
    // sets play no part in these rows.
    for (const Row& r : rows) {
        const ExchangeRecord record = Record(r.request, r.answer, r.reply, r.responseMicros);
        EXPECT_EQ(r.text, AnswerMeaning(record, r.waited)) << HexBytes(r.answer);
    }
}

// On a Modbus TCP line the header stands in front of the unit id and the
// PDU: the words come from those, a gateway's 0x0A/0x0B is its own word
// that nobody answered, and no CRC is looked for.
TEST(ExchangeMeaning, ModbusTcpRecordsReadByUnitIdAndPdu)
{
    // The request and answer texts are checked separately. RecordRequestMeaning reads the record's
    // framing, where RequestMeaning only sees raw RTU bytes.
    struct Row {
        Bytes request, answer;
        Reply reply;
        long waited;
        const char* requestText;
        const char* answerText;
    };
    // The gateway exceptions 0x0A and 0x0B come with Reply::Silent and are worded as the gateway's
    // own. Exception 0x01 from unit 66 stays an exception. Each of these makes the answer garbled:
    // transaction 7 against 0, protocol 1 in the header, or a 3-byte PDU where a state answer has
    // 4.
    const Row rows[] = {
        {Tcp(0, 5, kReadPdu), Tcp(0, 5, StatePdu(0x0801)), Reply::Ok, 0,
         "чтение состояния, адрес 5", "ответ 0x0801"},
        {Tcp(3, 5, {0x06, 0x00, 0x02, 0x05, 0x88}), Tcp(3, 5, {0x06, 0x00, 0x02, 0x05, 0x88}),
         Reply::Ok, 0, "запись слова связи 0x0588: адрес 5, 9600, 1 стоп-бит (извещатель 5)",
         "эхо записи 0x0588"},
        {Tcp(0, 66, kReadPdu), Tcp(0, 66, {0x84, 0x01}), Reply::Exception, 0,
         "чтение состояния, адрес 66", "исключение 01"},
        {Tcp(0, 9, kReadPdu), Tcp(0, 9, {0x84, 0x0B}), Reply::Silent, 0,
         "чтение состояния, адрес 9", "шлюз: не ответил адрес 9 (исключение 0B)"},
        {Tcp(0, 9, kReadPdu), Tcp(0, 9, {0x84, 0x0A}), Reply::Silent, 0,
         "чтение состояния, адрес 9", "шлюз: нет пути к адресу 9 (исключение 0A)"},
        {Tcp(0, 9, kReadPdu), {}, Reply::Silent, 1000200, "чтение состояния, адрес 9",
         "нет ответа за 1000 мс"},
        {Tcp(0, 0, {0x06, 0x00, 0x02, 0x00, 0x05}), {}, Reply::Ok, 0,
         "дежурный режим, всем извещателям", "ответа не ждут: всем извещателям"},
        {Tcp(0, 5, kReadPdu), Tcp(7, 5, StatePdu(0x0801)), Reply::Garbled, 0,
         "чтение состояния, адрес 5", "ответ на другой запрос: транзакция 7 вместо 0"},
        {Tcp(0, 5, kReadPdu), Tcp(0, 5, StatePdu(0x0801), 1), Reply::Garbled, 0,
         "чтение состояния, адрес 5", "неверный заголовок Modbus TCP: 11 байт"},
        {Tcp(0, 5, kReadPdu), Tcp(0, 6, StatePdu(0x0801)), Reply::Garbled, 0,
         "чтение состояния, адрес 5", "ответ адреса 6 вместо 5"},
        {Tcp(0, 5, kReadPdu), Tcp(0, 5, {0x04, 0x02, 0x08}), Reply::Garbled, 0,
         "чтение состояния, адрес 5", "неверная длина PDU: 3 байта вместо 4"},
        {Tcp(0, 5, {0x04, 0x00}), {}, Reply::LineError, 0, "функция 0x04, адрес 5",
         "запрос не ушёл целиком или линия пропала"},
    };
    // Every row is built as an IPv4 record with a 4000 µs response time; the texts do not depend
    // on either.
    for (const Row& r : rows) {
        const ExchangeRecord record = TcpRecord(r.request, r.answer, r.reply, 4000);
        // The trace labels a failing row by the hex of both frames.
        SCOPED_TRACE(HexBytes(r.request) + " / " + HexBytes(r.answer));
        EXPECT_EQ(r.requestText, RecordRequestMeaning(record));
        EXPECT_EQ(r.answerText, AnswerMeaning(record, r.waited));
    }
}

// One answered exchange gives exactly two text lines: a request line and an answer line, each with
// time, direction, setting, bytes and meaning.
TEST(ExchangeMeaning, TextLinesCarryTimeDirectionBytesAndMeaning)
{
    ExchangeRecord r = Record(ReadRequest(5), StateAnswer(5, 0x0801), Reply::Ok, 7500);
    // A fixed stamp whose fraction is .123456, so the printed microseconds can be checked. The
    // hour depends on the local time zone, so the comparisons skip the first 8 characters
    // (HH:MM:SS).
    r.sentAt = SystemClock::time_point(std::chrono::microseconds(1765000000123456LL));
    // The answer line's stamp is .123456 + 0.011500 = .134956. The "через 7.5 мс" comes from
    // responseMicros, not from the gap between the stamps.
    r.answeredAt = r.sentAt + std::chrono::microseconds(11500);
    // The second argument is the time the journal took the record. For an answered record it does
    // not move the answer stamp.
    const JournalEntry e = MakeJournalEntry(r, r.answeredAt);
    std::istringstream lines(JournalEntryText(e));
    std::string out, in, rest;
    std::getline(lines, out);
    std::getline(lines, in);
    // A third line would mean the entry text carries more than the two lines.
    EXPECT_FALSE(std::getline(lines, rest));
    // Time of day with microseconds; the answer 11.5 ms after the request.
    EXPECT_EQ(".123456 → 19200/2  05 04 00 01 00 01 61 8E  чтение состояния, адрес 5",
              out.substr(8));
    EXPECT_EQ(".134956 ← 19200/2  05 04 02 08 01 8E F0  ответ 0x0801, через 7.5 мс", in.substr(8));
    // Only the colon after the hour is checked, since the hour itself varies with the zone.
    EXPECT_EQ(out.substr(2, 1), ":");

    // A silent answer's line is stamped with the end of the wait.
    ExchangeRecord silent = Record(ReadRequest(5), {}, Reply::Silent);
    // A silent record has answeredAt equal to sentAt. The take time, 20 ms later, therefore stamps
    // the answer line and also gives the wait of 20 ms. "--" stands where answer bytes would be.
    const JournalEntry s = MakeJournalEntry(silent, silent.sentAt + std::chrono::milliseconds(20));
    EXPECT_NE(std::string::npos, JournalEntryText(s).find("← 19200/2  --  нет ответа за 20 мс\n"));
    // Compared through ClockText so both sides are rounded to what the trace prints.
    EXPECT_EQ(ClockText(silent.sentAt + std::chrono::milliseconds(20)), ClockText(AnswerTime(s)));
}

// A line with known noise: detector 3 answers cleanly at 19200/2 and is
// silent at 19200/1; detector 9 answers every fourth read garbled; address
// 12 gets only bytes that never make an answer (wrong speed); address 20
// answers only late, after a slow converter; address 30 never answers; and
// two bursts of bytes arrive with no request out.
TEST(LineHealth, FiguresAndHintsOfAKnownLine)
{
    // The tally is fed directly, with no journal. Each address plays one part of the story told in
    // the comment above.
    HealthTally tally;
    for (long t : {4000, 5000, 6000, 9000})
        tally.Add(Record(ReadRequest(3), StateAnswer(3, 0x0801), Reply::Ok, t));
    // The two silent reads of 3 carry the 19200/1 setting. Valid answers at one setting and
    // silence at the other is what produces 3's stop-bit hint.
    tally.Add(Record(ReadRequest(3), {}, Reply::Silent, -1, {19200, 1}));
    tally.Add(Record(ReadRequest(3), {}, Reply::Silent, -1, {19200, 1}));
    for (int i = 0; i < 8; ++i) {
        // Reads i = 3 and i = 7 are garbled, with one bit flipped in the state's low byte. The
        // other six are valid at 3000 + 1000*i µs for i = 0, 1, 2, 4, 5, 6, which gives 3, 4, 5,
        // 7, 8 and 9 ms.
        if (i % 4 == 3) {
            Bytes bad = StateAnswer(9, 0x0001);
            bad[4] ^= 0x01;
            tally.Add(Record(ReadRequest(9), bad, Reply::Garbled, 5000));
        } else {
            tally.Add(Record(ReadRequest(9), StateAnswer(9, 0x0001), Reply::Ok, 3000 + 1000 * i));
        }
    }
    // Address 12 answers with three bytes that make no frame. Their 4000 µs enters no time figure:
    // 12's minMicros stays -1 below.
    for (int i = 0; i < 3; ++i)
        tally.Add(Record(ReadRequest(12), {0xFE, 0x00, 0x7F}, Reply::Garbled, 4000));
    // A correct-looking answer from 20 after 60 ms, marked Garbled, counts as one of 20's late
    // answers.
    tally.Add(Record(ReadRequest(20), StateAnswer(20, 0x0800), Reply::Garbled, 60000));
    // Its next read's answer comes only while the link listens afterwards.
    tally.Add(Record(ReadRequest(20), {}, Reply::Silent));
    // A listen heard a whole state frame of 20 with no request out. It counts as 20's second late
    // answer and its second frame in, not as a stray burst.
    tally.Add(Record({}, StateAnswer(20, 0x0800), Reply::Garbled));
    tally.Add(Record(ReadRequest(30), {}, Reply::Silent));
    tally.Add(Record(ReadRequest(30), {}, Reply::Silent));
    // The broadcast is one of the line's frames out but gets no detector row.
    tally.Add(Record(WriteRequest(0, 0x0005), {}, Reply::Ok));
    // Bytes with no request that form no frame go to strayBursts. They are not among the frames
    // in.
    tally.Add(Record({}, {0x55, 0xAA}, Reply::Garbled));
    tally.Add(Record({}, {0x01}, Reply::Garbled));
    // A listen that heard nothing is counted neither as a frame out nor as silent.
    tally.Add(Record({}, {}, Reply::Silent));  // listened, heard nothing

    const LineHealth h = tally.Summary();
    const HealthRow& line = h.line;
    EXPECT_EQ(0, line.address);
    // 22 frames out: 6 to address 3, 8 to 9, 3 to 12, 2 to 20, 2 to 30, plus the broadcast.
    // Listens add none.
    EXPECT_EQ(6 + 8 + 3 + 2 + 2 + 1, line.framesOut);  // the broadcast too
    // 17 frames in: 3's four answers, all eight of 9's, 12's three and 20's two late ones. Stray
    // bursts add none.
    EXPECT_EQ(4 + 8 + 3 + 2, line.framesIn);
    EXPECT_EQ(4 + 6, line.valid);
    // The 5 silent are 3's two, 20's one and 30's two. The empty listen is left out.
    EXPECT_EQ(2 + 1 + 2, line.silent);
    // The 6 garbled are 9's two, 12's three and one of 20's.
    EXPECT_EQ(2 + 3 + 1, line.garbled);
    EXPECT_EQ(2, line.late);
    EXPECT_EQ(0, line.exceptions);
    EXPECT_EQ(2, h.strayBursts);
    // Valid answers' times: 4, 5, 6, 9 and 3, 4, 5, 7, 8, 9 ms.
    EXPECT_EQ(3000, line.minMicros);
    // The ten valid times sorted: 3, 4, 4, 5, 5, 6, 7, 8, 9, 9 ms. The middle pair 5 and 6 gives
    // 5.5 ms, so an even count's median is the mean of the two.
    EXPECT_EQ(5500, line.medianMicros);
    EXPECT_EQ(9000, line.maxMicros);

    // One row each for 3, 9, 12, 20 and 30. The broadcast and the listens make none.
    ASSERT_EQ(5u, h.detectors.size());
    // Looks a row up by address. On a miss it records a failure and returns the line's row, so the
    // reference stays valid and the remaining checks still run.
    auto row = [&](int address) -> const HealthRow& {
        for (const HealthRow& r : h.detectors)
            if (r.address == address)
                return r;
        ADD_FAILURE() << "no row for " << address;
        return h.line;
    };
    // Hints are matched by their start only, since the rest carries figures that vary.
    auto hinted = [](const HealthRow& r, const std::string& start) {
        for (const std::string& hint : r.hints)
            if (hint.rfind(start, 0) == 0)
                return true;
        return false;
    };
    const HealthRow& three = row(3);
    EXPECT_EQ(6, three.framesOut);
    EXPECT_EQ(4, three.framesIn);
    EXPECT_EQ(2, three.silent);
    EXPECT_EQ(4000, three.minMicros);
    // 3's times 4, 5, 6 and 9 ms give the median (5 + 6) / 2 = 5.5 ms. The two silent reads add no
    // time.
    EXPECT_EQ(5500, three.medianMicros);
    EXPECT_EQ(9000, three.maxMicros);
    // With only the stop-bit case present, address 3 must get that hint and no other.
    ASSERT_EQ(1u, three.hints.size());
    EXPECT_EQ("Отвечает только при 2 стоп-битах (19200 бит/с); при 1 стоп-бите верного ответа нет.",
              three.hints[0]);

    const HealthRow& nine = row(9);
    EXPECT_EQ(6, nine.valid);
    EXPECT_EQ(2, nine.garbled);
    EXPECT_EQ(0, nine.late);
    // 9's valid times 3, 4, 5, 7, 8, 9 ms: the middle pair 5 and 7 gives 6 ms.
    EXPECT_EQ(6000, nine.medianMicros);  // 3, 4, 5, 7, 8, 9
    EXPECT_TRUE(hinted(nine, "Часть ответов искажена (2 из 8)"));

    const HealthRow& twelve = row(12);
    EXPECT_EQ(3, twelve.garbled);
    // No valid answer means no time at all, -1, even though each record carried 4000 µs.
    EXPECT_EQ(-1, twelve.minMicros);
    EXPECT_TRUE(hinted(twelve, "Байты приходят, но ни одного верного ответа"));
    EXPECT_EQ(1u, twelve.hints.size());

    const HealthRow& twenty = row(20);
    EXPECT_EQ(2, twenty.late);
    EXPECT_EQ(2, twenty.framesIn);
    EXPECT_TRUE(hinted(twenty, "Ответы приходят только после долгого ожидания"));
    // Late answers do not make a detector one whose bytes never form a valid answer.
    EXPECT_FALSE(hinted(twenty, "Байты приходят"));

    const HealthRow& thirty = row(30);
    EXPECT_EQ(0, thirty.framesIn);
    EXPECT_TRUE(hinted(thirty, "Ни одного байта в ответ"));

    EXPECT_TRUE(hinted(line, "Байты на линии без запроса (2 раз)"));
    // The stop-bit hint belongs to 3's row and does not reach the line's.
    EXPECT_FALSE(hinted(line, "Отвечает только при"));

    // HealthText prints a row on one line, with times in milliseconds at one decimal.
    const std::string text = HealthText(h);
    EXPECT_NE(std::string::npos, text.find("# адрес 3: запросов 6, ответов с байтами 4, верных 4, "
                                           "без ответа 2, искажённых 0, исключений 0; время ответа: "
                                           "мин 4.0 мс, медиана 5.5 мс, макс 9.0 мс\n"));
}

TEST(LineHealth, SlowConverterAndAScanOfManyAddresses)
{
    // Three valid answers, all slow. The hint quotes the smallest time, 48 ms.
    HealthTally slow;
    for (long t : {52000, 48000, 61000})
        slow.Add(Record(ReadRequest(4), StateAnswer(4, 0x0800), Reply::Ok, t));
    const LineHealth s = slow.Summary();
    ASSERT_EQ(1u, s.detectors.size());
    ASSERT_EQ(1u, s.detectors[0].hints.size());
    EXPECT_EQ("Ответы приходят только после долгого ожидания (не раньше 48 мс): возможно, "
              "задержка преобразователя.",
              s.detectors[0].hints[0]);

    // A scan: only the addresses that sent anything get a row.
    HealthTally scan;
    // A scan of 1 to 247 where only 17 answers. The 246 silent addresses are counted in
    // silentAddresses but get no rows.
    for (int a = 1; a <= 247; ++a)
        scan.Add(a == 17 ? Record(ReadRequest(a), StateAnswer(a, 1), Reply::Ok, 3000)
                         : Record(ReadRequest(a), {}, Reply::Silent));
    const LineHealth h = scan.Summary();
    ASSERT_EQ(1u, h.detectors.size());
    EXPECT_EQ(17, h.detectors[0].address);
    EXPECT_TRUE(h.detectors[0].hints.empty());
    EXPECT_EQ(246, h.silentAddresses);
    EXPECT_EQ(247, h.line.framesOut);
    EXPECT_EQ(246, h.line.silent);

    // Nothing ever came back: the line's own row says where to look.
    HealthTally dead;
    // A single silent read and no byte ever back is enough for the line's own hint.
    dead.Add(Record(ReadRequest(1), {}, Reply::Silent));
    ASSERT_EQ(1u, dead.Summary().line.hints.size());
    EXPECT_EQ(0u, dead.Summary().line.hints[0].rfind("С линии не пришло ни одного байта", 0));
}

// A healthy gateway with one silent address: counted by unit id and PDU,
// the gateway's 0x0B as no byte of a detector; and no hint anywhere points
// at a serial side the tool cannot see (speed, stop bits, terminator, wires).
TEST(LineHealth, AModbusTcpLineIsCountedByUnitAndPdu)
{
    // A healthy gateway: unit 5 answers four times, unit 9 only through the gateway's 0x0B, unit
    // 66 with exception 0x01, plus one broadcast.
    HealthTally tally;
    for (long t : {8000, 9000, 12000, 10000})
        tally.Add(TcpRecord(Tcp(0, 5, kReadPdu), Tcp(0, 5, StatePdu(0x0801)), Reply::Ok, t));
    for (int i = 0; i < 3; ++i)
        tally.Add(TcpRecord(Tcp(0, 9, kReadPdu), Tcp(0, 9, {0x84, 0x0B}), Reply::Silent));
    tally.Add(TcpRecord(Tcp(0, 66, kReadPdu), Tcp(0, 66, {0x84, 0x01}), Reply::Exception, 7000));
    tally.Add(TcpRecord(Tcp(0, 0, {0x06, 0x00, 0x02, 0x00, 0x05}), {}, Reply::Ok));
    const LineHealth h = tally.Summary();
    EXPECT_TRUE(h.modbusTcp);
    EXPECT_EQ(9, h.line.framesOut);
    EXPECT_EQ(5, h.line.framesIn);
    EXPECT_EQ(4, h.line.valid);
    EXPECT_EQ(3, h.line.silent);
    EXPECT_EQ(0, h.line.garbled);
    EXPECT_EQ(1, h.line.exceptions);
    // The exception's 7000 µs is among the times: 7, 8, 9, 10 and 12 ms sorted give a median of 9.
    EXPECT_EQ(7000, h.line.minMicros);
    EXPECT_EQ(9000, h.line.medianMicros);
    EXPECT_EQ(12000, h.line.maxMicros);
    // Rows for units 5, 9 and 66, in that order.
    ASSERT_EQ(3u, h.detectors.size());
    EXPECT_EQ(5, h.detectors[0].address);
    EXPECT_EQ(4, h.detectors[0].valid);
    EXPECT_TRUE(h.detectors[0].hints.empty());
    EXPECT_EQ(9, h.detectors[1].address);
    EXPECT_EQ(0, h.detectors[1].framesIn);
    ASSERT_EQ(1u, h.detectors[1].hints.size());
    EXPECT_EQ(0u, h.detectors[1].hints[0].rfind("Ни одного ответа: шлюз сообщает", 0));
    // On a healthy gateway neither the line nor unit 5 gets a hint.
    EXPECT_TRUE(h.line.hints.empty());

    // Lines that go wrong behind a gateway, each with the hint of its own.
    struct Row {
        const char* what;
        ExchangeRecord record;
        const char* lineHint;    // the start of the line's hint; "" for none
        const char* detectorHint;
    };
    // Each bad case is one record added three times, so every figure comes from a single kind of
    // failure.
    const Row rows[] = {
        {"only the gateway's 0x0B", TcpRecord(Tcp(0, 3, kReadPdu), Tcp(0, 3, {0x84, 0x0B}), Reply::Silent),
         "Шлюз на связи, но за ним не ответил ни один извещатель", "Ни одного ответа: шлюз сообщает"},
        {"nothing at all", TcpRecord(Tcp(0, 3, kReadPdu), {}, Reply::Silent),
         "Шлюз не ответил ни на один запрос", "Ни одного ответа: шлюз сообщает"},
        {"answers with a wrong header",
         TcpRecord(Tcp(0, 3, kReadPdu), Tcp(0, 3, StatePdu(1), 9), Reply::Garbled),
         "Шлюз отвечает, но ни одного верного ответа", "Шлюз отвечает, но ни одного верного ответа"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        HealthTally bad;
        for (int i = 0; i < 3; ++i)
            bad.Add(r.record);
        const LineHealth b = bad.Summary();
        // The line's and the detector's hints are gathered, but the checks below search
        // HealthText's output, which holds them all.
        std::vector<std::string> hints = b.line.hints;
        ASSERT_EQ(1u, b.detectors.size());
        hints.insert(hints.end(), b.detectors[0].hints.begin(), b.detectors[0].hints.end());
        const std::string all = HealthText(b);
        EXPECT_NE(std::string::npos, all.find(r.lineHint)) << all;
        ASSERT_EQ(1u, b.detectors[0].hints.size()) << all;
        EXPECT_EQ(0u, b.detectors[0].hints[0].rfind(r.detectorHint, 0)) << all;
        // Word stems are used so that any case ending of the serial-side words is caught too.
        for (const char* serial : {"скорост", "стоп-бит", "терминатор", "провода", "помехи"})
            EXPECT_EQ(std::string::npos, all.find(serial)) << serial << "\n" << all;
    }
}

// Response times of a long run in bounded memory: min and max exact, the
// median exact while few, then within 1/128 of itself.
TEST(ResponseTimes, BoundedWithExactEndsAndAMedianWithinItsResolution)
{
    // The middle of a value's bucket must lie within v/128 of v and fall in the same bucket. Below
    // 128 that allows no error, so those buckets are exact. 4000000000 checks a value past 32
    // bits.
    for (long v : {0L, 1L, 127L, 128L, 129L, 255L, 256L, 1000L, 5500L, 65535L, 999999L,
                   123456789L, 4000000000L}) {
        const long middle = ResponseTimes::MiddleOf(ResponseTimes::BucketOf(v));
        EXPECT_LE(std::labs(middle - v), v / 128) << v;
        EXPECT_EQ(ResponseTimes::BucketOf(middle), ResponseTimes::BucketOf(v)) << v;
    }
    // Two values just past 128 still land in different buckets.
    EXPECT_LT(ResponseTimes::BucketOf(129), ResponseTimes::BucketOf(131));

    struct Row {
        const char* what;
        std::function<long(long)> time;  // of the i-th answer, µs
        long count;
    };
    // The counts of 200000 and 300000 exceed kExactTimes, so only the first row's median is held
    // to the exact value.
    const Row rows[] = {
        {"a few, exactly", [](long i) { return 4000 + 1000 * (i % 4); }, 8},
        {"all the same", [](long) { return 7321L; }, 200000},
        {"a spread over three decades", [](long i) { return 300 + (i * 7919) % 300000; }, 200000},
        {"mostly fast, a slow tail", [](long i) { return i % 10 == 0 ? 900000 + i % 1000 : 2500 + i % 500; },
         300000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ResponseTimes times;
        std::vector<long> all;
        for (long i = 0; i < r.count; ++i) {
            times.Add(r.time(i));
            all.push_back(r.time(i));
        }
        // A -1 is not counted: Count() must still equal n afterwards.
        times.Add(-1);  // no time: left out
        std::sort(all.begin(), all.end());
        const size_t n = all.size();
        // An even count takes the integer mean of the middle pair. Example, first row: 4, 5, 6, 7
        // ms twice, sorted, gives (5000 + 6000) / 2 = 5500.
        const long median = n % 2 ? all[n / 2] : (all[n / 2 - 1] + all[n / 2]) / 2;
        EXPECT_EQ(static_cast<long>(n), times.Count());
        EXPECT_EQ(all.front(), times.Min());
        EXPECT_EQ(all.back(), times.Max());
        if (n <= ResponseTimes::kExactTimes) {
            EXPECT_EQ(median, times.Median());
        }
        EXPECT_LE(std::labs(times.Median() - median), median / 128);
        // Kept() stays under 4000 however many times were added, which is what bounds the memory.
        EXPECT_LT(times.Kept(), 4000u);
    }
    // With nothing added, Min, Median and Max all report -1.
    ResponseTimes empty;
    EXPECT_EQ(-1, empty.Min());
    EXPECT_EQ(-1, empty.Median());
    EXPECT_EQ(-1, empty.Max());
}

class TempDir : public testing::Test {
protected:
    TempDir()
    {
        // mkdtemp replaces the X's in place. If it fails, dir stays empty, which the capture test
        // asserts against before writing.
        char templ[] = "/tmp/uljXXXXXX";
        if (mkdtemp(templ) != nullptr)
            dir = templ;
    }
    // Removes the directory with whatever the test wrote into it.
    ~TempDir() override { serialtest::RemoveTree(dir); }
    // Reads a whole file in binary, so capture bytes compare exactly.
    std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir;
};

// Records of a small scan and a read: the answers, an exception, a silent
// address, a garbled answer and a broadcast.
std::vector<ExchangeRecord> ScanAndRead()
{
    // Six records, of which four have answer bytes: the valid 1, the exception from 3, the garbled
    // 4 and the valid 5. Silent 2 and the broadcast have none.
    std::vector<ExchangeRecord> records;
    records.push_back(Record(ReadRequest(1), StateAnswer(1, 0x0801), Reply::Ok, 5000));
    records.push_back(Record(ReadRequest(2), {}, Reply::Silent));
    records.push_back(Record(ReadRequest(3), Frame({3, 0x84, 0x02}), Reply::Exception, 4000));
    Bytes bad = StateAnswer(4, 0x0001);
    // Flips bit 6 of the state's high byte, so 0x0001 reads as 0x4001. tshark shows that as 16385,
    // with a bad CRC status.
    bad[3] ^= 0x40;
    records.push_back(Record(ReadRequest(4), bad, Reply::Garbled, 4000));
    // Address 5 is read at 9600/1, so one record's setting differs from the rest.
    records.push_back(Record(ReadRequest(5), StateAnswer(5, 0x0005), Reply::Ok, 6000, {9600, 1}));
    records.push_back(Record(WriteRequest(0, 0x0005), {}, Reply::Ok));
    return records;
}

TEST_F(TempDir, CaptureBytesAndTsharkDecodesEveryFrame)
{
    // An empty dir means mkdtemp failed and no path would be valid.
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/scan.pcap";
    Journal journal;
    std::string error;
    // The sink is handed to the journal, which feeds it every record added.
    std::unique_ptr<JournalSink> sink = OpenCapture(path, error);
    ASSERT_TRUE(sink) << error;
    journal.AddSink(std::move(sink));
    const std::vector<ExchangeRecord> records = ScanAndRead();
    for (const ExchangeRecord& r : records)
        journal.Add(r);
    // Finish writes the file out. Before it the file is not in place, as a later test checks.
    ASSERT_TRUE(journal.Finish(&error)) << error;

    // The file, byte for byte: its header, then each frame with its stamps.
    const std::string file = Read(path);
    ASSERT_GE(file.size(), 24u);
    const std::vector<uint8_t> head = PcapFileHeader();
    EXPECT_EQ(std::string(head.begin(), head.end()), file.substr(0, 24));
    // The first 8 bytes are the pcap magic in little-endian order and version 2.4. Bytes 20 to 23
    // hold the link type, the one tshark reads as rtacser.
    EXPECT_EQ(std::string("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8), file.substr(0, 8));
    EXPECT_EQ(std::string("\xFA\x00\x00\x00", 4), file.substr(20, 4));  // 250
    std::vector<uint8_t> first;
    // Rebuilds the first request's packet with the same function; true marks a sent request.
    AppendPcapFrame(first, records[0].sentAt, true, records[0].request);
    // A 16-byte pcap record header, a 12-byte serial header, then the 8 request bytes.
    ASSERT_EQ(16u + 12 + 8, first.size());
    EXPECT_EQ(std::string(first.begin(), first.end()), file.substr(24, first.size()));
    const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                 records[0].sentAt.time_since_epoch()).count();
    const uint32_t seconds = static_cast<uint32_t>(micros / 1000000);
    // Bytes 16 to 19 open the serial header and hold the seconds big-endian, unlike the
    // little-endian pcap header before them.
    EXPECT_EQ(seconds >> 24, first[16]);  // the serial header's own stamp, big-endian
    EXPECT_EQ(seconds & 0xFF, first[19]);
    // Byte 24 is the event type: 1 for a request, 2 for an answer. tshark shows these as
    // rtacser.eventtype 0x01 and 0x02.
    EXPECT_EQ(1, first[24]);
    std::vector<uint8_t> answer;
    AppendPcapFrame(answer, records[0].answeredAt, false, records[0].answer);
    EXPECT_EQ(2, answer[24]);
    // 6 requests, 4 answers with bytes.
    size_t expected = 24;
    for (const ExchangeRecord& r : records)
        expected += 28 + r.request.size() + (r.answer.empty() ? 0 : 28 + r.answer.size());
    EXPECT_EQ(expected, file.size());

    // tshark is told to decode the serial payload as Modbus RTU and to verify CRCs. In the
    // expected rows, 2049 is 0x0801, 5 is 0x0005 and 2 is the exception code.
    const std::string fields =
        Shell("tshark -r " + path +
            " -d rtacser.data,mbrtu -o mbrtu.crc_verification:TRUE -T fields -E separator=, -e rtacser.eventtype -e mbrtu.unit_id "
            "-e modbus.func_code -e mbrtu.crc16.status -e modbus.exception_code -e "
            "modbus.regval_uint16");
    // Unit 0 (the broadcast) is no Modbus RTU address to tshark: it shows
    // the serial header alone.
    EXPECT_EQ("0x01,1,4,1,,\n"
              "0x02,1,4,1,,2049\n"
              "0x01,2,4,1,,\n"
              "0x01,3,4,1,,\n"
              "0x02,3,4,1,2,\n"
              "0x01,4,4,1,,\n"
              "0x02,4,4,0,,16385\n"  // the garbled answer: CRC bad
              "0x01,5,4,1,,\n"
              "0x02,5,4,1,,5\n"
              "0x01,,,,,\n",
              fields);
    // The default summary view must name the read's query and response for unit 1.
    const std::string summary = Shell("tshark -r " + path + " -d rtacser.data,mbrtu");
    EXPECT_NE(std::string::npos, summary.find("Query: Unit:   1, Func:   4: Read Input Registers"));
    EXPECT_NE(std::string::npos, summary.find("Response: Unit:   1, Func:   4: Read Input Registers"));
}

// A Modbus TCP line's capture: raw IP packets between the connection's
// ends, one TCP stream each way, decoded at port 502 as Modbus/TCP with its
// unit id, function and exception; an RTU record has no place in the file.
TEST_F(TempDir, ModbusTcpCaptureIsTheTcpSegmentsTsharkDecodes)
{
    // The same records are written for IPv4 and IPv6 ends, each to its own file.
    for (const int family : {4, 6}) {
        SCOPED_TRACE(family);
        const std::string path = dir + "/tcp" + std::to_string(family) + ".pcap";
        Journal journal;
        std::string error;
        std::unique_ptr<JournalSink> sink = OpenCapture(path, error);
        ASSERT_TRUE(sink) << error;
        journal.AddSink(std::move(sink));
        // A line error with no bytes writes no packet at all.
        journal.Add(Record({}, {}, Reply::LineError));  // failed before a byte went: no say
        journal.Add(TcpRecord(Tcp(0, 5, kReadPdu), Tcp(0, 5, StatePdu(0x0801)), Reply::Ok, 5000, family));
        journal.Add(TcpRecord(Tcp(1, 9, kReadPdu), Tcp(1, 9, {0x84, 0x0B}), Reply::Silent, -1, family));
        // An RTU record in a TCP capture is skipped, as the comment says.
        journal.Add(Record(ReadRequest(5), StateAnswer(5, 0x0801), Reply::Ok, 5000));  // RTU: left out
        journal.Add(TcpRecord(Tcp(2, 66, kReadPdu), Tcp(2, 66, {0x84, 0x01}), Reply::Exception, 4000, family));
        journal.Add(TcpRecord(Tcp(3, 0, {0x06, 0x00, 0x02, 0x00, 0x05}), {}, Reply::Ok, -1, family));
        ASSERT_TRUE(journal.Finish(&error)) << error;

        const std::string file = Read(path);
        ASSERT_GE(file.size(), 24u);
        // Bytes 20 to 23 give link type 101; capinfos names it Raw IP below.
        EXPECT_EQ(std::string("\x65\x00\x00\x00", 4), file.substr(20, 4));  // 101, raw IP
        const std::string info = Shell("capinfos -t -E -c " + path + " 2>&1");
        EXPECT_NE(std::string::npos, info.find("Raw IP")) << info;
        // 7 packets: two each for the three answered TCP exchanges, one for the broadcast. The
        // line error and the RTU record give none.
        EXPECT_NE(std::string::npos, info.find("Number of packets:   7")) << info;
        const std::string ip = family == 4 ? "ip" : "ipv6";
        // The IPv4 header has a checksum and IPv6 has none, so only IPv4 adds the
        // ip.checksum.status column.
        const std::string fields = Shell(
            "tshark -r " + path + " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE" +
            " -T fields -E separator=, -e " + ip + ".src -e tcp.srcport -e tcp.dstport" +
            (family == 4 ? " -e ip.checksum.status" : "") +
            " -e tcp.checksum.status -e tcp.seq -e tcp.ack -e tcp.analysis.flags"
            " -e mbtcp.trans_id -e mbtcp.unit_id -e modbus.func_code -e modbus.exception_code"
            " -e modbus.regval_uint16");
        // The client's sequence runs 1, 13, 25, 37, one 12-byte request each. The server's runs 1,
        // 12, 21 after answers of 11, 9 and 9 bytes. Each side's ack is the other's next number.
        // In the exception column, 11 is 0x0B.
        const std::string from = family == 4 ? "127.0.0.1," : "::1,";
        const std::string v4 = family == 4 ? "1," : "";
        // Sequence numbers relative, each way: 12-byte requests, answers of
        // 11, 9 and 9 bytes.
        EXPECT_EQ(from + "40001,502," + v4 + "1,1,1,,0,5,4,,\n" +
                  from + "502,40001," + v4 + "1,1,13,,0,5,4,,2049\n" +
                  from + "40001,502," + v4 + "1,13,12,,1,9,4,,\n" +
                  from + "502,40001," + v4 + "1,12,25,,1,9,4,11,\n" +
                  from + "40001,502," + v4 + "1,25,21,,2,66,4,,\n" +
                  from + "502,40001," + v4 + "1,21,37,,2,66,4,1,\n" +
                  from + "40001,502," + v4 + "1,37,30,,3,0,6,,\n",
                  fields);
    }
    // Saved from the window: the current line's kind, the other left out and counted.
    std::vector<JournalEntry> entries;
    // An RTU entry first, a TCP entry second. The saved file comes out raw IP, link type 101, and
    // the RTU entry is counted in left.
    entries.push_back(MakeJournalEntry(Record(ReadRequest(5), StateAnswer(5, 1), Reply::Ok, 3000),
                                       SystemClock::now()));
    entries.push_back(MakeJournalEntry(
        TcpRecord(Tcp(0, 5, kReadPdu), Tcp(0, 5, StatePdu(0x0801)), Reply::Ok, 5000),
        SystemClock::now()));
    size_t left = 0;
    std::string error;
    ASSERT_TRUE(SaveJournalCapture(dir + "/saved.pcap", entries, error, &left)) << error;
    EXPECT_EQ(1u, left);
    const std::string saved = Read(dir + "/saved.pcap");
    EXPECT_EQ(std::string("\x65\x00\x00\x00", 4), saved.substr(20, 4));
    // Two packets, a request and its answer, both unit 5 and function 4.
    EXPECT_EQ("5,4\n5,4\n", Shell("tshark -r " + dir + "/saved.pcap -T fields -E separator=, "
                                   "-e mbtcp.unit_id -e modbus.func_code"));
}

// Packets longer than the snapshot length are cut to it with their length
// kept, and a record of a flood keeps its first bytes and says how many it
// dropped: in its words, in the text trace, and as the packets' original
// length in the capture, which capinfos accepts.
TEST_F(TempDir, AFloodIsKeptCappedAndPacketsStayWithinTheSnapLength)
{
    const Bytes flood(300000, 0x55);  // more than a capture reader takes in one packet
    // MakeJournalEntry caps the answer at kRecordAnswerBytes (1024 here) and counts the rest:
    // 300000 - 1024 = 298976 dropped.
    const JournalEntry rtu = MakeJournalEntry(Record({}, flood, Reply::Garbled), SystemClock::now());
    EXPECT_EQ(kRecordAnswerBytes, rtu.record.answer.size());
    EXPECT_EQ(300000 - kRecordAnswerBytes, rtu.record.answerDropped);
    EXPECT_EQ("байты без запроса: 1024 байта; сохранены первые 1024 байта, отброшено ещё 298976 байт",
              rtu.answerText);
    EXPECT_NE(std::string::npos, JournalEntryText(rtu).find("отброшено ещё 298976 байт\n"));

    // The pcap record's lengths: kept, then original.
    auto lengths = [](const std::vector<uint8_t>& packet) {
        auto at = [&](size_t i) {
            return static_cast<uint32_t>(packet[i] | packet[i + 1] << 8 | packet[i + 2] << 16 |
                                         packet[i + 3] << 24);
        };
        return std::make_pair(at(8), at(12));
    };
    std::vector<uint8_t> big;
    // 70000 data bytes plus the 12-byte serial header make 70012 original bytes. The kept part is
    // cut to the snap length, so the packet is 16 + kCaptureSnapLength bytes.
    AppendPcapFrame(big, SystemClock::now(), false, Bytes(70000, 0xAA));
    EXPECT_EQ(std::make_pair(kCaptureSnapLength, 70012u), lengths(big));
    EXPECT_EQ(16u + kCaptureSnapLength, big.size());
    std::vector<uint8_t> cut;
    // Its request is empty, so only the answer is written. 12 + 1024 bytes are kept, but the
    // original length 12 + 300000 includes the dropped bytes too.
    AppendPcapExchange(cut, rtu);
    EXPECT_EQ(std::make_pair(12u + 1024u, 12u + 300000u), lengths(cut));

    struct Row {
        const char* name;
        ExchangeRecord record;
    };
    const Row rows[] = {
        {"rtu", Record(ReadRequest(5), flood, Reply::Garbled, 4000)},
        {"tcp", TcpRecord(Tcp(0, 5, kReadPdu), flood, Reply::Garbled, 4000)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string capture = dir + "/" + r.name + ".pcap";
        const std::string trace = dir + "/" + r.name + ".txt";
        Journal journal;
        std::string error;
        // The sinks are not checked here; the writable temp directory is relied on.
        journal.AddSink(OpenCapture(capture, error));
        journal.AddSink(OpenTextTrace(trace, error));
        journal.Add(r.record);
        ASSERT_TRUE(journal.Finish(&error)) << error;
        // The journal's own view holds the capped record, not the 300000 bytes.
        const std::vector<JournalEntry> kept = journal.After(0, 10);
        ASSERT_EQ(1u, kept.size());
        EXPECT_EQ(kRecordAnswerBytes, kept[0].record.answer.size());
        EXPECT_NE(std::string::npos, Read(trace).find("отброшено ещё 298976 байт"));
        const std::string info = Shell("capinfos -c " + capture + " 2>&1");
        // Two packets each: the request and the capped answer. Searching for "rror" catches both
        // Error and error.
        EXPECT_NE(std::string::npos, info.find("Number of packets:   2")) << info;
        EXPECT_EQ(std::string::npos, info.find("rror")) << info;
    }
    // A TCP segment cannot be longer than its IP packet's 16-bit length: a
    // payload beyond it goes out in several, the stream's numbers running on.
    std::vector<uint8_t> segments;
    TcpStreams streams;
    JournalEntry huge;
    // Set straight into a JournalEntry rather than through MakeJournalEntry, so the 130000 bytes
    // reach the stream uncapped.
    huge.record = TcpRecord(Tcp(0, 5, kReadPdu), Bytes(130000, 0x11), Reply::Garbled);
    streams.AppendExchange(segments, huge);
    const std::string path = dir + "/segments.pcap";
    // A raw-IP file header followed by the segments, written by hand so tshark can read them.
    std::vector<uint8_t> file = PcapFileHeader(kLinkTypeRaw);
    file.insert(file.end(), segments.begin(), segments.end());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // The request sits at seq 1 with 12 bytes. The answer goes out as 60000, 60000 and 10000 bytes
    // at seq 1, 60001 and 120001.
    EXPECT_EQ("1,12\n1,60000\n60001,60000\n120001,10000\n",
              Shell("tshark -r " + path + " -T fields -E separator=, -e tcp.seq -e tcp.len"));
}

TEST_F(TempDir, TextTraceHasEveryRecordAndTheHealthAtTheEnd)
{
    const std::string path = dir + "/trace.txt";
    Journal journal;
    std::string error;
    std::unique_ptr<JournalSink> sink = OpenTextTrace(path, error);
    ASSERT_TRUE(sink) << error;
    journal.AddSink(std::move(sink));
    for (const ExchangeRecord& r : ScanAndRead())
        journal.Add(r);
    ASSERT_TRUE(journal.Finish(&error));
    const std::string text = Read(path);
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string l; std::getline(lines, l);)
        all.push_back(l);
    // A header line, 12 record lines and the health heading.
    ASSERT_GE(all.size(), 13u);
    EXPECT_EQ(0u, all[0].rfind("# ulmar: журнал обмена, ", 0));
    const char* meanings[] = {"чтение состояния, адрес 1", "ответ 0x0801, через 5.0 мс",
                              "чтение состояния, адрес 2", "нет ответа за ",
                              "чтение состояния, адрес 3", "исключение 02, через 4.0 мс",
                              "чтение состояния, адрес 4", "неверная CRC",
                              "чтение состояния, адрес 5", "ответ 0x0005, через 6.0 мс",
                              "дежурный режим, всем извещателям", "ответа не ждут: всем извещателям"};
    for (size_t i = 0; i < 12; ++i)
        EXPECT_NE(std::string::npos, all[1 + i].find(meanings[i])) << all[1 + i];
    EXPECT_EQ("# Состояние линии", all[13]);
    // Whole-line figures for ScanAndRead: 6 out, 4 with bytes, 2 valid, 1 silent, 1 garbled, 1
    // exception.
    EXPECT_NE(std::string::npos, text.find("# вся линия: запросов 6, ответов с байтами 4, верных 2, "
                                           "без ответа 1, искажённых 1, исключений 1;"));
}

// A trace or a capture takes the place of the file from before only when
// it is finished: until then, and when the run ends without finishing it,
// the old one is there whole, and nothing is left beside it.
TEST_F(TempDir, TheFileFromBeforeStaysUntilTheJournalIsFinished)
{
    const std::string trace = dir + "/trace.txt", capture = dir + "/line.pcap";
    // Both paths start out holding known content that must survive.
    for (const std::string& path : {trace, capture})
        std::ofstream(path, std::ios::binary) << "from before";
    std::string error;
    {
        // This journal leaves its scope without Finish.
        Journal journal;
        journal.AddSink(OpenTextTrace(trace, error));
        journal.AddSink(OpenCapture(capture, error));
        for (const ExchangeRecord& r : ScanAndRead())
            journal.Add(r);
        // While records come in, the old files are untouched.
        EXPECT_EQ("from before", Read(trace));
        EXPECT_EQ("from before", Read(capture));
    }
    EXPECT_EQ("from before", Read(trace));
    EXPECT_EQ("from before", Read(capture));
    // Exactly the two old files remain: nothing written meanwhile is left in the directory.
    EXPECT_EQ((std::set<std::string>{"line.pcap", "trace.txt"}), texttest::NamesIn(dir))
        << "no temporary beside them";

    // A second journal, this one finished, does replace both files.
    Journal journal;
    journal.AddSink(OpenTextTrace(trace, error));
    journal.AddSink(OpenCapture(capture, error));
    for (const ExchangeRecord& r : ScanAndRead())
        journal.Add(r);
    ASSERT_TRUE(journal.Finish(&error)) << error;
    EXPECT_EQ(0u, Read(trace).rfind("# ulmar: журнал обмена, ", 0));
    const std::string written = Read(capture);
    ASSERT_GT(written.size(), 24u);
    EXPECT_EQ(PcapFileHeader(), std::vector<uint8_t>(written.begin(), written.begin() + 24));
}

TEST_F(TempDir, AFileThatCannotBeWrittenIsAClearError)
{
    std::string error;
    // A path under a missing directory fails at open and names the cause.
    EXPECT_FALSE(OpenCapture(dir + "/no/such/dir/x.pcap", error));
    EXPECT_EQ("не удаётся записать файл «" + dir + "/no/such/dir/x.pcap»: нет такой папки", error);
    // A directory as the target is refused with its own message.
    EXPECT_FALSE(OpenTextTrace(dir, error));
    EXPECT_EQ("не удаётся записать файл «" + dir + "»: это папка", error);
    // An empty path fails too; its message is not checked.
    EXPECT_FALSE(OpenTextTrace("", error));
    // Root ignores directory permissions, so the read-only case runs only for others.
    if (geteuid() != 0) {
        ASSERT_EQ(0, chmod(dir.c_str(), 0500));
        EXPECT_FALSE(OpenCapture(dir + "/x.pcap", error));
        EXPECT_NE(std::string::npos, error.find("нет прав на запись"));
        // Write permission is restored so TempDir can remove the directory.
        chmod(dir.c_str(), 0700);
    }
    // A full disk shows when the file is finished.
    if (access("/dev/full", W_OK) == 0) {
        Journal journal;
        // /dev/full can be opened for writing, so OpenCapture succeeds and only Finish reports the
        // short write.
        std::unique_ptr<JournalSink> full = OpenCapture("/dev/full", error);
        ASSERT_TRUE(full);
        journal.AddSink(std::move(full));
        journal.Add(ScanAndRead()[0]);
        EXPECT_FALSE(journal.Finish(&error));
        EXPECT_EQ("файл «/dev/full» записан не полностью", error);
    }
}

TEST(Journal, ThreadsKeepTheirOrderAndTheViewIsCapped)
{
    // The view keeps the latest 100 entries, while numbering and health count every record.
    Journal journal(100);
    const int perThread = 500;
    auto work = [&](int address) {
        // Each thread takes its own observer from the journal.
        const ExchangeObserver observer = journal.Observer();
        for (int i = 0; i < perThread; ++i)
            observer(Record(ReadRequest(address), StateAnswer(address, static_cast<uint16_t>(i)),
                            Reply::Ok, 1000));
    };
    std::thread a(work, 1), b(work, 2), c(work, 3);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(3u * perThread, journal.LastNumber());
    const std::vector<JournalEntry> kept = journal.After(0, 1000);
    ASSERT_EQ(100u, kept.size());
    // 1500 - 99 = 1401: the kept hundred end at the last number.
    EXPECT_EQ(3u * perThread - 99, kept.front().number);
    // Each thread's records in its own order, numbers without a gap.
    int lastValue[4] = {-1, -1, -1, -1};
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept.front().number + i, kept[i].number);
        const int address = kept[i].record.request[0];
        const int value = kept[i].record.answer[4];
        // One thread's values must rise. The low state byte wraps at 256 (i = 256 gives 0), so a
        // drop adds 256 before comparing.
        EXPECT_GT(value + (value < lastValue[address] ? 256 : 0), lastValue[address]);
        lastValue[address] = value;
    }
    // Health counts all 1500 records, not just the 100 kept.
    EXPECT_EQ(3L * perThread, journal.Health().line.valid);

    // What a window that saw up to a number asks for next.
    EXPECT_EQ(10u, journal.After(journal.LastNumber() - 10, 1000).size());
    // With a limit below what is there, the latest entries come: the fifth is the last number.
    EXPECT_EQ(5u, journal.After(0, 5).size());
    EXPECT_EQ(journal.LastNumber(), journal.After(0, 5).back().number);
    EXPECT_TRUE(journal.After(journal.LastNumber(), 1000).empty());

    // Clear empties the view and the health, but numbering goes on: the next record is 1501.
    journal.Clear();
    EXPECT_TRUE(journal.After(0, 1000).empty());
    EXPECT_EQ(0, journal.Health().line.framesOut);
    journal.Add(Record(ReadRequest(1), {}, Reply::Silent));
    ASSERT_EQ(1u, journal.After(0, 10).size());
    EXPECT_EQ(3u * perThread + 1, journal.After(0, 10)[0].number);
}

// Three lines into one journal, an RTU line and a Modbus TCP line among
// them: one pcapng file with an interface for each line, its link type and
// the port as its name, every packet decoded under its line; a trace whose
// every record names its line and whose health is a block per line. Saved
// from the window's entries, both files come out the same.
TEST_F(TempDir, SeveralLinesGoIntoOnePcapngAndATraceThatNamesEach)
{
    const std::string capture = dir + "/lines.pcapng", trace = dir + "/lines.txt";
    Journal journal;
    std::string error;
    journal.AddSink(OpenCapture(capture, error));
    journal.AddSink(OpenTextTrace(trace, error));
    const std::string usb0 = "/dev/ttyUSB0", gateway = "tcp://127.0.0.1:1502", usb1 = "/dev/ttyUSB1";
    // One observer per named line. The order of each line's first record gives interface ids 0, 1
    // and 2 and the order of the health blocks.
    const ExchangeObserver a = journal.Observer(usb0);
    const ExchangeObserver t = journal.Observer(gateway);
    const ExchangeObserver b = journal.Observer(usb1);
    a(Record(ReadRequest(1), StateAnswer(1, 0x0801), Reply::Ok, 5000));
    t(TcpRecord(Tcp(0, 5, kReadPdu), Tcp(0, 5, StatePdu(0x0801)), Reply::Ok, 5000));
    b(Record(ReadRequest(2), {}, Reply::Silent));
    a(Record(ReadRequest(3), Frame({3, 0x84, 0x02}), Reply::Exception, 4000));
    t(TcpRecord(Tcp(1, 9, kReadPdu), Tcp(1, 9, {0x84, 0x0B}), Reply::Silent));
    ASSERT_TRUE(journal.Finish(&error)) << error;

    const std::string file = Read(capture);
    ASSERT_GE(file.size(), 4u);
    // The pcapng section header's block type, which a classic pcap file would not start with.
    EXPECT_EQ(std::string("\x0A\x0D\x0D\x0A", 4), file.substr(0, 4));
    const std::string info = Shell("capinfos " + capture + " 2>&1");
    EXPECT_NE(std::string::npos, info.find("pcapng")) << info;
    // 9 packets: 2 each for a's two exchanges and t's two exchanges, 1 for b's silent read.
    EXPECT_NE(std::string::npos, info.find("Number of packets:   9")) << info;
    EXPECT_NE(std::string::npos, info.find("Number of interfaces in file: 3")) << info;
    EXPECT_EQ(std::string::npos, info.find("rror")) << info;
    auto decoded = [&](const std::string& path) {
        return Shell("tshark -r " + path +
                     " -d rtacser.data,mbrtu -o mbrtu.crc_verification:TRUE -T fields"
                     " -E separator=, -e frame.interface_id -e frame.interface_name"
                     " -e rtacser.eventtype -e mbrtu.unit_id -e mbrtu.crc16.status"
                     " -e mbtcp.unit_id -e modbus.func_code -e modbus.exception_code");
    };
    // Each row gives interface id and name. RTU rows carry the serial fields; TCP rows carry
    // mbtcp.unit_id instead.
    const std::string expected = "0,/dev/ttyUSB0,0x01,1,1,,4,\n"
                                 "0,/dev/ttyUSB0,0x02,1,1,,4,\n"
                                 "1,tcp://127.0.0.1:1502,,,,5,4,\n"
                                 "1,tcp://127.0.0.1:1502,,,,5,4,\n"
                                 "2,/dev/ttyUSB1,0x01,2,1,,4,\n"
                                 "0,/dev/ttyUSB0,0x01,3,1,,4,\n"
                                 "0,/dev/ttyUSB0,0x02,3,1,,4,2\n"
                                 "1,tcp://127.0.0.1:1502,,,,9,4,\n"
                                 "1,tcp://127.0.0.1:1502,,,,9,4,11\n";
    EXPECT_EQ(expected, decoded(capture));

    const std::string text = Read(trace);
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_GE(lines.size(), 11u);
    // lines[0] is the file's heading; the second line lists the lines in first-seen order.
    EXPECT_EQ("# линии: /dev/ttyUSB0, tcp://127.0.0.1:1502, /dev/ttyUSB1", lines[1]);
    const char* records[] = {
        " /dev/ttyUSB0 → 19200/2  01 04 00 01 00 01 ", " /dev/ttyUSB0 ← 19200/2  01 04 02 08 01 ",
        " tcp://127.0.0.1:1502 → TCP  00 00 00 00 ",   " tcp://127.0.0.1:1502 ← TCP  00 00 00 00 ",
        " /dev/ttyUSB1 → 19200/2  02 04 ",             " /dev/ttyUSB1 ← 19200/2  --  нет ответа",
        " /dev/ttyUSB0 → 19200/2  03 04 ",             " /dev/ttyUSB0 ← 19200/2  03 84 02 ",
        " tcp://127.0.0.1:1502 → TCP  00 01 ",         " tcp://127.0.0.1:1502 ← TCP  00 01 "};
    for (size_t i = 0; i < 10; ++i)
        EXPECT_NE(std::string::npos, lines[2 + i].find(records[i])) << lines[2 + i];
    EXPECT_NE(std::string::npos,
              text.find("# Состояние линии /dev/ttyUSB0\n# вся линия: запросов 2, ответов с "
                        "байтами 2, верных 1, без ответа 0, искажённых 0, исключений 1;"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("# Состояние линии tcp://127.0.0.1:1502\n# вся линия: запросов 2, "
                        "ответов с байтами 1, верных 1, без ответа 1,"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("# Состояние линии /dev/ttyUSB1\n# вся линия: запросов 1, ответов с "
                        "байтами 0, верных 0, без ответа 1,"))
        << text;
    EXPECT_LT(text.find("# Состояние линии /dev/ttyUSB0"), text.find("# Состояние линии tcp://"));
    EXPECT_LT(text.find("# Состояние линии tcp://"), text.find("# Состояние линии /dev/ttyUSB1"));

    const std::vector<JournalEntry> entries = journal.After(0, 100);
    ASSERT_EQ(5u, entries.size());
    EXPECT_EQ(gateway, entries[1].line);
    EXPECT_EQ(usb1, entries[2].line);
    // left is preset to 7 so a reset to 0 can be seen.
    size_t left = 7;
    ASSERT_TRUE(SaveJournalCapture(dir + "/saved.pcapng", entries, error, &left)) << error;
    EXPECT_EQ(0u, left);
    EXPECT_EQ(expected, decoded(dir + "/saved.pcapng"));
    ASSERT_TRUE(SaveJournalText(dir + "/saved.txt", entries, journal.HealthByLine(), error)) << error;
    // The trace saved from the window's entries with HealthByLine is byte for byte the live one.
    EXPECT_EQ(text, Read(dir + "/saved.txt"));
}

// A journal whose one line is named writes the very files of one that is
// not: a classic pcap file and the trace as it always was.
TEST_F(TempDir, OneNamedLineWritesTheFilesOfOneLine)
{
    const std::vector<ExchangeRecord> records = ScanAndRead();
    for (const bool named : {false, true}) {
        Journal journal;
        std::string error;
        const std::string name = named ? "named" : "plain";
        journal.AddSink(OpenCapture(dir + "/" + name + ".pcap", error));
        journal.AddSink(OpenTextTrace(dir + "/" + name + ".txt", error));
        // The same records go through a named observer or an unnamed one; the files must not
        // differ.
        const ExchangeObserver observer = named ? journal.Observer("/dev/ttyUSB0") : journal.Observer();
        for (const ExchangeRecord& r : records)
            observer(r);
        const LineHealths byLine = journal.HealthByLine();
        ASSERT_EQ(1u, byLine.size());
        // An unnamed journal's only line has the empty name.
        EXPECT_EQ(named ? "/dev/ttyUSB0" : "", byLine[0].first);
        EXPECT_EQ(HealthText(journal.Health()), HealthText(byLine[0].second));
        ASSERT_TRUE(journal.Finish(&error)) << error;
    }
    const std::string capture = Read(dir + "/named.pcap");
    const std::vector<uint8_t> head = PcapFileHeader();
    EXPECT_EQ(std::string(head.begin(), head.end()), capture.substr(0, 24));
    // The records are built once and fed to both journals, so their stamps match and the classic
    // pcap files are identical.
    EXPECT_EQ(Read(dir + "/plain.pcap"), capture);
    // Lines where nothing came back are stamped when the journal took them.
    auto answered = [](const std::string& text) {
        std::istringstream in(text);
        std::string kept;
        for (std::string l; std::getline(in, l);)
            if (l.find(" ← ") == std::string::npos || l.find("  --  ") == std::string::npos)
                kept += l + "\n";
        return kept;
    };
    const std::string trace = Read(dir + "/named.txt");
    EXPECT_EQ(answered(Read(dir + "/plain.txt")), answered(trace));
    // The heading carries no line name, as in an unnamed journal.
    EXPECT_NE(std::string::npos, trace.find("\n# Состояние линии\n# вся линия: запросов 6,"));
    EXPECT_EQ(std::string::npos, trace.find("ttyUSB0"));
}

// Each line's health counts its own records only, in the order the lines
// first came, the first line keeping what it had before a second came;
// Clear forgets the health, not the lines.
TEST(Journal, HealthByLineCountsEachLineOnItsOwn)
{
    Journal journal;
    EXPECT_TRUE(journal.HealthByLine().empty());
    // Line B comes first with three valid reads of address 1.
    for (int i = 0; i < 3; ++i)
        journal.Add(Record(ReadRequest(1), StateAnswer(1, 0x0801), Reply::Ok, 5000), "B");
    journal.Add(Record(ReadRequest(2), {}, Reply::Silent), "A");
    journal.Add(Record(ReadRequest(2), {}, Reply::Silent), "A");
    journal.Add(Record(ReadRequest(1), StateAnswer(1, 0x0801), Reply::Ok, 7000), "B");
    // Lines are listed in the order they first came.
    EXPECT_EQ((std::vector<std::string>{"B", "A"}), journal.Lines());
    const LineHealths byLine = journal.HealthByLine();
    ASSERT_EQ(2u, byLine.size());
    EXPECT_EQ("B", byLine[0].first);
    EXPECT_EQ(4, byLine[0].second.line.framesOut);
    EXPECT_EQ(4, byLine[0].second.line.valid);
    // The 7000 µs comes from B's fourth record, added after A had appeared.
    EXPECT_EQ(7000, byLine[0].second.line.maxMicros);
    ASSERT_EQ(1u, byLine[0].second.detectors.size());
    EXPECT_EQ(1, byLine[0].second.detectors[0].address);
    EXPECT_EQ("A", byLine[1].first);
    EXPECT_EQ(2, byLine[1].second.line.framesOut);
    EXPECT_EQ(0, byLine[1].second.line.valid);
    EXPECT_EQ(2, byLine[1].second.line.silent);
    ASSERT_EQ(1u, byLine[1].second.detectors.size());
    EXPECT_EQ(2, byLine[1].second.detectors[0].address);
    EXPECT_EQ(6, journal.Health().line.framesOut);

    // Clear forgets the healths but not the line names.
    journal.Clear();
    EXPECT_TRUE(journal.HealthByLine().empty());
    journal.Add(Record(ReadRequest(2), {}, Reply::Silent), "A");
    ASSERT_EQ(1u, journal.HealthByLine().size());
    EXPECT_EQ("A", journal.HealthByLine()[0].first);
    EXPECT_EQ(1, journal.HealthByLine()[0].second.line.framesOut);
    EXPECT_EQ((std::vector<std::string>{"B", "A"}), journal.Lines());
}

// Lines on their own threads, as a scan of several ports has them, with a
// window reading meanwhile: each line's health has its own records, all of
// them, and every entry its line.
TEST(Journal, LinesOnTheirOwnThreadsKeepTheirOwnHealth)
{
    // A view of 50 entries while 900 records arrive.
    Journal journal(50);
    const int perLine = 300;
    std::vector<ExchangeObserver> observers;
    for (int line = 1; line <= 3; ++line)
        observers.push_back(journal.Observer("line" + std::to_string(line)));
    std::atomic<bool> running{true};
    // Reads health and entries while the writers run, checking each entry's line as it goes.
    std::thread reader([&] {
        while (running) {
            journal.HealthByLine();
            for (const JournalEntry& e : journal.After(0, 50))
                EXPECT_EQ("line" + std::to_string(e.record.request[0]), e.line);
        }
    });
    std::vector<std::thread> lines;
    for (int line = 1; line <= 3; ++line)
        lines.emplace_back([&, line] {
            for (int i = 0; i < perLine; ++i)
                observers[static_cast<size_t>(line - 1)](
                    Record(ReadRequest(line), i % line == 0 ? StateAnswer(line, 1) : Bytes(),
                           i % line == 0 ? Reply::Ok : Reply::Silent, 1000));
        });
    for (std::thread& t : lines)
        t.join();
    running = false;
    reader.join();
    const LineHealths byLine = journal.HealthByLine();
    ASSERT_EQ(3u, byLine.size());
    for (int line = 1; line <= 3; ++line) {
        const auto& [name, health] = byLine[static_cast<size_t>(line - 1)];
        EXPECT_EQ("line" + std::to_string(line), name);
        EXPECT_EQ(perLine, health.line.framesOut);
        // The valid count is ceil(300 / n): 300, 150 and 100.
        EXPECT_EQ((perLine + line - 1) / line, health.line.valid) << name;
        ASSERT_EQ(1u, health.detectors.size());
        EXPECT_EQ(line, health.detectors[0].address);
    }
    // The journal's overall health adds the three lines: 900 frames out.
    EXPECT_EQ(3L * perLine, journal.Health().line.framesOut);
}

}  // namespace
