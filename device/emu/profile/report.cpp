// The profiler's control API: turn recording on and off, and take the figures of the launches
// recorded so far as text, one launch after another:
//   launch <TAB> name <TAB> grid x,y,z <TAB> block x,y,z <TAB> dynamic shared bytes
//   site <TAB> global|shared|local <TAB> read|write|atomic <TAB> bytes per lane <TAB> requests <TAB> lane accesses
//        <TAB> sectors or wavefronts <TAB> their ideal <TAB> bytes requested <TAB> object file <TAB> offset (hex)
//   traffic <TAB> distinct sectors read <TAB> distinct sectors written <TAB> local bytes read <TAB> written
#include <dlfcn.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "recorder.h"

namespace kalporin_emu {
namespace {

std::string report_text;

const char* space_name(Space s) {
    switch (s) {
        case Space::global: return "global";
        case Space::shared: return "shared";
        default: return "local";
    }
}

const char* kind_name(AccessKind k) {
    switch (k) {
        case AccessKind::read: return "read";
        case AccessKind::write: return "write";
        default: return "atomic";
    }
}

void append(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* fmt, ...) {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    out += line;
}

void describe(const LaunchProfile& l, std::string& out) {
    append(out, "launch\t%s\t%u,%u,%u\t%u,%u,%u\t%zu\n", l.name.c_str(), l.grid.x, l.grid.y, l.grid.z, l.block.x,
           l.block.y, l.block.z, l.dynamic_shared_bytes);
    for (const auto& [key, f] : l.sites) {
        Dl_info info{};
        const char* object = "?";
        std::uintptr_t offset = key.site;
        if (dladdr(reinterpret_cast<void*>(key.site), &info) != 0 && info.dli_fname != nullptr) {
            object = info.dli_fname;
            offset = key.site - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        }
        append(out, "site\t%s\t%s\t%u\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%s\t%" PRIxPTR "\n",
               space_name(key.space), kind_name(key.kind), key.size, f.requests, f.lanes, f.units, f.ideal, f.bytes,
               object, offset);
    }
    append(out, "traffic\t%zu\t%zu\t%" PRIu64 "\t%" PRIu64 "\n", l.read_sectors.size(), l.write_sectors.size(),
           l.local_read_bytes, l.local_write_bytes);
}

}  // namespace
}  // namespace kalporin_emu

extern "C" {

// Starts recording every launch (and forgets what was recorded before).
__attribute__((visibility("default"))) void kalporin_emu_profile_start(void) {
    using namespace kalporin_emu;
    {
        std::lock_guard<std::mutex> lock(profile_mutex());
        finished_launches().clear();
    }
    set_profiling(true);
}

__attribute__((visibility("default"))) void kalporin_emu_profile_stop(void) { kalporin_emu::set_profiling(false); }

// The launches recorded since the start, as text (valid until the next call); forgets them.
__attribute__((visibility("default"))) const char* kalporin_emu_profile_report(void) {
    using namespace kalporin_emu;
    std::lock_guard<std::mutex> lock(profile_mutex());
    report_text.clear();
    for (const auto& launch : finished_launches()) describe(*launch, report_text);
    finished_launches().clear();
    return report_text.c_str();
}

}  // extern "C"
