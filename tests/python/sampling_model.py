"""An independent model of seeded sampling: SplitMix64 and the uniform draw in Python integers,
the CPU references' cut and draw over libm's expf, the device's candidate order (64-bit order
keys) and the truncated supports that any correct sampler must draw from."""

import ctypes
import ctypes.util

import numpy as np

MASK64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
MUL1 = 0xBF58476D1CE4E5B9
MUL2 = 0x94D049BB133111EB

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("expf", "exp2f"):
    getattr(_libm, _name).restype = ctypes.c_float
    getattr(_libm, _name).argtypes = [ctypes.c_float]


def splitmix64(seed):
    z = (seed + GOLDEN) & MASK64
    z = ((z ^ (z >> 30)) * MUL1) & MASK64
    z = ((z ^ (z >> 27)) * MUL2) & MASK64
    return z ^ (z >> 31)


def seed_uniform(seed):
    """The top 53 bits scaled to [0, 1) in double, rounded to float32."""
    return np.float32((splitmix64(seed) >> 11) * 2.0**-53)


def _unxorshift(y, k):
    x = y
    for _ in range(64 // k + 1):
        x = y ^ (x >> k)
    return x


def seed_for_output(z):
    """The seed whose SplitMix64 output is z (the output function is a bijection)."""
    z = _unxorshift(z, 31)
    z = (z * pow(MUL2, -1, 1 << 64)) & MASK64
    z = _unxorshift(z, 27)
    z = (z * pow(MUL1, -1, 1 << 64)) & MASK64
    z = _unxorshift(z, 30)
    return (z - GOLDEN) & MASK64


SEED_U_ONE = seed_for_output(MASK64)  # u rounds to exactly 1.0


def seeds_with_u_above(threshold, count):
    """`count` seeds whose uniform value lies above `threshold`: the first count - 1 from 0 up,
    then SEED_U_ONE (u = 1.0)."""
    seeds = [s for s in range(64 * count) if seed_uniform(s) > threshold][: count - 1]
    return seeds + [SEED_U_ONE]


def draw(weights, kept, mass, seed):
    """Position of the first kept candidate whose float32 running sum reaches mass * u."""
    target = np.float32(mass) * seed_uniform(seed)
    running = np.float32(0)
    for j in range(kept):
        running = np.float32(running + weights[j])
        if running >= target:
            return j
    return kept - 1


def scaled(logits, t):
    return np.asarray(logits, np.float32) * (np.float32(1) / np.float32(t))


def cpu_order(s):
    """Larger scaled value first, equal values (+0 = -0) by index."""
    return np.argsort(-s.astype(np.float64), kind="stable")


def cpu_weights(s, order):
    top = s[order[0]]
    return np.array([_libm.expf(float(np.float32(s[i] - top))) for i in order], np.float32)


def running_sums(weights):
    return np.add.accumulate(np.asarray(weights, np.float32), dtype=np.float32)


def cpu_sample(kind, logits, param, t, seed):
    """The CPU references, written again: kind is "topp", "topk" or "minp"."""
    s = scaled(logits, t)
    order = cpu_order(s)
    w = cpu_weights(s, order)
    sums = running_sums(w)
    if kind == "topp":
        need = np.float32(sums[-1] * np.float32(param))
        hits = np.nonzero(sums >= need)[0]
        kept, mass = (hits[0] + 1, sums[hits[0]]) if len(hits) else (len(w), np.float32(0))
    elif kind == "topk":
        kept = min(param, len(w))
        mass = sums[kept - 1]
    else:
        below = np.nonzero(w < np.float32(param))[0]
        kept = below[0] if len(below) else len(w)
        mass = sums[kept - 1]
    return int(order[draw(w, kept, mass, seed)])


def order_keys(x):
    x = np.ascontiguousarray(x, np.float32)
    bits = x.view(np.uint32).astype(np.uint64)
    high = np.where(bits >= 0x80000000, ~bits & 0xFFFFFFFF, bits | 0x80000000)
    return (high << np.uint64(32)) | (~np.arange(x.size, dtype=np.uint64) & 0xFFFFFFFF)


def device_order(s):
    return np.argsort(order_keys(s))[::-1]


def device_weights(s, order):
    """fast_weight as the emulated device computes it: exp2f((v - top) * 1.44269502f)."""
    top = s[order[0]]
    log2e = np.float32(1.44269502)
    return np.array([_libm.exp2f(float(np.float32(np.float32(s[i] - top) * log2e))) for i in order], np.float32)


def support(kind, logits, param, t, slack=1e-4):
    """Token indices any correct sampler may return: the device order cut in float64, with
    candidates within `slack` (relative) of the cut admitted."""
    s = scaled(logits, t)
    order = device_order(s)
    w = np.exp(s[order].astype(np.float64) - float(s[order[0]]))
    if kind == "topk":
        return set(order[: min(param, len(order))].tolist())
    if kind == "minp":
        return set(order[w >= param * (1 - slack)].tolist())
    before = np.concatenate([[0.0], np.cumsum(w)[:-1]])
    need = param * w.sum()
    return set(order[before < need * (1 + slack)].tolist())
