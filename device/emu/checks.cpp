// Settings of the device checks, from the environment and the control API.
#include "checks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kalporin_device/emu/control.h"

namespace kalporin_emu {
namespace {

// Used when KALPORIN_EMU_WATCHDOG_SECONDS is unset, empty or rejected. In milliseconds, so the
// default watchdog is one minute. DeviceChecks itself starts at 0 (no watchdog), but device_checks
// overwrites that with this value.
constexpr std::uint64_t default_watchdog_ms = 60000;

// Field initialisers are the values a missing, empty or rejected variable leaves in place.
struct EnvironmentDefaults {
    ScheduleOrder order = ScheduleOrder::forward;
    std::uint64_t seed = 0;
    std::uint64_t watchdog_ms = default_watchdog_ms;
    bool deferred_streams = false;
};

// Read once; a malformed value is reported and ignored rather than silently taken.
const EnvironmentDefaults& environment_defaults() {
    // A function-local static initialised once, so the environment is read only on the first call.
    // Later changes to it are never seen, and reset_device_checks restores these values.
    static const EnvironmentDefaults defaults = [] {
        EnvironmentDefaults d;
        if (const char* s = std::getenv("KALPORIN_EMU_SCHEDULE"); s != nullptr && *s != '\0') {
            if (!parse_schedule(s, d.order, d.seed)) {
                std::fprintf(stderr, "kalporin emulated device: ignoring KALPORIN_EMU_SCHEDULE=%s "
                                     "(forward, reverse, shuffle or shuffle:SEED)\n", s);
            }
        }
        if (const char* s = std::getenv("KALPORIN_EMU_WATCHDOG_SECONDS"); s != nullptr && *s != '\0') {
            char* end = nullptr;
            const double seconds = std::strtod(s, &end);
            // end != s requires at least one digit, and *end == '\0' rejects trailing text such as
            // "5s". NaN fails seconds >= 0. Example: "2.5" gives 2500 ms.
            if (end != s && *end == '\0' && seconds >= 0 && seconds < 1e9) {
                // Truncates, so "0.0004" becomes 0 ms, which means no watchdog.
                d.watchdog_ms = static_cast<std::uint64_t>(seconds * 1000);
            } else {
                std::fprintf(stderr, "kalporin emulated device: ignoring KALPORIN_EMU_WATCHDOG_SECONDS=%s\n", s);
            }
        }
        if (const char* s = std::getenv("KALPORIN_EMU_STREAMS"); s != nullptr && *s != '\0') {
            if (!parse_streams(s, d.deferred_streams)) {
                std::fprintf(stderr, "kalporin emulated device: ignoring KALPORIN_EMU_STREAMS=%s "
                                     "(immediate or deferred)\n", s);
            }
        }
        return d;
    }();
    return defaults;
}

}  // namespace

DeviceChecks& device_checks() {
    // The DeviceChecks field initialisers are replaced here by the environment's values before any
    // caller sees the object.
    static DeviceChecks* const checks = [] {
        auto* c = new DeviceChecks;  // never destroyed: workers may read it during exit
        const EnvironmentDefaults& d = environment_defaults();
        c->order.store(static_cast<int>(d.order));
        c->seed.store(d.seed);
        c->watchdog_ms.store(d.watchdog_ms);
        c->deferred_streams.store(d.deferred_streams);
        return c;
    }();
    return *checks;
}

bool parse_schedule(const char* text, ScheduleOrder& order, std::uint64_t& seed) {
    if (text == nullptr) return false;
    if (std::strcmp(text, "forward") == 0 || std::strcmp(text, "reverse") == 0) {
        // Only the two strings above reach this line, so their first letter tells them apart.
        order = text[0] == 'f' ? ScheduleOrder::forward : ScheduleOrder::reverse;
        seed = 0;
        return true;
    }
    // text[7] can be read below because a match means the first seven characters are all non-null.
    if (std::strncmp(text, "shuffle", 7) != 0) return false;
    if (text[7] == '\0') {
        order = ScheduleOrder::shuffle;
        seed = 0;
        return true;
    }
    // A digit must follow the colon, so the whitespace and sign that strtoull would accept are
    // rejected. Example: "shuffle:42" gives seed 42, while "shuffle:" and "shuffle:-1" return
    // false.
    if (text[7] != ':' || text[8] < '0' || text[8] > '9') return false;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text + 8, &end, 10);
    // Rejects trailing text, as in "shuffle:42x".
    if (*end != '\0') return false;
    order = ScheduleOrder::shuffle;
    seed = value;
    return true;
}

bool parse_streams(const char* text, bool& deferred) {
    if (text == nullptr) return false;
    if (std::strcmp(text, "immediate") != 0 && std::strcmp(text, "deferred") != 0) return false;
    // Only "immediate" and "deferred" get this far.
    deferred = text[0] == 'd';
    return true;
}

void reset_device_checks() {
    const EnvironmentDefaults& d = environment_defaults();
    DeviceChecks& c = device_checks();
    // Poison has no environment setting, so reset always turns it back on.
    c.poison.store(true);
    c.order.store(static_cast<int>(d.order));
    c.seed.store(d.seed);
    c.watchdog_ms.store(d.watchdog_ms);
    c.deferred_streams.store(d.deferred_streams);
}

void poison_memory(void* p, std::size_t bytes) {
    // With zero bytes nothing is written, so `p` is not used.
    if (bytes != 0 && device_checks().poison.load(std::memory_order_relaxed)) std::memset(p, poison_byte, bytes);
}

}  // namespace kalporin_emu

extern "C" {

// Any nonzero value enables poisoning.
void kalporin_emu_set_poison(int enabled) { kalporin_emu::device_checks().poison.store(enabled != 0); }

int kalporin_emu_set_schedule(const char* order) {
    using namespace kalporin_emu;
    ScheduleOrder parsed;
    std::uint64_t seed;
    // Rejected text, null included, returns -1 and leaves the current order and seed unchanged.
    if (!parse_schedule(order, parsed, seed)) return -1;
    DeviceChecks& c = device_checks();
    c.order.store(static_cast<int>(parsed));
    c.seed.store(seed);
    return 0;
}

void kalporin_emu_set_watchdog_seconds(double seconds) {
    // The negated comparison rejects NaN as well as negatives. Values out of range are dropped
    // without a message.
    if (!(seconds >= 0) || seconds > 1e9) return;
    kalporin_emu::device_checks().watchdog_ms.store(static_cast<std::uint64_t>(seconds * 1000));
}

}  // extern "C"
