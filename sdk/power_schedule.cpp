// Power schedules: packing, the section reader, the writer that replaces one
// kind and keeps the other, and the scheduled power-on support test.
#include "sdk/power_schedule.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/rewrite.h"
#include "core/settings.h"
#include "sdk/qorvbios.h"

namespace {

// Indexed by kind, QORV_POWER_ON (0) picking the first name and QORV_POWER_OFF (1) the second, so
// ValidKind must pass before any lookup.
constexpr const char* kSectionNames[] = {"Power On schedule", "Power Off schedule"};
constexpr int kSupportQuery = 3;
constexpr int kSupportValueSize = 128;

bool ValidKind(int kind) { return kind == QORV_POWER_ON || kind == QORV_POWER_OFF; }

// "[name]" followed by blanks only.
bool IsHeaderOf(std::string_view text, std::string_view name) {
    // substr clamps to the text, so a line shorter than the name compares unequal; for "[Power On
    // schedule] " the rest is "] ", which passes.
    if (!text.starts_with('[') || text.substr(1, name.size()) != name) return false;
    const std::string_view rest = text.substr(1 + name.size());
    if (!rest.starts_with(']')) return false;
    for (const char c : rest.substr(1))
        if (isspace(static_cast<unsigned char>(c)) == 0) return false;
    return true;
}

// The leading decimal number of a line, kept to its low 32 bits.
int32_t LineValue(std::string_view text) {
    // The view is copied because strtoll needs a terminated string and stops at the first
    // non-digit; going through uint32_t keeps the low 32 bits, so 4294967297 becomes 1.
    const long long value = strtoll(std::string(text).c_str(), nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

void AppendSection(std::string& out, int kind, int count, const POWERSCHEDULE* records) {
    out += "[";
    out += kSectionNames[kind];
    out += "]\n";
    // Each record is packed again here, so any bits of a field beyond its 1, 7, 5 or 6 kept bits
    // are dropped on write.
    for (int i = 0; i < count; ++i) out += std::to_string(PowerSchedulePack(records[i])) + "\n";
}

}  // namespace

int32_t PowerSchedulePack(const POWERSCHEDULE& record) {
    // Example: enabled 1, weekdays 0x3e, hour 7, minute 30 give 0x013e071e, written as 20842270.
    const uint32_t packed = (static_cast<uint32_t>(record.enabled) & 0x1) << 24 |
                            (static_cast<uint32_t>(record.weekdays) & 0x7f) << 16 |
                            (static_cast<uint32_t>(record.hour) & 0x1f) << 8 |
                            (static_cast<uint32_t>(record.minute) & 0x3f);
    return static_cast<int32_t>(packed);
}

POWERSCHEDULE PowerScheduleUnpack(int32_t packed) {
    // Each field is the whole byte at its shift, so a line carrying bits above the packed widths
    // unpacks them too, and a byte above 127 becomes a negative int8_t.
    const auto byte = [packed](int shift) {
        return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(packed) >> shift));
    };
    return POWERSCHEDULE{byte(24), byte(16), byte(8), byte(0)};
}

int BiosCapabilityQuery(int code) {
    // The code -1 is answered 0 without opening the driver.
    if (code == -1) return 0;
    QORVBIOSCAPABILITY query{code, 0};
    if (QORVBiosCapabilityRequest(&query) != 0) return 0;
    return query.answer;
}

int PowerScheduleSupported() {
    char value[kSupportValueSize] = {};
    // A missing, empty or unreadable key counts as unsupported; the driver is asked only when the
    // value is exactly "yes", since && stops at the first false test.
    if (QLIBCFileGetKeyValue(QLIBC_INFO_DEFAULTS_FILE, "support_auto_poweron", value, sizeof value, 0) <= 0) {
        return 0;
    }
    return strcmp(value, "yes") == 0 && BiosCapabilityQuery(kSupportQuery) > 0 ? 1 : 0;
}

int PowerScheduleRead(FILE* in, int kind, int atMost, POWERSCHEDULE* records) {
    // With atMost 0 or less a null table is allowed; the header is still searched, so the result
    // then only tells whether the section exists (0) or not (-1).
    if (in == nullptr || !ValidKind(kind) || (atMost > 0 && records == nullptr)) return -1;
    QLIBCLineReader reader(in);
    std::string_view line;
    bool found = false;
    while (!found && reader.Next(line)) found = IsHeaderOf(QLIBCLineText(line), kSectionNames[kind]);
    if (!found) return -1;
    int count = 0;
    // Reading ends at atMost records, at end of stream or at the next header; records beyond
    // atMost stay unread.
    while (count < atMost && reader.Next(line)) {
        const std::string_view text = QLIBCLineText(line);
        if (text.starts_with('[')) break;
        // Blank lines and lines starting with a space, '-' or any other non-digit are skipped
        // without counting.
        if (text.empty() || isdigit(static_cast<unsigned char>(text[0])) == 0) continue;
        records[count++] = PowerScheduleUnpack(LineValue(text));
    }
    return count;
}

int PowerScheduleGet(int kind, int atMost, POWERSCHEDULE* records) {
    const QLIBCFilePtr in(fopen(QORV_POWER_SCHEDULE_FILE, "re"));
    if (!in) return -1;
    return PowerScheduleRead(in.get(), kind, atMost, records);
}

int PowerScheduleSet(int kind, int count, const POWERSCHEDULE* records) {
    if (!ValidKind(kind) || count < 0 || (count > 0 && records == nullptr)) return -1;
    const int otherKind = kind == QORV_POWER_ON ? QORV_POWER_OFF : QORV_POWER_ON;
    POWERSCHEDULE other[QORV_POWER_SCHEDULE_MAX] = {};
    int otherCount = 0;
    {
        const QLIBCFilePtr in(fopen(QORV_POWER_SCHEDULE_FILE, "re"));
        // The other kind's schedules must not be lost to a file that is there
        // but cannot be read.
        if (!in && errno != ENOENT) return -1;
        // A missing other section yields -1, turned into 0 below, so only the given kind is
        // written.
        if (in) otherCount = PowerScheduleRead(in.get(), otherKind, QORV_POWER_SCHEDULE_MAX, other);
        // A read error partway would leave otherCount short; returning keeps the other kind's
        // records instead of writing a cut-down section.
        if (in && ferror(in.get())) return -1;
    }
    if (otherCount < 0) otherCount = 0;
    std::string content;
    const bool onGiven = kind == QORV_POWER_ON;
    // Both headers are always written, power-on first, even when a section gets no records.
    AppendSection(content, QORV_POWER_ON, onGiven ? count : otherCount, onGiven ? records : other);
    AppendSection(content, QORV_POWER_OFF, onGiven ? otherCount : count, onGiven ? other : records);
    if (QLIBCFileReplace(QORV_POWER_SCHEDULE_FILE, content) != 0) return -1;
    // Example: giving 3 power-on records while the file holds 2 power-off ones writes both
    // sections and returns 5.
    return count + otherCount;
}
