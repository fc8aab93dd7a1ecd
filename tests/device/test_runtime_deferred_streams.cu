// Deferred streams: asynchronous work waits in its stream until a call waits for it, and runs in
// the order the runtime's synchronisation rules allow, chosen by the run order setting.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_runtime_support.h"

namespace runtime_deferred_streams_test {

__global__ void store_kernel(int* out, int value) { out[threadIdx.x] = value; }

__global__ void copy_kernel(const int* in, int* out) { out[threadIdx.x] = in[threadIdx.x]; }

// out = out * 10 + digit: the digits show which launches ran, and in which order.
__global__ void append_digit_kernel(int* out, int digit) { out[threadIdx.x] = out[threadIdx.x] * 10 + digit; }

__global__ void trap_kernel() { __trap(); }

class DeferredStreams : public StreamsTest {
protected:
    void SetUp() override {
        StreamsTest::SetUp();
        ASSERT_EQ(kalporin_emu_set_streams("deferred"), 0);
    }
};

TEST_F(DeferredStreams, QueuedWorkRunsAtEachCallThatWaitsForIt) {
    struct Case {
        const char* name;
        unsigned flags;  // of the stream the work is queued on; legacy stream when `legacy`
        bool legacy;
        std::function<void(cudaStream_t, cudaEvent_t, int*)> wait;
    };
    int* spare = nullptr;
    const std::vector<Case> cases = {
        {"cudaStreamSynchronize", cudaStreamNonBlocking, false,
         [](cudaStream_t s, cudaEvent_t, int*) { EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess); }},
        {"cudaEventSynchronize", cudaStreamNonBlocking, false,
         [](cudaStream_t, cudaEvent_t e, int*) { EXPECT_EQ(cudaEventSynchronize(e), cudaSuccess); }},
        {"cudaDeviceSynchronize", cudaStreamNonBlocking, false,
         [](cudaStream_t, cudaEvent_t, int*) { EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess); }},
        {"cudaFree", cudaStreamNonBlocking, false,
         [&](cudaStream_t, cudaEvent_t, int*) {
             ASSERT_EQ(cudaMalloc(&spare, 4), cudaSuccess);
             EXPECT_EQ(cudaFree(spare), cudaSuccess);
         }},
        {"cudaFreeHost", cudaStreamNonBlocking, false,
         [](cudaStream_t, cudaEvent_t, int*) {
             void* pinned = nullptr;
             ASSERT_EQ(cudaHostAlloc(&pinned, 4, 0), cudaSuccess);
             EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
         }},
        {"cudaStreamDestroy", cudaStreamNonBlocking, false,
         [&](cudaStream_t s, cudaEvent_t, int*) {
             EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
             streams.pop_back();
         }},
        {"cudaMemcpyAsync into pageable memory", cudaStreamNonBlocking, false,
         [](cudaStream_t s, cudaEvent_t, int* p) {
             int host = 0;
             EXPECT_EQ(cudaMemcpyAsync(&host, p + 1, sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
         }},
        {"cudaMemcpy to the host, legacy stream", 0, true,
         [](cudaStream_t, cudaEvent_t, int* p) {
             int host = 0;
             EXPECT_EQ(cudaMemcpy(&host, p + 1, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
         }},
        {"cudaMemcpy to the device, blocking stream", cudaStreamDefault, false,
         [](cudaStream_t, cudaEvent_t, int* p) {
             const int host = 0;
             EXPECT_EQ(cudaMemcpy(p + 1, &host, sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
         }},
        {"cudaStreamSynchronize of the legacy stream, blocking stream", cudaStreamDefault, false,
         [](cudaStream_t, cudaEvent_t, int*) { EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int* data = nullptr;
        ASSERT_EQ(cudaMalloc(&data, 2 * sizeof(int)), cudaSuccess);
        set(data, 5);
        cudaStream_t s = c.legacy ? nullptr : stream(c.flags);
        cudaEvent_t e = event();
        const unsigned long long launches = kalporin_emu_kernel_launch_count();
        KALPORIN_LAUNCH(1, 1, 0, s, append_digit_kernel)(data, 3);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        ASSERT_EQ(cudaEventRecord(e, s), cudaSuccess);
        EXPECT_EQ(kalporin_emu_kernel_launch_count(), launches) << "a launch only queues its grid";
        EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
        c.wait(s, e, data);
        EXPECT_EQ(kalporin_emu_kernel_launch_count(), launches + 1);
        EXPECT_EQ(cudaEventQuery(e), cudaSuccess);
        EXPECT_EQ(get(data), 53);
        EXPECT_EQ(cudaFree(data), cudaSuccess);
    }
}

TEST_F(DeferredStreams, QueriesSayNotReadyWithoutLeavingAnError) {
    cudaStream_t s = stream(cudaStreamNonBlocking);
    cudaEvent_t start = event(), stop = event();
    ASSERT_EQ(cudaEventRecord(start, s), cudaSuccess);
    KALPORIN_LAUNCH(1, 1, 0, s, store_kernel)(x, 2);
    ASSERT_EQ(cudaEventRecord(stop, s), cudaSuccess);
    float ms = -1;
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    EXPECT_EQ(cudaEventQuery(stop), cudaErrorNotReady);
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorNotReady);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "NotReady is a status, not the thread's last error";
    EXPECT_EQ(cudaStreamQuery(nullptr), cudaSuccess) << "the legacy stream has nothing queued";
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    EXPECT_GT(ms, 0.0f);
    // Recorded again behind new work, the event is pending again.
    KALPORIN_LAUNCH(1, 1, 0, s, store_kernel)(x, 3);
    ASSERT_EQ(cudaEventRecord(stop, s), cudaSuccess);
    EXPECT_EQ(cudaEventQuery(stop), cudaErrorNotReady);
    EXPECT_EQ(cudaEventQuery(start), cudaSuccess);
}

TEST_F(DeferredStreams, AsynchronousCallsReturnBeforeTheirWorkIsDone) {
    cudaStream_t s = stream(cudaStreamNonBlocking);
    int* pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&pinned), 2 * sizeof(int), 0), cudaSuccess);
    pinned[0] = 11;
    pinned[1] = 0;
    int pageable = 21;

    // cudaMemset and a device-to-device cudaMemcpy: legacy stream work, not waited for.
    ASSERT_EQ(cudaMemset(x, 0, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(y, x, sizeof(int), cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady);
    EXPECT_EQ(get(y), 0) << "a blocking copy runs the legacy stream's work first";

    // A pageable source is staged at the call; a pinned one is read when the copy runs.
    ASSERT_EQ(cudaMemcpyAsync(x, &pageable, sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(y, pinned, sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
    pageable = 22;
    pinned[0] = 12;
    // Into pinned memory the copy is done only after a wait.
    ASSERT_EQ(cudaMemcpyAsync(pinned + 1, x, sizeof(int), cudaMemcpyDeviceToHost, s), cudaSuccess);
    EXPECT_EQ(pinned[1], 0);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(pinned[1], 21);
    EXPECT_EQ(get(x), 21);
    EXPECT_EQ(get(y), 12);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// The run orders a correct program must give the same answer in.
constexpr const char* every_order[] = {"forward", "reverse", "shuffle:1", "shuffle:2", "shuffle:3", "shuffle:4"};

// How a copy synchronises with the host follows from where its memory lies, cudaMemcpyDefault
// resolved by its pointers: host to host, and into pageable memory, done on return; cudaMemcpy
// from pinned memory done on return, from pageable memory queued on the legacy stream; device to
// device never waited for. A pageable source is taken at the call. Device memory is host memory
// here, so the test reads each destination directly to see whether the copy has landed.
TEST_F(DeferredStreams, CopiesSynchroniseWithTheHostByWhereTheirMemoryLies) {
    struct Buffers {
        int* device_source;       // 7
        int* device_destination;  // 1
        int* pinned;              // [0]: destination, 1; [1]: source, 7
        int pageable_source;      // 7, overwritten with 9 once the copy call returns
        int pageable_destination; // 1
        cudaStream_t stream;      // non-blocking
    };
    struct Row {
        const char* name;
        std::function<cudaError_t(Buffers&)> copy;
        std::function<int*(Buffers&)> destination;
        bool done_on_return;
    };
    constexpr std::size_t n = sizeof(int);
    auto device_dst = [](Buffers& b) { return b.device_destination; };
    auto pinned_dst = [](Buffers& b) { return b.pinned; };
    auto pageable_dst = [](Buffers& b) { return &b.pageable_destination; };
    const std::vector<Row> rows = {
        {"cudaMemcpyAsync host to host, pageable into pinned",
         [&](Buffers& b) { return cudaMemcpyAsync(b.pinned, &b.pageable_source, n, cudaMemcpyHostToHost, b.stream); },
         pinned_dst, true},
        {"cudaMemcpyAsync host to host, pinned into pinned, legacy stream",
         [&](Buffers& b) { return cudaMemcpyAsync(b.pinned, b.pinned + 1, n, cudaMemcpyHostToHost, nullptr); },
         pinned_dst, true},
        {"cudaMemcpyAsync default, pageable into pinned",
         [&](Buffers& b) { return cudaMemcpyAsync(b.pinned, &b.pageable_source, n, cudaMemcpyDefault, b.stream); },
         pinned_dst, true},
        {"cudaMemcpyAsync default, device into pageable",
         [&](Buffers& b) { return cudaMemcpyAsync(&b.pageable_destination, b.device_source, n, cudaMemcpyDefault, b.stream); },
         pageable_dst, true},
        {"cudaMemcpyAsync default, device into pinned",
         [&](Buffers& b) { return cudaMemcpyAsync(b.pinned, b.device_source, n, cudaMemcpyDefault, b.stream); },
         pinned_dst, false},
        {"cudaMemcpyAsync default, pageable to device",
         [&](Buffers& b) { return cudaMemcpyAsync(b.device_destination, &b.pageable_source, n, cudaMemcpyDefault, b.stream); },
         device_dst, false},
        {"cudaMemcpyAsync default, device to device",
         [&](Buffers& b) { return cudaMemcpyAsync(b.device_destination, b.device_source, n, cudaMemcpyDefault, b.stream); },
         device_dst, false},
        {"cudaMemcpy default, device to device",
         [&](Buffers& b) { return cudaMemcpy(b.device_destination, b.device_source, n, cudaMemcpyDefault); },
         device_dst, false},
        {"cudaMemcpy pageable to device",
         [&](Buffers& b) { return cudaMemcpy(b.device_destination, &b.pageable_source, n, cudaMemcpyHostToDevice); },
         device_dst, false},
        {"cudaMemcpy default, pageable to device",
         [&](Buffers& b) { return cudaMemcpy(b.device_destination, &b.pageable_source, n, cudaMemcpyDefault); },
         device_dst, false},
        {"cudaMemcpy pinned to device",
         [&](Buffers& b) { return cudaMemcpy(b.device_destination, b.pinned + 1, n, cudaMemcpyHostToDevice); },
         device_dst, true},
        {"cudaMemcpy default, device into pageable",
         [&](Buffers& b) { return cudaMemcpy(&b.pageable_destination, b.device_source, n, cudaMemcpyDefault); },
         pageable_dst, true},
    };
    int* pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&pinned), 2 * sizeof(int), 0), cudaSuccess);
    for (const char* order : every_order) {
        ASSERT_EQ(kalporin_emu_set_schedule(order), 0);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(order) + ", " + row.name);
            set(x, 1);
            set(y, 7);
            pinned[0] = 1;
            pinned[1] = 7;
            Buffers b{y, x, pinned, 7, 1, stream(cudaStreamNonBlocking)};
            ASSERT_EQ(row.copy(b), cudaSuccess);
            b.pageable_source = 9;
            int* destination = row.destination(b);
            EXPECT_EQ(*destination, row.done_on_return ? 7 : 1);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            EXPECT_EQ(*destination, 7) << "a pageable source is taken when the copy is issued";
        }
    }
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// Stream `first` stores 7 into x, stream `second` then copies x into y; only `second` is waited
// for. In forward order a wait runs only what it needs, so unordered work is still queued.
TEST_F(DeferredStreams, BlockingStreamsAndTheLegacyStreamWaitForEachOther) {
    ASSERT_EQ(kalporin_emu_set_schedule("forward"), 0);
    enum Kind { legacy, blocking, non_blocking };
    struct Case {
        Kind first, second;
        bool ordered;
    };
    const Case cases[] = {
        {legacy, blocking, true},       {blocking, legacy, true},      {legacy, non_blocking, false},
        {non_blocking, legacy, false},  {blocking, blocking, false},   {non_blocking, non_blocking, false},
    };
    auto make = [&](Kind kind) -> cudaStream_t {
        if (kind == legacy) return nullptr;
        return stream(kind == blocking ? cudaStreamDefault : cudaStreamNonBlocking);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << ", second " << c.second);
        set(x, 1);
        set(y, 1);
        cudaStream_t first = make(c.first), second = make(c.second);
        KALPORIN_LAUNCH(1, 1, 0, first, store_kernel)(x, 7);
        KALPORIN_LAUNCH(1, 1, 0, second, copy_kernel)(x, y);
        ASSERT_EQ(cudaStreamSynchronize(second), cudaSuccess);
        EXPECT_EQ(cudaStreamQuery(first), c.ordered ? cudaSuccess : cudaErrorNotReady);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(get(y), c.ordered ? 7 : 1);
        EXPECT_EQ(get(x), 7);
    }
}

// A consumer stream reads what a producer stream writes. With the event between them the result
// is right in every run order; without it, the reversed order runs the consumer first.
TEST_F(DeferredStreams, AMissingEventBetweenStreamsShowsAsWrongData) {
    struct Case {
        const char* order;
        bool event;
        int expected;
    };
    const Case cases[] = {
        {"forward", true, 7},   {"reverse", true, 7},   {"shuffle:3", true, 7},
        {"forward", false, 7},  {"reverse", false, 1},
    };
    cudaStream_t producer = stream(cudaStreamNonBlocking), consumer = stream(cudaStreamNonBlocking);
    cudaEvent_t written = event();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.order << (c.event ? " with" : " without") << " the event");
        ASSERT_EQ(kalporin_emu_set_schedule(c.order), 0);
        set(x, 1);
        set(y, 1);
        KALPORIN_LAUNCH(1, 1, 0, producer, store_kernel)(x, 7);
        if (c.event) {
            ASSERT_EQ(cudaEventRecord(written, producer), cudaSuccess);
            ASSERT_EQ(cudaStreamWaitEvent(consumer, written, 0), cudaSuccess);
        }
        KALPORIN_LAUNCH(1, 1, 0, consumer, copy_kernel)(x, y);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(get(y), c.expected);
    }
}

TEST_F(DeferredStreams, AnEventWaitOrdersOnlyTheWorkAfterIt) {
    cudaStream_t a = stream(cudaStreamNonBlocking), b = stream(cudaStreamNonBlocking);
    cudaEvent_t e = event();
    ASSERT_EQ(kalporin_emu_set_schedule("reverse"), 0);
    KALPORIN_LAUNCH(1, 1, 0, a, append_digit_kernel)(x, 2);
    ASSERT_EQ(cudaEventRecord(e, a), cudaSuccess);
    KALPORIN_LAUNCH(1, 1, 0, a, append_digit_kernel)(x, 4);   // after the record: not waited for
    KALPORIN_LAUNCH(1, 1, 0, b, append_digit_kernel)(y, 3);   // before the wait: free to run first
    ASSERT_EQ(cudaStreamWaitEvent(b, e, 0), cudaSuccess);
    KALPORIN_LAUNCH(1, 1, 0, b, copy_kernel)(x, y);
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    EXPECT_EQ(get(y), 12) << "the copy saw the first launch on a, not the second";
    EXPECT_EQ(cudaStreamQuery(a), cudaErrorNotReady);
    ASSERT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    EXPECT_EQ(get(x), 124);
}

TEST_F(DeferredStreams, AStreamRunsItsWorkInOrderWhateverTheRunOrder) {
    for (const char* order : {"forward", "reverse", "shuffle:1", "shuffle:2"}) {
        SCOPED_TRACE(order);
        ASSERT_EQ(kalporin_emu_set_schedule(order), 0);
        cudaStream_t a = stream(cudaStreamNonBlocking), b = stream(cudaStreamNonBlocking);
        set(x, 0);
        set(y, 0);
        for (int digit = 1; digit <= 4; ++digit) {
            KALPORIN_LAUNCH(1, 1, 0, a, append_digit_kernel)(x, digit);
            KALPORIN_LAUNCH(1, 1, 0, b, append_digit_kernel)(y, 5 - digit);
        }
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(get(x), 1234);
        EXPECT_EQ(get(y), 4321);
    }
}

TEST_F(DeferredStreams, AFaultFoundWhenQueuedWorkRunsIsStickyAndDropsTheRest) {
    cudaStream_t s = stream(cudaStreamNonBlocking);
    KALPORIN_LAUNCH(1, 1, 0, s, trap_kernel)();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launch itself is valid";
    KALPORIN_LAUNCH(1, 1, 0, s, store_kernel)(x, 9);
    const unsigned long long launches = kalporin_emu_kernel_launch_count();
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorLaunchFailure);
    EXPECT_EQ(kalporin_emu_kernel_launch_count(), launches + 1) << "nothing runs after the fault";
    EXPECT_NE(std::string(kalporin_emu_last_fault()).find("__trap() called"), std::string::npos);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorLaunchFailure);
    kalporin_emu_reset();
    ASSERT_EQ(kalporin_emu_set_streams("deferred"), 0);
    EXPECT_EQ(get(x), 1);
}

TEST_F(DeferredStreams, GraphLaunchesAreQueuedAndCapturesRecordWithoutRunning) {
    cudaStream_t s = stream(cudaStreamNonBlocking), capture = stream(cudaStreamNonBlocking);
    int host = 6;
    // Queued before the capture, on the stream that is then captured: it stays queued.
    KALPORIN_LAUNCH(1, 1, 0, capture, append_digit_kernel)(y, 8);
    ASSERT_EQ(cudaStreamBeginCapture(capture, cudaStreamCaptureModeGlobal), cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(x, &host, sizeof(int), cudaMemcpyHostToDevice, capture), cudaSuccess);
    KALPORIN_LAUNCH(1, 1, 0, capture, append_digit_kernel)(x, 5);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(capture, &graph), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(capture), cudaErrorNotReady);

    const unsigned long long launches = kalporin_emu_kernel_launch_count();
    ASSERT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
    host = 4;  // a graph's copy node reads its source when the graph runs, not when it is launched
    EXPECT_EQ(kalporin_emu_kernel_launch_count(), launches);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(kalporin_emu_kernel_launch_count(), launches + 1);
    EXPECT_EQ(get(x), 45);
    ASSERT_EQ(cudaStreamSynchronize(capture), cudaSuccess);
    EXPECT_EQ(get(y), 18);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

TEST_F(DeferredStreams, WorkQueuedOnOneHostThreadRunsWhenAnotherWaits) {
    cudaStream_t s = stream(cudaStreamNonBlocking);
    std::vector<int> host(64, 3);
    std::thread producer([&] {
        for (int i = 0; i < 4; ++i) KALPORIN_LAUNCH(1, 1, 0, s, append_digit_kernel)(x, i + 1);
        EXPECT_EQ(cudaMemcpyAsync(y, host.data(), sizeof(int), cudaMemcpyHostToDevice, s), cudaSuccess);
    });
    producer.join();
    std::thread waiter([&] { EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess); });
    waiter.join();
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(get(x), 11234);
    EXPECT_EQ(get(y), 3);
}

TEST_F(DeferredStreams, TheSettingAcceptsTwoModesAndRunsQueuedWorkWhenItChanges) {
    EXPECT_EQ(kalporin_emu_set_streams("lazy"), -1);
    EXPECT_EQ(kalporin_emu_set_streams(nullptr), -1);
    cudaStream_t s = stream(cudaStreamNonBlocking);
    KALPORIN_LAUNCH(1, 1, 0, s, store_kernel)(x, 4);
    EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
    ASSERT_EQ(kalporin_emu_set_streams("immediate"), 0);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
    EXPECT_EQ(get(x), 4);
    KALPORIN_LAUNCH(1, 1, 0, s, store_kernel)(x, 5);
    EXPECT_EQ(cudaStreamQuery(s), cudaSuccess) << "immediate: done when the launch returns";
    EXPECT_EQ(get(x), 5);
}

// `run(ordered)` gives what the host saw of work that another stream does unordered, or ordered
// by an event. Unordered, 40 shuffled runs must see both `right` and `wrong`: the other stream's
// work landed on either side. Ordered, every run order must see `right`.
template <class Run, class Seen>
void expect_either_outcome_only_when_unordered(Run run, Seen right, Seen wrong) {
    int right_runs = 0, wrong_runs = 0;
    for (int seed = 1; seed <= 40; ++seed) {
        ASSERT_EQ(kalporin_emu_set_schedule(("shuffle:" + std::to_string(seed)).c_str()), 0);
        const Seen seen = run(false);
        right_runs += seen == right;
        wrong_runs += seen == wrong;
    }
    EXPECT_GT(wrong_runs, 0) << "the unordered work never landed where it shows as wrong data";
    EXPECT_GT(right_runs, 0) << "the unordered work always landed where it shows as wrong data";
    for (const char* order : every_order) {
        SCOPED_TRACE(order);
        ASSERT_EQ(kalporin_emu_set_schedule(order), 0);
        EXPECT_EQ(run(true), right);
    }
}

// Stores 7 into x on one stream while other work copies x into two places: unordered, the store
// may land between the copies (1 then 7); ordered first by an event, both copies see 7.
template <class Run>
void expect_interleaving_only_when_unordered(Run run) {
    expect_either_outcome_only_when_unordered(run, std::make_pair(7, 7), std::make_pair(1, 7));
}

// A GPU runs ready work whenever it likes: shuffled, a wait also runs other streams' ready work
// before and between the units it needs. Two legacy-stream copies of x, with a non-blocking
// stream's store into x left unordered, see different values in some run; with an event between
// the streams they never do.
TEST_F(DeferredStreams, UnorderedWorkMayLandBetweenTwoLegacyStreamOperations) {
    int* z = nullptr;
    ASSERT_EQ(cudaMalloc(&z, sizeof(int)), cudaSuccess);
    cudaStream_t writer = stream(cudaStreamNonBlocking);
    cudaEvent_t written = event();
    auto run = [&](bool ordered) {
        set(x, 1);
        KALPORIN_LAUNCH(1, 1, 0, writer, store_kernel)(x, 7);
        if (ordered) {
            EXPECT_EQ(cudaEventRecord(written, writer), cudaSuccess);
            EXPECT_EQ(cudaStreamWaitEvent(nullptr, written, 0), cudaSuccess);
        }
        KALPORIN_LAUNCH(1, 1, 0, nullptr, copy_kernel)(x, y);
        KALPORIN_LAUNCH(1, 1, 0, nullptr, copy_kernel)(x, z);
        const int seen_first = get(y), seen_second = get(z);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return std::make_pair(seen_first, seen_second);
    };
    expect_interleaving_only_when_unordered(run);
    EXPECT_EQ(cudaFree(z), cudaSuccess);
}

// A graph's nodes are separate kernels on a GPU: another stream's work may run between them.
TEST_F(DeferredStreams, AGraphLaunchRunsNodeByNodeAmongOtherStreamsWork) {
    int* z = nullptr;
    ASSERT_EQ(cudaMalloc(&z, sizeof(int)), cudaSuccess);
    cudaStream_t s = stream(cudaStreamNonBlocking), writer = stream(cudaStreamNonBlocking);
    cudaEvent_t written = event();
    ASSERT_EQ(cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal), cudaSuccess);
    KALPORIN_LAUNCH(1, 1, 0, s, copy_kernel)(x, y);
    KALPORIN_LAUNCH(1, 1, 0, s, copy_kernel)(x, z);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(s, &graph), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph), cudaSuccess);
    auto run = [&](bool ordered) {
        set(x, 1);
        KALPORIN_LAUNCH(1, 1, 0, writer, store_kernel)(x, 7);
        if (ordered) {
            EXPECT_EQ(cudaEventRecord(written, writer), cudaSuccess);
            EXPECT_EQ(cudaStreamWaitEvent(s, written, 0), cudaSuccess);
        }
        EXPECT_EQ(cudaGraphLaunch(exec, s), cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return std::make_pair(get(y), get(z));
    };
    expect_interleaving_only_when_unordered(run);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    EXPECT_EQ(cudaFree(z), cudaSuccess);
}

// Shuffled, a wait may also run other ready work after the last unit it needs, or not, and so may
// a wait that needs nothing. A non-blocking stream stores 2 into x, then a blocking copy reads x:
// - after the legacy stream stores 1: the store of 2 that nothing orders may land between that
//   store and the read (2) or not (1); with the legacy stream waiting for it, 1 always;
// - on an idle legacy stream: the read may see 2 or the 0 before; waited for, 2 always.
TEST_F(DeferredStreams, UnorderedWorkMayLandAfterTheLastUnitAWaitNeeds) {
    struct Case {
        bool legacy_store;
        int right, wrong;
    };
    cudaStream_t writer = stream(cudaStreamNonBlocking);
    cudaEvent_t written = event();
    for (const Case c : {Case{true, 1, 2}, Case{false, 2, 0}}) {
        SCOPED_TRACE(c.legacy_store ? "after a store on the legacy stream" : "on an idle legacy stream");
        auto run = [&](bool ordered) {
            set(x, 0);
            KALPORIN_LAUNCH(1, 1, 0, writer, store_kernel)(x, 2);
            if (ordered) {
                EXPECT_EQ(cudaEventRecord(written, writer), cudaSuccess);
                EXPECT_EQ(cudaStreamWaitEvent(nullptr, written, 0), cudaSuccess);
            }
            if (c.legacy_store) KALPORIN_LAUNCH(1, 1, 0, nullptr, store_kernel)(x, 1);
            const int seen = get(x);
            EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            return seen;
        };
        expect_either_outcome_only_when_unordered(run, c.right, c.wrong);
    }
}

// cudaMemcpy from pageable memory to the device returns once its source is taken; the copy is
// legacy-stream work that a non-blocking stream must wait for through an event. From pinned
// memory it is done on return, and the reader sees it in every order without one.
TEST_F(DeferredStreams, ABlockingCopyFromPageableMemoryMayLandAfterItReturns) {
    int* pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&pinned), sizeof(int), 0), cudaSuccess);
    cudaStream_t reader = stream(cudaStreamNonBlocking);
    cudaEvent_t copied = event();
    auto run = [&](const int* source, bool ordered) {
        set(x, 1);
        set(y, 1);
        EXPECT_EQ(cudaMemcpy(x, source, sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
        if (ordered) {
            EXPECT_EQ(cudaEventRecord(copied, nullptr), cudaSuccess);
            EXPECT_EQ(cudaStreamWaitEvent(reader, copied, 0), cudaSuccess);
        }
        KALPORIN_LAUNCH(1, 1, 0, reader, copy_kernel)(x, y);
        EXPECT_EQ(cudaStreamSynchronize(reader), cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return get(y);
    };
    const int seven = 7;
    expect_either_outcome_only_when_unordered([&](bool ordered) { return run(&seven, ordered); }, 7, 1);
    *pinned = 7;
    for (int seed = 1; seed <= 40; ++seed) {
        ASSERT_EQ(kalporin_emu_set_schedule(("shuffle:" + std::to_string(seed)).c_str()), 0);
        EXPECT_EQ(run(pinned, false), 7) << "seed " << seed;
    }
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// cudaGraphLaunch orders each launch of an executable graph behind its earlier launches, on
// whatever stream they were made.
TEST_F(DeferredStreams, LaunchesOfOneGraphRunInTheOrderTheyWereMade) {
    cudaStream_t capture = stream(cudaStreamNonBlocking);
    ASSERT_EQ(cudaStreamBeginCapture(capture, cudaStreamCaptureModeGlobal), cudaSuccess);
    KALPORIN_LAUNCH(1, 1, 0, capture, append_digit_kernel)(x, 1);
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(capture, &graph), cudaSuccess);
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph), cudaSuccess);
    cudaStream_t a = stream(cudaStreamNonBlocking), b = stream(cudaStreamNonBlocking);
    for (const char* order : every_order) {
        SCOPED_TRACE(order);
        ASSERT_EQ(kalporin_emu_set_schedule(order), 0);
        KALPORIN_LAUNCH(1, 1, 0, a, store_kernel)(x, 5);
        ASSERT_EQ(cudaGraphLaunch(exec, a), cudaSuccess);
        ASSERT_EQ(cudaGraphLaunch(exec, b), cudaSuccess);  // after a's launch, hence after the store
        ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
        EXPECT_EQ(get(x), 511);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

// cudaMemset is synchronous for pinned host memory: done, after the legacy stream's earlier
// work, when it returns. On device memory it returns before it is done.
TEST_F(DeferredStreams, AMemsetOfPinnedHostMemoryIsDoneWhenItReturns) {
    int* pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&pinned), 2 * sizeof(int), 0), cudaSuccess);
    pinned[0] = 3;
    pinned[1] = 3;
    KALPORIN_LAUNCH(1, 1, 0, nullptr, store_kernel)(pinned + 1, 5);
    ASSERT_EQ(cudaMemset(pinned, 0, sizeof(int)), cudaSuccess);
    EXPECT_EQ(pinned[0], 0);
    EXPECT_EQ(pinned[1], 5) << "the legacy stream's earlier launch ran first";
    EXPECT_EQ(cudaStreamQuery(nullptr), cudaSuccess);
    ASSERT_EQ(cudaMemset(x, 0, sizeof(int)), cudaSuccess);
    EXPECT_EQ(cudaStreamQuery(nullptr), cudaErrorNotReady) << "device memory: queued";
    EXPECT_EQ(get(x), 0);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// Calls `query` until it stops answering NotReady, at most 100 times; gives how many times it
// answered NotReady.
template <class Query>
int polls_until_done(Query query) {
    int polls = 0;
    while (query() == cudaErrorNotReady && polls < 100) ++polls;
    return polls;
}

// A loop that polls a query until the work is done ends, as on a GPU: each query answers
// NotReady while work is pending, and the work goes on meanwhile.
TEST_F(DeferredStreams, PollingAQueryEndsWhenTheWorkIsDone) {
    for (const char* order : every_order) {
        SCOPED_TRACE(order);
        ASSERT_EQ(kalporin_emu_set_schedule(order), 0);
        set(x, 0);
        cudaStream_t a = stream(cudaStreamNonBlocking), b = stream(cudaStreamNonBlocking);
        cudaEvent_t e = event();
        for (int digit = 1; digit <= 3; ++digit) KALPORIN_LAUNCH(1, 1, 0, a, append_digit_kernel)(x, digit);
        ASSERT_EQ(cudaEventRecord(e, a), cudaSuccess);
        ASSERT_EQ(cudaStreamWaitEvent(b, e, 0), cudaSuccess);
        KALPORIN_LAUNCH(1, 1, 0, b, append_digit_kernel)(x, 4);
        int polls = polls_until_done([&] { return cudaEventQuery(e); });
        EXPECT_GT(polls, 0);
        EXPECT_LT(polls, 100) << "the event never completed";
        EXPECT_LT(polls_until_done([&] { return cudaStreamQuery(b); }), 100) << "the stream never completed";
        EXPECT_EQ(get(x), 1234);

        // The legacy stream encompasses the blocking streams; an elapsed time waits for both events.
        cudaStream_t blocking = stream(cudaStreamDefault);
        cudaEvent_t start = event(), stop = event();
        ASSERT_EQ(cudaEventRecord(start, blocking), cudaSuccess);
        KALPORIN_LAUNCH(1, 1, 0, blocking, append_digit_kernel)(y, 5);
        ASSERT_EQ(cudaEventRecord(stop, blocking), cudaSuccess);
        float ms = -1;
        polls = polls_until_done([&] { return cudaEventElapsedTime(&ms, start, stop); });
        EXPECT_GT(polls, 0);
        EXPECT_LT(polls, 100) << "the elapsed time never became known";
        EXPECT_GT(ms, 0.0f);
        KALPORIN_LAUNCH(1, 1, 0, blocking, append_digit_kernel)(y, 6);
        polls = polls_until_done([] { return cudaStreamQuery(nullptr); });
        EXPECT_GT(polls, 0) << "a blocking stream's work is the legacy stream's to wait for";
        EXPECT_LT(polls, 100);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        set(y, 1);
    }
}

}  // namespace runtime_deferred_streams_test
