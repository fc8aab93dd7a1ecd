// Emulated twins of the helpers declared in intrinsics.h. Included by intrinsics.h after
// device.h has included the emulated backend; built on the warp-collective rendezvous, the
// per-thread scratch area and the fault report of emu/collective.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kalporin_device/emu/async_copy.h"
#include "kalporin_device/emu/collective.h"
#include "kalporin_device/emu/numeric.h"
#include "kalporin_device/emu/profile.h"

namespace kalporin {

inline float fast_exp2(float x) { return exp2f(x); }

// A plain load or store whose address is checked first: the memory profile sees the one access
// of sizeof(T) bytes that the kernel makes.
template <typename T>
__attribute__((always_inline)) inline T load_vec(const T* p) {
    kalporin_emu::check_aligned(p, alignof(T), "load_vec");
    return *p;
}

template <typename T>
__attribute__((always_inline)) inline void store_vec(T* p, T v) {
    kalporin_emu::check_aligned(p, alignof(T), "store_vec");
    *p = v;
}

}  // namespace kalporin

// ---------------------------------------------------------------------------------------------
// Asynchronous copies.
//
// Each CUDA thread keeps its issued copies, oldest first, in a queue (emu/async_copy.h).
// A copy lands as late as it legally may: when a wait covers it. From the issue until then its
// destination holds poison (0xFF bytes), so a kernel that reads it before the wait (or forgets
// the wait) sees NaN, and a buffer overwritten while a copy into it is still pending ends up
// with the copy's data. The source is read at the wait too. A thread that exits with copies
// pending faults the launch (after they land). The memory profile counts a copy as the GPU
// moves it, at the issue: the lane reads the source and writes the destination.
namespace kalporin_emu {

inline void async_copy_issue(void* smem_dst, const void* gmem_src, std::uint32_t size, const char* what) {
    check_aligned(gmem_src, size, what);
    check_aligned(smem_dst, size, what);
    AsyncCopyQueue& queue = async_copy_queue();
    if (queue.pending == AsyncCopyQueue::capacity) {
        kalporin_emu_fault("cp_async: more than 96 asynchronous copies pending in one thread");
    }
    const std::uint32_t slot = queue.pending++;
    queue.destination[slot] = smem_dst;
    queue.source[slot] = gmem_src;
    queue.group[slot] = queue.commits;
    queue.size[slot] = static_cast<std::uint8_t>(size);
    kalporin_emu_poison(smem_dst, size);
}

// Completes every copy of a committed group older than the `newest_left` newest ones.
inline void async_copy_wait_group(std::uint32_t newest_left) {
    AsyncCopyQueue& queue = async_copy_queue();
    std::uint32_t count = 0;
    while (count < queue.pending && queue.commits - queue.group[count] > newest_left) ++count;
    async_copy_complete(queue, count);
}

}  // namespace kalporin_emu

namespace kalporin {

KALPORIN_EMU_UNPROFILED inline void cp_async_16(void* smem_dst, const void* gmem_src) {
    KALPORIN_EMU_PROFILE_ACCESS(gmem_src, 16, 0);
    KALPORIN_EMU_PROFILE_ACCESS(smem_dst, 16, 1);
    kalporin_emu::async_copy_issue(smem_dst, gmem_src, 16, "cp_async_16");
}

KALPORIN_EMU_UNPROFILED inline void cp_async_8(void* smem_dst, const void* gmem_src) {
    KALPORIN_EMU_PROFILE_ACCESS(gmem_src, 8, 0);
    KALPORIN_EMU_PROFILE_ACCESS(smem_dst, 8, 1);
    kalporin_emu::async_copy_issue(smem_dst, gmem_src, 8, "cp_async_8");
}

KALPORIN_EMU_UNPROFILED inline void cp_async_4(void* smem_dst, const void* gmem_src) {
    KALPORIN_EMU_PROFILE_ACCESS(gmem_src, 4, 0);
    KALPORIN_EMU_PROFILE_ACCESS(smem_dst, 4, 1);
    kalporin_emu::async_copy_issue(smem_dst, gmem_src, 4, "cp_async_4");
}

// Closes the current group; an empty group counts like any other, as on the GPU.
inline void cp_async_commit() { ++kalporin_emu::async_copy_queue().commits; }

template <int N>
inline void cp_async_wait() {
    static_assert(N >= 0, "cp_async_wait<N> needs N >= 0");
    kalporin_emu::async_copy_wait_group(static_cast<std::uint32_t>(N));
}

// cp.async.wait_all: every pending copy, including those not committed yet.
inline void cp_async_wait_all() {
    kalporin_emu::AsyncCopyQueue& queue = kalporin_emu::async_copy_queue();
    kalporin_emu::async_copy_complete(queue, queue.pending);
}

}  // namespace kalporin

// ---------------------------------------------------------------------------------------------
// Int8 warp-matrix fragments.
//
// Lane l holds 8 consecutive elements of a 16x16 fragment: for A and the accumulator row l / 2,
// columns 8 * (l % 2) .. + 7; for B column l / 2, rows (k) 8 * (l % 2) .. + 7. Every operation
// is one warp-collective over the full warp; the last lane to arrive checks that all lanes
// passed the same arguments and does the work for the whole warp. The memory profile sees each
// lane load its own 8 elements (8 bytes) and store its own 8 accumulators (32 bytes).
namespace kalporin {

struct FragmentA {
    signed char element[8];
};
struct FragmentB {
    signed char element[8];
};
struct FragmentAcc {
    int element[8];
};

}  // namespace kalporin

namespace kalporin_emu {

// Distinct addresses that name each fragment operation at the rendezvous.
inline constexpr char fragment_op_load_a = 0;
inline constexpr char fragment_op_load_b = 0;
inline constexpr char fragment_op_fill = 0;
inline constexpr char fragment_op_mma = 0;
inline constexpr char fragment_op_store = 0;

struct FragmentLoadPayload {
    const signed char* p;
    unsigned ldm;
    signed char* element;  // the calling lane's 8 elements
};

struct FragmentFillPayload {
    int value;
    kalporin::FragmentAcc* fragment;
};

struct FragmentMmaPayload {
    const kalporin::FragmentA* a;
    const kalporin::FragmentB* b;
    const kalporin::FragmentAcc* c;
    kalporin::FragmentAcc* d;
};

struct FragmentStorePayload {
    int* p;
    unsigned ldm;
    const kalporin::FragmentAcc* fragment;
};

constexpr std::uint32_t full_warp = 0xffffffffu;

template <typename Payload>
KALPORIN_EMU_UNPROFILED inline Payload& lane_payload(void* const payloads[32], int lane) {
    return *static_cast<Payload*>(payloads[lane]);
}

// Lane l's elements sit in row (or column) l / 2 at offset 8 * (l % 2) of a stride-ldm matrix.
KALPORIN_EMU_UNPROFILED inline std::size_t fragment_offset(int lane, int i, unsigned ldm) {
    return static_cast<std::size_t>(lane / 2) * ldm + 8 * (lane % 2) + i;
}

// The pointer's alignment first (a misaligned address), then ldm (a contract of the helpers).
KALPORIN_EMU_UNPROFILED inline void check_fragment_address(const void* p, unsigned ldm, unsigned ldm_multiple,
                                                           const char* operation, const char* what) {
    check_aligned(p, 16, operation);
    if (ldm < 16 || ldm % ldm_multiple != 0) kalporin_emu_fault(what);
}

KALPORIN_EMU_UNPROFILED inline void fragment_load_all(void* const payloads[32], std::uint32_t) {
    const FragmentLoadPayload& first = lane_payload<FragmentLoadPayload>(payloads, 0);
    for (int lane = 1; lane < 32; ++lane) {
        const FragmentLoadPayload& other = lane_payload<FragmentLoadPayload>(payloads, lane);
        if (other.p != first.p || other.ldm != first.ldm) {
            kalporin_emu_fault("load_fragment: the pointer or ldm differs between the lanes of the warp");
        }
    }
    check_fragment_address(first.p, first.ldm, 16, "load_fragment",
                           "load_fragment: the pointer must be 16-byte aligned and ldm a multiple of 16");
    for (int lane = 0; lane < 32; ++lane) {
        signed char* element = lane_payload<FragmentLoadPayload>(payloads, lane).element;
        for (int i = 0; i < 8; ++i) element[i] = first.p[fragment_offset(lane, i, first.ldm)];
    }
}

KALPORIN_EMU_UNPROFILED inline void fragment_fill_all(void* const payloads[32], std::uint32_t) {
    const int value = lane_payload<FragmentFillPayload>(payloads, 0).value;
    for (int lane = 0; lane < 32; ++lane) {
        // The element-to-lane mapping is undocumented on the GPU, so a per-lane value has no defined meaning.
        if (lane_payload<FragmentFillPayload>(payloads, lane).value != value) {
            kalporin_emu_fault("fill_fragment: the value differs between the lanes of the warp");
        }
    }
    for (int lane = 0; lane < 32; ++lane) {
        int* element = lane_payload<FragmentFillPayload>(payloads, lane).fragment->element;
        for (int i = 0; i < 8; ++i) element[i] = value;
    }
}

KALPORIN_EMU_UNPROFILED inline void fragment_mma_all(void* const payloads[32], std::uint32_t) {
    // Gather everything first: d may be the same fragment as c in some or all lanes.
    signed char a[16][16];  // a[m][k]
    signed char b[16][16];  // b[n][k]
    std::uint32_t c[16][16];
    for (int lane = 0; lane < 32; ++lane) {
        const FragmentMmaPayload& payload = lane_payload<FragmentMmaPayload>(payloads, lane);
        for (int i = 0; i < 8; ++i) {
            a[lane / 2][8 * (lane % 2) + i] = payload.a->element[i];
            b[lane / 2][8 * (lane % 2) + i] = payload.b->element[i];
            c[lane / 2][8 * (lane % 2) + i] = static_cast<std::uint32_t>(payload.c->element[i]);
        }
    }
    for (int lane = 0; lane < 32; ++lane) {
        int* d = lane_payload<FragmentMmaPayload>(payloads, lane).d->element;
        const int m = lane / 2;
        for (int i = 0; i < 8; ++i) {
            const int n = 8 * (lane % 2) + i;
            std::uint32_t sum = c[m][n];  // the int32 accumulation wraps
            for (int k = 0; k < 16; ++k) sum += static_cast<std::uint32_t>(a[m][k] * b[n][k]);
            d[i] = static_cast<int>(sum);
        }
    }
}

KALPORIN_EMU_UNPROFILED inline void fragment_store_all(void* const payloads[32], std::uint32_t) {
    const FragmentStorePayload& first = lane_payload<FragmentStorePayload>(payloads, 0);
    for (int lane = 1; lane < 32; ++lane) {
        const FragmentStorePayload& other = lane_payload<FragmentStorePayload>(payloads, lane);
        if (other.p != first.p || other.ldm != first.ldm) {
            kalporin_emu_fault("store_fragment: the pointer or ldm differs between the lanes of the warp");
        }
    }
    check_fragment_address(first.p, first.ldm, 4, "store_fragment",
                           "store_fragment: the pointer must be 16-byte aligned and ldm a multiple of 4");
    for (int lane = 0; lane < 32; ++lane) {
        const int* element = lane_payload<FragmentStorePayload>(payloads, lane).fragment->element;
        for (int i = 0; i < 8; ++i) first.p[fragment_offset(lane, i, first.ldm)] = element[i];
    }
}

}  // namespace kalporin_emu

namespace kalporin {

KALPORIN_EMU_UNPROFILED inline void load_fragment_a(FragmentA& a, const signed char* p, unsigned ldm) {
    KALPORIN_EMU_PROFILE_ACCESS(p + kalporin_emu::fragment_offset(static_cast<int>(kalporin_emu_lane_id()), 0, ldm), 8, 0);
    kalporin_emu::FragmentLoadPayload payload{p, ldm, a.element};
    kalporin_emu_warp_collective(kalporin_emu::full_warp, &kalporin_emu::fragment_op_load_a, &payload,
                                 kalporin_emu::fragment_load_all);
}

KALPORIN_EMU_UNPROFILED inline void load_fragment_b(FragmentB& b, const signed char* p, unsigned ldm) {
    KALPORIN_EMU_PROFILE_ACCESS(p + kalporin_emu::fragment_offset(static_cast<int>(kalporin_emu_lane_id()), 0, ldm), 8, 0);
    kalporin_emu::FragmentLoadPayload payload{p, ldm, b.element};
    kalporin_emu_warp_collective(kalporin_emu::full_warp, &kalporin_emu::fragment_op_load_b, &payload,
                                 kalporin_emu::fragment_load_all);
}

KALPORIN_EMU_UNPROFILED inline void fill_fragment(FragmentAcc& c, int value) {
    kalporin_emu::FragmentFillPayload payload{value, &c};
    kalporin_emu_warp_collective(kalporin_emu::full_warp, &kalporin_emu::fragment_op_fill, &payload,
                                 kalporin_emu::fragment_fill_all);
}

KALPORIN_EMU_UNPROFILED inline void mma_sync(FragmentAcc& d, const FragmentA& a, const FragmentB& b, const FragmentAcc& c) {
    kalporin_emu::FragmentMmaPayload payload{&a, &b, &c, &d};
    kalporin_emu_warp_collective(kalporin_emu::full_warp, &kalporin_emu::fragment_op_mma, &payload,
                                 kalporin_emu::fragment_mma_all);
}

KALPORIN_EMU_UNPROFILED inline void store_fragment(int* p, const FragmentAcc& c, unsigned ldm) {
    KALPORIN_EMU_PROFILE_ACCESS(p + kalporin_emu::fragment_offset(static_cast<int>(kalporin_emu_lane_id()), 0, ldm), 32, 1);
    kalporin_emu::FragmentStorePayload payload{p, ldm, &c};
    kalporin_emu_warp_collective(kalporin_emu::full_warp, &kalporin_emu::fragment_op_store, &payload,
                                 kalporin_emu::fragment_store_all);
}

}  // namespace kalporin
