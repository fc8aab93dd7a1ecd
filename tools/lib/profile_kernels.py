"""tools/profile-kernels: the memory behaviour of every kernel family on the emulated device.

Runs each case of tools/lib/profile_cases.py through the profiling build of _kalporin and prints
one row per kernel instance launched. Every run checks the figures each family's design promises
(the cases' `promise`); with --ci the reduced shapes run and their figures are compared with the
thresholds recorded in tools/profile-thresholds.tsv, failing when one worsens past it.
"""

import argparse
import math
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import kernel_profile as kp  # noqa: E402
import profile_cases  # noqa: E402

THRESHOLDS = pathlib.Path(__file__).resolve().parent.parent / "profile-thresholds.tsv"
# Figures a threshold bounds: sectors per load and store request, traffic ratio, wavefronts per request.
METRICS = (
    ("ld_sectors_per_request", lambda r: r.load.per_request()),
    ("st_sectors_per_request", lambda r: r.store.per_request()),
    ("traffic_ratio", lambda r: r.traffic_ratio()),
    ("shared_wavefronts_per_request", lambda r: r.shared.per_request()),
    ("local_bytes", lambda r: float(r.local_bytes)),
)
SLACK = 1e-3  # recorded values are rounded up to three decimals


def broken_promises(case, row):
    found = []
    promise = case.promise
    if "kernels" in promise and row.kernel not in promise["kernels"]:
        promise = {}
    if promise.get("coalesced"):
        for what, f in (("load", row.load), ("store", row.store)):
            if f.units > f.ideal:
                found.append(f"{what} sectors per request {f.per_request():.2f} above the ideal {f.ideal_per_request():.2f}")
    for key, value in (("traffic", row.traffic_ratio()), ("requested", row.requested_ratio())):
        if key in promise and value > promise[key] * 1.01:
            found.append(f"{key} ratio {value:.3f} above {promise[key]}")
    if row.local_bytes:
        found.append(f"{row.local_bytes} bytes of local (stack) memory")
    return found


def launch_mismatches(case, shape, rows):
    """Kernels launched more or less often than the case's model of the call says."""
    if "launches" not in case.promise:
        return []
    expected = case.promise["launches"](shape)
    seen = {row.kernel: row.launches for row in rows}
    return [f"{kernel}: {seen.get(kernel, 0)} launches, the model of the call has {expected.get(kernel, 0)}"
            for kernel in sorted(set(expected) | set(seen)) if seen.get(kernel, 0) != expected.get(kernel, 0)]


def read_thresholds(path):
    table = {}
    if not path.exists():
        return table
    lines = path.read_text().splitlines()
    names = lines[0].split("\t")
    for line in lines[1:]:
        fields = line.split("\t")
        table[(fields[0], fields[1])] = {n: float(v) for n, v in zip(names[2:], fields[2:])}
    return table


def write_thresholds(path, rows):
    lines = ["\t".join(["case", "kernel"] + [name for name, _ in METRICS])]
    for row in rows:
        values = [f"{math.ceil(get(row) * 1000 - 1e-9) / 1000:.3f}" for _, get in METRICS]
        lines.append("\t".join([row.case, row.kernel] + values))
    path.write_text("\n".join(lines) + "\n")


def regressions(rows, table):
    found = []
    for row in rows:
        recorded = table.get((row.case, row.kernel))
        if recorded is None:
            found.append(f"{row.case}: {row.kernel}: no threshold recorded (tools/profile-kernels --ci --record)")
            continue
        for name, get in METRICS:
            if get(row) > recorded[name] + SLACK:
                found.append(f"{row.case}: {row.kernel}: {name} {get(row):.3f} worse than the recorded {recorded[name]:.3f}")
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ci", action="store_true", help="reduced shapes, checked against the recorded thresholds")
    parser.add_argument("--record", action="store_true", help="with --ci: write this run's figures as the thresholds")
    parser.add_argument("--sites", action="store_true", help="print every access site (file:line) under its kernel")
    parser.add_argument("--only", metavar="TEXT", help="only the cases whose label contains TEXT")
    args = parser.parse_args(argv)

    lib = kp.load_library()
    if lib is None:
        sys.exit("tools/profile-kernels needs the profiling build of _kalporin (KALPORIN_PROFILE=ON)")
    # Blocks one after another, in order: the selection kernels reserve their output slots in the
    # order blocks finish, and their figures would otherwise change from run to run.
    lib.kalporin_emu_set_worker_threads(1)
    cases = [c for c in profile_cases.CASES if args.only is None or args.only in c.label]
    print(kp.header())
    rows, problems = [], []
    start = time.monotonic()
    for case in cases:
        shape = case.ci if args.ci else case.full
        case_rows = kp.profile_case(lib, case, shape)
        if not case_rows:
            problems.append(f"{case.label}: no kernel launched")
        where = kp.resolve_sites(case_rows) if args.sites else {}
        for row in case_rows:
            print(kp.format_line(kp.cells(row)), flush=True)
            if args.sites:
                print("\n".join(kp.site_lines(row, where)))
            problems += [f"{case.label}: {row.kernel}: {p}" for p in broken_promises(case, row)]
        problems += [f"{case.label}: {p}" for p in launch_mismatches(case, shape, case_rows)]
        rows += case_rows
    print()
    print(kp.LEGEND)
    print(f"\n{len(rows)} kernel instances in {len(cases)} cases, {time.monotonic() - start:.1f} s")

    if args.ci and args.record:
        write_thresholds(THRESHOLDS, rows)
        print(f"recorded {THRESHOLDS}")
    elif args.ci:
        problems += regressions(rows, read_thresholds(THRESHOLDS))
    if problems:
        print("\nFAILED:\n  " + "\n  ".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
