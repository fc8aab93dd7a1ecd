// The import-time version gate as a function of the interpreter's version string.
#include <gtest/gtest.h>

#include "version_gate.h"

namespace {

// One interpreter version string, as Py_GetVersion would report it, and whether the gate should
// accept it against a module built for "3.10".
struct GateCase {
    const char* runtime;
    bool accepted;
};

TEST(VersionGate, AcceptsOnlyTheCompiledMinorVersion) {
    const GateCase cases[] = {
        {"3.10", true},
        {"3.10.13 (main, Oct 27 2026, 10:00:00) [GCC 12.2.0]", true},
        {"3.10.14+ (heads/3.10:abc, Jan 1 2027) [Clang 17]", true},
        {"3.10rc1", true},
        {"3.100.0", false},
        {"3.1.0", false},
        {"3.1", false},
        {"3.11.4 (main) [GCC]", false},
        {"2.10.0", false},
        {"", false},
    };
    // A failing case prints its runtime string; "3.10rc1" is accepted because only a digit right
    // after the prefix is refused, and "" fails the prefix match.
    for (const GateCase& c : cases) {
        EXPECT_EQ(kalporin::python_version_compatible("3.10", c.runtime), c.accepted) << c.runtime;
    }
}

}  // namespace
