// Shared host-side helpers of every operation family: the CUDA error texts, the launch
// check, scope-owned device buffers and the synchronous host-device copies of the staged forms.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "kalporin_device/runtime.h"

namespace kalporin {

// Throws std::runtime_error "<what>: <CUDA error string>" for the calling thread's last CUDA
// error (which it clears); called right after the runtime call that failed.
[[noreturn]] inline void throw_cuda_error(const char* what) {
    const cudaError_t err = cudaGetLastError();
    throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(err));
}

// After a launcher's launches: a pending launch error becomes "<what>: <CUDA error string>".
inline void check_launch(const char* what) {
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) {
        throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(err));
    }
}

// One extent of a launch grid from a block count computed in 64 bits. dim3 keeps 32 bits, so a
// larger count would be cut (2^32 + 1 blocks would launch one block and report success); a count
// past the launch limit, or negative (an overflowed product), throws std::invalid_argument
// "<what> must be at most <limit> blocks". Launchers form their grids before any other work.
inline unsigned checked_grid_extent(long long blocks, long long limit, const char* what) {
    if (blocks < 0 || blocks > limit) {
        throw std::invalid_argument(std::string(what) + " must be at most " + std::to_string(limit) + " blocks");
    }
    return static_cast<unsigned>(blocks);
}

// grid.x may hold up to 2^31 - 1 blocks, grid.y and grid.z up to 65535.
inline unsigned grid_x(long long blocks, const char* what) { return checked_grid_extent(blocks, 2147483647LL, what); }
inline unsigned grid_y(long long blocks, const char* what) { return checked_grid_extent(blocks, 65535, what); }

// The last step of a staged call: waits for the device and turns a failure (including an
// asynchronous fault of earlier work) into "<what> failed: <CUDA error string>".
inline void check_cuda_sync(const char* what) {
    if (cudaDeviceSynchronize() != cudaSuccess) {
        const cudaError_t err = cudaGetLastError();
        throw std::runtime_error(std::string(what) + " failed: " + cudaGetErrorString(err));
    }
}

inline void device_alloc(void** p, std::size_t bytes) {
    if (cudaMalloc(p, bytes) != cudaSuccess) {
        *p = nullptr;
        throw_cuda_error("cudaMalloc failed");
    }
}

// From pageable host memory the runtime takes the source and returns; the copy itself is
// legacy-stream work that may land later, so what reads `dst` runs on the legacy stream too.
inline void copy_to_device(void* dst, const void* src, std::size_t bytes) {
    if (cudaMemcpy(dst, src, bytes, cudaMemcpyHostToDevice) != cudaSuccess) {
        throw_cuda_error("H2D copy failed");
    }
}

// Synchronous on the legacy default stream: returns after the staged call's kernels finished.
inline void copy_to_host(void* dst, const void* src, std::size_t bytes) {
    if (cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
        throw_cuda_error("D2H copy failed");
    }
}

// One device allocation owned by one staged call, freed when the call leaves by any path.
// A zero-byte buffer makes no runtime call and stays null.
struct DeviceBuffer {
    void* ptr = nullptr;

    explicit DeviceBuffer(std::size_t bytes) {
        if (bytes != 0) device_alloc(&ptr, bytes);
    }
    ~DeviceBuffer() {
        if (ptr != nullptr) cudaFree(ptr);
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    template <class T>
    T* as() const {
        return static_cast<T*>(ptr);
    }
};

// True only when the runtime answers the device count query and counts at least one device.
bool cuda_available();

}  // namespace kalporin
