// Worker OS threads: the blocks of a grid are spread over a few persistent threads, the
// launching thread taking part; a launch returns when every block is done. Grids run one
// at a time.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "scheduler.h"

namespace kalporin_emu {
namespace {

struct Pool {
    std::mutex grid_mutex;  // one grid at a time, whichever host thread launches it

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    int threads = 0;        // wanted, the launching thread included; 0 until first used
    int helpers_alive = 0;  // helper threads of the current epoch
    unsigned epoch = 0;     // bumped on resize: helpers of an older epoch leave
    GridRun* job = nullptr;
    unsigned long long job_generation = 0;
    int active = 0;  // helpers inside the current job
};

Pool& pool() {
    static Pool* const p = new Pool;  // never destroyed: helpers may outlive static destruction
    return *p;
}

void participate(GridRun& grid) {
    Worker& w = this_worker();
    prepare_worker(w, grid);
    while (!grid.faulted.load(std::memory_order_relaxed)) {
        const unsigned long long b = grid.next_block.fetch_add(1, std::memory_order_relaxed);
        if (b >= grid.block_count) break;
        run_block(w, grid, b);
    }
}

// `seen`: the last job generation published before the helper was started.
void helper_loop(unsigned epoch, unsigned long long seen) {
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        p.wake.wait(lock, [&] { return p.epoch != epoch || (p.job != nullptr && p.job_generation != seen); });
        if (p.epoch != epoch) return;
        seen = p.job_generation;
        GridRun* grid = p.job;
        ++p.active;
        lock.unlock();
        participate(*grid);
        lock.lock();
        if (--p.active == 0) p.idle.notify_all();
    }
}

// Starts missing helpers; needs p.mutex.
void ensure_helpers(Pool& p) {
    if (p.threads == 0) p.threads = default_worker_threads();
    for (; p.helpers_alive < p.threads - 1; ++p.helpers_alive) {
        std::thread(helper_loop, p.epoch, p.job_generation).detach();
    }
}

}  // namespace

int default_worker_threads() {
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::min(hardware, default_worker_limit));
}

void set_worker_threads(int count) {
    Pool& p = pool();
    std::lock_guard<std::mutex> grid_lock(p.grid_mutex);
    std::lock_guard<std::mutex> lock(p.mutex);
    const int wanted = count < 1 ? default_worker_threads() : std::min(count, 64);
    if (wanted == p.threads) return;
    p.threads = wanted;
    ++p.epoch;
    p.helpers_alive = 0;
    p.wake.notify_all();  // helpers of the old epoch leave; new ones start with the next grid
}

LaunchFault execute_grid(const KernelWork& kernel) {
    GridRun grid;
    grid.kernel = &kernel;
    grid.block_count = 1ull * kernel.grid.x * kernel.grid.y * kernel.grid.z;
    grid.threads_per_block = kernel.block.x * kernel.block.y * kernel.block.z;
    grid.layout = &static_shared_layout(kernel.address);
    const DeviceChecks& checks = device_checks();
    grid.order = static_cast<ScheduleOrder>(checks.order.load(std::memory_order_relaxed));
    grid.seed = checks.seed.load(std::memory_order_relaxed);

    Pool& p = pool();
    std::lock_guard<std::mutex> grid_lock(p.grid_mutex);
    race_grid_begin(&grid.race_start);
    bool shared = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        ensure_helpers(p);
        if (grid.block_count > 1 && p.helpers_alive > 0) {
            p.job = &grid;
            ++p.job_generation;
            shared = true;
        }
    }
    if (shared) p.wake.notify_all();
    participate(grid);
    if (shared) {
        std::unique_lock<std::mutex> lock(p.mutex);
        p.job = nullptr;
        p.idle.wait(lock, [&] { return p.active == 0; });
    }
    race_grid_end(&grid.race_end);
    return std::move(grid.fault);
}

}  // namespace kalporin_emu
