// Modbus TCP answers as a gateway's bytes reach the framer: the input is the
// stream, read in segments no longer than the reader asks for (their sizes
// picked by the input's first byte), each whole frame judged as the answer
// to a state read of unit 5 under transaction 0x0102. A frame never grows
// beyond its header's length or 260 bytes, a header no gateway sends breaks
// the stream at once, and only a frame under the request's transaction and
// unit can be an answer.
#include "detector/NetExchange.h"
#include "fuzz/FuzzSupport.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t segment = 1 + data[0] % 32;
    const std::vector<uint8_t> request = {0x04, 0x00, 0x01, 0x00, 0x01};
    const uint16_t transaction = 0x0102;
    TcpAnswerReader reader;
    size_t at = 1;
    while (at < size) {
        FUZZ_CHECK(reader.Now() == TcpAnswerReader::State::Reading);
        const size_t missing = reader.Missing();
        FUZZ_CHECK(missing > 0);
        const size_t n = std::min({segment, missing, size - at});
        const std::vector<uint8_t> piece(data + at, data + at + n);  // exact size: overreads show
        reader.Take(piece.data(), piece.size());
        at += n;
        const std::vector<uint8_t>& frame = reader.Frame();
        FUZZ_CHECK(frame.size() <= static_cast<size_t>(kTcpMaxFrameBytes));
        if (reader.Now() == TcpAnswerReader::State::Reading)
            continue;
        FUZZ_CHECK(reader.Missing() == 0);
        FUZZ_CHECK(frame.size() >= static_cast<size_t>(kTcpHeaderBytes));
        const unsigned protocol = frame[2] << 8 | frame[3];
        const unsigned length = frame[4] << 8 | frame[5];
        if (reader.Now() == TcpAnswerReader::State::Broken) {
            FUZZ_CHECK(frame.size() == static_cast<size_t>(kTcpHeaderBytes));
            FUZZ_CHECK(protocol != 0 || length < 2 || length > 254);
            return 0;  // the stream is out of step: nothing more of it is read
        }
        FUZZ_CHECK(protocol == 0 && length >= 2 && length <= 254);
        FUZZ_CHECK(frame.size() == 6 + length);
        Exchange e;
        const bool ours = TcpAnswerExchange(transaction, 5, request, frame, e);
        FUZZ_CHECK(ours == ((frame[0] << 8 | frame[1]) == transaction));
        if (ours) {
            switch (e.reply) {
            case Reply::Ok:
                FUZZ_CHECK(frame.size() == 11 && frame[6] == 5 && frame[7] == 0x04 && frame[8] == 2);
                FUZZ_CHECK(e.value == (frame[9] << 8 | frame[10]));
                break;
            case Reply::Exception:
                FUZZ_CHECK(frame.size() == 9 && frame[6] == 5 && frame[7] == 0x84);
                FUZZ_CHECK(e.exceptionCode == frame[8] && frame[8] != 0x0A && frame[8] != 0x0B);
                break;
            case Reply::Silent:  // the gateway's "nobody answered"
                FUZZ_CHECK(frame.size() == 9 && frame[6] == 5 && frame[7] == 0x84);
                FUZZ_CHECK(frame[8] == 0x0A || frame[8] == 0x0B);
                break;
            case Reply::Garbled: break;
            case Reply::LineError: FUZZ_CHECK(false); break;
            }
        }
        reader.Clear();
    }
    return 0;
}
