// Device memory of the emulated runtime: tracked allocations, capacity, copies and memsets.
#include <cstdint>
#include <vector>

#include "test_runtime_support.h"

namespace runtime_memory_test {

using RuntimeMemory = EmulatorTest;

TEST_F(RuntimeMemory, AllocationsAreAlignedAndCounted) {
    const unsigned long long count = kalporin_emu_live_allocation_count();
    const unsigned long long bytes = kalporin_emu_live_allocation_bytes();
    float* a = nullptr;
    char* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 1000 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 13), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 256, 0u);
    EXPECT_EQ(kalporin_emu_live_allocation_count(), count + 2);
    EXPECT_EQ(kalporin_emu_live_allocation_bytes(), bytes + 4013);

    void* pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(&pinned, 4096, cudaHostAllocDefault), cudaSuccess);
    EXPECT_EQ(kalporin_emu_live_allocation_count(), count + 2) << "host allocations are not device memory";
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaErrorInvalidValue);

    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue) << "a double free";
    EXPECT_EQ(cudaFree(b + 1), cudaErrorInvalidValue) << "not the start of an allocation";
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(kalporin_emu_live_allocation_count(), count);
    EXPECT_EQ(kalporin_emu_live_allocation_bytes(), bytes);
}

TEST_F(RuntimeMemory, RequestsBeyondTheCapacityFail) {
    kalporin_emu_set_memory_capacity(kalporin_emu_live_allocation_bytes() + 1000);
    void* a = nullptr;
    void* b = reinterpret_cast<void*>(0x1);
    ASSERT_EQ(cudaMalloc(&a, 600), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 600), cudaErrorMemoryAllocation);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&b, 400), cudaSuccess) << "what is left still fits";
    void* empty = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMalloc(&empty, 0), cudaSuccess);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
}

TEST_F(RuntimeMemory, CopiesAndMemsetsMoveTheBytes) {
    std::vector<int> host(256), back(256, 0);
    for (int i = 0; i < 256; ++i) host[i] = i * i;
    int* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 256 * sizeof(int)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(device, host.data(), 256 * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(device + 10, 0xff, 5 * sizeof(int)), cudaSuccess);
    EXPECT_EQ(cudaMemcpyAsync(back.data(), device, 256 * sizeof(int), cudaMemcpyDefault), cudaSuccess);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(back[i], i >= 10 && i < 15 ? -1 : i * i) << i;
    EXPECT_EQ(cudaMemset(device, 0, 256 * sizeof(int)), cudaSuccess);
    EXPECT_EQ(device[200], 0);

    EXPECT_EQ(cudaMemcpy(back.data(), device, 4, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaMemcpy(nullptr, device, 4, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaFree(device), cudaSuccess);
}

}  // namespace runtime_memory_test
