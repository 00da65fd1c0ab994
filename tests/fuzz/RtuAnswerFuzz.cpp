// The bytes that came for a request, as every request checks them (slave,
// function, length, CRC; a write's echo): the first input byte picks the
// request, the rest is what came off the line. The emulator's own CRC, a
// second implementation, checks the detector side's.
#include "detector/RtuFrame.h"
#include "emulator/ModbusFrame.h"
#include "fuzz/FuzzSupport.h"

#include <vector>

namespace {

struct Kind {
    std::vector<uint8_t> pdu;
    size_t normalBytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const Kind kinds[] = {
        {{0x04, 0x00, 0x01, 0x00, 0x01}, 7},  // the state read
        {{0x06, 0x00, 0x02, 0x05, 0x85}, 8},  // a link write
        {{0x06, 0x00, 0x02, 0x07, 0x05}, 8},  // a standby
    };
    const Kind& kind = kinds[data[0] % 3];
    const int slave = 1 + (data[0] >> 2) % 247;
    const std::vector<uint8_t> request = RtuFrame(slave, kind.pdu);
    FUZZ_CHECK(emu::HasValidCrc(request));
    const std::vector<uint8_t> answer(data + 1, data + size);  // exact size: overreads show
    FUZZ_CHECK(Crc16(answer.data(), answer.size()) == emu::Crc16(answer.data(), answer.size()));

    const AnswerCheck c = CheckAnswer(request.data(), request.size(), answer.data(), answer.size());
    const size_t expected =
        AnswerLength(answer.data(), answer.size(), kind.pdu[0], kind.normalBytes);
    switch (c.kind) {
    case AnswerKind::Valid:
        FUZZ_CHECK(answer.size() == kind.normalBytes && expected == answer.size());
        FUZZ_CHECK(answer[0] == slave && answer[1] == kind.pdu[0]);
        FUZZ_CHECK(emu::HasValidCrc(answer));
        if (kind.pdu[0] == 0x06)
            FUZZ_CHECK(answer == request);  // a write is confirmed by its own echo only
        else
            FUZZ_CHECK(answer[2] == 2 && c.value == (answer[3] << 8 | answer[4]));
        break;
    case AnswerKind::Exception:
        FUZZ_CHECK(answer.size() == 5 && expected == 5);
        FUZZ_CHECK(answer[0] == slave && answer[1] == (kind.pdu[0] | 0x80));
        FUZZ_CHECK(emu::HasValidCrc(answer) && c.exceptionCode == answer[2]);
        break;
    case AnswerKind::Invalid:
        FUZZ_CHECK(!answer.empty());
        break;
    case AnswerKind::None:
        FUZZ_CHECK(answer.empty());
        break;
    }
    return 0;
}
