// What ulmar-cli prints: the human lines and the JSON objects.
#include "cli/CliOutput.h"

#include "detector/CommandTexts.h"
#include "detector/StateDecoding.h"
#include "site/SiteList.h"

#include <nlohmann/json.hpp>

std::string TerminalText(const std::string& text)
{
    return VisibleText(text);
}

std::string WithoutSurroundingBlanks(const std::string& text)
{
    return WithoutBlanksAround(text);
}

std::string JsonString(const std::string& text)
{
    // Names come from files: bytes that are not UTF-8 become U+FFFD, so that
    // every line stays JSON.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Puts a comma before every key but the first, telling the first from an empty body_. Each Key
// call must be followed by exactly one value appended to body_, or Text() will not be valid JSON.
void JsonObject::Key(const char* key)
{
    if (!body_.empty())
        body_ += ',';
    body_ += JsonString(key);
    body_ += ':';
}

JsonObject& JsonObject::Add(const char* key, int value)
{
    Key(key);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::Add(const char* key, bool value)
{
    Key(key);
    body_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::Add(const char* key, const std::string& value)
{
    Key(key);
    body_ += JsonString(value);
    return *this;
}

// An empty vector gives "[]"; each element goes through JsonString, so it is quoted and escaped.
JsonObject& JsonObject::Add(const char* key, const std::vector<std::string>& values)
{
    Key(key);
    body_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            body_ += ',';
        body_ += JsonString(values[i]);
    }
    body_ += ']';
    return *this;
}

// The text is appended unchecked, so the caller must pass one complete JSON value.
JsonObject& JsonObject::AddRaw(const char* key, const std::string& json)
{
    Key(key);
    body_ += json;
    return *this;
}

// Every line, the last included, ends with a line feed: the pattern, then the type text, then the
// rows in DecodeState's order.
std::string HumanState(uint16_t state)
{
    const DecodedState decoded = DecodeState(state);
    std::string out = decoded.pattern + "\n" + decoded.typeText + "\n";
    for (const char* row : decoded.rows)
        out += std::string(row) + "\n";
    return out;
}

JsonObject JsonLink(const LinkPoint& at)
{
    JsonObject o;
    o.Add("address", at.address).Add("speed", at.speed).Add("stop_bits", at.stopBits);
    return o;
}

// Only the type and the rows are trimmed; the bit pattern goes out as decoded. The raw state is
// written as an int, 0 to 65535, so 5 gives "state":5.
JsonObject JsonState(const LinkPoint& at, uint16_t state)
{
    const DecodedState decoded = DecodeState(state);
    std::vector<std::string> lines;
    for (const char* row : decoded.rows)
        lines.push_back(WithoutSurroundingBlanks(row));
    JsonObject o = JsonLink(at);
    o.Add("state", static_cast<int>(state))
        .Add("bits", decoded.pattern)
        .Add("type", WithoutSurroundingBlanks(decoded.typeText))
        .Add("lines", lines);
    return o;
}

// Keys in this order: {"address":5,"speed":19200,"stop_bits":2,"done":true,"text":"..."}.
JsonObject JsonDone(const LinkPoint& at, bool done, const std::string& text)
{
    JsonObject o = JsonLink(at);
    o.Add("done", done).Add("text", WithoutSurroundingBlanks(text));
    return o;
}

JsonObject JsonPort(const std::string& name, const std::string& device,
                    const std::string& description)
{
    JsonObject o;
    o.Add("name", name).Add("device", device).Add("description", description);
    return o;
}

std::string HumanLink(const LinkPoint& at)
{
    return "Адрес " + std::to_string(at.address) + ", " + std::to_string(at.speed) +
           " бит/сек, СтопБитов " + std::to_string(at.stopBits);
}
