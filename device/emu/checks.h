// What the emulated device does beyond running kernels, to make broken kernels fail the way
// they may on a GPU: fresh memory filled with poison, the order in which a block's threads run
// between synchronisation points, the watchdog over launches that stop making progress, and
// deferred streams (asynchronous work runs only when something waits for it).
// Read lock-free by the workers; defaults come from the environment and come back on reset.
#pragma once

#include <atomic>
#include <cstdint>

namespace kalporin_emu {

// Byte that fresh cudaMalloc memory, each block's shared memory and the destination of a
// pending asynchronous copy hold: all bits set, a NaN in every float type.
inline constexpr unsigned char poison_byte = 0xFF;

enum class ScheduleOrder : int { forward, reverse, shuffle };

struct DeviceChecks {
    std::atomic<bool> poison{true};
    std::atomic<int> order{static_cast<int>(ScheduleOrder::forward)};
    std::atomic<std::uint64_t> seed{0};
    std::atomic<std::uint64_t> watchdog_ms{0};  // 0: no watchdog
    std::atomic<bool> deferred_streams{false};
};

DeviceChecks& device_checks();

// Parses "forward", "reverse", "shuffle" or "shuffle:SEED" (SEED decimal); false if invalid.
bool parse_schedule(const char* text, ScheduleOrder& order, std::uint64_t& seed);

// Parses "immediate" or "deferred"; false if invalid.
bool parse_streams(const char* text, bool& deferred);

// Back to the environment's settings (KALPORIN_EMU_SCHEDULE, KALPORIN_EMU_WATCHDOG_SECONDS,
// KALPORIN_EMU_STREAMS), poison on.
void reset_device_checks();

// Fills `bytes` at `p` with poison when poisoning is on.
void poison_memory(void* p, std::size_t bytes);

}  // namespace kalporin_emu
