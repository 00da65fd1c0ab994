// A second program on a site file, for the tests that need one:
//   site_file_writer hold FILE     opens FILE for writing, prints "ready" (or
//                                  the refusal) and holds it until its input ends
//   site_file_writer write FILE    opens or makes FILE, begins a run of 30
//                                  detectors and hands events to a SiteFileSink
//                                  without end; prints "RUN/SEQ" of each event
//                                  once the sink says it is kept
#include "site/SiteFile.h"
#include "site/SiteFileSink.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int Hold(const std::string& path)
{
    SiteOpening o = SiteFile::Open(path, SiteAccess::Write, "site_file_writer");
    if (!o.result.Ok()) {
        std::printf("refused %s\n", o.result.message.c_str());
        std::fflush(stdout);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

int Write(const std::string& path)
{
    SiteOpening o = SiteFile::Open(path, SiteAccess::Write, "site_file_writer");
    if (!o.result.Ok()) {
        std::fprintf(stderr, "%s\n", o.result.message.c_str());
        return 1;
    }
    std::vector<MonitorTarget> targets;
    for (int a = 1; a <= 30; ++a)
        targets.push_back({a, {19200, 2}, "Д" + std::to_string(a), "/dev/ttyUSB0"});
    SiteRun run;
    const SiteResult begun = o.file->BeginRun(targets, std::chrono::system_clock::now(), false, run);
    if (!begun.Ok()) {
        std::fprintf(stderr, "%s\n", begun.message.c_str());
        return 1;
    }
    const std::string uid = run.uid;
    SiteFileSink::Options options;
    options.shown = [&](const SiteRecord& r, bool kept) {
        if (kept && r.kind == SiteRecordKind::Event) {
            std::printf("%s/%llu\n", uid.c_str(), static_cast<unsigned long long>(r.seq));
            std::fflush(stdout);
        }
    };
    SiteFileSink sink(std::move(o.file), run, options);
    uint16_t state = 0x0800;
    for (unsigned long i = 0;; ++i) {
        MonitorEvent e;
        e.kind = MonitorEventKind::Change;
        e.time = std::chrono::system_clock::now();
        e.target = i % targets.size();
        e.address = targets[e.target].address;
        e.setting = targets[e.target].setting;
        e.oldState = state;
        state ^= 0x0001;  // fire and back
        e.state = state;
        sink.Add(SiteRecord::Of(e));
        if (i % 7 == 0) {
            WalkRecord w;
            w.fireSeen = true;
            w.fireAt = e.time;
            sink.Add(SiteRecord::WalkOf(e.target, w));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0)
        return Hold(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "write") == 0)
        return Write(argv[2]);
    std::fprintf(stderr, "usage: site_file_writer hold|write FILE\n");
    return 2;
}
