/*
 * Reads time zones from TZif data, finds the UTC offset at a given moment and holds the business
 * zone of the process. load checks the name and reads the file; from_tzif turns the bytes into a
 * sorted list of transitions and, from version 2 on, the footer's rule for the time after them.
 * offset_at chooses between the list, the rule and the machine's clock. set_business_time_zone
 * publishes a zone that business_time_zone reads without a lock; until the first call it is UTC.
 */
#include "app/core/values/time_zone.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace zelmo::core {
namespace {

using namespace std::chrono;

// Big-endian whole numbers of the file.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    // The reading methods don't check bounds themselves, so has() must have covered their bytes
    // beforehand. That also keeps at_ within the size, without which this subtraction would wrap.
    bool has(std::size_t count) const { return bytes_.size() - at_ >= count; }
    std::int64_t number(std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
        at_ += width;
        // Going through 32 bits keeps the sign: FF FF F1 F0 is -3600, not 4294963696.
        if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        return static_cast<std::int64_t>(value);
    }
    unsigned char byte() { return static_cast<unsigned char>(bytes_[at_++]); }
    void skip(std::size_t count) { at_ += count; }
    std::string_view rest() const { return bytes_.substr(at_); }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// The six counts in the order in which the header holds them; header() fills them in that order.
struct Counts {
    std::size_t isut, isstd, leap, time, type, chars;
};

std::optional<Counts> header(Reader& in) {
    // 20 bytes of start and six counts of 4 bytes each.
    if (!in.has(44)) return std::nullopt;
    in.skip(20);  // "TZif", the version, reserved
    Counts c{};
    for (std::size_t* field : {&c.isut, &c.isstd, &c.leap, &c.time, &c.type, &c.chars}) {
        const auto value = in.number(4);
        // A count with its top bit set reads as negative and would become a huge size in the cast.
        if (value < 0) return std::nullopt;
        *field = static_cast<std::size_t>(value);
    }
    return c;
}

// Bytes of the data after a header. A transition has its time and a one-byte type index, a type
// has 6 bytes, a leap second its time and 4 bytes. Two transitions, one type and 4 characters at
// width 4 make 8 + 2 + 6 + 4 = 20.
std::size_t block_size(const Counts& c, std::size_t time_width) {
    return c.time * time_width + c.time + c.type * 6 + c.chars + c.leap * (time_width + 4) +
           c.isstd + c.isut;
}

// --- The footer's rule, "CET-1CEST,M3.5.0,M10.5.0/3" ---

class RuleText {
  public:
    // A cursor over the rule text. A method that fails may leave it in the middle of an item, so
    // parse_rule gives up at the first failure.
    explicit RuleText(std::string_view text) : text_(text) {}
    bool done() const { return at_ == text_.size(); }
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    // Steps over an abbreviation without keeping it. The form in angle brackets can hold digits
    // and signs, as in "<+03>-3"; the plain one needs at least three letters.
    bool name() {
        if (take('<')) {
            const auto end = text_.find('>', at_);
            if (end == std::string_view::npos) return false;
            at_ = end + 1;
            return true;
        }
        const std::size_t from = at_;
        while (at_ < text_.size() && ((text_[at_] >= 'A' && text_[at_] <= 'Z') ||
                                      (text_[at_] >= 'a' && text_[at_] <= 'z')))
            ++at_;
        return at_ - from >= 3;
    }
    std::optional<int> whole() {
        const std::size_t from = at_;
        int value = 0;
        // The limit of four digits keeps the value from overflowing; further digits stay unread.
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - from < 4)
            value = value * 10 + (text_[at_++] - '0');
        if (at_ == from) return std::nullopt;
        return value;
    }
    // [+-]hh[:mm[:ss]] in seconds.
    std::optional<std::int32_t> clock() {
        int sign = 1;
        if (take('-')) {
            sign = -1;
        } else {
            take('+');
        }
        auto hours = whole();
        // The same reader serves offsets and times of change, and the latter may lie days away
        // from their date, hence the wide range. "5:30" gives 19800, "-1" gives -3600.
        if (!hours || *hours > 167) return std::nullopt;
        std::int32_t seconds = *hours * 3600;
        // Minutes first, then seconds; the first missing colon ends the loop, so seconds can't
        // come without minutes.
        for (int unit : {60, 1}) {
            if (!take(':')) break;
            auto part = whole();
            if (!part || *part > 59) return std::nullopt;
            seconds += *part * unit;
        }
        return sign * seconds;
    }
    std::optional<TimeZone::RuleDay> day() {
        TimeZone::RuleDay d;
        if (take('M')) {
            auto month = whole();
            if (!month || !take('.')) return std::nullopt;
            auto week = whole();
            if (!week || !take('.')) return std::nullopt;
            auto weekday = whole();
            if (!weekday || *month < 1 || *month > 12 || *week < 1 || *week > 5 || *weekday > 6)
                return std::nullopt;
            // 7200 is 02:00, the time of the change when no "/" follows. Week 5 means the last
            // such weekday of the month.
            d = {'M', *month, *week, *weekday, 7200};
        } else {
            const bool julian = take('J');
            auto number = whole();
            // The J form counts from 1, the plain number from 0.
            if (!number || *number > 365 || (julian && *number < 1)) return std::nullopt;
            d = {julian ? 'J' : 'N', 0, 0, *number, 7200};
        }
        if (take('/')) {
            auto at = clock();
            if (!at) return std::nullopt;
            d.at = *at;
        }
        return d;
    }

  private:
    std::string_view text_;
    std::size_t at_ = 0;
};

std::optional<TimeZone::Rule> parse_rule(std::string_view text) {
    RuleText in(text);
    TimeZone::Rule rule;
    if (!in.name()) return std::nullopt;
    auto standard = in.clock();
    if (!standard) return std::nullopt;
    rule.standard = -*standard;  // the text counts hours west of UTC
    // A zone without daylight-saving time ends here; its daylight stays empty, which rule_offset
    // checks first.
    if (in.done()) return rule;
    if (!in.name()) return std::nullopt;
    // One hour ahead of standard time, unless the text gives an offset of its own.
    rule.daylight = rule.standard + 3600;
    // take() already uses up the comma: "CEST,M3.5.0" goes straight on to the days, while
    // "CEST-2,M3.5.0" has its offset read first.
    if (!in.done() && !in.take(',')) {
        auto daylight = in.clock();
        if (!daylight) return std::nullopt;
        rule.daylight = -*daylight;
        if (!in.take(',')) return std::nullopt;
    } else if (in.done()) {
        // No days given: the default rule of the standard, March to November.
        rule.start = {'M', 3, 2, 0, 7200};
        rule.end = {'M', 11, 1, 0, 7200};
        return rule;
    }
    auto start = in.day();
    if (!start || !in.take(',')) return std::nullopt;
    auto end = in.day();
    if (!end || !in.done()) return std::nullopt;
    rule.start = *start;
    rule.end = *end;
    return rule;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The local moment of the day's change in `year`, counted in seconds from 1970 as if UTC.
std::int64_t change_in_year(const TimeZone::RuleDay& d, int year) {
    sys_days date;
    if (d.kind == 'M') {
        const sys_days first = sys_days{std::chrono::year{year} / d.month / 1};
        const unsigned first_weekday = weekday{first}.c_encoding();
        // Finds the first such weekday, then adds whole weeks. For M10.5.0 in 2026 the 1st is a
        // Thursday (4), so the first Sunday is the 4th and four weeks on is 32; the loop below
        // takes that back to the 25th, the last Sunday.
        int day = 1 + (d.day - static_cast<int>(first_weekday) + 7) % 7 + (d.week - 1) * 7;
        const int length = static_cast<int>(
            static_cast<unsigned>((std::chrono::year{year} / d.month / last).day()));
        while (day > length) day -= 7;
        date = first + days{day - 1};
    } else {
        int number = d.day;  // 'N': 0 is 1 January, 29 February counts
        // The J form never counts 29 February, so day 60 is 1 March in every year; in a leap year
        // the days from there on move by one.
        if (d.kind == 'J') number = d.day - 1 + (leap(year) && d.day >= 60 ? 1 : 0);
        date = sys_days{std::chrono::year{year} / 1 / 1} + days{number};
    }
    // The time of day may be negative or more than 24 hours, which moves the change to another
    // date.
    return date.time_since_epoch().count() * 86400LL + d.at;
}

std::optional<std::string> file_bytes(const std::filesystem::path& path) {
    std::error_code error;
    // With the error code a missing path gives false and doesn't throw; a folder, such as a region
    // without a city, is refused here as well.
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes;
}

// Accepts names such as "Europe/Berlin" that can be joined to the zoneinfo folder. Dots aren't
// among the allowed characters, and an empty part refuses a leading, trailing or double slash. The
// loop goes one step past the end so that the last part is checked too.
bool safe_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    std::size_t part_start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            const auto part = name.substr(part_start, i - part_start);
            if (part.empty() || part == "." || part == ".." || part.front() == '-') return false;
            part_start = i + 1;
            continue;
        }
        const char c = name[i];
        const bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+';
        if (!fits) return false;
    }
    return true;
}

}  // namespace

std::optional<TimeZone> TimeZone::from_tzif(std::string name, std::string_view bytes) {
    // Five bytes are needed for the version to be read below.
    if (!bytes.starts_with("TZif") || bytes.size() < 5) return std::nullopt;
    const char version = bytes[4];
    Reader in(bytes);
    auto counts = header(in);
    if (!counts) return std::nullopt;
    std::size_t width = 4;
    if (version >= '2') {
        // The first block holds 32-bit times only; the second the whole range.
        if (!in.has(block_size(*counts, 4))) return std::nullopt;
        in.skip(block_size(*counts, 4));
        counts = header(in);
        if (!counts) return std::nullopt;
        width = 8;
    }
    const Counts c = *counts;
    // This one check covers all the reads up to the footer. At least one type is needed because
    // the first one gives the initial offset.
    if (c.type == 0 || !in.has(block_size(c, width))) return std::nullopt;
    TimeZone zone;
    zone.name_ = std::move(name);
    std::vector<std::int64_t> times(c.time);
    for (auto& time : times) time = in.number(width);
    std::vector<unsigned char> indices(c.time);
    for (auto& index : indices) index = in.byte();
    std::vector<std::int32_t> type_offsets(c.type);
    for (auto& offset : type_offsets) {
        offset = static_cast<std::int32_t>(in.number(4));
        in.skip(2);  // daylight flag, abbreviation
    }
    // Passes over the remaining tables exactly, so that rest() starts at the footer.
    in.skip(c.chars + c.leap * (width + 4) + c.isstd + c.isut);
    for (std::size_t i = 0; i < c.time; ++i) {
        // The times must strictly increase, because offset_at searches them by halving, and each
        // index must name a type that exists.
        if (indices[i] >= c.type || (i > 0 && times[i] <= times[i - 1])) return std::nullopt;
        zone.transitions_.push_back(times[i]);
        zone.offsets_.push_back(type_offsets[indices[i]]);
    }
    // The first type holds for the time before the first transition.
    zone.initial_offset_ = type_offsets[0];
    if (width == 8) {
        // The footer, "\n<rule>\n", ends every file of version 2 on.
        std::string_view footer = in.rest();
        if (!footer.starts_with('\n')) return std::nullopt;
        footer.remove_prefix(1);
        const auto end = footer.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        footer = footer.substr(0, end);
        // An empty footer is allowed and leaves the zone without a rule; the last transition's
        // offset then goes on.
        if (!footer.empty()) {
            zone.rule_ = parse_rule(footer);
            if (!zone.rule_) return std::nullopt;
        }
    }
    return zone;
}

// Gives no value when the name doesn't fit, the file can't be read or its content isn't accepted,
// so the caller has to check the result.
std::optional<TimeZone> TimeZone::load(std::string_view name,
                                       const std::filesystem::path& zoneinfo) {
    if (!safe_name(name)) return std::nullopt;
    const auto bytes = file_bytes(zoneinfo / std::string(name));
    if (!bytes) return std::nullopt;
    return from_tzif(std::string(name), *bytes);
}

TimeZone TimeZone::utc() {
    TimeZone zone;
    zone.name_ = "UTC";
    return zone;
}

TimeZone TimeZone::machine_clock() {
    TimeZone zone;
    zone.name_ = "localtime";
    // Makes offset_at ask the C library, which follows the machine's or process's own setting, and
    // pass over the tables.
    zone.machine_ = true;
    return zone;
}

// Needs rule_ to be set. The latest change at or before the time decides: in July 2026 under
// "CET-1CEST,M3.5.0,M10.5.0/3" that is the start on 29 March at 01:00 UTC, so the offset is 7200.
std::int32_t TimeZone::rule_offset(std::int64_t time) const {
    const Rule& rule = *rule_;
    if (!rule.daylight) return rule.standard;
    // The year on the standard clock; the changes of that year and its neighbours decide.
    const auto local_day = floor<days>(sys_seconds{seconds{time + rule.standard}});
    const int year = static_cast<int>(year_month_day{local_day}.year());
    bool in_daylight = false;
    std::int64_t latest = INT64_MIN;
    // The year before is needed in January, when the latest change was last autumn's end or, in
    // the south, last year's start of daylight-saving time. The year after covers times that lie
    // close to New Year.
    for (int y : {year - 1, year, year + 1}) {
        // The start is given on standard time, the end on daylight-saving time.
        const std::int64_t start = change_in_year(rule.start, y) - rule.standard;
        const std::int64_t end = change_in_year(rule.end, y) - *rule.daylight;
        if (start <= time && start > latest) {
            latest = start;
            in_daylight = true;
        }
        if (end <= time && end > latest) {
            latest = end;
            in_daylight = false;
        }
    }
    return in_daylight ? *rule.daylight : rule.standard;
}

seconds TimeZone::offset_at(sys_seconds time) const {
    const std::int64_t t = time.time_since_epoch().count();
    if (machine_) {
        const std::time_t when = static_cast<std::time_t>(t);
        std::tm parts{};
        ::localtime_r(&when, &parts);
        return seconds{parts.tm_gmtoff};
    }
    if (transitions_.empty() || t < transitions_.front()) {
        // A zone without transitions lives by its rule alone; otherwise the time before the first
        // transition has the initial offset.
        if (transitions_.empty() && rule_) return seconds{rule_offset(t)};
        return seconds{initial_offset_};
    }
    // The rule takes over at the very second of the last transition.
    if (t >= transitions_.back() && rule_) return seconds{rule_offset(t)};
    // Finds the first transition later than t; the one before it applies, and it counts from its
    // own second on. With transitions at 100 and 200, t = 150 finds index 1 and takes offset 0.
    // The check above has ruled out index 0, so the subtraction can't wrap.
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), t);
    return seconds{offsets_[static_cast<std::size_t>(after - transitions_.begin()) - 1]};
}

local_seconds TimeZone::local_time(sys_seconds time) const {
    // The result has the type of local time, so the compiler keeps it from being mixed up with UTC
    // moments.
    return local_seconds{time.time_since_epoch() + offset_at(time)};
}

namespace {

// Null until a zone is set; it then points to an element of set_zones().
std::atomic<const TimeZone*> current_zone{nullptr};

// Every zone ever set, so that one read a moment ago stays valid.
std::mutex set_zones_mutex;
// Adding at the end of a deque doesn't move its elements, so references handed out earlier stay
// good; a vector could move them. Nothing may be removed from it for the same reason.
std::deque<TimeZone>& set_zones() {
    static std::deque<TimeZone> zones;
    return zones;
}

}  // namespace

const TimeZone& business_time_zone() {
    // Pairs with the release store in set_business_time_zone: whoever sees the pointer also sees
    // the finished zone behind it.
    if (const TimeZone* zone = current_zone.load(std::memory_order_acquire)) return *zone;
    static const TimeZone utc_zone = TimeZone::utc();
    return utc_zone;
}

void set_business_time_zone(const TimeZone& zone) {
    // Keeps two setters from changing the deque at once; readers don't take this lock.
    const std::lock_guard lock(set_zones_mutex);
    set_zones().push_back(zone);
    // Comes after the copy is in place, so a reader gets either the former zone or the whole new
    // one. The caller's own object may go away afterwards.
    current_zone.store(&set_zones().back(), std::memory_order_release);
}

}  // namespace zelmo::core
