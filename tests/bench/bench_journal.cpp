// What the journal costs per exchange, without a line: a read's record added
// to the journal alone (as the journal window has it), and with both files
// of ulmar-cli's --trace and --capture.
//   bench_journal DIR
#include "site/ExchangeMeaning.h"
#include "site/Journal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

ExchangeRecord ReadRecord()
{
    auto frame = [](std::vector<uint8_t> b) {
        const uint16_t crc = ModbusCrc(b.data(), b.size());
        b.push_back(static_cast<uint8_t>(crc & 0xFF));
        b.push_back(static_cast<uint8_t>(crc >> 8));
        return b;
    };
    ExchangeRecord r;
    r.sentAt = std::chrono::system_clock::now();
    r.answeredAt = r.sentAt + std::chrono::microseconds(7500);
    r.setting = {19200, 2};
    r.address = 5;
    r.request = frame({5, 4, 0, 1, 0, 1});
    r.answer = frame({5, 4, 2, 8, 1});
    r.outcome.reply = Reply::Ok;
    r.outcome.value = 0x0801;
    r.outcome.responseMicros = 4000;
    return r;
}

// Median and worst of n single adds, in microseconds; the records go to
// the lines in turn.
void Measure(const char* what, Journal& journal, int n,
             const std::vector<std::string>& lines = {std::string()})
{
    const ExchangeRecord record = ReadRecord();
    std::vector<double> times;
    times.reserve(n);
    for (int i = 0; i < n; ++i) {
        const std::string& line = lines[static_cast<size_t>(i) % lines.size()];
        const Clock::time_point start = Clock::now();
        journal.Add(record, line);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("  %-46s median %6.2f us   p99 %7.2f us   max %8.1f us   (n=%d)\n", what,
                times[times.size() / 2], times[times.size() * 99 / 100], times.back(), n);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : "/tmp";
    const int n = 20000;
    {
        Journal journal;  // the window's: kept in memory, no file
        Measure("one read's record, journal window's journal", journal, n);
    }
    {
        Journal journal(1);
        std::string error;
        auto trace = OpenTextTrace(dir + "/bench-trace.txt", error);
        auto capture = OpenCapture(dir + "/bench-capture.pcap", error);
        if (!trace || !capture) {
            std::fprintf(stderr, "bench_journal: %s\n", error.c_str());
            return 1;
        }
        journal.AddSink(std::move(trace));
        journal.AddSink(std::move(capture));
        Measure("one read's record, --trace and --capture files", journal, n);
        journal.Finish();
    }
    {
        // A scan of two ports: each line's own health, a pcapng capture.
        Journal journal(1);
        std::string error;
        journal.AddSink(OpenTextTrace(dir + "/bench-trace.txt", error));
        journal.AddSink(OpenCapture(dir + "/bench-capture.pcap", error));
        const std::vector<std::string> lines{"/dev/ttyUSB0", "/dev/ttyUSB1"};
        for (const std::string& line : lines)
            journal.Observer(line);
        Measure("two lines' records, --trace and --capture", journal, n, lines);
        journal.Finish();
    }
    std::remove((dir + "/bench-trace.txt").c_str());
    std::remove((dir + "/bench-capture.pcap").c_str());
    {
        // A long monitor run: the window asks for the health every 500 ms,
        // under the journal's lock.
        Journal journal(1);
        ExchangeRecord record = ReadRecord();
        const int answers = 1000000;
        for (int i = 0; i < answers; ++i) {
            record.outcome.responseMicros = 3000 + static_cast<long>((i * 7919LL) % 9000);
            journal.Add(record);
        }
        const Clock::time_point start = Clock::now();
        const LineHealth health = journal.Health();
        std::printf("  %-46s %8.1f us   (median %ld us)\n", "health after a million answers",
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count(),
                    health.line.medianMicros);
    }
    return 0;
}
