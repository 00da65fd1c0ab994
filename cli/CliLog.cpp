// The commissioning log's lines, the local time with its offset and the time left.
#include "cli/CliLog.h"

#include "cli/CliOutput.h"
#include "cli/Console.h"
#include "detector/StateDecoding.h"
#include "site/SiteList.h"

#include <cstdio>
#include <cstdlib>

std::string CsvField(const std::string& text)
{
    return CsvQuoted(text);
}

const char* const kLogByEcho = "echo";
const char* const kLogByRead = "read_only";

const char* LogHeader()
{
    return "time,port,address,speed,stop_bits,type,state,status\n";
}

std::string LogLine(const LogEntry& e)
{
    const DecodedState decoded = DecodeState(e.state);
    return CsvField(e.time) + "," + CsvField(e.port) + "," + std::to_string(e.address) + "," +
           std::to_string(e.speed) + "," + std::to_string(e.stopBits) + "," +
           CsvField(WithoutSurroundingBlanks(decoded.typeText)) + "," + std::to_string(e.state) +
           "," + CsvField(e.status != nullptr ? e.status : "") + "\n";
}

std::string Iso8601(std::time_t when)
{
    long offset = 0;
    const std::tm local = LocalTime(when, offset);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // strftime's %z has no colon ("+0100"); the extended form wants one.
    const long minutes = std::labs(offset) / 60;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return std::string(text) + zone;
}

std::string TimeLeftText(long long micros)
{
    long long s = micros <= 0 ? 0 : (micros + 999999) / 1000000;
    char text[48];
    if (s < 60)
        std::snprintf(text, sizeof text, "осталось %lld с", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "осталось %lld мин %02lld с", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "осталось %lld ч %02lld мин", s / 3600, (s % 3600) / 60);
    return text;
}
