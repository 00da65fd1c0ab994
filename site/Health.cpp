// The line's health: per-detector and whole-line tallies of the exchanges, and hints.
#include "site/Health.h"

#include "site/ExchangeMeaning.h"

#include <algorithm>

namespace {

// A scan asks hundreds of addresses once each: only those that sent bytes
// get a row then.
constexpr size_t kAllRowsUpTo = 16;

// Rounds to the nearest millisecond rather than truncating: 40499 µs gives (40499 + 500) / 1000 =
// 40 мс, and 40500 µs gives 41 мс.
std::string Ms(long micros)
{
    return std::to_string((micros + 500) / 1000) + " мс";
}

// Builds the form that follows «при»: a count of 1 takes the singular and any other count the
// plural, so 2 gives «2 стоп-битах».
std::string StopBitsAt(int bits)
{
    return std::to_string(bits) + (bits == 1 ? " стоп-бите" : " стоп-битах");
}

// Each check below stands on its own, so one row can collect several hints. The two maps are keyed
// by (speed, stop bits) and hold how often each setting was asked and how often it got a valid
// answer.
void AddHints(HealthRow& row, const std::map<std::pair<int, int>, long>& validBySetting,
              const std::map<std::pair<int, int>, long>& askedBySetting, bool modbusTcp)
{
    auto& hints = row.hints;
    // Behind a gateway the tool sees no serial side: no word of speeds or
    // terminators there, the gateway frames and checks it.
    const char* holder = modbusTcp ? "шлюза" : "преобразователя";
    // The row has bytes, but none of them made a valid answer, an exception or a late whole
    // answer. So nothing that came back parsed as an answer at all.
    if (row.framesIn > 0 && row.valid == 0 && row.exceptions == 0 && row.late == 0)
        hints.push_back(modbusTcp
                            ? "Шлюз отвечает, но ни одного верного ответа: возможно, по этому "
                              "адресу и порту не шлюз Modbus TCP."
                            : "Байты приходят, но ни одного верного ответа: возможно, не та "
                              "скорость или стоп-биты, или на линии нет терминатора.");
    // A late answer is also counted as garbled, so late > 0 with no valid answer means answers
    // arrive only after the wait. Otherwise the hint needs the quickest valid answer to exceed
    // kLongWaitMicros: a minimum of 52300 µs reads «не раньше 52 мс».
    if (row.late > 0 && row.valid == 0)
        hints.push_back(std::string("Ответы приходят только после долгого ожидания: возможно, "
                                    "задержка ") +
                        holder + "; помогает большее время ожидания.");
    else if (row.valid > 0 && row.minMicros > kLongWaitMicros)
        hints.push_back("Ответы приходят только после долгого ожидания (не раньше " +
                        Ms(row.minMicros) + "): возможно, задержка " + holder + ".");
    // Raised only beside valid answers, because a row with no valid answer already got one of the
    // hints above. The garbled count here includes the late ones.
    if (row.valid > 0 && row.garbled > 0)
        hints.push_back(
            modbusTcp ? "Часть ответов не разобрана (" + std::to_string(row.garbled) + " из " +
                            std::to_string(row.framesIn) +
                            "): неверный заголовок, ответ на другой запрос или другого адреса."
                      : "Часть ответов искажена (" + std::to_string(row.garbled) + " из " +
                            std::to_string(row.framesIn) +
                            "): возможны помехи, плохой контакт или два извещателя на одном "
                            "адресе.");
    if (modbusTcp)
        return;  // the gateway fixes the setting
    // Compares each setting that got a valid answer with the same speed at the other stop-bit
    // count: 1 against 2, and anything else against 1. For example, 9600/1 with 5 valid answers
    // and 9600/2 asked 3 times with none gives «Отвечает только при 1 стоп-бите (9600 бит/с); при
    // 2 стоп-битах верного ответа нет.»
    for (const auto& [setting, valid] : validBySetting) {
        if (valid == 0)
            continue;
        const std::pair<int, int> other{setting.first, setting.second == 1 ? 2 : 1};
        const auto asked = askedBySetting.find(other);
        const auto answered = validBySetting.find(other);
        if (asked != askedBySetting.end() && asked->second > 0 &&
            (answered == validBySetting.end() || answered->second == 0))
            hints.push_back("Отвечает только при " + StopBitsAt(setting.second) + " (" +
                            std::to_string(setting.first) + " бит/с); при " +
                            StopBitsAt(other.second) + " верного ответа нет.");
    }
}

}  // namespace

// Below 128 µs there is one bucket per microsecond, and negatives fall into bucket 0. Above that,
// the bucket is found from the highest set bit and the six bits under it. For 1000 µs the top bit
// is 9, the shift is 3, and 1000 >> 3 = 125 gives sub 61, so the bucket is 128 + 2·64 + 61 = 317,
// covering 1000..1007.
int ResponseTimes::BucketOf(long micros)
{
    if (micros < 128)
        return static_cast<int>(std::max(0L, micros));
    int power = 7;
    // Caps the search so that power + 1 stays below the width of long and every shift stays
    // defined: the cap is 30 for a 32-bit long and 62 for a 64-bit one.
    const int top = static_cast<int>(sizeof micros * 8) - 2;  // a 32-bit long on Windows
    while (power < top && (micros >> (power + 1)) != 0)
        ++power;
    const int shift = power - 6;
    const int sub = static_cast<int>(micros >> shift) - 64;  // 0..63
    return 128 + (power - 7) * 64 + sub;
}

// Inverts BucketOf and returns the middle of the bucket's span. Bucket 317 gives power 9 and shift
// 3, so lower = (64 + 61) << 3 = 1000, and adding 4 gives 1004.
long ResponseTimes::MiddleOf(int bucket)
{
    if (bucket < 128)
        return bucket;
    const int power = 7 + (bucket - 128) / 64;
    const int shift = power - 6;
    const long lower = static_cast<long>(64 + (bucket - 128) % 64) << shift;
    return lower + (1L << (shift - 1));
}

// The minimum and maximum stay exact for every value. The first kExactTimes values are kept as
// they are. The next value moves all of them into buckets and frees their memory, and from then on
// every value goes straight to a bucket.
void ResponseTimes::Add(long micros)
{
    if (micros < 0)
        return;
    low = count == 0 ? micros : std::min(low, micros);
    high = count == 0 ? micros : std::max(high, micros);
    ++count;
    if (buckets.empty() && exact.size() < kExactTimes) {
        exact.push_back(micros);
        return;
    }
    // This runs only once: after the move, buckets is no longer empty, so exact stays empty and
    // this loop has nothing to do.
    for (const long t : exact)
        ++buckets[BucketOf(t)];
    exact.clear();
    exact.shrink_to_fit();
    ++buckets[BucketOf(micros)];
}

void ResponseTimes::Clear()
{
    *this = ResponseTimes();
}

// Walks the buckets in ascending order, since std::map is sorted, adding up counts until the rank
// falls inside one. That bucket's middle is clamped into [low, high], so an estimate never leaves
// the values actually seen. A rank beyond count gives high.
long ResponseTimes::ValueAt(long rank) const
{
    long seen = 0;
    for (const auto& [bucket, n] : buckets) {
        seen += n;
        if (rank < seen)
            return std::min(high, std::max(low, MiddleOf(bucket)));
    }
    return high;
}

long ResponseTimes::Median() const
{
    if (count == 0)
        return -1;
    // After nth_element, no element before the middle is larger than the middle one, so the
    // largest of them is the other middle value. For {10, 40, 20, 30}, the middle is 30 and the
    // largest before it is 20, giving (30 + 20) / 2 = 25; the division truncates.
    if (!exact.empty()) {
        std::vector<long> times = exact;
        const size_t middle = times.size() / 2;
        std::nth_element(times.begin(), times.begin() + middle, times.end());
        long median = times[middle];
        if (times.size() % 2 == 0)
            median = (median + *std::max_element(times.begin(), times.begin() + middle)) / 2;
        return median;
    }
    // Once the values are in buckets, an odd count takes rank count/2. An even count averages two
    // ranks, so 600 values use ranks 299 and 300.
    if (count % 2 != 0)
        return ValueAt(count / 2);
    return (ValueAt(count / 2 - 1) + ValueAt(count / 2)) / 2;
}

// Counts one addressed record into a row and into its setting. Every record counts as a frame out,
// and only records with bytes count as frames in. A setting counts as asked every time but as
// valid only on Ok. The modbusTcp flag takes the framing of the latest record counted.
void HealthTally::Count(Counts& c, const ExchangeRecord& record, bool late)
{
    HealthRow& row = c.row;
    c.modbusTcp = record.framing == RecordFraming::ModbusTcp;
    ++row.framesOut;
    if (!record.answer.empty())
        ++row.framesIn;
    Setting& s = c.bySetting[{record.setting.baudRate, record.setting.stopBits}];
    ++s.asked;
    switch (record.outcome.reply) {
    case Reply::Ok:
        ++row.valid;
        ++s.valid;
        break;
    case Reply::Exception:
        ++row.exceptions;
        break;
    case Reply::Garbled:
        ++row.garbled;
        // A garbled answer that is still a whole, well-formed answer came after the wait, so it
        // counts both as garbled and as late.
        row.late += late ? 1 : 0;
        break;
    case Reply::Silent:
        ++row.silent;
        break;
    case Reply::LineError:
        ++row.lineErrors;
        break;
    }
    // Only Ok and exception answers give response times. Late or garbled answers do not, so the
    // minimum, median and maximum describe answers that were on time.
    const bool timed = record.outcome.reply == Reply::Ok || record.outcome.reply == Reply::Exception;
    if (timed && record.outcome.responseMicros >= 0)
        c.times.Add(record.outcome.responseMicros);
}

void HealthTally::Add(const ExchangeRecord& given)
{
    // One set of rules for both framings: a Modbus TCP record is read as
    // its unit id and PDU, and a gateway's word that nobody answered is no
    // byte from the line.
    const bool tcp = given.framing == RecordFraming::ModbusTcp;
    // The copy is made only for Modbus TCP records; an RTU record is read in place through the
    // reference below.
    ExchangeRecord viewed;
    if (tcp) {
        viewed = given;
        RtuView v = RtuViewOf(given);
        viewed.request = std::move(v.request);
        // A gateway's "nobody answered" word becomes an empty answer. It then adds no frame in,
        // and Summary can tell the gateway's silence apart from a missing gateway.
        if (IsGatewaySilence(given)) {
            viewed.answer.clear();
            ++gatewaySilences;
        } else {
            viewed.answer = std::move(v.answer);
        }
    }
    const ExchangeRecord& record = tcp ? viewed : given;
    if (record.request.empty()) {
        if (record.answer.empty())
            return;
        // The link only listened. A whole answer to the last request is that
        // request's late answer; anything else belongs to no request.
        if (!lastRequest.empty() && IsWellFormedAnswer(lastRequest, record.answer)) {
            // The late answer counts into both the line's row and the row of the last request's
            // detector, as a frame in and as late, but not as a frame out, since its request was
            // already counted. operator[] creates the detector's entry if it did not exist.
            for (Counts* c : {&line, &detectors[lastRequest[0]]}) {
                ++c->row.framesIn;
                ++c->row.late;
            }
            detectors[lastRequest[0]].row.address = lastRequest[0];
        } else {
            ++strayBursts;
        }
        return;
    }
    // Every request, broadcasts included, becomes the one that a later listened answer is matched
    // against.
    lastRequest = record.request;
    modbusTcp = tcp;
    // Address 0 counts as a broadcast even when the record does not say so. A broadcast touches
    // only the line's frames and line errors: no detector row, no reply tally and no time.
    const bool broadcast = record.broadcast || record.request[0] == 0;
    if (broadcast) {
        ++line.row.framesOut;
        if (!record.answer.empty())
            ++line.row.framesIn;
        if (record.outcome.reply == Reply::LineError)
            ++line.row.lineErrors;
        return;
    }
    const bool late = record.outcome.reply == Reply::Garbled &&
                      IsWellFormedAnswer(record.request, record.answer);
    // Each addressed record is counted twice: once into the whole line and once into the detector
    // named by the request's first byte, its slave address.
    Count(line, record, late);
    Counts& d = detectors[record.request[0]];
    d.row.address = record.request[0];
    Count(d, record, late);
}

void HealthTally::Clear()
{
    line = Counts();
    detectors.clear();
    strayBursts = 0;
    modbusTcp = false;
    gatewaySilences = 0;
    lastRequest.clear();
}

// Copies the counts, takes the times, and splits the per-setting tallies into the two maps
// AddHints reads. The hints therefore come from the finished counts, not from the running ones.
HealthRow HealthTally::Finished(const Counts& c, bool modbusTcp)
{
    HealthRow row = c.row;
    row.minMicros = c.times.Min();
    row.medianMicros = c.times.Median();
    row.maxMicros = c.times.Max();
    std::map<std::pair<int, int>, long> valid, asked;
    for (const auto& [setting, s] : c.bySetting) {
        valid[setting] = s.valid;
        asked[setting] = s.asked;
    }
    AddHints(row, valid, asked, modbusTcp);
    return row;
}

LineHealth HealthTally::Summary() const
{
    LineHealth health;
    health.modbusTcp = modbusTcp;
    health.line = Finished(line, modbusTcp);
    health.line.address = 0;
    // The line's own row speaks of the line; per-setting hints belong to a detector.
    health.line.hints.erase(
        std::remove_if(health.line.hints.begin(), health.line.hints.end(),
                       [](const std::string& h) { return h.rfind("Отвечает только при", 0) == 0; }),
        health.line.hints.end());
    // Requests went out, no byte came back, and nothing was heard while listening. For Modbus TCP,
    // gateway silences show that the gateway itself answered, even though their answers were
    // emptied before counting.
    if (line.row.framesOut > 0 && line.row.framesIn == 0 && strayBursts == 0) {
        if (!modbusTcp)
            health.line.hints.push_back("С линии не пришло ни одного байта: возможно, "
                                        "преобразователь не подключён или перепутаны провода A и B.");
        else if (gatewaySilences > 0)
            health.line.hints.push_back("Шлюз на связи, но за ним не ответил ни один извещатель: "
                                        "шлюз сообщает, что ответа нет.");
        else
            health.line.hints.push_back("Шлюз не ответил ни на один запрос: возможно, по этому "
                                        "адресу и порту не шлюз Modbus TCP.");
    }
    if (strayBursts > 0)
        health.line.hints.push_back(
            "Байты на линии без запроса (" + std::to_string(strayBursts) + " раз): " +
            (modbusTcp ? "возможно, шлюз прислал ответ на прежний запрос."
                       : "возможны помехи или другой ведущий на линии."));
    health.strayBursts = strayBursts;
    // With at most kAllRowsUpTo (16) addresses, every one gets a row. In a scan, an address with
    // no bytes back only adds to silentAddresses: 247 asked and 3 answering give 3 rows and 244.
    const bool all = detectors.size() <= kAllRowsUpTo;
    for (const auto& [address, c] : detectors) {
        if (!all && c.row.framesIn == 0) {
            ++health.silentAddresses;
            continue;
        }
        // Each detector's hints use that detector's own framing, not the framing of the tally's
        // latest request.
        HealthRow row = Finished(c, c.modbusTcp);
        // One unanswered request is not enough for this hint; it needs at least two.
        if (row.framesIn == 0 && row.framesOut >= 2)
            row.hints.push_back(c.modbusTcp ? "Ни одного ответа: шлюз сообщает, что извещатель "
                                              "молчит; возможно, другой адрес или он не подключён."
                                            : "Ни одного байта в ответ: возможно, другой адрес "
                                              "или скорость, или извещатель не подключён.");
        health.detectors.push_back(row);
    }
    return health;
}

namespace {

std::string TimesText(const HealthRow& r)
{
    // A negative minimum is the "no timed answers yet" mark that ResponseTimes::Min returns while
    // empty.
    if (r.minMicros < 0)
        return "время ответа: нет ответов";
    return "время ответа: мин " + MillisText(r.minMicros) + ", медиана " +
           MillisText(r.medianMicros) + ", макс " + MillisText(r.maxMicros);
}

// The late count appears only when nonzero, in brackets as a part of the garbled count, and line
// errors likewise only when nonzero. Each hint goes on its own indented comment line.
std::string RowText(const HealthRow& r)
{
    std::string text = "запросов " + std::to_string(r.framesOut) + ", ответов с байтами " +
                       std::to_string(r.framesIn) + ", верных " + std::to_string(r.valid) +
                       ", без ответа " + std::to_string(r.silent) + ", искажённых " +
                       std::to_string(r.garbled);
    if (r.late > 0)
        text += " (из них запоздалых " + std::to_string(r.late) + ")";
    text += ", исключений " + std::to_string(r.exceptions);
    if (r.lineErrors > 0)
        text += ", сбоев линии " + std::to_string(r.lineErrors);
    text += "; " + TimesText(r) + "\n";
    for (const std::string& hint : r.hints)
        text += "#     " + hint + "\n";
    return text;
}

std::string NamedHealthText(const LineHealth& h, const std::string& name)
{
    // Every text line starts with "#", so the summary reads as comments at the end of a trace
    // file. The name follows the heading only when it is not empty.
    std::string text = "# Состояние линии" + (name.empty() ? std::string() : " " + name) +
                       "\n# вся линия: " + RowText(h.line);
    for (const HealthRow& r : h.detectors)
        text += "# адрес " + std::to_string(r.address) + ": " + RowText(r);
    if (h.silentAddresses > 0)
        text += "# ещё адресов без единого байта в ответ: " + std::to_string(h.silentAddresses) + "\n";
    return text;
}

}  // namespace

std::string HealthText(const LineHealth& h)
{
    return NamedHealthText(h, std::string());
}

std::string HealthText(const LineHealths& lines)
{
    // With no lines, an empty LineHealth still prints, all zeros and «нет ответов». A single line
    // prints without its name, and several lines each get a block headed by their name.
    if (lines.empty())
        return NamedHealthText(LineHealth{}, std::string());
    if (lines.size() == 1)
        return NamedHealthText(lines.front().second, std::string());
    std::string text;
    for (const auto& [name, health] : lines)
        text += NamedHealthText(health, name);
    return text;
}
