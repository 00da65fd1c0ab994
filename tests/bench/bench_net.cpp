// Network lines on loopback, against the emulator (wire timing on):
//  - a scan of 247 addresses at 19200/2 on the serial line itself and
//    through ser2net in raw mode in front of it (goal: within 1.2x);
//  - a read by ulmar-cli as a whole process through each kind of line, and
//    mbpoll's Modbus TCP read of the same gateway.
//   bench_net GATEWAY ULMAR-CLI
#include "emulator/DetectorLine.h"
#include "net/NetPeers.h"
#include "site/Scan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ScanSeconds(const std::string& device, size_t& found)
{
    ScanOptions o;
    o.device = device;
    o.baudRates = {19200};
    o.stopBits = {2};
    const Clock::time_point start = Clock::now();
    const ScanOutcome out = RunScan(o, {}, nullptr);
    found = out.error == 0 ? out.findings.size() : 0;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Median whole-process time of a command, in ms, after one warm-up run.
double MedianMs(const std::string& command, int runs)
{
    std::vector<double> ms;
    for (int i = 0; i <= runs; ++i) {
        const Clock::time_point start = Clock::now();
        const int status = std::system((command + " > /dev/null 2>&1").c_str());
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (status != 0) {
            std::fprintf(stderr, "bench_net: failed: %s\n", command.c_str());
            return -1;
        }
        if (i > 0)
            ms.push_back(took);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_net GATEWAY ULMAR-CLI\n");
        return 2;
    }
    const std::string gatewayProgram = argv[1], cli = argv[2];
    emu::DetectorLine line({{1, 0x0000, 19200, 2}, {5, 0x0801, 19200, 2}, {200, 0x0800, 19200, 2}});
    line.SetWireTiming(true);
    line.Start();

    size_t foundSerial = 0, foundNet = 0;
    const double serial = ScanSeconds(line.SlavePath(), foundSerial);
    double raw = 0;
    {
        nettest::Ser2net server(line.SlavePath(), false);
        raw = ScanSeconds(server.Url(), foundNet);
    }
    std::printf("scan of 247 addresses at 19200/2: serial line %.2f s (%zu found), ser2net raw %.2f s "
                "(%zu found): %.2fx (goal: within 1.2x) %s\n",
                serial, foundSerial, raw, foundNet, raw / serial,
                raw / serial <= 1.2 && foundNet == foundSerial ? "met" : "MISSED");

    const int runs = 7;
    nettest::Gateway gateway(gatewayProgram, line.SlavePath());
    const double mbpoll = MedianMs("mbpoll -m tcp -a 5 -t 3 -r 2 -c 1 -1 -p " +
                                   std::to_string(gateway.Port()) + " 127.0.0.1", runs);
    const double viaGateway = MedianMs(cli + " read --address 5 --port " + gateway.Url(), runs);
    gateway.Stop();
    double viaRaw = 0, viaTelnet = 0;
    {
        nettest::Ser2net server(line.SlavePath(), false);
        viaRaw = MedianMs(cli + " read --address 5 --port " + server.Url(), runs);
    }
    {
        nettest::Ser2net server(line.SlavePath(), true);
        viaTelnet = MedianMs(cli + " read --address 5 --port " + server.Url(), runs);
    }
    std::printf("read of detector 5, whole process (median of %d): mbpoll via the gateway %.1f ms; "
                "ulmar-cli tcp:// %.1f ms (%.2fx), rtu+tcp:// %.1f ms (%.2fx), rfc2217:// %.1f ms "
                "(%.2fx)\n",
                runs, mbpoll, viaGateway, viaGateway / mbpoll, viaRaw, viaRaw / mbpoll, viaTelnet,
                viaTelnet / mbpoll);
    return 0;
}
