// Shared by the runtime and SIMT tests of the emulated device.
#pragma once

#include <gtest/gtest.h>

#include <string>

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
