// cuda_available: whether the CUDA runtime can see a device at all.
#include "kalporin/kalporin.h"

#include "kalporin_device/device.h"

namespace kalporin {

// Any failing query (no driver, no device, a driver older than the runtime) means false;
// nothing is raised and no other runtime call is made.
bool cuda_available() {
    int count = 0;
    return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

}  // namespace kalporin
