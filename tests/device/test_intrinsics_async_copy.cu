// Asynchronous global-to-shared copies: data lands only when a wait covers its group (until then
// the destination holds poison), waits are per thread, only committed groups count for
// cp_async_wait<N>, and misuse (a thread exiting with copies pending among it) is a fault.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kalporin_device/device.h"
#include "kalporin_device/emu/control.h"

namespace kalporin {
namespace {

constexpr int kThreads = 32;

enum Scenario : int {
    commit_then_wait_all,
    commit_then_wait_group_0,
    commit_without_wait,
    wait_group_without_commit,
    wait_all_without_commit,
    two_groups_wait_0,
    two_groups_wait_1,
    two_groups_wait_2,
    empty_group_counts,
    committed_and_open_wait_0,
    sizes_4_and_8,
    queue_at_capacity,
    only_even_threads_wait,
    pending_destination_is_poison,
    misaligned_16_destination,
    misaligned_8_source,
    misaligned_4_destination,
    queue_overflow,
    exit_with_copy_pending,
};

// Each thread copies src[t] into first[t] and src[kThreads + t] into second[t] as the scenario
// says; after a barrier its neighbour reports what it sees, so visibility crosses threads. Then
// every copy still pending lands (a thread may not exit with copies pending), except in the
// scenario that checks exactly that.
__global__ void async_copy_scenario_kernel(const int4* src, int4* out, int scenario) {
    KALPORIN_SHARED(int4, first, [kThreads]);
    KALPORIN_SHARED(int4, second, [kThreads]);
    const int t = static_cast<int>(threadIdx.x);
    // All bits set, as poison is, except where the scenario shows that an issued copy poisons.
    const int fill = scenario == pending_destination_is_poison ? 7 : -1;
    first[t] = make_int4(fill, fill, fill, fill);
    second[t] = make_int4(fill, fill, fill, fill);
    __syncthreads();
    const int4* a = &src[t];
    const int4* b = &src[kThreads + t];
    switch (scenario) {
        case commit_then_wait_all:
            cp_async_16(&first[t], a);
            cp_async_commit();
            cp_async_wait_all();
            break;
        case commit_then_wait_group_0:
            cp_async_16(&first[t], a);
            cp_async_commit();
            cp_async_wait<0>();
            break;
        case commit_without_wait:
            cp_async_16(&first[t], a);
            cp_async_commit();
            break;
        case wait_group_without_commit:
            cp_async_16(&first[t], a);
            cp_async_wait<0>();
            break;
        case wait_all_without_commit:
            cp_async_16(&first[t], a);
            cp_async_wait_all();
            break;
        case two_groups_wait_0:
        case two_groups_wait_1:
        case two_groups_wait_2:
            cp_async_16(&first[t], a);
            cp_async_commit();
            cp_async_16(&second[t], b);
            cp_async_commit();
            if (scenario == two_groups_wait_0) cp_async_wait<0>();
            if (scenario == two_groups_wait_1) cp_async_wait<1>();
            if (scenario == two_groups_wait_2) cp_async_wait<2>();
            break;
        case empty_group_counts:
            cp_async_16(&first[t], a);
            cp_async_commit();
            cp_async_commit();
            cp_async_wait<1>();
            break;
        case committed_and_open_wait_0:
            cp_async_16(&first[t], a);
            cp_async_commit();
            cp_async_16(&second[t], b);
            cp_async_wait<0>();
            break;
        case sizes_4_and_8:
            cp_async_4(&first[t], a);
            cp_async_8(&second[t], b);
            cp_async_commit();
            cp_async_wait<0>();
            break;
        case queue_at_capacity:
            for (int i = 0; i < 96; ++i) cp_async_4(&first[t], a);
            cp_async_wait_all();
            break;
        case only_even_threads_wait:
            cp_async_16(&first[t], a);
            cp_async_commit();
            if (t % 2 == 0) cp_async_wait<0>();
            break;
        case pending_destination_is_poison:
        case exit_with_copy_pending:
            cp_async_16(&first[t], a);
            cp_async_16(&second[t], b);
            cp_async_commit();
            break;
        case misaligned_16_destination:
            cp_async_16(reinterpret_cast<char*>(&first[t]) + 8, a);
            break;
        case misaligned_8_source:
            cp_async_8(&first[t], reinterpret_cast<const char*>(a) + 4);
            break;
        case misaligned_4_destination:
            cp_async_4(reinterpret_cast<char*>(&first[t]) + 2, a);
            break;
        case queue_overflow:
            for (int i = 0; i < 97; ++i) cp_async_4(&first[t], a);
            break;
    }
    __syncthreads();
    const int neighbour = (t + 1) % kThreads;
    out[t] = first[neighbour];
    out[kThreads + t] = second[neighbour];
    __syncthreads();
    if (scenario != exit_with_copy_pending) cp_async_wait_all();
}

class AsyncCopy : public ::testing::Test {
protected:
    void SetUp() override {
        kalporin_emu_reset();
        for (int i = 0; i < 2 * kThreads; ++i) source_.push_back(make_int4(100 * i + 1, 100 * i + 2, 100 * i + 3, 100 * i + 4));
        ASSERT_EQ(cudaMalloc(&src_, source_.size() * sizeof(int4)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&out_, source_.size() * sizeof(int4)), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(src_, source_.data(), source_.size() * sizeof(int4), cudaMemcpyHostToDevice), cudaSuccess);
    }
    void TearDown() override {
        cudaFree(src_);
        cudaFree(out_);
    }

    cudaError_t run(int scenario) {
        KALPORIN_LAUNCH(dim3(1), dim3(kThreads), 0, nullptr, async_copy_scenario_kernel)(src_, out_, scenario);
        const cudaError_t status = cudaDeviceSynchronize();
        result_.assign(source_.size(), int4{});
        cudaMemcpy(result_.data(), out_, result_.size() * sizeof(int4), cudaMemcpyDeviceToHost);
        return status;
    }

    // What slot `slot` of thread `thread` must hold when the first `bytes` bytes have arrived.
    int4 expected(int slot, int thread, int bytes) const {
        int4 value = make_int4(-1, -1, -1, -1);
        std::memcpy(&value, &source_[slot * kThreads + thread], bytes);
        return value;
    }

    void expect_slot(int slot, int reader, int bytes, const char* name) const {
        const int thread = (reader + 1) % kThreads;
        const int4 got = result_[slot * kThreads + reader];
        const int4 want = expected(slot, thread, bytes);
        EXPECT_TRUE(got.x == want.x && got.y == want.y && got.z == want.z && got.w == want.w)
            << name << ": slot " << slot << " of thread " << thread << " holds " << got.x << "," << got.y << ","
            << got.z << "," << got.w << ", expected " << want.x << "," << want.y << "," << want.z << "," << want.w;
    }

    std::vector<int4> source_;
    std::vector<int4> result_;
    int4* src_ = nullptr;
    int4* out_ = nullptr;
};

TEST_F(AsyncCopy, DataArrivesOnlyWhenAWaitCoversItsGroup) {
    struct Case {
        int scenario;
        int first_bytes, second_bytes;  // bytes of each copy visible after the kernel's waits
        const char* name;
    } cases[] = {
        {commit_then_wait_all, 16, 0, "commit, wait_all"},
        {commit_then_wait_group_0, 16, 0, "commit, wait<0>"},
        {commit_without_wait, 0, 0, "no wait: nothing arrives"},
        {pending_destination_is_poison, 0, 0, "a pending copy's destination holds poison"},
        // Also shows that the copies the previous launch left pending are gone.
        {wait_group_without_commit, 0, 0, "wait<0> does not cover an uncommitted copy"},
        {wait_all_without_commit, 16, 0, "wait_all covers uncommitted copies too"},
        {two_groups_wait_0, 16, 16, "two groups, wait<0>"},
        {two_groups_wait_1, 16, 0, "two groups, wait<1> leaves the newest pending"},
        {two_groups_wait_2, 0, 0, "two groups, wait<2> waits for nothing"},
        {empty_group_counts, 16, 0, "an empty group is one of the N newest"},
        {committed_and_open_wait_0, 16, 0, "wait<0> with a committed and an open group"},
        {sizes_4_and_8, 4, 8, "4- and 8-byte copies touch only their bytes"},
        {queue_at_capacity, 4, 0, "96 pending copies fit"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run(c.scenario), cudaSuccess) << c.name << ": " << kalporin_emu_last_fault();
        for (int reader = 0; reader < kThreads; ++reader) {
            expect_slot(0, reader, c.first_bytes, c.name);
            expect_slot(1, reader, c.second_bytes, c.name);
        }
    }
}

TEST_F(AsyncCopy, EachThreadWaitsOnlyForItsOwnCopies) {
    ASSERT_EQ(run(only_even_threads_wait), cudaSuccess) << kalporin_emu_last_fault();
    for (int reader = 0; reader < kThreads; ++reader) {
        const int thread = (reader + 1) % kThreads;
        expect_slot(0, reader, thread % 2 == 0 ? 16 : 0, "only even threads wait");
    }
}

TEST_F(AsyncCopy, MisuseIsAFaultOfTheLaunch) {
    struct Case {
        int scenario;
        cudaError_t error;
        const char* fault;
    } cases[] = {
        {misaligned_16_destination, cudaErrorMisalignedAddress, "cp_async_16: misaligned address"},
        {misaligned_8_source, cudaErrorMisalignedAddress, "cp_async_8: misaligned address"},
        {misaligned_4_destination, cudaErrorMisalignedAddress, "cp_async_4: misaligned address"},
        {queue_overflow, cudaErrorLaunchFailure, "more than 96 asynchronous copies pending"},
        {exit_with_copy_pending, cudaErrorLaunchFailure,
         "exited with 2 asynchronous copies pending (no cp_async_wait covers them)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.scenario), c.error) << c.fault;
        EXPECT_NE(std::string(kalporin_emu_last_fault()).find(c.fault), std::string::npos)
            << "fault text: " << kalporin_emu_last_fault();
        kalporin_emu_reset();  // the fault is sticky
    }
}

}  // namespace
}  // namespace kalporin
