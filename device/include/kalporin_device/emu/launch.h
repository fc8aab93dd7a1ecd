// Kernel launches on the emulated device: KALPORIN_LAUNCH(grid, block, smem, stream, kernel)(args...)
// is make_launch<&kernel>(grid, block, smem, stream)(args...).
//
// The arguments are converted to the kernel's parameter types and stored by value; every
// CUDA thread then calls the kernel with its own copies. A captured launch keeps a copy of
// the arguments as they were at capture time.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kalporin_device/emu/cuda_runtime_api.h"

namespace kalporin_emu {

// One launch as the runtime's launch entry sees it. `args` points to the stored arguments;
// `run` calls the kernel with copies of them in the calling CUDA thread; `clone` and
// `destroy` keep them beyond the call (graph capture).
struct KernelLaunch {
    const char* name;     // display name, e.g. "kalporin::rmsnorm_kernel<256, float>"
    const void* address;  // the kernel's address: the key of cudaFuncSetAttribute
    dim3 grid;
    dim3 block;
    std::size_t dynamic_shared_bytes;
    cudaStream_t stream;
    const void* args;
    void (*run)(const void* args);
    void* (*clone)(const void* args);
    void (*destroy)(void* args);
};

// Validates the launch as a device does, then runs it (or records it into a capturing
// stream). A rejected launch records its error as the last error and runs nothing.
cudaError_t launch_kernel(const KernelLaunch& launch);

// The kernel instance named by a `template <auto Kernel>` function's __PRETTY_FUNCTION__,
// e.g. "... [with auto Kernel = kalporin::rmsnorm_kernel<256, float>]".
std::string kernel_name_from_signature(const char* pretty_function);

template <auto Kernel>
const char* kernel_name() {
    static const std::string name = kernel_name_from_signature(__PRETTY_FUNCTION__);
    return name.c_str();
}

template <typename F>
struct KernelSignature;

template <typename... Params>
struct KernelSignature<void (*)(Params...)> {
    using Arguments = std::tuple<std::decay_t<Params>...>;
};

template <typename... Params>
struct KernelSignature<void (*)(Params...) noexcept> {
    using Arguments = std::tuple<std::decay_t<Params>...>;
};

template <auto Kernel>
struct Launch {
    using Arguments = typename KernelSignature<decltype(Kernel)>::Arguments;

    dim3 grid;
    dim3 block;
    std::size_t dynamic_shared_bytes;
    cudaStream_t stream;

    static const char* name() { return kernel_name<Kernel>(); }
    static const void* address() { return reinterpret_cast<const void*>(Kernel); }

    static void run(const void* args) {
        // By-value parameters: each CUDA thread gets its own copies.
        std::apply(Kernel, *static_cast<const Arguments*>(args));
    }
    static void* clone(const void* args) { return new Arguments(*static_cast<const Arguments*>(args)); }
    static void destroy(void* args) { delete static_cast<Arguments*>(args); }

    template <typename... Args>
    void operator()(Args&&... args) const {
        static_assert(sizeof...(Args) == std::tuple_size_v<Arguments>,
                      "kernel launched with the wrong number of arguments");
        const Arguments stored(std::forward<Args>(args)...);
        const KernelLaunch launch{name(), address(),          grid,   block,  dynamic_shared_bytes,
                                  stream, &stored,   &Launch::run, &Launch::clone, &Launch::destroy};
        launch_kernel(launch);
    }
};

template <auto Kernel>
Launch<Kernel> make_launch(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes, cudaStream_t stream) {
    return Launch<Kernel>{grid, block, dynamic_shared_bytes, stream};
}

}  // namespace kalporin_emu
