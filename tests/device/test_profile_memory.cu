// The memory profile of the profiling build (KALPORIN_PROFILE=ON) on kernels whose figures are
// known exactly: coalesced, misaligned, strided and column-major global accesses, bank conflicts
// and broadcasts in shared memory, asynchronous copies, fragment loads, atomics and stack traffic.
#include "test_runtime_support.h"

#if KALPORIN_EMU_PROFILE

#include <sstream>
#include <vector>

#include "kalporin_device/emu/profile.h"

namespace profile_memory_test {

// The figures of one launch, summed over its access sites of one space and kind.
struct Figures {
    unsigned long long requests = 0, lanes = 0, units = 0, ideal = 0, bytes = 0;
};

struct Launch {
    std::string name;
    Figures global_read, global_write, global_atomic, shared_read, shared_write;
    unsigned long long read_sectors = 0, write_sectors = 0, local_read = 0, local_write = 0;
};

std::vector<Launch> parse(const std::string& text) {
    std::vector<Launch> launches;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string tag;
        std::getline(fields, tag, '\t');
        if (tag == "launch") {
            launches.emplace_back();
            std::getline(fields, launches.back().name, '\t');
        } else if (tag == "site") {
            std::string space, kind;
            std::getline(fields, space, '\t');
            std::getline(fields, kind, '\t');
            unsigned size = 0;
            Figures f;
            fields >> size >> f.requests >> f.lanes >> f.units >> f.ideal >> f.bytes;
            if (space == "local") continue;  // counted in the traffic line
            Launch& l = launches.back();
            Figures& total = space == "global" ? (kind == "read" ? l.global_read : kind == "write" ? l.global_write : l.global_atomic)
                                               : (kind == "read" ? l.shared_read : l.shared_write);
            total.requests += f.requests;
            total.lanes += f.lanes;
            total.units += f.units;
            total.ideal += f.ideal;
            total.bytes += f.bytes;
        } else if (tag == "traffic") {
            Launch& l = launches.back();
            fields >> l.read_sectors >> l.write_sectors >> l.local_read >> l.local_write;
        }
    }
    return launches;
}

// Profiles what `launch` launches; expects exactly one launch and gives its figures.
template <typename F>
Launch profile_one(F&& launch) {
    kalporin_emu_profile_start();
    launch();
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    kalporin_emu_profile_stop();
    std::vector<Launch> launches = parse(kalporin_emu_profile_report());
    EXPECT_EQ(launches.size(), 1u);
    return launches.empty() ? Launch{} : launches.front();
}

// Lane i reads in[offset + i * stride] and writes out[i] (one warp).
__global__ void strided_copy_kernel(const float* in, float* out, int offset, int stride) {
    out[threadIdx.x] = in[offset + threadIdx.x * stride];
}

// Lane i walks row i of a 32 x 32 row-major matrix: every step, 32 rows apart.
__global__ void column_major_walk_kernel(const float* m, float* out) {
    float sum = 0.0f;
    for (int j = 0; j < 32; ++j) sum += m[threadIdx.x * 32 + j];
    out[threadIdx.x] = sum;
}

// Lane i writes and reads shared word i * stride (stride 32: all lanes in bank 0; 0: one word).
__global__ void shared_stride_kernel(float* out, int stride) {
    KALPORIN_SHARED(float, words, [32 * 32]);
    const int i = static_cast<int>(threadIdx.x) * stride;
    words[i] = static_cast<float>(threadIdx.x);
    __syncthreads();
    out[threadIdx.x] = words[i];
}

__global__ void shared_vector_kernel(const float4* in, float4* out) {
    KALPORIN_SHARED(float4, tile, [32]);
    kalporin::store_vec(&tile[threadIdx.x], kalporin::load_vec(&in[threadIdx.x]));
    __syncthreads();
    kalporin::store_vec(&out[threadIdx.x], kalporin::load_vec(&tile[31 - threadIdx.x]));
}

__global__ void async_copy_kernel(const float4* in, float4* out) {
    KALPORIN_SHARED(float4, tile, [32]);
    kalporin::cp_async_16(&tile[threadIdx.x], &in[threadIdx.x]);
    kalporin::cp_async_commit();
    kalporin::cp_async_wait_all();
    __syncthreads();
    kalporin::store_vec(&out[threadIdx.x], kalporin::load_vec(&tile[threadIdx.x]));
}

// A 16 x 16 int8 fragment from shared rows `ldm` bytes apart.
__global__ void fragment_load_kernel(const signed char* in, unsigned ldm) {
    KALPORIN_SHARED(signed char, tile, [16 * 64]);
    for (unsigned i = threadIdx.x; i < 16 * 64; i += 32) tile[i] = in[i];
    __syncthreads();
    kalporin::FragmentA a;
    kalporin::load_fragment_a(a, tile, ldm);
}

__global__ void atomic_count_kernel(int* counter) { atomicAdd(counter, 1); }

__attribute__((noinline)) void fill_on_stack(float* p, int n, float v) {
    for (int i = 0; i < n; ++i) p[i] = v + static_cast<float>(i);
}

// Eight floats a thread keeps in memory it addresses (local memory on a GPU).
__global__ void stack_array_kernel(float* out) {
    float buffer[8];
    fill_on_stack(buffer, 8, static_cast<float>(threadIdx.x));
    float sum = 0.0f;
    for (int i = 0; i < 8; ++i) sum += reinterpret_cast<volatile float*>(buffer)[i];
    out[threadIdx.x] = sum;
}

class ProfileMemory : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        ASSERT_EQ(cudaMalloc(&in_, 64 * 1024), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&out_, 64 * 1024), cudaSuccess);
        ASSERT_EQ(cudaMemset(in_, 0, 64 * 1024), cudaSuccess);
    }
    void TearDown() override {
        cudaFree(in_);
        cudaFree(out_);
        EmulatorTest::TearDown();
    }
    float* in() const { return static_cast<float*>(in_); }
    float* out() const { return static_cast<float*>(out_); }

    void* in_ = nullptr;
    void* out_ = nullptr;
};

struct StrideCase {
    int offset, stride;
    unsigned long long sectors;
};

TEST_F(ProfileMemory, GlobalSectorsPerRequestFollowTheLanesAddresses) {
    const StrideCase cases[] = {
        {0, 1, 4},    // coalesced: 128 bytes, 4 sectors
        {1, 1, 5},    // misaligned by one float: one sector more
        {0, 2, 8},    // every other float
        {0, 8, 32},   // one sector per lane
        {0, 32, 32},  // one 128-byte line per lane
        {0, 0, 1},    // broadcast: every lane the same word
    };
    for (const StrideCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " stride " << c.stride);
        const Launch l = profile_one([&] {
            KALPORIN_LAUNCH(dim3(1), dim3(32), 0, nullptr, strided_copy_kernel)(in(), out(), c.offset, c.stride);
        });
        EXPECT_EQ(l.global_read.requests, 1u);
        EXPECT_EQ(l.global_read.lanes, 32u);
        EXPECT_EQ(l.global_read.units, c.sectors);
        EXPECT_EQ(l.global_read.ideal, 4u);
        EXPECT_EQ(l.global_read.bytes, 128u);
        EXPECT_EQ(l.read_sectors, c.sectors);
        EXPECT_EQ(l.global_write.requests, 1u);
        EXPECT_EQ(l.global_write.units, 4u);
        EXPECT_EQ(l.write_sectors, 4u);
        EXPECT_EQ(l.local_read + l.local_write, 0u);
    }
}

TEST_F(ProfileMemory, PartialWarpIdealCountsItsLanesOnly) {
    const Launch l = profile_one([&] {
        KALPORIN_LAUNCH(dim3(1), dim3(16), 0, nullptr, strided_copy_kernel)(in(), out(), 0, 1);
    });
    EXPECT_EQ(l.global_read.requests, 1u);
    EXPECT_EQ(l.global_read.units, 2u);
    EXPECT_EQ(l.global_read.ideal, 2u);
}

TEST_F(ProfileMemory, ColumnMajorWalkTouchesASectorPerLaneEveryStep) {
    const Launch l = profile_one([&] {
        KALPORIN_LAUNCH(dim3(1), dim3(32), 0, nullptr, column_major_walk_kernel)(in(), out());
    });
    // 32 requests (one per step), each 32 lanes in 32 rows 128 bytes apart.
    EXPECT_EQ(l.global_read.requests, 32u);
    EXPECT_EQ(l.global_read.units, 32u * 32u);
    EXPECT_EQ(l.global_read.ideal, 32u * 4u);
    // Without a cache every sector is fetched once per step; the distinct sectors are the matrix.
    EXPECT_EQ(l.read_sectors, 32u * 32u * 4u / 32u);
}

TEST_F(ProfileMemory, SeveralWarpsMakeOneRequestEach) {
    const Launch l = profile_one([&] {
        KALPORIN_LAUNCH(dim3(2), dim3(96), 0, nullptr, strided_copy_kernel)(in(), out(), 0, 1);
    });
    // Two blocks of three warps; both blocks read the same 96 floats.
    EXPECT_EQ(l.global_read.requests, 6u);
    EXPECT_EQ(l.global_read.units, 24u);
    EXPECT_EQ(l.read_sectors, 12u);
}

struct BankCase {
    int stride;
    unsigned long long wavefronts;
};

TEST_F(ProfileMemory, SharedWavefrontsAreTheMostWordsOneBankServes) {
    const BankCase cases[] = {
        {1, 1},    // consecutive words: every bank once
        {2, 2},    // two-way conflict
        {32, 32},  // every lane in bank 0: 32-way conflict
        {33, 1},   // padded rows: conflict-free
        {0, 1},    // broadcast: one word for every lane
    };
    for (const BankCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "stride " << c.stride);
        const Launch l = profile_one([&] {
            KALPORIN_LAUNCH(dim3(1), dim3(32), 0, nullptr, shared_stride_kernel)(out(), c.stride);
        });
        EXPECT_EQ(l.shared_write.requests, 1u);
        EXPECT_EQ(l.shared_write.units, c.wavefronts);
        EXPECT_EQ(l.shared_read.requests, 1u);
        EXPECT_EQ(l.shared_read.units, c.wavefronts);
        EXPECT_EQ(l.shared_read.ideal, 1u);
    }
}

TEST_F(ProfileMemory, SixteenByteAccessesTakeFourWavefrontsAndSixteenSectors) {
    const Launch l = profile_one([&] {
        KALPORIN_LAUNCH(dim3(1), dim3(32), 0, nullptr, shared_vector_kernel)(reinterpret_cast<const float4*>(in()),
                                                                            reinterpret_cast<float4*>(out()));
    });
    EXPECT_EQ(l.global_read.requests, 1u);
    EXPECT_EQ(l.global_read.units, 16u);
    EXPECT_EQ(l.global_read.ideal, 16u);
    EXPECT_EQ(l.global_write.units, 16u);
    EXPECT_EQ(l.shared_write.units, 4u);
    EXPECT_EQ(l.shared_read.units, 4u);
    EXPECT_EQ(l.shared_read.ideal, 4u);
}

TEST_F(ProfileMemory, AsyncCopiesCountAtTheIssueAsALoadAndASharedStore) {
    const Launch l = profile_one([&] {
        KALPORIN_LAUNCH(dim3(1), dim3(32), 0, nullptr, async_copy_kernel)(reinterpret_cast<const float4*>(in()),
                                                                         reinterpret_cast<float4*>(out()));
    });
    EXPECT_EQ(l.global_read.requests, 1u);
    EXPECT_EQ(l.global_read.units, 16u);
    EXPECT_EQ(l.shared_write.requests, 1u);
    EXPECT_EQ(l.shared_write.units, 4u);
    EXPECT_EQ(l.shared_read.units, 4u);
}

TEST_F(ProfileMemory, FragmentLoadsConflictWhenRowsShareBanks) {
    const BankCase cases[] = {
        {16, 2},  // 16 rows of 16 bytes back to back: 256 bytes, two wavefronts
        {32, 4},  // rows 32 bytes apart: rows 0, 4, 8 and 12 start in the same bank
        {64, 8},  // rows 64 bytes apart: every other row shares banks
        {48, 2},  // rows 48 bytes apart spread over the banks again
    };
    for (const BankCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "ldm " << c.stride);
        const Launch l = profile_one([&] {
            KALPORIN_LAUNCH(dim3(1), dim3(32), 0, nullptr, fragment_load_kernel)(
                reinterpret_cast<const signed char*>(in()), static_cast<unsigned>(c.stride));
        });
        EXPECT_EQ(l.shared_read.requests, 1u);
        EXPECT_EQ(l.shared_read.lanes, 32u);
        EXPECT_EQ(l.shared_read.bytes, 256u);
        EXPECT_EQ(l.shared_read.units, c.wavefronts);
        EXPECT_EQ(l.local_read + l.local_write, 0u);
    }
}

TEST_F(ProfileMemory, AtomicsOnOneWordAreOneSector) {
    const Launch l = profile_one([&] {
        KALPORIN_LAUNCH(dim3(1), dim3(64), 0, nullptr, atomic_count_kernel)(reinterpret_cast<int*>(out()));
    });
    EXPECT_EQ(l.global_atomic.requests, 2u);
    EXPECT_EQ(l.global_atomic.units, 2u);
    EXPECT_EQ(l.read_sectors, 1u);
    EXPECT_EQ(l.write_sectors, 1u);
}

TEST_F(ProfileMemory, StackArraysShowAsLocalBytes) {
    const Launch l = profile_one([&] {
        KALPORIN_LAUNCH(dim3(1), dim3(32), 0, nullptr, stack_array_kernel)(out());
    });
    EXPECT_EQ(l.local_write, 32u * 8u * 4u);
    EXPECT_EQ(l.local_read, 32u * 8u * 4u);
    EXPECT_EQ(l.global_write.units, 4u);
}

TEST_F(ProfileMemory, NothingIsRecordedWhileProfilingIsOff) {
    KALPORIN_LAUNCH(dim3(1), dim3(32), 0, nullptr, strided_copy_kernel)(in(), out(), 0, 1);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_TRUE(parse(kalporin_emu_profile_report()).empty());
}

}  // namespace profile_memory_test

#endif  // KALPORIN_EMU_PROFILE
