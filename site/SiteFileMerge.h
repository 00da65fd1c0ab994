// Records between files: two site files of one site merged into a third
// (`ulmar-cli site merge A B -o C`), and the site list CSV into and out of a
// site file (`site import`, `site export`) through site/SiteList.h's own
// reader and writer.
//
// The merge reads A and B as Open(Read) checks them (neither is changed),
// and writes C whole as a temporary file beside it, moved into place at the
// end; C must not be there yet. What the files share is kept once: lines by
// port, detectors by port, address and setting, walks, runs and
// commissioning steps by their random ids, events by (run, seq). A's list
// order comes first, then B's detectors that A has not. A detector named
// differently in the two keeps A's name, and a warning names both. Walk
// marks of one detector in one walk: the earliest fire and fault, and the
// reset of the record that saw the detector last.
//
// The current walk: when the two files' current walks are one, it is that
// one; when one file has moved on to a newer walk that the other knows
// nothing of, the newer one. When each file began its own walk, knowing
// nothing of the other's (two laptops, each making its file from the same
// list), the two are one walk in C, from the earlier start, and a warning
// says so.
#ifndef ULMAR_SITE_SITEFILEMERGE_H
#define ULMAR_SITE_SITEFILEMERGE_H

#include "site/SiteFile.h"

#include <cstdint>
#include <string>
#include <vector>

struct SiteMerge {
    SiteResult result;                  // of C; a refusal of A or B names that file
    std::vector<std::string> warnings;  // UTF-8, one sentence each
    uint64_t eventsA = 0;
    uint64_t eventsB = 0;
    uint64_t events = 0;  // in C: each event once
};

SiteMerge MergeSiteFiles(const std::string& a, const std::string& b, const std::string& out,
                         const std::string& program);

struct SiteListImport {
    std::string listError;  // the list's own fault ("строка 3: ..."), when it is refused
    SiteResult result;      // the file's
    size_t detectors = 0;
    bool Ok() const { return listError.empty() && result.Ok(); }
};

// A site list or a scan's JSON lines (ParseTargetsFile) becomes the site's
// list (SiteFile::ReplaceSite): its detectors, their order and names.
SiteListImport ImportSiteList(SiteFile& file, const std::string& text);
// The site list as SiteListCsv writes it.
SiteResult ExportSiteList(const SiteFile& file, std::string& csv);

#endif
