// Events and the emulated device clock: deterministic times for a given sequence of work.
#include <vector>

#include "test_runtime_support.h"

namespace runtime_events_test {

template <int Tile, typename T>
__global__ void tiled_kernel(T* out) {
    out[blockIdx.x * blockDim.x + threadIdx.x] = static_cast<T>(Tile);
}

class RuntimeEvents : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
        ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
    }
    void TearDown() override {
        EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
        EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
        EmulatorTest::TearDown();
    }
    // Device time of `work` as two events around it see it.
    template <typename Work>
    float time_ms(Work work) {
        EXPECT_EQ(cudaEventRecord(start), cudaSuccess);
        work();
        EXPECT_EQ(cudaEventRecord(stop), cudaSuccess);
        EXPECT_EQ(cudaEventSynchronize(stop), cudaSuccess);
        float ms = -1;
        EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
        return ms;
    }
    cudaEvent_t start = nullptr, stop = nullptr;
};

TEST_F(RuntimeEvents, KernelTimesFollowTheCostModelUnlessOverriddenByName) {
    std::vector<float> out(64 * 256);
    auto launch = [&] { KALPORIN_LAUNCH(64, 256, 0, 0, tiled_kernel<256, float>)(out.data()); };
    // 2 us per launch + 16384 threads / 16 per ns.
    EXPECT_FLOAT_EQ(time_ms(launch), (2000 + 16384 / 16) / 1e6f);
    EXPECT_FLOAT_EQ(time_ms(launch), time_ms(launch)) << "deterministic";

    kalporin_emu_set_kernel_time_us("tiled_kernel<256, float>", 12.5);
    kalporin_emu_set_kernel_time_us("tiled_kernel<128", 99);
    EXPECT_FLOAT_EQ(time_ms(launch), 0.0125f);
    EXPECT_FLOAT_EQ(time_ms([&] {
                        launch();
                        KALPORIN_LAUNCH(1, 32, 0, 0, tiled_kernel<128, float>)(out.data());
                    }),
                    0.0125f + 0.099f);
    kalporin_emu_clear_kernel_times();
    EXPECT_FLOAT_EQ(time_ms(launch), (2000 + 16384 / 16) / 1e6f);
}

TEST_F(RuntimeEvents, CopiesCostByTheirSize) {
    std::vector<char> a(1 << 20), b(1 << 20);
    const float small = time_ms([&] { cudaMemcpyAsync(a.data(), b.data(), 1000, cudaMemcpyHostToDevice); });
    const float large = time_ms([&] { cudaMemcpyAsync(a.data(), b.data(), 1 << 20, cudaMemcpyHostToDevice); });
    EXPECT_GT(small, 0.0f);
    EXPECT_GT(large, small);
}

TEST_F(RuntimeEvents, EventsMustExistAndBeRecorded) {
    float ms = 0;
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventQuery(start), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(start), cudaSuccess);
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle) << "stop never recorded";
    EXPECT_EQ(cudaEventDestroy(nullptr), cudaErrorInvalidResourceHandle);
    cudaEvent_t gone = nullptr;
    ASSERT_EQ(cudaEventCreate(&gone), cudaSuccess);
    ASSERT_EQ(cudaEventDestroy(gone), cudaSuccess);
    EXPECT_EQ(cudaEventRecord(gone), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventSynchronize(gone), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaEventDestroy(gone), cudaErrorInvalidResourceHandle);
}

}  // namespace runtime_events_test
