// A Modbus TCP gateway for the tests, in front of a serial line: Modbus TCP
// in, RTU frames out one at a time at a fixed setting, the answer's PDU back
// under the request's header. Nothing valid within the wait: exception 0x0B
// (the target did not answer). Unit 0 goes out as a broadcast and gets no
// answer. One client at a time, as small gateways accept.
//
//   ulmar-test-gateway PORT DEVICE SPEED STOPBITS [WAIT_MS]
//
// Prints "ready" on stdout once it listens on 127.0.0.1:PORT.
#include <modbus/modbus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

bool SendAll(int s, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The TCP answer: the request's transaction and unit, this PDU.
std::vector<uint8_t> Answer(const uint8_t* query, const uint8_t* pdu, size_t length)
{
    std::vector<uint8_t> out{query[0], query[1], 0, 0, static_cast<uint8_t>((length + 1) >> 8),
                             static_cast<uint8_t>((length + 1) & 0xFF), query[6]};
    out.insert(out.end(), pdu, pdu + length);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PORT DEVICE SPEED STOPBITS [WAIT_MS]\n", argv[0]);
        return 2;
    }
    const int waitMs = argc > 5 ? std::atoi(argv[5]) : 100;
    modbus_t* rtu = modbus_new_rtu(argv[2], std::atoi(argv[3]), 'N', 8, std::atoi(argv[4]));
    modbus_t* tcp = modbus_new_tcp("127.0.0.1", std::atoi(argv[1]));
    if (rtu == nullptr || tcp == nullptr || modbus_connect(rtu) == -1) {
        std::fprintf(stderr, "gateway: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_set_response_timeout(rtu, 0, static_cast<uint32_t>(waitMs) * 1000);
    modbus_set_byte_timeout(rtu, 0, 20000);
    const int listener = modbus_tcp_listen(tcp, 1);
    if (listener == -1) {
        std::fprintf(stderr, "gateway: listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        int listening = listener;
        const int s = modbus_tcp_accept(tcp, &listening);
        if (s == -1)
            continue;
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int n = modbus_receive(tcp, query);
            if (n == 0)
                continue;  // a request for another unit id: libmodbus filters none in TCP
            if (n < 0)
                break;     // the client went away
            const int unit = query[6];
            modbus_flush(rtu);
            modbus_set_slave(rtu, unit);
            if (modbus_send_raw_request(rtu, query + 6, n - 6) == -1)
                break;
            if (unit == 0) {
                usleep(20000);  // a broadcast has no answer; let it leave the port
                continue;
            }
            uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
            const int got = modbus_receive_confirmation(rtu, rsp);
            std::vector<uint8_t> out;
            if (got >= 4) {
                out = Answer(query, rsp + 1, static_cast<size_t>(got - 3));  // no slave, no CRC
            } else {
                const uint8_t exception[] = {static_cast<uint8_t>(query[7] | 0x80), 0x0B};
                out = Answer(query, exception, sizeof exception);
            }
            if (!SendAll(s, out))
                break;
        }
        ::close(s);
    }
}
