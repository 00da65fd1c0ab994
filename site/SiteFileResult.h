// What came of an operation on a site file (site/SiteFile.h): a typed fault
// and the sentence the user reads, in Russian, naming the file.
#ifndef ULMAR_SITE_SITEFILERESULT_H
#define ULMAR_SITE_SITEFILERESULT_H

#include <string>

enum class SiteFault {
    None,
    NotFound,      // no such file (opened for reading)
    NotSiteFile,   // a folder, an empty file, random bytes, another program's database
    NewerVersion,  // written by a newer version of the program: left alone
    Damaged,       // truncated, failed its integrity check, tables not as written
    Busy,          // another program keeps it (the message names it)
    DiskFull,
    ReadOnly,      // the file or its medium cannot be written
    Removed,       // deleted or moved away while open
    IoError,       // the medium failed (a USB stick pulled out...)
    QueueFull,     // the writer could not keep up: records dropped (site/SiteFileSink.h)
    Exists,        // a new file was asked for where one is
};

struct SiteResult {
    SiteFault fault = SiteFault::None;
    std::string message;  // UTF-8, one or two sentences; empty when all went well
    bool Ok() const { return fault == SiteFault::None; }
};

inline SiteResult SiteOk() { return {}; }
// The fault's own words about the file at path (as given, shown escaped);
// detail, when not empty, goes in brackets before the full stop (the
// system's words, who holds the file, the versions).
std::string SiteFaultText(SiteFault fault, const std::string& path,
                          const std::string& detail = std::string());
SiteResult SiteFailure(SiteFault fault, const std::string& path,
                       const std::string& detail = std::string());

#endif
