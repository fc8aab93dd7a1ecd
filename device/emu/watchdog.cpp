// Two ways in which a kernel can stop a worker thread for good, turned into reports:
//  - a crash (SIGSEGV, SIGBUS) in a fiber prints the kernel, block and thread, and says
//    "stack overflow" when the address is a stack's guard page; then the handler that was there
//    before (AddressSanitizer's, Python's faulthandler, or the default) takes over;
//  - a launch in which a worker makes no progress (no fiber switch, no new block) for the
//    watchdog's time is failed: a signal makes the stalled fiber abandon its block, with a fault
//    that names the kernel, the block, the running thread and what the others wait for.
//    The stalled fiber is interrupted wherever it spins; that is safe for kernel code, which
//    holds no locks of the emulator while it runs. Under ThreadSanitizer the signal waits until
//    the thread calls into TSan's runtime, which a spin-wait never does: when the handler has
//    not run after a grace period, the watchdog prints the same text and ends the process.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fault_reports.h"
#include "kalporin_device/emu/control.h"

namespace kalporin_emu {
namespace {

constexpr std::size_t crash_stack_bytes = 256 * 1024;  // AddressSanitizer's report runs on it too

struct Watched {
    std::mutex mutex;
    std::vector<Worker*> workers;
    std::once_flag installed;
    struct sigaction previous_segv {};
    struct sigaction previous_bus {};
};

Watched& watched() {
    static Watched* const w = new Watched;  // never destroyed: workers may leave during exit
    return *w;
}

int stall_signal() { return SIGRTMIN + 5; }

void on_crash(int sig, siginfo_t* info, void*) {
    Watched& state = watched();
    if (Worker* w = running_worker_or_null()) {
        char line[1024];
        if (describe_crash(*w, info->si_addr, line, sizeof line)) {
            ssize_t written = write(STDERR_FILENO, line, std::strlen(line));
            (void)written;
        }
    }
    // The faulting access runs again on return and meets the handler that was there before.
    sigaction(sig, sig == SIGSEGV ? &state.previous_segv : &state.previous_bus, nullptr);
}

void on_stall(int) {
    Worker* w = running_worker_or_null();
    if (w == nullptr || !w->stall_signalled.exchange(false)) return;
    // Still the stretch the watchdog found stalled? Otherwise it moved on meanwhile.
    if (w->progress.load(std::memory_order_relaxed) != w->stalled_at.load(std::memory_order_relaxed)) return;
    // The handler never returns: unblock the signal for the next stall of this thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, stall_signal());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    abort_stalled_block(*w, static_cast<double>(device_checks().watchdog_ms.load()) / 1000);
}

// A stalled worker whose signal handler has not run within the grace period cannot be
// interrupted: report the stall and end the process. The worker is stuck in kernel code, so
// its scheduling state stays as the watchdog reads it (unobserved: no thread orders it).
[[noreturn]] void end_uninterruptible_stall(const Worker& w, std::uint64_t limit_ms) {
    char line[2048];
    unobserved([&] { describe_stall(w, static_cast<double>(limit_ms) / 1000, line, sizeof line); });
    static const char ending[] = "kalporin emulated device: the stalled thread cannot be interrupted (a signal is "
                                 "deferred, as under ThreadSanitizer): ending the process\n";
    ssize_t written = write(STDERR_FILENO, line, std::strlen(line));
    written = write(STDERR_FILENO, ending, sizeof ending - 1);
    (void)written;
    _exit(KALPORIN_EMU_STALL_EXIT_STATUS);
}

// Samples every worker's progress; signals a worker whose block has not moved for the set time.
[[noreturn]] void watchdog_loop() {
    struct Sample {
        Worker* worker;
        std::uint64_t progress;
        std::chrono::steady_clock::time_point since;
        std::chrono::steady_clock::time_point signalled;  // at the stall signal (else since)
    };
    std::vector<Sample> samples;
    for (;;) {
        const std::uint64_t limit_ms = device_checks().watchdog_ms.load();
        const auto tick = std::chrono::milliseconds(limit_ms == 0 ? 200 : std::clamp<std::uint64_t>(limit_ms / 4, 5, 200));
        std::this_thread::sleep_for(tick);
        const auto now = std::chrono::steady_clock::now();
        Watched& state = watched();
        std::lock_guard<std::mutex> lock(state.mutex);
        std::vector<Sample> next;
        for (Worker* w : state.workers) {
            const std::uint64_t progress = w->progress.load(std::memory_order_relaxed);
            auto seen = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.worker == w; });
            Sample sample{w, progress, now, now};
            if (seen != samples.end() && seen->progress == progress) {
                sample.since = seen->since;
                sample.signalled = seen->signalled;
            }
            const bool in_block = w->in_block.load(std::memory_order_relaxed);
            if (limit_ms != 0 && in_block && w->stall_signalled.load() &&
                w->stalled_at.load(std::memory_order_relaxed) == progress &&
                now - sample.signalled >= std::chrono::milliseconds(std::max<std::uint64_t>(limit_ms, 1000))) {
                end_uninterruptible_stall(*w, limit_ms);
            }
            if (limit_ms != 0 && in_block && now - sample.since >= std::chrono::milliseconds(limit_ms)) {
                w->stalled_at.store(progress, std::memory_order_relaxed);
                if (!w->stall_signalled.exchange(true)) sample.signalled = now;
                pthread_kill(w->thread, stall_signal());
                sample.since = now;
            }
            next.push_back(sample);
        }
        samples.swap(next);
    }
}

void install() {
    Watched& state = watched();
    struct sigaction crash {};
    crash.sa_sigaction = &on_crash;
    crash.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&crash.sa_mask);
    sigaction(SIGSEGV, &crash, &state.previous_segv);
    sigaction(SIGBUS, &crash, &state.previous_bus);

    struct sigaction stall {};
    stall.sa_handler = &on_stall;
    sigemptyset(&stall.sa_mask);
    sigaction(stall_signal(), &stall, nullptr);

    std::thread(&watchdog_loop).detach();
}

// A fiber that overflows its stack cannot run the handler on it: give the thread a signal stack,
// unless it has one (AddressSanitizer's, faulthandler's).
void ensure_signal_stack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    thread_local std::vector<char> memory(crash_stack_bytes);
    stack_t ours{};
    ours.ss_sp = memory.data();
    ours.ss_size = memory.size();
    sigaltstack(&ours, nullptr);
}

}  // namespace

void watch_worker(Worker& worker) {
    Watched& state = watched();
    std::call_once(state.installed, &install);
    ensure_signal_stack();
    worker.thread = pthread_self();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.workers.push_back(&worker);
}

void unwatch_worker(Worker& worker) {
    Watched& state = watched();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.workers.erase(std::remove(state.workers.begin(), state.workers.end(), &worker), state.workers.end());
}

}  // namespace kalporin_emu
