// Shared by the runtime and SIMT tests of the emulated device.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalporin_device/device.h"
#include "kalporin_device/emu/control.h"

// Every test starts and ends with the emulator at its defaults and no error pending.
class EmulatorTest : public ::testing::Test {
protected:
    void SetUp() override { kalporin_emu_reset(); }
    void TearDown() override {
        (void)cudaDeviceSynchronize();
        kalporin_emu_reset();
    }
};

// The pending fault of the last launch: cudaErrorLaunchFailure and its text, or "" when none.
// A fault is sticky, so the emulator is reset afterwards (back to its defaults).
inline std::string take_fault() {
    const cudaError_t e = cudaDeviceSynchronize();
    const std::string fault = e == cudaErrorLaunchFailure ? kalporin_emu_last_fault() : "";
    kalporin_emu_reset();
    return fault;
}

// A test of streams and events: two device ints, x and y, both 1 at the start, and the streams
// and events the test makes, released at its end (a capture still open on one is ended first).
class StreamsTest : public EmulatorTest {
protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        ASSERT_EQ(cudaMalloc(&x, sizeof(int)), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&y, sizeof(int)), cudaSuccess);
        set(x, 1);
        set(y, 1);
    }
    void TearDown() override {
        for (cudaStream_t s : streams) {
            cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
            if (cudaStreamIsCapturing(s, &status) == cudaSuccess && status != cudaStreamCaptureStatusNone) {
                cudaGraph_t graph = nullptr;
                (void)cudaStreamEndCapture(s, &graph);
                if (graph != nullptr) (void)cudaGraphDestroy(graph);
            }
        }
        (void)cudaGetLastError();
        for (cudaStream_t s : streams) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
        for (cudaEvent_t e : events) EXPECT_EQ(cudaEventDestroy(e), cudaSuccess);
        EXPECT_EQ(cudaFree(x), cudaSuccess);
        EXPECT_EQ(cudaFree(y), cudaSuccess);
        EmulatorTest::TearDown();
    }
    cudaStream_t stream(unsigned flags) {
        cudaStream_t s = nullptr;
        EXPECT_EQ(cudaStreamCreateWithFlags(&s, flags), cudaSuccess);
        streams.push_back(s);
        return s;
    }
    cudaEvent_t event() {
        cudaEvent_t e = nullptr;
        EXPECT_EQ(cudaEventCreate(&e), cudaSuccess);
        events.push_back(e);
        return e;
    }
    // A blocking copy, waited for: from pageable memory it is legacy-stream work that may land
    // after cudaMemcpy returns. Waits for the legacy stream (and the blocking streams) only.
    static void set(int* p, int value) {
        ASSERT_EQ(cudaMemcpy(p, &value, sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    }
    static int get(const int* p) {
        int value = -1;
        EXPECT_EQ(cudaMemcpy(&value, p, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
        return value;
    }
    int* x = nullptr;
    int* y = nullptr;
    std::vector<cudaStream_t> streams;
    std::vector<cudaEvent_t> events;
};
