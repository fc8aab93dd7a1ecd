// Block-size choice of the row operations (RMS norm, layer norm, softmax): one block per row,
// four kernel instances (128, 256, 512, 1024 threads). The first launch of a shape outside a
// graph capture times every admissible instance with events and the fastest is cached for the
// life of the process; during a capture the 256 instance is used and nothing is cached.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "kalporin/kalporin.h"

namespace kalporin {

constexpr int kDefaultRowBlock = 256;
constexpr int kRowBlockCandidates[] = {128, 256, 512, 1024};

// The tuning name is one of the operations' fixed texts, compared by address.
struct BlockCacheKey {
    const char* name;
    long long shape;  // rows << 32 | (unsigned) cols

    bool operator<(const BlockCacheKey& o) const {
        const auto a = reinterpret_cast<std::uintptr_t>(name);
        const auto b = reinterpret_cast<std::uintptr_t>(o.name);
        return a != b ? a < b : shape < o.shape;
    }
};

inline long long row_shape_code(int rows, int cols) {
    return static_cast<long long>((static_cast<unsigned long long>(static_cast<unsigned>(rows)) << 32) |
                                  static_cast<unsigned>(cols));
}

// One cache and one mutex per process, created on first use (function-local statics).
inline std::map<BlockCacheKey, int>& block_size_cache() {
    static std::map<BlockCacheKey, int> cache;
    return cache;
}

inline std::mutex& block_size_cache_mutex() {
    static std::mutex mutex;
    return mutex;
}

// True when `stream` is actively capturing; a failed query counts as no capture.
inline bool stream_is_capturing(cudaStream_t stream) {
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    if (cudaStreamIsCapturing(stream, &status) != cudaSuccess) {
        cudaGetLastError();
        return false;
    }
    return status == cudaStreamCaptureStatusActive;
}

// Returns the cached block size of (name, rows, cols), or tunes it: every candidate in
// [lo, hi] gets three warm-up launches and eight timed ones on `stream`; the smallest total
// time wins (ties keep the smaller block). `launch(b)` launches the operation with block
// size b and checks the launch. The mutex is held for the whole run, so concurrent callers
// wait rather than tune the same shape twice.
template <class LaunchWithBlock>
int tune_block_size(const char* name, int rows, int cols, int lo, int hi, LaunchWithBlock&& launch,
                    cudaStream_t stream) {
    auto& cache = block_size_cache();
    std::lock_guard<std::mutex> lock(block_size_cache_mutex());
    const BlockCacheKey key{name, row_shape_code(rows, cols)};
    if (auto hit = cache.find(key); hit != cache.end()) return hit->second;

    cudaEvent_t start = nullptr;
    cudaEvent_t stop = nullptr;
    if (cudaEventCreate(&start) != cudaSuccess || cudaEventCreate(&stop) != cudaSuccess) {
        cudaEventDestroy(start);  // null when its own creation failed; that error is cleared below
        cudaGetLastError();
        cache.emplace(key, kDefaultRowBlock);
        return kDefaultRowBlock;
    }
    // The events are released on every way out, an exception from a timed launch included.
    struct EventPair {
        cudaEvent_t a, b;
        ~EventPair() {
            cudaEventDestroy(a);
            cudaEventDestroy(b);
            cudaGetLastError();
        }
    } events{start, stop};

    int chosen = kDefaultRowBlock;
    float best = 1e30f;
    for (int candidate : kRowBlockCandidates) {
        if (candidate < lo || candidate > hi) continue;
        try {
            for (int i = 0; i < 3; ++i) launch(candidate);
        } catch (const std::runtime_error&) {
            cudaGetLastError();
            continue;
        }
        cudaEventRecord(start, stream);
        for (int i = 0; i < 8; ++i) launch(candidate);
        cudaEventRecord(stop, stream);
        float ms = 0.0f;
        if (cudaEventSynchronize(stop) == cudaSuccess && cudaEventElapsedTime(&ms, start, stop) == cudaSuccess) {
            if (ms < best) {
                best = ms;
                chosen = candidate;
            }
        } else {
            cudaGetLastError();
        }
    }
    cache.emplace(key, chosen);
    return chosen;
}

// Where the tuning launches write: the caller's output, unless it overlaps one of the inputs
// (an in-place call). Then the up to 44 tuning launches would feed their own output back into
// their input, so they write to a private device buffer of the output's size instead, allocated
// on the first tuning launch (a cache hit allocates nothing). A failed allocation throws like a
// failed launch, so tuning skips the candidate.
struct TuningOutput {
    void* out;
    std::size_t bytes;
    bool overlaps = false;
    void* scratch = nullptr;

    TuningOutput(void* out_, std::size_t bytes_, std::initializer_list<std::pair<const void*, std::size_t>> inputs)
        : out(out_), bytes(bytes_) {
        const auto o = reinterpret_cast<std::uintptr_t>(out);
        for (const auto& in : inputs) {
            const auto i = reinterpret_cast<std::uintptr_t>(in.first);
            if (in.first != nullptr && i < o + bytes && o < i + in.second) overlaps = true;
        }
    }
    ~TuningOutput() {
        if (scratch != nullptr) cudaFree(scratch);
    }
    TuningOutput(const TuningOutput&) = delete;
    TuningOutput& operator=(const TuningOutput&) = delete;

    template <class T>
    T* get() {
        if (!overlaps) return static_cast<T*>(out);
        if (scratch == nullptr) device_alloc(&scratch, bytes);
        return static_cast<T*>(scratch);
    }
};

// The dispatch rule shared by the row kernels: 128, 512 and 1024 select their own instance,
// anything else the 256 instance. `f` receives the block size as a std::integral_constant.
template <class F>
void with_row_block(int block, F&& f) {
    switch (block) {
        case 128: f(std::integral_constant<int, 128>{}); break;
        case 512: f(std::integral_constant<int, 512>{}); break;
        case 1024: f(std::integral_constant<int, 1024>{}); break;
        default: f(std::integral_constant<int, 256>{}); break;
    }
}

}  // namespace kalporin
