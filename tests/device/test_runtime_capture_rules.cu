// The runtime's rules of stream capture: each call they refuse, with the call beside it that must
// still work, in both stream modes and in every run order. A refused call invalidates the capture
// it touches: the stream says so, and ending the capture gives an error and no graph.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_runtime_support.h"

namespace runtime_capture_rules_test {

__global__ void store_kernel(int* out, int value) { out[threadIdx.x] = value; }

__global__ void copy_kernel(const int* in, int* out) { out[threadIdx.x] = in[threadIdx.x]; }

// out = out * 10 + digit: the digits show which launches ran, and in which order.
__global__ void append_digit_kernel(int* out, int digit) { out[threadIdx.x] = out[threadIdx.x] * 10 + digit; }

// The stream modes and run orders every rule holds in.
struct Setting {
    const char* streams;
    const char* order;
};
constexpr Setting settings[] = {{"immediate", "forward"}, {"immediate", "shuffle:5"}, {"deferred", "forward"},
                                {"deferred", "reverse"},  {"deferred", "shuffle:1"},  {"deferred", "shuffle:2"}};

std::string describe(const Setting& setting) { return std::string(setting.streams) + ", " + setting.order; }

class CaptureRules : public StreamsTest {
protected:
    void apply(const Setting& setting) {
        ASSERT_EQ(kalporin_emu_set_streams(setting.streams), 0);
        ASSERT_EQ(kalporin_emu_set_schedule(setting.order), 0);
        set(x, 1);
        set(y, 1);
    }
    static cudaStreamCaptureStatus status(cudaStream_t s) {
        cudaStreamCaptureStatus st = cudaStreamCaptureStatusNone;
        EXPECT_EQ(cudaStreamIsCapturing(s, &st), cudaSuccess);
        return st;
    }
    // Ends the capture of `s`: expects `error` and no graph, or success and a graph, which is
    // then launched on `s` and waited for.
    static void end_and_replay(cudaStream_t s, cudaError_t error) {
        cudaGraph_t graph = reinterpret_cast<cudaGraph_t>(0x1);
        ASSERT_EQ(cudaStreamEndCapture(s, &graph), error);
        EXPECT_EQ(status(s), cudaStreamCaptureStatusNone) << "the stream has left capture mode";
        if (error != cudaSuccess) {
            EXPECT_EQ(graph, nullptr);
            EXPECT_EQ(cudaGetLastError(), error);
            return;
        }
        ASSERT_NE(graph, nullptr);
        cudaGraphExec_t exec = nullptr;
        ASSERT_EQ(cudaGraphInstantiate(&exec, graph), cudaSuccess);
        ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
        EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    }
};

// A use of the legacy stream while a blocking stream captures would make the legacy stream wait
// for the capture: refused (cudaErrorStreamCaptureImplicit) and the capture invalidated. While only
// a non-blocking stream captures, the same use is ordinary work. Relaxed mode, so that the
// synchronous calls are not refused for being synchronous.
TEST_F(CaptureRules, TheLegacyStreamIsRefusedWhileABlockingStreamCaptures) {
    struct Use {
        const char* name;
        std::function<cudaError_t(int*, cudaEvent_t)> call;
        int x_after;  // x when the use is allowed and has run (1 before)
    };
    const int nine = 9;
    const std::vector<Use> uses = {
        {"launch", [](int* p, cudaEvent_t) {
             KALPORIN_LAUNCH(1, 1, 0, 0, store_kernel)(p, 9);
             return cudaPeekAtLastError();
         }, 9},
        {"cudaMemcpyAsync", [&](int* p, cudaEvent_t) { return cudaMemcpyAsync(p, &nine, 4, cudaMemcpyHostToDevice, 0); }, 9},
        {"cudaMemsetAsync", [](int* p, cudaEvent_t) { return cudaMemsetAsync(p, 0, 4, 0); }, 0},
        {"cudaEventRecord", [](int*, cudaEvent_t e) { return cudaEventRecord(e, 0); }, 1},
        {"cudaStreamWaitEvent", [](int*, cudaEvent_t e) { return cudaStreamWaitEvent(0, e, 0); }, 1},
        {"cudaMemcpy", [&](int* p, cudaEvent_t) { return cudaMemcpy(p, &nine, 4, cudaMemcpyHostToDevice); }, 9},
        {"cudaMemset", [](int* p, cudaEvent_t) { return cudaMemset(p, 0, 4); }, 0},
        {"cudaStreamSynchronize", [](int*, cudaEvent_t) { return cudaStreamSynchronize(0); }, 1},
        {"cudaStreamQuery", [](int*, cudaEvent_t) { return cudaStreamQuery(0); }, 1},
    };
    for (const Setting& setting : settings) {
        for (const Use& use : uses) {
            for (unsigned flags : {cudaStreamDefault, cudaStreamNonBlocking}) {
                const bool blocking = flags == cudaStreamDefault;
                SCOPED_TRACE(describe(setting) + ", " + use.name + (blocking ? ", blocking" : ", non-blocking"));
                apply(setting);
                cudaStream_t s = stream(flags);
                cudaEvent_t e = event();
                ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
                ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed), cudaSuccess);
                KALPORIN_LAUNCH(1, 1, 0, s, append_digit_kernel)(y, 3);
                const cudaError_t result = use.call(x, e);
                cudaStreamCaptureStatus legacy_status = cudaStreamCaptureStatusNone;
                if (blocking) {
                    EXPECT_EQ(result, cudaErrorStreamCaptureImplicit);
                    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()),
                                 "operation would make the legacy stream depend on a capturing blocking stream");
                    EXPECT_EQ(status(s), cudaStreamCaptureStatusInvalidated);
                    EXPECT_EQ(cudaStreamIsCapturing(0, &legacy_status), cudaErrorStreamCaptureImplicit);
                    (void)cudaGetLastError();
                    end_and_replay(s, cudaErrorStreamCaptureInvalidated);
                } else {
                    EXPECT_EQ(result, cudaSuccess);
                    EXPECT_EQ(status(s), cudaStreamCaptureStatusActive);
                    EXPECT_EQ(cudaStreamIsCapturing(0, &legacy_status), cudaSuccess);
                    EXPECT_EQ(legacy_status, cudaStreamCaptureStatusNone);
                    end_and_replay(s, cudaSuccess);
                }
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                EXPECT_EQ(get(x), blocking ? 1 : use.x_after);
                EXPECT_EQ(get(y), blocking ? 1 : 13) << "the captured launch runs only in the graph";
            }
        }
    }
}

// Synchronising or querying a capturing stream, an event recorded in a capture, or the device
// while a stream captures is refused in every capture mode; the same calls on a stream or event
// outside the capture still work (relaxed mode, where synchronising is otherwise allowed).
TEST_F(CaptureRules, WaitingForWorkThatIsBeingCapturedIsRefusedInEveryMode) {
    struct Wait {
        const char* name;
        std::function<cudaError_t(cudaStream_t, cudaEvent_t)> call;
        cudaError_t refused;
    };
    const std::vector<Wait> waits = {
        {"cudaStreamSynchronize", [](cudaStream_t s, cudaEvent_t) { return cudaStreamSynchronize(s); },
         cudaErrorStreamCaptureUnsupported},
        {"cudaStreamQuery", [](cudaStream_t s, cudaEvent_t) { return cudaStreamQuery(s); },
         cudaErrorStreamCaptureUnsupported},
        {"cudaEventSynchronize", [](cudaStream_t, cudaEvent_t e) { return cudaEventSynchronize(e); },
         cudaErrorCapturedEvent},
        {"cudaEventQuery", [](cudaStream_t, cudaEvent_t e) { return cudaEventQuery(e); }, cudaErrorCapturedEvent},
        {"cudaDeviceSynchronize", [](cudaStream_t, cudaEvent_t) { return cudaDeviceSynchronize(); },
         cudaErrorStreamCaptureUnsupported},
    };
    const cudaStreamCaptureMode modes[] = {cudaStreamCaptureModeGlobal, cudaStreamCaptureModeThreadLocal,
                                           cudaStreamCaptureModeRelaxed};
    for (const Setting& setting : settings) {
        for (const Wait& wait : waits) {
            for (cudaStreamCaptureMode mode : modes) {
                SCOPED_TRACE(describe(setting) + ", " + wait.name + ", mode " + std::to_string(mode));
                apply(setting);
                cudaStream_t s = stream(cudaStreamNonBlocking);
                cudaEvent_t e = event();
                ASSERT_EQ(cudaStreamBeginCapture(s, mode), cudaSuccess);
                KALPORIN_LAUNCH(1, 1, 0, s, append_digit_kernel)(y, 3);
                ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
                EXPECT_EQ(wait.call(s, e), wait.refused);
                EXPECT_EQ(cudaGetLastError(), wait.refused);
                EXPECT_EQ(status(s), cudaStreamCaptureStatusInvalidated);
                end_and_replay(s, cudaErrorStreamCaptureInvalidated);
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                EXPECT_EQ(get(y), 1);
            }
            // The twin: the stream and the event of other work, beside a relaxed capture; the
            // device once the capture has ended.
            SCOPED_TRACE(describe(setting) + ", " + wait.name + ", outside the capture");
            apply(setting);
            cudaStream_t s = stream(cudaStreamNonBlocking), other = stream(cudaStreamNonBlocking);
            cudaEvent_t e = event();
            KALPORIN_LAUNCH(1, 1, 0, other, store_kernel)(x, 7);
            ASSERT_EQ(cudaEventRecord(e, other), cudaSuccess);
            ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeRelaxed), cudaSuccess);
            KALPORIN_LAUNCH(1, 1, 0, s, append_digit_kernel)(y, 3);
            const bool device_wide = std::string(wait.name) == "cudaDeviceSynchronize";
            if (!device_wide) {
                cudaError_t result = wait.call(other, e);
                // A query may answer NotReady while the work is pending; it goes on meanwhile.
                for (int polls = 0; result == cudaErrorNotReady && polls < 10; ++polls) result = wait.call(other, e);
                EXPECT_EQ(result, cudaSuccess);
                EXPECT_EQ(status(s), cudaStreamCaptureStatusActive);
            }
            end_and_replay(s, cudaSuccess);
            if (device_wide) EXPECT_EQ(wait.call(other, e), cudaSuccess);
            EXPECT_EQ(get(x), 7);
            EXPECT_EQ(get(y), 13);
        }
    }
}

// Calls that may synchronise (cudaMalloc, synchronous copies, event queries and waits, also of an
// event recorded outside any capture) are refused from the capturing thread unless the capture is
// relaxed, and from every thread while a global capture is open.
TEST_F(CaptureRules, UnsafeCallsAreRefusedByCaptureModeAndThread) {
    struct Case {
        cudaStreamCaptureMode mode;
        bool other_thread;
        bool refused;
    };
    const Case cases[] = {
        {cudaStreamCaptureModeGlobal, false, true},        {cudaStreamCaptureModeGlobal, true, true},
        {cudaStreamCaptureModeThreadLocal, false, true},   {cudaStreamCaptureModeThreadLocal, true, false},
        {cudaStreamCaptureModeRelaxed, false, false},      {cudaStreamCaptureModeRelaxed, true, false},
    };
    struct Call {
        const char* name;
        std::function<cudaError_t(int*, cudaEvent_t)> call;
        int x_after;  // x once the call is allowed (1 before)
    };
    const std::vector<Call> calls = {
        {"cudaMalloc", [](int*, cudaEvent_t) {
             void* p = nullptr;
             const cudaError_t result = cudaMalloc(&p, 16);
             if (result == cudaSuccess) EXPECT_EQ(cudaFree(p), cudaSuccess);
             return result;
         }, 1},
        {"cudaMemcpy", [](int* p, cudaEvent_t) {
             const int value = 5;
             return cudaMemcpy(p, &value, sizeof value, cudaMemcpyHostToDevice);
         }, 5},
        {"cudaEventQuery", [](int*, cudaEvent_t e) { return cudaEventQuery(e); }, 1},
        {"cudaEventSynchronize", [](int*, cudaEvent_t e) { return cudaEventSynchronize(e); }, 1},
    };
    for (const Setting& setting : settings) {
        for (const Case& c : cases) {
            for (const Call& call : calls) {
                SCOPED_TRACE(testing::Message() << describe(setting) << ", mode " << c.mode
                                                << (c.other_thread ? ", other thread" : ", capturing thread") << ", "
                                                << call.name);
                apply(setting);
                cudaStream_t s = stream(cudaStreamNonBlocking), other = stream(cudaStreamNonBlocking);
                cudaEvent_t e = event();
                ASSERT_EQ(cudaEventRecord(e, other), cudaSuccess);  // outside any capture, and done
                ASSERT_EQ(cudaStreamSynchronize(other), cudaSuccess);
                ASSERT_EQ(cudaStreamBeginCapture(s, c.mode), cudaSuccess);
                KALPORIN_LAUNCH(1, 1, 0, s, append_digit_kernel)(y, 3);
                cudaError_t result = cudaSuccess;
                auto unsafe = [&] { result = call.call(x, e); };
                if (c.other_thread) {
                    std::thread(unsafe).join();
                } else {
                    unsafe();
                }
                EXPECT_EQ(result, c.refused ? cudaErrorStreamCaptureUnsupported : cudaSuccess);
                (void)cudaGetLastError();
                EXPECT_EQ(status(s), c.refused ? cudaStreamCaptureStatusInvalidated : cudaStreamCaptureStatusActive);
                end_and_replay(s, c.refused ? cudaErrorStreamCaptureInvalidated : cudaSuccess);
                EXPECT_EQ(get(y), c.refused ? 1 : 13);
                EXPECT_EQ(get(x), c.refused ? 1 : call.x_after);
            }
        }
    }
}

// Records a fork: `origin` stores 5 into x; `side` waits for that and copies x into y while
// `origin` appends 4 to z; when `join`, `origin` waits for `side` and appends 7 to y and 2 to x.
void record_fork(cudaStream_t origin, cudaStream_t side, cudaEvent_t forked, cudaEvent_t done, bool join, int* x,
                 int* y, int* z) {
    KALPORIN_LAUNCH(1, 1, 0, origin, store_kernel)(x, 5);
    ASSERT_EQ(cudaEventRecord(forked, origin), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(side, forked, 0), cudaSuccess);
    KALPORIN_LAUNCH(1, 1, 0, side, copy_kernel)(x, y);
    ASSERT_EQ(cudaEventRecord(done, side), cudaSuccess);
    KALPORIN_LAUNCH(1, 1, 0, origin, append_digit_kernel)(z, 4);
    if (join) {
        ASSERT_EQ(cudaStreamWaitEvent(origin, done, 0), cudaSuccess);
        KALPORIN_LAUNCH(1, 1, 0, origin, append_digit_kernel)(y, 7);
        KALPORIN_LAUNCH(1, 1, 0, origin, append_digit_kernel)(x, 2);
    }
}

// A stream that waits on an event recorded in a capture joins it: its later work becomes nodes of
// the same graph and runs only when the graph does. The capture ends only once that stream has
// been joined back; the graph then runs its branches in dependency order.
TEST_F(CaptureRules, AForkedStreamJoinsTheCaptureAndMustBeJoinedBack) {
    int* z = nullptr;
    ASSERT_EQ(cudaMalloc(&z, sizeof(int)), cudaSuccess);
    for (const Setting& setting : settings) {
        for (bool join : {true, false}) {
            SCOPED_TRACE(describe(setting) + (join ? ", joined back" : ", never joined back"));
            apply(setting);
            set(z, 1);
            cudaStream_t origin = stream(cudaStreamNonBlocking), side = stream(cudaStreamNonBlocking);
            cudaEvent_t forked = event(), done = event();
            const unsigned long long launches = kalporin_emu_kernel_launch_count();
            ASSERT_EQ(cudaStreamBeginCapture(origin, cudaStreamCaptureModeGlobal), cudaSuccess);
            record_fork(origin, side, forked, done, join, x, y, z);
            EXPECT_EQ(status(side), cudaStreamCaptureStatusActive);
            cudaGraph_t graph = reinterpret_cast<cudaGraph_t>(0x1);
            ASSERT_EQ(cudaStreamEndCapture(origin, &graph), join ? cudaSuccess : cudaErrorStreamCaptureUnjoined);
            EXPECT_EQ(status(side), cudaStreamCaptureStatusNone) << "every stream of the capture has left it";
            EXPECT_EQ(status(origin), cudaStreamCaptureStatusNone);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            EXPECT_EQ(kalporin_emu_kernel_launch_count(), launches) << "captured work runs only in the graph";
            EXPECT_EQ(get(x), 1);
            EXPECT_EQ(get(y), 1);
            if (!join) {
                EXPECT_EQ(graph, nullptr);
                EXPECT_EQ(cudaGetLastError(), cudaErrorStreamCaptureUnjoined);
                KALPORIN_LAUNCH(1, 1, 0, side, store_kernel)(y, 8);
                ASSERT_EQ(cudaStreamSynchronize(side), cudaSuccess);
                EXPECT_EQ(get(y), 8) << "the side stream runs its work again";
                continue;
            }
            cudaGraphExec_t exec = nullptr;
            ASSERT_EQ(cudaGraphInstantiate(&exec, graph), cudaSuccess);
            ASSERT_EQ(cudaGraphLaunch(exec, side), cudaSuccess);
            ASSERT_EQ(cudaStreamSynchronize(side), cudaSuccess);
            EXPECT_EQ(get(x), 52);
            EXPECT_EQ(get(y), 57);
            EXPECT_EQ(get(z), 14);
            EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
            EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
        }
    }
    EXPECT_EQ(cudaFree(z), cudaSuccess);
}

// Waits that would tie a capture to work outside it are refused and invalidate what they touch:
// a capturing stream waiting on an event recorded outside any capture (isolation), or on an event
// of another capture (merge), and ending a capture from a stream that joined it (unmatched).
TEST_F(CaptureRules, WaitsAcrossTheBoundaryOfACaptureAreRefused) {
    for (const Setting& setting : settings) {
        SCOPED_TRACE(describe(setting));
        apply(setting);
        cudaStream_t a = stream(cudaStreamNonBlocking), b = stream(cudaStreamNonBlocking);
        cudaStream_t outside = stream(cudaStreamNonBlocking);
        cudaEvent_t e = event(), f = event();

        KALPORIN_LAUNCH(1, 1, 0, outside, store_kernel)(x, 3);
        ASSERT_EQ(cudaEventRecord(e, outside), cudaSuccess);
        ASSERT_EQ(cudaStreamBeginCapture(a, cudaStreamCaptureModeGlobal), cudaSuccess);
        EXPECT_EQ(cudaStreamWaitEvent(a, e, 0), cudaErrorStreamCaptureIsolation);
        EXPECT_EQ(status(a), cudaStreamCaptureStatusInvalidated);
        end_and_replay(a, cudaErrorStreamCaptureInvalidated);

        ASSERT_EQ(cudaStreamBeginCapture(a, cudaStreamCaptureModeGlobal), cudaSuccess);
        ASSERT_EQ(cudaStreamBeginCapture(b, cudaStreamCaptureModeGlobal), cudaSuccess);
        KALPORIN_LAUNCH(1, 1, 0, b, append_digit_kernel)(y, 6);
        ASSERT_EQ(cudaEventRecord(f, b), cudaSuccess);
        EXPECT_EQ(cudaStreamWaitEvent(a, f, 0), cudaErrorStreamCaptureMerge);
        EXPECT_EQ(status(a), cudaStreamCaptureStatusInvalidated);
        EXPECT_EQ(status(b), cudaStreamCaptureStatusInvalidated);
        end_and_replay(a, cudaErrorStreamCaptureInvalidated);
        end_and_replay(b, cudaErrorStreamCaptureInvalidated);

        // The twins: waits on points of the stream's own capture (b joins and is joined back),
        // and the capture ended by its origin, not by the stream that joined it.
        auto record_round_trip = [&] {
            ASSERT_EQ(cudaStreamBeginCapture(a, cudaStreamCaptureModeGlobal), cudaSuccess);
            KALPORIN_LAUNCH(1, 1, 0, a, append_digit_kernel)(y, 6);
            ASSERT_EQ(cudaEventRecord(f, a), cudaSuccess);
            ASSERT_EQ(cudaStreamWaitEvent(b, f, 0), cudaSuccess);
            KALPORIN_LAUNCH(1, 1, 0, b, append_digit_kernel)(y, 4);
            ASSERT_EQ(cudaEventRecord(f, b), cudaSuccess);
            ASSERT_EQ(cudaStreamWaitEvent(a, f, 0), cudaSuccess);
        };
        record_round_trip();
        cudaGraph_t graph = nullptr;
        EXPECT_EQ(cudaStreamEndCapture(b, &graph), cudaErrorStreamCaptureUnmatched);
        EXPECT_EQ(status(a), cudaStreamCaptureStatusInvalidated);
        end_and_replay(a, cudaErrorStreamCaptureInvalidated);
        EXPECT_EQ(status(b), cudaStreamCaptureStatusNone);

        record_round_trip();
        end_and_replay(a, cudaSuccess);
        EXPECT_EQ(get(y), 164);
        ASSERT_EQ(cudaStreamSynchronize(outside), cudaSuccess);
        EXPECT_EQ(get(x), 3);
    }
}

}  // namespace runtime_capture_rules_test
