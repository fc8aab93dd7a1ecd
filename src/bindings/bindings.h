// The module body that registers every Python function in table order. Each family declares
// its binding bodies in its own <family>_bindings.h.
#pragma once

#include "staging.h"

namespace kalporin {

void bind_module(py::module_& m);

}  // namespace kalporin
