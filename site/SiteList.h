// Where the monitor's targets come from: a site list (CSV), the JSON lines
// of `ulmar-cli scan --json`, or an address range at one setting. Plain
// functions; files are read and written by the caller, only when asked.
//
// Site list: UTF-8, the header `address,speed,stop_bits,name`, one detector
// a line; a name may hold commas, quotes and line breaks (RFC 4180 quoting);
// one that begins as a formula is written after a quote, and read without it
// (CsvQuoted, CsvFieldText).
// A site of several lines has a port column first:
// `port,address,speed,stop_bits,name` (a blank port: the run's own).
// Both kinds are refused at the first wrong record, with its line.
#ifndef ULMAR_SITE_SITELIST_H
#define ULMAR_SITE_SITELIST_H

#include "site/MonitorRules.h"
#include "site/Scan.h"

#include <cstddef>
#include <string>
#include <vector>

// A site list of every address at every setting is a few hundred
// kilobytes: a bigger file is no list of targets. Readers read at most one
// byte more than this, never a whole file.
constexpr size_t kTargetsFileLimit = 1024 * 1024;

struct TargetParse {
    bool ok = false;
    std::string error;  // one line, UTF-8, when !ok ("строка 3: ...")
    std::vector<MonitorTarget> targets;
};

// One CSV text field, quoted when it must be. A text that a spreadsheet
// would run as a formula (it begins with '=', '+', '-', '@', a tab or a
// carriage return, after any quotes) gets a quote (') first, inside the
// field's quotes: "'=HYPERLINK(...)". Numbers are no text: the tool's own
// numeric columns are written as they are, a minus and all.
std::string CsvQuoted(const std::string& text);
// The text of a field as CsvQuoted wrote it: the quote it put before a
// formula taken off again, so that a site list reads back the names it was
// written with (a name that begins with a quote itself included).
std::string CsvFieldText(const std::string& field);
// One CSV field that keeps its record on one line: control characters
// shown as with VisibleText, then quoted (the event log, the report).
std::string CsvOneLine(const std::string& text);
// RFC 4180 records (fields), line breaks inside quotes kept; false on an
// unclosed quote.
bool SplitCsv(const std::string& text, std::vector<std::vector<std::string>>& records);

// A name from a file as a terminal or a one-line record may show it: line
// breaks, escapes and other control characters (C0, DEL, C1), the
// bidirectional controls (U+202A-U+202E, U+2066-U+2069) and bytes that are
// not UTF-8 become visible escapes (\n, \t, \x1b, \u009b, \u202e, \xff);
// the rest, Cyrillic included, is unchanged.
std::string VisibleText(const std::string& text);
// Whole UTF-8: no stray, overlong or surrogate sequences.
bool ValidUtf8(const std::string& text);

// With the port column when any target names its port.
std::string SiteListCsv(const std::vector<MonitorTarget>& targets);
// Names are UTF-8 (a list saved in another code page is refused).
TargetParse ParseSiteList(const std::string& text);
// The ok rows of a scan's JSON lines, each at its own speed and stop bits
// (and its port, when a scan of several lines named it); exception and
// garbled rows are left out. address, speed and stop_bits are whole
// numbers, status and port strings, or the line is wrong.
TargetParse ParseScanJson(const std::string& text);
// Either of the two, told by the first character that is not a blank;
// refused past kTargetsFileLimit.
TargetParse ParseTargetsFile(const std::string& text);

// "1-30", "1,5,17", "1-5,9": addresses 1..247, each once, in the order
// given. Empty result and false on anything else.
bool ParseAddressList(const std::string& text, std::vector<int>& addresses);
std::vector<MonitorTarget> TargetsAt(const std::vector<int>& addresses, LinkSetting setting);
// The scan's proper answers, each where it answered (the window's last
// scan), on the line it was found on (its port: the device scanned).
std::vector<MonitorTarget> TargetsFromScan(const std::vector<ScanFinding>& findings);

// Two targets at one address and setting on one line (the same port): the
// second would never be told apart. -1 when there is none, else the index
// of the second.
int DuplicateTarget(const std::vector<MonitorTarget>& targets);

#endif
