"""What a token-selection or sampling call launches, and the compulsory bytes of each launch.

A host model of the single-row selection pipeline, computed from the call's input row: which of
the eight radix rounds run (a round after the search stopped reads only the state word), the
window sort's chunk and merge launches, the samplers' attempts over their growing windows, and
where each tail sampler's walk stops. tools/profile-kernels compares the launches it profiles
with the plan's counts and takes each kernel's compulsory bytes from it: the kernel's inputs read
once and its outputs written once, as the launch sequence hands them from kernel to kernel (the
row, the emitted keys, the sorted window, the weights). What a design adds on top (the radix
histogram and the finalize's gather buffer in the header, the fused kernel's round trip of its
window through global memory) is not compulsory.
"""

import collections
import math

import numpy as np

F32, KEY, ID = 4, 8, 8
STATE_WORD = 8  # a round after the search stopped reads only the search state
SEL_ARGS = 36  # the five fields set_args_kernel writes
FUSED_WINDOW = 1024
SORT_CHUNK = 1024
FINALIZE_CAPACITY = 1024
MAX_PARTIALS = 1024
BLOCK = 256


class Plan:
    """Launches and compulsory bytes per kernel, summed over the call."""

    def __init__(self):
        self.launches = collections.Counter()
        self.bytes = collections.Counter()

    def add(self, kernel, nbytes, times=1):
        if times:
            self.launches[kernel] += times
            self.bytes[kernel] += nbytes * times

    def per_launch(self, kernel):
        """The kernel's compulsory bytes averaged over its launches (the profile sums them back)."""
        return self.bytes[kernel] / self.launches[kernel] if self.launches[kernel] else 0


def key_capacity(count):
    return 1 << max(0, math.ceil(math.log2(count))) if count > 1 else 1


def order_keys(values):
    """The 64-bit order keys of a float32 row: order bits of the value above the complemented index."""
    bits = values.astype(np.float32).view(np.int32).astype(np.int64)
    high = np.where(bits < 0, ~bits, bits | 0x80000000).astype(np.uint64)
    low = (~np.arange(len(values), dtype=np.int64) & 0xFFFFFFFF).astype(np.uint64)
    return (high << np.uint64(32)) | low


def radix_rounds_run(keys, k):
    """Rounds of the eight that run: each narrows the prefix, until the wanted key's bucket holds
    at most 1024 keys."""
    prefix, rank = 0, k
    for r in range(7, -1, -1):
        mask = 0 if r == 7 else (~0 << (8 * r + 8)) & 0xFFFFFFFFFFFFFFFF
        part = keys[(keys & np.uint64(mask)) == np.uint64(prefix)]
        counts = np.bincount(((part >> np.uint64(8 * r)) & np.uint64(255)).astype(np.int64), minlength=256)
        above = 0
        for d in range(255, -1, -1):
            if above + counts[d] >= rank:
                prefix |= d << (8 * r)
                rank -= above
                if counts[d] <= FINALIZE_CAPACITY:
                    return 8 - r
                break
            above += counts[d]
    return 8


def radix_search(plan, keys, k, row_bytes):
    ran = radix_rounds_run(keys, k)
    plan.add("select_round_kernel", row_bytes, ran)
    plan.add("select_round_kernel", STATE_WORD, 8 - ran)
    plan.add("select_finalize_kernel", row_bytes)


def window_sort(plan, count):
    """chunk_sort reads the count emitted keys and writes all P (pad keys included); each merge
    level reads and writes P keys."""
    P = key_capacity(count)
    plan.add("chunk_sort_kernel", KEY * count + KEY * P)
    levels = max(0, int(math.log2(P)) - int(math.log2(SORT_CHUNK)))
    plan.add("merge_level_kernel", 2 * KEY * P, levels)


def selection(x, k, p=0.0, captured=False):
    """topk_launch (p = 0) or topp_select_launch (k = n) with values and indices wanted."""
    n = len(x)
    plan = Plan()
    if captured:
        plan.add("set_args_kernel", SEL_ARGS)
    keys = order_keys(x)
    radix_search(plan, keys, k, F32 * n)
    outputs = (F32 + ID) * k
    count = F32 if p > 0 else 0
    if k <= FUSED_WINDOW:
        plan.add("emit_finish_kernel", F32 * n + outputs + count)
        return plan
    plan.add("emit_kernel", F32 * n + KEY * k)
    window_sort(plan, k)
    plan.add("decode_kernel", KEY * k + outputs)
    if p > 0:
        V = min(math.ceil(k / BLOCK), MAX_PARTIALS)
        chunk = math.ceil(k / V)
        plan.add("topp_partial_kernel", KEY * k + F32 * V)
        ordered = np.sort(x.astype(np.float64))[::-1]
        reached = np.nonzero(np.cumsum(ordered) >= p)[0]
        rescanned = reached[0] % chunk + 1 if reached.size else 0
        plan.add("topp_crossing_kernel", F32 * V + KEY * rescanned + count)
    return plan


class Row:
    """A sampler's row as its kernels see it: penalty, then inverse temperature, its keys, its
    weights in window order (relative to the row maximum) and its total weight."""

    def __init__(self, x, t, ids=(), penalty=1.0):
        n = len(x)
        v = x.astype(np.float32).copy()
        self.penalised = len(ids) > 0 and penalty != 1.0
        if self.penalised:
            hit = np.unique(ids)
            v[hit] = np.where(v[hit] > 0, v[hit] / np.float32(penalty), v[hit] * np.float32(penalty))
            self.bitmap_words = np.unique(hit >> 6).size
        v = v * (np.float32(1.0) / np.float32(t))
        self.n = n
        self.keys = order_keys(v)
        ordered = np.sort(v.astype(np.float64))[::-1]
        self.weights = np.exp(ordered - ordered[0])
        self.total = float(np.float32(self.weights.sum()))
        # Every key-building kernel reads the row, and the bitmap when the penalty applies.
        self.bytes = F32 * n + (KEY * ((n + 63) // 64) if self.penalised else 0)


def window_from_candidate(cand, n):
    if not cand < n:
        return n
    return min(key_capacity(int(cand)), n)


def next_topp_window(m, n, total, window_mass, p):
    need = total * p
    estimate = p * m * total / window_mass if window_mass > 0 and need > window_mass else need
    return window_from_candidate(max(8.0 * m, math.ceil(estimate) + 1.0), n)


def next_minp_window(m, n, total, window_mass, min_p):
    rest = total - window_mass
    cand = m + 1.0 + math.ceil(rest / min_p) if total > 0 and rest > 0 else m + 1.0
    return window_from_candidate(max(8.0 * m, cand), n)


def tail(plan, kernel, read, drew):
    """A tail reads `read` weights; a draw also reads its key and writes the token, a miss writes
    the window mass."""
    plan.add(kernel, F32 * read + (KEY + F32 if drew else F32))


def sort_path(plan, row, m):
    plan.add("emit_kernel", row.bytes + KEY * m)
    window_sort(plan, m)
    plan.add("exp_window_kernel", (KEY + F32) * m)


def sample_topp(row, p, ids=()):
    """sample_topp_launch, or decode_step_launch when the row carries a penalty."""
    plan, n = Plan(), row.n
    m = min(n, FUSED_WINDOW)
    while True:
        if row.penalised:
            plan.add("penalty_bitmap_kernel", ID * len(ids) + KEY * row.bitmap_words)
        if m != n:
            radix_search(plan, row.keys, m, row.bytes)
        plan.add("expmax_kernel", row.bytes)
        plan.add("exptotal_kernel", row.bytes)
        window = row.weights[:m]
        reached = np.nonzero(np.cumsum(window) >= p * row.total)[0]
        if m < n and m <= FUSED_WINDOW:
            plan.add("emit_finish_kernel", row.bytes + F32)
        else:
            sort_path(plan, row, m)
            if reached.size:
                tail(plan, "sample_serial_kernel", reached[0] + 1, True)
            else:
                tail(plan, "sample_serial_kernel", m, m == n)
        if reached.size or m == n:
            return plan
        m = next_topp_window(m, n, row.total, float(np.float32(window.sum())), p)


def sample_minp(row, min_p):
    plan, n = Plan(), row.n
    m = min(n, FUSED_WINDOW)
    mass_known = False
    while True:
        if m != n:
            radix_search(plan, row.keys, m, row.bytes)
        sort_path(plan, row, m)
        window = row.weights[:m]
        cut = np.nonzero(window < min_p)[0]
        if cut.size or m == n:
            tail(plan, "sample_minp_serial_kernel", cut[0] + 1 if cut.size else m, True)
            return plan
        tail(plan, "sample_minp_serial_kernel", m, False)
        if not mass_known:
            plan.add("expmax_kernel", row.bytes)
            plan.add("exptotal_kernel", row.bytes)
            mass_known = True
        m = next_minp_window(m, n, row.total, float(np.float32(window.sum())), min_p)


def sample_topk(row, k):
    plan, n = Plan(), row.n
    m = min(k, n)
    radix_search(plan, row.keys, m, row.bytes)
    sort_path(plan, row, m)
    tail(plan, "sample_topk_serial_kernel", m, True)
    return plan


ACTIVE, SEED, TOKEN = 4, 8, 8  # a row's active flag, its seed and its token in the batched layout


def batched(row_plans, mode, ids_per_row=None):
    """A batched entry over rows whose single-row models (`row_plans`, one Plan per row) launch
    the same kernels: every pass shares its window, so such rows go through the passes together.
    Each *_b_kernel reads what its single-row twin reads for every row plus the row's active
    flag; the tails and the fused kernel also read the row's seed (top-p: its total) and write
    an 8-byte token; exptotal writes the row's total; batch_preset_kernel starts each pass
    (reads the flags, writes token, window mass and total of every active row); the decode
    step's bitmaps read the pass's row offsets."""
    first = row_plans[0].launches
    if any(p.launches != first for p in row_plans):
        raise ValueError("the rows of a batched case must take the same path")
    R = len(row_plans)
    tails = ("sample_serial_kernel", "sample_minp_serial_kernel", "sample_topk_serial_kernel")
    passes = sum(first[k] for k in tails + ("emit_finish_kernel",))
    plan = Plan()
    plan.add("batch_preset_kernel", (ACTIVE + TOKEN + 2 * F32) * R, passes)
    drawing = next((k for k in tails if first[k]), "emit_finish_kernel")  # where every row draws
    for kernel, launches in first.items():
        rows_bytes = sum(p.bytes[kernel] for p in row_plans)
        if kernel == "penalty_bitmap_kernel":
            plan.add("penalty_bitmap_b_kernel", rows_bytes / launches + 4 * (R + 1), launches)
            continue
        extra = ACTIVE
        if kernel in tails or kernel == "emit_finish_kernel":
            extra += SEED + (F32 if mode in ("topp", "decode") else 0)
        elif kernel == "exptotal_kernel":
            extra += F32
        if kernel == drawing:  # the single-row twins write a 4-byte token
            rows_bytes += (TOKEN - F32) * R
        plan.add(kernel.replace("_kernel", "_b_kernel"), rows_bytes / launches + extra * R, launches)
    return plan
