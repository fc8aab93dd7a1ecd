// Accesses at an address that is not a multiple of their size: on a GPU a sticky
// cudaErrorMisalignedAddress of the launch; on the emulated device the same, with a text that
// names the kernel, the block and the thread, never a crash of the process or a silent success.
#include <string>
#include <vector>

#include "test_runtime_support.h"

namespace kalporin {
namespace {

enum Access : int {
    load_16,       // load_vec of a float4
    store_16,      // store_vec of a float4
    load_8,        // load_vec of a uint2
    store_8,       // store_vec of a uint2
    load_4,        // load_vec of an int
    store_4,       // store_vec of a float
    ldg_16,        // __ldg of a float4
    ldg_4,         // __ldg of an int
    shared_16,     // load_vec of a float4 from shared memory
    cp_async_16_source,
    cp_async_16_destination,
    fragment_load,  // load_fragment_a: a whole-warp operation
};

constexpr unsigned kThreads = 64;
constexpr unsigned kBlocks = 3;
constexpr unsigned kOddBlock = 2;  // the one thread that accesses at `offset` bytes
constexpr unsigned kOddThread = 37;

// Each thread reads its own 16 bytes of `in` and writes 16 bytes of `out` through the access
// under test; thread kOddThread of block kOddBlock shifts its address by `offset` bytes (for the
// fragment load, which every lane makes with one pointer, warp 1 of that block does).
__global__ void access_kernel(const unsigned char* in, unsigned char* out, int access, int offset) {
    KALPORIN_SHARED(float4, tile, [kThreads + 1]);
    const unsigned t = threadIdx.x;
    const unsigned g = blockIdx.x * blockDim.x + t;
    const bool odd = blockIdx.x == kOddBlock && t == kOddThread;
    const int shift = odd ? offset : 0;
    const unsigned char* src = in + 16 * g + shift;
    unsigned char* dst = out + 16 * g + shift;
    switch (access) {
        case load_16: store_vec(reinterpret_cast<float4*>(out + 16 * g), load_vec(reinterpret_cast<const float4*>(src))); break;
        case store_16: store_vec(reinterpret_cast<float4*>(dst), load_vec(reinterpret_cast<const float4*>(in + 16 * g))); break;
        case load_8: store_vec(reinterpret_cast<uint2*>(out + 16 * g), load_vec(reinterpret_cast<const uint2*>(src))); break;
        case store_8: store_vec(reinterpret_cast<uint2*>(dst), load_vec(reinterpret_cast<const uint2*>(in + 16 * g))); break;
        case load_4: store_vec(reinterpret_cast<int*>(out + 16 * g), load_vec(reinterpret_cast<const int*>(src))); break;
        case store_4: store_vec(reinterpret_cast<float*>(dst), load_vec(reinterpret_cast<const float*>(in + 16 * g))); break;
        case ldg_16: store_vec(reinterpret_cast<float4*>(out + 16 * g), __ldg(reinterpret_cast<const float4*>(src))); break;
        case ldg_4: store_vec(reinterpret_cast<int*>(out + 16 * g), __ldg(reinterpret_cast<const int*>(src))); break;
        case shared_16: {
            store_vec(&tile[t], load_vec(reinterpret_cast<const float4*>(in + 16 * g)));
            __syncthreads();
            const unsigned char* base = reinterpret_cast<const unsigned char*>(&tile[t]) + shift;
            store_vec(reinterpret_cast<float4*>(out + 16 * g), load_vec(reinterpret_cast<const float4*>(base)));
            break;
        }
        case cp_async_16_source:
        case cp_async_16_destination: {
            const bool at_source = access == cp_async_16_source;
            unsigned char* stage = reinterpret_cast<unsigned char*>(&tile[t]) + (at_source ? 0 : shift);
            cp_async_16(stage, at_source ? src : in + 16 * g);
            cp_async_wait_all();
            store_vec(reinterpret_cast<float4*>(out + 16 * g), load_vec(reinterpret_cast<const float4*>(stage)));
            break;
        }
        case fragment_load: {
            const bool odd_warp = blockIdx.x == kOddBlock && t / 32 == kOddThread / 32;
            FragmentA a;
            load_fragment_a(a, reinterpret_cast<const signed char*>(in) + (odd_warp ? offset : 0), 16);
            store_vec(reinterpret_cast<float4*>(out + 16 * g), load_vec(reinterpret_cast<const float4*>(in + 16 * g)));
            break;
        }
    }
}

class Misaligned : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        // Forward order: the odd thread of its block faults first whatever the others do.
        ASSERT_EQ(kalporin_emu_set_schedule("forward"), 0);
        source_.resize(bytes_);
        for (std::size_t i = 0; i < bytes_; ++i) source_[i] = static_cast<unsigned char>(i * 7 + 1);
        // 16 bytes of slack, so that a shifted access stays inside the buffers.
        ASSERT_EQ(cudaMalloc(&in_, bytes_ + 16), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&out_, bytes_ + 16), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(in_, source_.data(), bytes_, cudaMemcpyHostToDevice), cudaSuccess);
    }
    void TearDown() override {
        cudaFree(in_);
        cudaFree(out_);
        EmulatorTest::TearDown();
    }

    cudaError_t run(int access, int offset) {
        KALPORIN_LAUNCH(dim3(kBlocks), dim3(kThreads), 0, nullptr, access_kernel)(in_, out_, access, offset);
        return cudaDeviceSynchronize();
    }

    const std::size_t bytes_ = 16 * kBlocks * kThreads;
    std::vector<unsigned char> source_;
    unsigned char* in_ = nullptr;
    unsigned char* out_ = nullptr;
};

struct Case {
    Access access;
    int offset;       // bytes: a multiple of 4 or 8 that is not one of the access's size
    unsigned bytes;   // of the access
    const char* what;
    const char* thread;  // the thread the text names
};

const Case kCases[] = {
    {load_16, 4, 16, "load_vec", "thread (37,0,0)"},
    {store_16, 8, 16, "store_vec", "thread (37,0,0)"},
    {load_8, 4, 8, "load_vec", "thread (37,0,0)"},
    {store_8, 4, 8, "store_vec", "thread (37,0,0)"},
    {load_4, 2, 4, "load_vec", "thread (37,0,0)"},
    {store_4, 1, 4, "store_vec", "thread (37,0,0)"},
    {ldg_16, 4, 16, "__ldg", "thread (37,0,0)"},
    {ldg_4, 2, 4, "__ldg", "thread (37,0,0)"},
    {shared_16, 8, 16, "load_vec", "thread (37,0,0)"},
    {cp_async_16_source, 4, 16, "cp_async_16", "thread (37,0,0)"},
    {cp_async_16_destination, 8, 16, "cp_async_16", "thread (37,0,0)"},
    // The whole-warp operation completes on the warp's last lane to arrive.
    {fragment_load, 8, 16, "load_fragment", "thread (63,0,0)"},
};

TEST_F(Misaligned, EachAccessKindFaultsTheLaunchNamingKernelBlockAndThread) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.what) + " case " + std::to_string(c.access));
        EXPECT_EQ(run(c.access, c.offset), cudaErrorMisalignedAddress);
        const std::string fault = kalporin_emu_last_fault();
        for (const std::string part :
             {std::string("kernel kalporin::{anonymous}::access_kernel, block (2,0,0), ") + c.thread + ": " + c.what +
                  ": misaligned address",
              std::string("for a ") + std::to_string(c.bytes) + "-byte access"}) {
            EXPECT_NE(fault.find(part), std::string::npos) << "fault text: " << fault << "\nmissing: " << part;
        }
        kalporin_emu_reset();
        ASSERT_EQ(kalporin_emu_set_schedule("forward"), 0);
        ASSERT_EQ(cudaMemcpy(in_, source_.data(), bytes_, cudaMemcpyHostToDevice), cudaSuccess);
    }
}

TEST_F(Misaligned, AlignedAccessesOfEveryKindMoveTheData) {
    // The same kernel without the shift: every check passes and each thread's first bytes arrive
    // (4 for the 4-byte kinds, 8 for the 8-byte ones, 16 otherwise).
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.what) + " case " + std::to_string(c.access));
        ASSERT_EQ(cudaMemset(out_, 0, bytes_), cudaSuccess);
        ASSERT_EQ(run(c.access, 0), cudaSuccess) << kalporin_emu_last_fault();
        std::vector<unsigned char> got(bytes_);
        ASSERT_EQ(cudaMemcpy(got.data(), out_, bytes_, cudaMemcpyDeviceToHost), cudaSuccess);
        for (std::size_t i = 0; i < bytes_; ++i) {
            const bool moved = i % 16 < c.bytes;
            ASSERT_EQ(got[i], moved ? source_[i] : 0) << "byte " << i;
        }
    }
}

TEST_F(Misaligned, TheFaultIsStickyWithItsOwnError) {
    int dst = 0;
    const int src = 5;
    void* more = nullptr;
    EXPECT_EQ(run(load_16, 4), cudaErrorMisalignedAddress);
    EXPECT_STREQ(cudaGetErrorName(cudaErrorMisalignedAddress), "cudaErrorMisalignedAddress");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMisalignedAddress), "misaligned address");
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(cudaGetLastError(), cudaErrorMisalignedAddress);
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorMisalignedAddress);
        EXPECT_EQ(cudaStreamSynchronize(0), cudaErrorMisalignedAddress);
        EXPECT_EQ(cudaMemcpy(out_, &src, sizeof src, cudaMemcpyHostToDevice), cudaErrorMisalignedAddress);
        EXPECT_EQ(cudaMalloc(&more, 64), cudaErrorMisalignedAddress);
    }
    // A later launch, aligned or not, runs nothing and changes nothing.
    EXPECT_EQ(run(load_16, 0), cudaErrorMisalignedAddress);
    EXPECT_NE(std::string(kalporin_emu_last_fault()).find("load_vec: misaligned address"), std::string::npos);
    kalporin_emu_reset();
    EXPECT_EQ(cudaMemcpy(&dst, in_, sizeof dst, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace kalporin
