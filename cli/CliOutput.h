// What ulmar-cli prints: human lines with the window's texts, or one JSON object a line.

// Plain functions; every text is UTF-8.
#ifndef ULMAR_CLI_CLIOUTPUT_H
#define ULMAR_CLI_CLIOUTPUT_H

#include <cstdint>
#include <string>
#include <vector>

// A name from a file for a terminal line: control characters and bytes
// that are not UTF-8 shown as escapes (VisibleText), never acted on.
std::string TerminalText(const std::string& text);

// The text without the blanks the window puts around it (tab, line feed,
// carriage return, space); inner ones stay.
std::string WithoutSurroundingBlanks(const std::string& text);

// A JSON string literal, quotes included. UTF-8 passes through unchanged,
// control characters are escaped, a byte that is not UTF-8 becomes U+FFFD.
std::string JsonString(const std::string& text);

// Builds one JSON object, keys in the order they are added, no blanks.
class JsonObject {
public:
    JsonObject& Add(const char* key, int value);
    JsonObject& Add(const char* key, bool value);
    JsonObject& Add(const char* key, const std::string& value);
    JsonObject& Add(const char* key, const char* value) { return Add(key, std::string(value)); }
    JsonObject& Add(const char* key, const std::vector<std::string>& values);
    // A value that is JSON already (an array of objects).
    JsonObject& AddRaw(const char* key, const std::string& json);
    std::string Text() const { return "{" + body_ + "}"; }

private:
    void Key(const char* key);
    std::string body_;
};

struct LinkPoint {
    int address;
    int speed;
    int stopBits;
};

// A read: the bit pattern, the type and the state lines, one a line.
std::string HumanState(uint16_t state);
// The same keys as a read, without the state (a scan's exception or garbled answer).
JsonObject JsonLink(const LinkPoint& at);
JsonObject JsonState(const LinkPoint& at, uint16_t state);
// A write or a standby: the values it addressed or set, done, its text.
JsonObject JsonDone(const LinkPoint& at, bool done, const std::string& text);
JsonObject JsonPort(const std::string& name, const std::string& device,
                    const std::string& description);

// "Адрес 5, 19200 бит/сек, СтопБитов 2": where a detector answered.
std::string HumanLink(const LinkPoint& at);

#endif
