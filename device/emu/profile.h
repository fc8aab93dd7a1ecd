// Hooks of the memory profiler into the runtime and the block scheduler (KALPORIN_PROFILE=ON).
// In every other build they are empty inline functions.
#pragma once

namespace kalporin_emu {

struct KernelWork;
struct Worker;

#if KALPORIN_EMU_PROFILE
// Around one grid's execution: while profiling is on, its accesses are recorded as one launch.
void profile_grid_begin(const KernelWork& kernel);
void profile_grid_end();
// Around one block on a worker: records its threads' accesses, and folds them into the launch's
// figures when it ends.
void profile_block_begin(Worker& worker);
void profile_block_end(Worker& worker);
#else
inline void profile_grid_begin(const KernelWork&) {}
inline void profile_grid_end() {}
inline void profile_block_begin(Worker&) {}
inline void profile_block_end(Worker&) {}
#endif

}  // namespace kalporin_emu
