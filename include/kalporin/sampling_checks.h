// The argument checks that the GPU samplers and decode steps, single-row and batched, make on
// the float32 values they are given (a NaN fails every one).
#pragma once

#include <stdexcept>
#include <string>

namespace kalporin {

// "<name> must be in (0, 1]" unless 0 < v <= 1.
inline void require_unit_interval(const char* name, float v) {
    if (!(v > 0.0f && v <= 1.0f)) throw std::invalid_argument(std::string(name) + " must be in (0, 1]");
}

// "temperature must be > 0" unless t > 0.
inline void require_temperature(float t) {
    if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
}

// "penalty must be > 0" unless penalty > 0.
inline void require_penalty(float penalty) {
    if (!(penalty > 0.0f)) throw std::invalid_argument("penalty must be > 0");
}

}  // namespace kalporin
