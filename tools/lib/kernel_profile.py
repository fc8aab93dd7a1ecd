"""Client of the emulated device's memory profiler (the KALPORIN_PROFILE=ON build of _kalporin).

Runs cases (tools/lib/profile_cases.py) through the module's raw launchers on device buffers,
takes the profiler's figures of every launch and folds them into one row per kernel instance:
warp-level global load and store requests and their 32-byte sectors, the bytes requested, the
bytes of the distinct sectors touched against the compulsory bytes of the operation, shared-memory
requests and wavefronts, and bytes of the threads' stacks (local memory).
"""

import ctypes
import dataclasses
import pathlib
import re
import subprocess
from collections import defaultdict

import numpy as np

import _kalporin

SECTOR_BYTES = 32


def load_library():
    """The emulated runtime next to the module; None unless it is the profiling build."""
    path = pathlib.Path(_kalporin.__file__).resolve().parent / "libkalporin_emu.so"
    if not path.exists():
        return None
    lib = ctypes.CDLL(str(path))
    if not hasattr(lib, "kalporin_emu_profile_start"):
        return None
    lib.kalporin_emu_profile_report.restype = ctypes.c_char_p
    lib.cudaMalloc.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_size_t]
    lib.cudaFree.argtypes = [ctypes.c_void_p]
    lib.cudaMemcpy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    return lib


class Buffers:
    """Device buffers of one case, filled from NumPy arrays or left as the device gives them."""

    HOST_TO_DEVICE = 1

    def __init__(self, lib, seed):
        self.lib = lib
        self.rng = np.random.default_rng(seed)
        self.pointers = []

    def alloc(self, nbytes):
        ptr = ctypes.c_void_p()
        if self.lib.cudaMalloc(ctypes.byref(ptr), max(1, nbytes)) != 0:
            raise RuntimeError(f"cudaMalloc({nbytes}) failed")
        self.pointers.append(ptr.value)
        return ptr.value

    def array(self, host):
        host = np.ascontiguousarray(host)
        ptr = self.alloc(host.nbytes)
        if self.lib.cudaMemcpy(ptr, host.ctypes.data, host.nbytes, self.HOST_TO_DEVICE) != 0:
            raise RuntimeError("cudaMemcpy failed")
        return ptr

    def f32(self, count):
        return self.array(self.rng.standard_normal(count).astype(np.float32))

    def bf16(self, count):
        # The upper halves of float32 values are bf16 values.
        return self.array((self.rng.standard_normal(count).astype(np.float32).view(np.uint32) >> 16).astype(np.uint16))

    def i8(self, count):
        return self.array(self.rng.integers(-127, 128, count, dtype=np.int8))

    def out(self, nbytes):
        return self.alloc(nbytes)

    def free(self):
        for ptr in self.pointers:
            self.lib.cudaFree(ptr)
        self.pointers.clear()


@dataclasses.dataclass
class Figures:
    requests: int = 0
    lanes: int = 0
    units: int = 0  # sectors (global) or wavefronts (shared)
    ideal: int = 0
    bytes: int = 0

    def add(self, other):
        for field in dataclasses.fields(self):
            setattr(self, field.name, getattr(self, field.name) + getattr(other, field.name))

    def per_request(self):
        return self.units / self.requests if self.requests else 0.0

    def ideal_per_request(self):
        return self.ideal / self.requests if self.requests else 0.0


@dataclasses.dataclass
class Site:
    space: str
    kind: str
    size: int
    figures: Figures
    where: tuple  # (object file, offset)


@dataclasses.dataclass
class KernelRow:
    """One kernel instance of one case, summed over its launches."""

    case: str
    kernel: str
    launches: int = 0
    load: Figures = dataclasses.field(default_factory=Figures)
    store: Figures = dataclasses.field(default_factory=Figures)
    atomic: Figures = dataclasses.field(default_factory=Figures)
    shared: Figures = dataclasses.field(default_factory=Figures)
    sector_bytes: int = 0
    compulsory: int = 0
    local_bytes: int = 0
    sites: dict = dataclasses.field(default_factory=dict)

    @property
    def requested(self):
        return self.load.bytes + self.store.bytes + self.atomic.bytes

    def traffic_ratio(self):
        return self.sector_bytes / self.compulsory if self.compulsory else 0.0

    def requested_ratio(self):
        return self.requested / self.compulsory if self.compulsory else 0.0


def short_kernel_name(name):
    return re.sub(r"\bkalporin::|\{anonymous\}::|\(anonymous namespace\)::", "", name)


def parse_report(text):
    """Launches of the profiler's report: [(kernel name, [Site], read sectors, write sectors, local bytes)]."""
    launches = []
    for line in text.splitlines():
        fields = line.split("\t")
        if fields[0] == "launch":
            launches.append([fields[1], [], 0, 0, 0])
        elif fields[0] == "site":
            space, kind, size, requests, lanes, units, ideal, nbytes = fields[1:9]
            figures = Figures(int(requests), int(lanes), int(units), int(ideal), int(nbytes))
            launches[-1][1].append(Site(space, kind, int(size), figures, (fields[9], int(fields[10], 16))))
        elif fields[0] == "traffic":
            launches[-1][2:5] = [int(fields[1]), int(fields[2]), int(fields[3]) + int(fields[4])]
    return launches


def profile_case(lib, case, shape, seed=0):
    """Runs one case with profiling on; gives its rows, one per kernel instance, in launch order."""
    buffers = Buffers(lib, seed)
    try:
        run = case.prepare(buffers, shape)
        lib.kalporin_emu_profile_start()
        try:
            run()
            if lib.cudaDeviceSynchronize() != 0:
                raise RuntimeError(f"{case.label}: the launch failed")
        finally:
            lib.kalporin_emu_profile_stop()
        report = lib.kalporin_emu_profile_report().decode()
    finally:
        buffers.free()
    rows = {}
    for name, sites, read_sectors, write_sectors, local_bytes in parse_report(report):
        kernel = short_kernel_name(name)
        row = rows.setdefault(kernel, KernelRow(case.label, kernel))
        row.launches += 1
        for site in sites:
            if site.space == "shared":
                row.shared.add(site.figures)
            elif site.space == "global":
                {"read": row.load, "write": row.store}.get(site.kind, row.atomic).add(site.figures)
            key = (site.space, site.kind, site.size, site.where)
            if key in row.sites:
                row.sites[key].figures.add(site.figures)
            else:
                row.sites[key] = Site(site.space, site.kind, site.size, dataclasses.replace(site.figures), site.where)
        row.sector_bytes += (read_sectors + write_sectors) * SECTOR_BYTES
        row.local_bytes += local_bytes
        row.compulsory += case.compulsory(shape, kernel)
    return list(rows.values())


# ---- Output ----

COLUMNS = (
    ("case", "<20"), ("kernel", "<50"), ("n", ">3"),
    ("ld req", ">8"), ("ld sec/req", ">11"), ("st req", ">8"), ("st sec/req", ">11"), ("atom", ">5"),
    ("req KiB", ">9"), ("sect KiB", ">9"), ("comp KiB", ">9"), ("traffic", ">7"), ("req/comp", ">8"),
    ("sh req", ">7"), ("wf/req", ">10"), ("wf", ">8"), ("local B", ">8"),
)


def per_request_text(f):
    if not f.requests:
        return "-"
    return f"{f.per_request():.2f}({f.ideal_per_request():.0f})" if f.ideal_per_request() == int(f.ideal_per_request()) \
        else f"{f.per_request():.2f}({f.ideal_per_request():.1f})"


def cells(row):
    kib = lambda b: f"{b / 1024:.1f}"
    return (
        row.case, row.kernel[:50], str(row.launches),
        str(row.load.requests), per_request_text(row.load), str(row.store.requests), per_request_text(row.store),
        str(row.atomic.requests),
        kib(row.requested), kib(row.sector_bytes), kib(row.compulsory),
        f"{row.traffic_ratio():.2f}", f"{row.requested_ratio():.2f}",
        str(row.shared.requests), per_request_text(row.shared), str(row.shared.units), str(row.local_bytes),
    )


def format_line(values):
    return " ".join(f"{v:{spec}}" for v, (_, spec) in zip(values, COLUMNS))


def header():
    return format_line([name for name, _ in COLUMNS])


LEGEND = """\
ld/st req: warp-level global load/store requests (lanes of a warp at one access site, same occurrence);
sec/req: average 32-byte sectors per request (ideal in parentheses: lanes x bytes / 32); atom: atomic requests;
req KiB: bytes the lanes asked for; sect KiB: bytes of the distinct sectors read plus written (no-cache DRAM
lower bound); comp KiB: compulsory bytes (inputs read once, outputs written once); traffic = sect / comp;
req/comp: requested / compulsory (above 1: re-reads that rely on the cache); sh req, wf/req, wf: shared-memory
requests, wavefronts per request (ideal in parentheses) and in total; local B: bytes of the threads' stacks."""


def resolve_sites(rows):
    """file:line of every access site (addr2line on the module), keyed by (object, offset)."""
    by_object = defaultdict(set)
    for row in rows:
        for site in row.sites.values():
            by_object[site.where[0]].add(site.where[1])
    where = {}
    for obj, offsets in by_object.items():
        offsets = sorted(offsets)
        # The recorded address is the return address of the hook call: the call is just before it.
        args = [f"{offset - 1:x}" for offset in offsets]
        try:
            out = subprocess.run(["addr2line", "-e", obj, "-C", "-s", *args],
                                 capture_output=True, text=True, check=True).stdout.splitlines()
        except (OSError, subprocess.CalledProcessError):
            out = ["?"] * len(offsets)
        for offset, line in zip(offsets, out):
            where[(obj, offset)] = line
    return where


def site_lines(row, where):
    lines = []
    for site in sorted(row.sites.values(), key=lambda s: (s.space, s.kind, where.get(s.where, ""))):
        f = site.figures
        unit = {"global": "sec", "shared": "wf"}.get(site.space, "-")
        lines.append(f"    {site.space:6} {site.kind:6} {site.size:3} B  {f.requests:8} req  "
                     f"{f.per_request():6.2f} {unit}/req (ideal {f.ideal_per_request():.2f})  "
                     f"{where.get(site.where, '?')}")
    return lines
