// The import-time check that the interpreter is the Python version the module was built for.
#pragma once

#include <cstring>

namespace kalporin {

// `runtime` (as Py_GetVersion returns it, build information included) must begin with
// `compiled` ("3.10") and not continue with another digit, so "3.10.14 (main, ...)" and "3.10"
// pass while "3.100.0", "3.1.0" and "3.11.4" do not.
inline bool python_version_compatible(const char* compiled, const char* runtime) {
    const std::size_t len = std::strlen(compiled);
    return std::strncmp(runtime, compiled, len) == 0 && !(runtime[len] >= '0' && runtime[len] <= '9');
}

}  // namespace kalporin
