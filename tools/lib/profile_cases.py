"""The cases tools/profile-kernels runs: one representative shape per kernel family (and a reduced
one for CI), how to launch it through the module's raw launchers, and the compulsory bytes of each
kernel it launches (inputs read once, outputs written once).

Adding a family is a few lines: a Case with its label, the two shapes, a `prepare` that allocates
and fills device buffers (Buffers: f32, bf16, i8, out) and returns the launch to profile, and the
compulsory bytes of each kernel it launches. `promise` names what the family's design guarantees
and every run checks: "coalesced" (global requests at their ideal sectors), "traffic" (the distinct
sectors' bytes over the compulsory bytes) and "requested" (the requested bytes over the compulsory),
each ratio within 1% of the value given; "kernels", when given, names the only kernels of the case
these promises cover. A case whose launches depend on its data (selection and
sampling) takes them and its compulsory bytes from a host model of the call (`planned`); every
run then checks the launches against it ("launches").
"""

import ctypes
import dataclasses
import functools
from typing import Callable

import numpy as np

import _kalporin as K
import selection_plan as plan_model

F32, BF16, I8 = 4, 2, 1


@dataclasses.dataclass
class Case:
    label: str
    full: dict
    ci: dict
    prepare: Callable  # (buffers, shape) -> the call to profile
    compulsory: Callable  # (shape, kernel name) -> bytes
    promise: dict = dataclasses.field(default_factory=dict)


# ---- Elementwise (one thread per vector; a scalar kernel takes the tail) ----

def vector_elements(n, kernel, width):
    """Elements the kernel covers: the vector kernel (of `width` elements) the whole vectors, the
    scalar one the rest."""
    vector = n // width * width
    return vector if any(tag in kernel for tag in ("_f4_", "_b16x8_", "_b16x4_")) else n - vector


def unary(op, element, *extra, n_full=1 << 20, n_ci=1 << 14, offset=0):
    """`offset` bytes past 16-byte aligned buffers: 8 takes the bf16 launcher to its 4-wide kernel."""
    suffix = "_bf16" if element == BF16 else ""
    launcher = getattr(K, f"{op}_launch{suffix}")
    width = 4 if element == F32 or offset % 16 else 8

    def prepare(b, s):
        fill = b.bf16 if element == BF16 else b.f32
        x, y = fill(s["n"] + offset // element) + offset, b.out(element * s["n"] + offset) + offset
        return lambda: launcher(x, y, s["n"], *extra)

    tail = n_full % width != 0
    label = f"{op} {'bf16' if element == BF16 else 'f32'}" + (f" +{offset} B" if offset else "") + (" tail" if tail else "")
    # A tail of a few elements moves whole sectors: only its coalescing is promised. Buffers off a
    # sector boundary cost a sector more per request: nothing is promised for them.
    promise = {} if offset else dict(coalesced=True) if tail else dict(coalesced=True, traffic=1.0, requested=1.0)
    return Case(label, dict(n=n_full), dict(n=n_ci), prepare,
                lambda s, k: 2 * element * vector_elements(s["n"], k, width), promise)


def binary(op, element, n_full=1 << 20, n_ci=1 << 14):
    suffix = "_bf16" if element == BF16 else ""
    launcher = getattr(K, f"{op}_launch{suffix}")
    width = 4 if element == F32 else 8

    def prepare(b, s):
        fill = b.bf16 if element == BF16 else b.f32
        a, c, y = fill(s["n"]), fill(s["n"]), b.out(element * s["n"])
        return lambda: launcher(a, c, y, s["n"])

    tail = n_full % width != 0
    return Case(f"{op} {'bf16' if element == BF16 else 'f32'}" + (" tail" if tail else ""), dict(n=n_full),
                dict(n=n_ci), prepare, lambda s, k: 3 * element * vector_elements(s["n"], k, width),
                dict(coalesced=True) if tail else dict(coalesced=True, traffic=1.0, requested=1.0))


def axpy():
    def prepare(b, s):
        x, y = b.f32(s["n"]), b.out(F32 * s["n"])
        return lambda: K.axpy_launch(x, y, s["n"], 2.0, 0.5)

    return Case("axpy f32", dict(n=1 << 20), dict(n=1 << 14), prepare, lambda s, k: 8 * s["n"],
                dict(coalesced=True, traffic=1.0, requested=1.0))


ELEMENTWISE = (
    [unary(op, F32) for op in ("silu", "gelu", "gelu_tanh", "relu", "tanh", "sigmoid")]
    + [unary("temperature", F32, 0.7)]
    + [binary(op, F32) for op in ("add", "mul", "swiglu")]
    + [unary(op, BF16) for op in ("silu", "gelu", "gelu_tanh", "relu", "tanh", "sigmoid")]
    + [binary(op, BF16) for op in ("add", "mul", "swiglu")]
    + [unary("silu", F32, n_full=(1 << 20) + 3, n_ci=(1 << 14) + 3),
       binary("add", F32, n_full=(1 << 20) + 3, n_ci=(1 << 14) + 3),
       unary("silu", BF16, offset=8, n_full=(1 << 20) + 3, n_ci=(1 << 14) + 3),
       axpy()]
)


# ---- Row operations (one block per row; every block size the tuner tries is profiled) ----

def row_case(label, element, launch, extra_inputs, full=(64, 4096), ci=(8, 1024), promise=None):
    """A row kernel reading x (rows x cols of `element`) and `extra_inputs` float vectors of cols,
    writing out (rows x cols). `launch(x, vectors, out, rows, cols)` calls the launcher."""

    def prepare(b, s):
        rows, cols = s["rows"], s["cols"]
        x = (b.bf16 if element == BF16 else b.f32)(rows * cols)
        vectors = [b.f32(cols) for _ in range(extra_inputs)]
        out = b.out(element * rows * cols)
        return lambda: launch(x, vectors, out, rows, cols)

    def compulsory(s, k):
        rows, cols = s["rows"], s["cols"]
        return 2 * element * rows * cols + F32 * cols * extra_inputs

    return Case(label, dict(rows=full[0], cols=full[1]), dict(rows=ci[0], cols=ci[1]), prepare, compulsory,
                promise or {})


def rmsnorm_residual(element):
    suffix = "_bf16" if element == BF16 else ""
    launcher = getattr(K, f"rmsnorm_launch{suffix}")

    def prepare(b, s):
        rows, cols = s["rows"], s["cols"]
        fill = b.bf16 if element == BF16 else b.f32
        x, r, w, out = fill(rows * cols), fill(rows * cols), b.f32(cols), b.out(element * rows * cols)
        return lambda: launcher(x, w, r, out, rows, cols, 1e-6)

    return Case(f"rmsnorm+res {'bf16' if element == BF16 else 'f32'}", dict(rows=64, cols=4096),
                dict(rows=8, cols=1024), prepare,
                lambda s, k: 3 * element * s["rows"] * s["cols"] + F32 * s["cols"], dict(coalesced=True, traffic=1.0))


def rope(neox, element, full=(512, 128), ci=(32, 128)):
    name = "rope_neox" if neox else "rope"

    def prepare(b, s):
        seq, dim = s["seq"], s["dim"]
        x, y = (b.bf16 if element == BF16 else b.f32)(seq * dim), b.out(element * seq * dim)
        if element == BF16:
            launcher = getattr(K, f"{name}_launch_bf16")
            return lambda: launcher(x, y, seq, dim, 10000.0, 0)
        return lambda: K.rope_launch(neox, x, y, seq, dim, 10000.0, 0)

    return Case(f"{name} {'bf16' if element == BF16 else 'f32'}", dict(seq=full[0], dim=full[1]),
                dict(seq=ci[0], dim=ci[1]), prepare, lambda s, k: 2 * element * s["seq"] * s["dim"],
                dict(traffic=1.0, requested=1.0))


def suffixed(name, element):
    return getattr(K, f"{name}_launch_bf16" if element == BF16 else f"{name}_launch")


ROWS = []
for _element, _tag in ((F32, "f32"), (BF16, "bf16")):
    ROWS += [
        row_case(f"rmsnorm {_tag}", _element,
                 lambda x, v, out, rows, cols, e=_element: suffixed("rmsnorm", e)(x, v[0], 0, out, rows, cols, 1e-6), 1,
                 promise=dict(coalesced=True, traffic=1.0)),
        rmsnorm_residual(_element),
        row_case(f"layernorm {_tag}", _element,
                 lambda x, v, out, rows, cols, e=_element: suffixed("layernorm", e)(x, v[0], v[1], out, rows, cols, 1e-5),
                 2, promise=dict(coalesced=True, traffic=1.0)),
        row_case(f"softmax {_tag}", _element,
                 lambda x, v, out, rows, cols, e=_element: suffixed("softmax", e)(x, out, rows, cols), 0,
                 promise=dict(coalesced=True, traffic=1.0, requested=1.0)),
        row_case(f"softmax online {_tag}", _element,
                 lambda x, v, out, rows, cols, e=_element: suffixed("softmax", e)(x, out, rows, cols), 0,
                 full=(8, 16384), ci=(2, 8320), promise=dict(coalesced=True, traffic=1.0)),
        rope(False, _element),
        rope(True, _element),
    ]


# ---- Int8 quantization ----

def quantize():
    def prepare(b, s):
        x, q, scale = b.f32(s["n"]), b.out(s["n"]), b.out(F32)
        return lambda: K.quantize_launch(x, q, scale, s["n"])

    # absmax: x and the one-float result; quantize: x and q (its scale is a host-side copy).
    return Case("quantize f32->i8", dict(n=1 << 20), dict(n=1 << 14), prepare,
                lambda s, k: F32 * s["n"] + (F32 if "absmax" in k else s["n"]), dict(traffic=1.0))


def dequantize():
    def prepare(b, s):
        q, x = b.i8(s["n"]), b.out(F32 * s["n"])
        return lambda: K.dequantize_launch(q, x, 0.05, s["n"])

    return Case("dequantize i8->f32", dict(n=1 << 20), dict(n=1 << 14), prepare, lambda s, k: 5 * s["n"],
                dict(traffic=1.0))


def qadd():
    def prepare(b, s):
        qa, qb, qy, scale = b.i8(s["n"]), b.i8(s["n"]), b.out(s["n"]), b.out(F32)
        return lambda: K.qadd_launch(qa, qb, 0.05, 0.02, qy, scale, s["n"])

    return Case("qadd i8", dict(n=1 << 20), dict(n=1 << 14), prepare,
                lambda s, k: 2 * s["n"] + (F32 if "absmax" in k else s["n"]), dict(traffic=1.0))


def qgemm(per_channel, full, ci):
    def prepare(b, s):
        m, n, k = s["m"], s["n"], s["k"]
        a, bm, y = b.i8(m * k), b.i8(k * n), b.out(F32 * m * n)
        if per_channel:
            sb = b.f32(n)
            return lambda: K.qgemm_perchannel_launch(a, bm, sb, y, m, n, k, 0.05)
        return lambda: K.qgemm_launch(a, bm, y, m, n, k, 0.05, 0.02)

    def compulsory(s, kernel):
        m, n, k = s["m"], s["n"], s["k"]
        return m * k + k * n + F32 * m * n + (F32 * n if per_channel else 0)

    label = ("qgemv" if full["m"] == 1 else "qgemm") + (" per-channel" if per_channel else "")
    return Case(label, full, ci, prepare, compulsory)


QUANT = [
    quantize(),
    dequantize(),
    qadd(),
    qgemm(False, dict(m=256, n=256, k=256), dict(m=128, n=128, k=128)),
    qgemm(True, dict(m=256, n=256, k=256), dict(m=128, n=128, k=128)),
    qgemm(False, dict(m=1, n=4096, k=4096), dict(m=1, n=512, k=1024)),
    qgemm(True, dict(m=1, n=4096, k=4096), dict(m=1, n=512, k=1024)),
]


# ---- Token selection and sampling (one row; a vocabulary of 128 Ki at full shape) ----

SEED = 7


def row_logits(n):
    """The row every selection case of length n works on: standard normal logits."""
    return np.random.default_rng(n).standard_normal(n).astype(np.float32)


def row_probabilities(n):
    z = np.exp(row_logits(n).astype(np.float64))
    return (z / z.sum()).astype(np.float32)


def penalised_ids(n, count):
    return np.random.default_rng(n + 1).choice(n, count, replace=False).astype(np.int64)


# What the selection designs promise of single kernels: the row maximum and total read the row
# once each, with coalesced loads.
ROW_MASS = dict(kernels=("expmax_kernel", "exptotal_kernel"), coalesced=True, traffic=1.0)


def planned(label, full, ci, prepare, plan_of, promise=None):
    """A case whose launches and compulsory bytes come from `plan_of(shape)`, a
    selection_plan.Plan of the call on its row."""
    cached = functools.lru_cache(maxsize=None)(lambda items: plan_of(dict(items)))

    def plan(s):
        return cached(tuple(sorted(s.items())))

    return Case(label, full, ci, prepare, lambda s, k: plan(s).per_launch(k),
                dict(promise or {}, launches=lambda s: dict(plan(s).launches)))


def in_caller_graph(lib, call):
    """Runs `call(stream)` recorded into a graph captured on a new stream, then the graph once."""
    stream, graph, executable = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
    steps = (
        lambda: lib.cudaStreamCreate(ctypes.byref(stream)),
        lambda: lib.cudaStreamBeginCapture(stream, ctypes.c_int(1)),  # thread-local mode
        lambda: call(stream.value) or 0,
        lambda: lib.cudaStreamEndCapture(stream, ctypes.byref(graph)),
        lambda: lib.cudaGraphInstantiate(ctypes.byref(executable), graph, ctypes.c_ulonglong(0)),
        lambda: lib.cudaGraphLaunch(executable, stream),
        lambda: lib.cudaStreamSynchronize(stream),
        lambda: lib.cudaGraphExecDestroy(executable),
        lambda: lib.cudaGraphDestroy(graph),
        lambda: lib.cudaStreamDestroy(stream),
    )
    for step in steps:
        if step() != 0:
            raise RuntimeError("the caller-graph run of a selection failed")


def topk(k_full, k_ci, n_full=1 << 17, n_ci=1 << 13, captured=False):
    """With `captured`, the selection is recorded into the caller's graph (set_args_kernel writes
    the argument record) after one ordinary call of the same shape has sized the workspace."""

    def prepare(b, s):
        n, k = s["n"], s["k"]
        x, vals, idxs = b.array(row_logits(n)), b.out(F32 * k), b.out(8 * k)
        if not captured:
            return lambda: K.topk_launch(x, vals, idxs, n, k, 0)
        K.topk_launch(x, vals, idxs, n, k, 0)
        b.lib.cudaDeviceSynchronize()
        return lambda: in_caller_graph(b.lib, lambda stream: K.topk_launch(x, vals, idxs, n, k, stream))

    return planned(f"topk k={k_full}" + (" in graph" if captured else ""), dict(n=n_full, k=k_full),
                   dict(n=n_ci, k=k_ci), prepare,
                   lambda s: plan_model.selection(row_logits(s["n"]), s["k"], captured=captured))


def topp_select(p=0.9):
    def prepare(b, s):
        n = s["n"]
        x, vals, idxs, count = b.array(row_probabilities(n)), b.out(F32 * n), b.out(8 * n), b.out(F32)
        return lambda: K.topp_select_launch(x, vals, idxs, n, p, count, 0)

    return planned(f"topp p={p}", dict(n=1 << 17), dict(n=1 << 12), prepare,
                   lambda s: plan_model.selection(row_probabilities(s["n"]), s["n"], p=p))


def argmax():
    def prepare(b, s):
        x, out = b.array(row_logits(s["n"])), b.out(F32)
        return lambda: K.argmax_launch(x, out, s["n"], 0)

    return Case("argmax", dict(n=1 << 17), dict(n=1 << 13), prepare, lambda s, k: F32 * s["n"] + F32,
                dict(coalesced=True, traffic=1.0))


def repetition_penalty(ids=64):
    def prepare(b, s):
        n = s["n"]
        x, token_ids, out = b.array(row_logits(n)), b.array(penalised_ids(n, ids)), b.out(F32 * n)
        return lambda: K.repetition_penalty_launch(x, token_ids, out, n, ids, 1.3, 0)

    # copy: the row in and out; the penalty: each distinct id, its logit and its output entry.
    return Case("repetition_penalty", dict(n=1 << 17), dict(n=1 << 13), prepare,
                lambda s, k: 2 * F32 * s["n"] if "copy" in k else (8 + 2 * F32) * ids,
                dict(kernels=("copy_kernel",), coalesced=True, traffic=1.0, requested=1.0))


def sampler(name, full, ci, t, launch, plan_of):
    """A single-row sampler at temperature t: `launch(x, shape, t)` calls its launcher,
    `plan_of(row, shape)` models it."""

    def prepare(b, s):
        x = b.array(row_logits(s["n"]))
        return lambda: launch(x, s, t)

    return planned(name, full, ci, prepare,
                   lambda s: plan_of(plan_model.Row(row_logits(s["n"]), t), s), ROW_MASS)


def decode_step(full, ci, t=0.5, penalty=1.3):
    def prepare(b, s):
        n, ids = s["n"], penalised_ids(s["n"], s["ids"])
        x, token_ids = b.array(row_logits(n)), b.array(ids)
        return lambda: K.decode_step_launch(x, token_ids, n, len(ids), penalty, s["p"], t, SEED, 0)

    def plan_of(s):
        ids = penalised_ids(s["n"], s["ids"])
        return plan_model.sample_topp(plan_model.Row(row_logits(s["n"]), t, ids, penalty), s["p"], ids)

    return planned(f"decode_step p={full['p']}", full, ci, prepare, plan_of, ROW_MASS)


SELECTION = [
    argmax(),
    repetition_penalty(),
    topk(50, 50, captured=True),
    topk(4096, 2048, n_ci=1 << 14),
    topp_select(),
    sampler("sample_topp p=0.6", dict(n=1 << 17, p=0.6), dict(n=1 << 14, p=0.8), 0.5,
            lambda x, s, t: K.sample_topp_launch(x, s["n"], s["p"], t, SEED, 0),
            lambda row, s: plan_model.sample_topp(row, s["p"])),
    sampler("sample_minp min_p=0.05", dict(n=1 << 17, min_p=0.05), dict(n=1 << 14, min_p=0.05), 1.0,
            lambda x, s, t: K.sample_minp_launch(x, s["n"], s["min_p"], t, SEED, 0),
            lambda row, s: plan_model.sample_minp(row, s["min_p"])),
    sampler("sample_topk k=50", dict(n=1 << 17, k=50), dict(n=1 << 14, k=50), 1.0,
            lambda x, s, t: K.sample_topk_launch(x, s["n"], s["k"], t, SEED, 0),
            lambda row, s: plan_model.sample_topk(row, s["k"])),
    decode_step(dict(n=1 << 17, ids=64, p=0.6), dict(n=1 << 14, ids=16, p=0.8)),
]



# ---- Batched sampling (passes of rows sharing one window) ----

def batch_logits(rows, n):
    """Row r of a batched case: the single-row cases' logits of length n + r, cut to n."""
    return np.stack([row_logits(n + r)[:n] for r in range(rows)])


def batch_ids(rows, n, count):
    return [penalised_ids(n + r, count) for r in range(rows)]


def batched_sampler(mode, full, ci, t, launch, row_plan, penalty=1.0):
    """A batched entry at temperature t over shape rows x n: `launch(x, shape, t, seeds)` calls
    its launcher, `row_plan(row, shape)` models one row alone."""

    def ids_of(s):
        return batch_ids(s["rows"], s["n"], s["ids"]) if mode == "decode" else [()] * s["rows"]

    def prepare(b, s):
        x = b.array(batch_logits(s["rows"], s["n"]))
        seeds = np.arange(SEED, SEED + s["rows"], dtype=np.int64)
        return lambda: launch(x, s, t, seeds)

    def plan_of(s):
        rows = [plan_model.Row(x, t, ids, penalty) for x, ids in zip(batch_logits(s["rows"], s["n"]), ids_of(s))]
        return plan_model.batched([row_plan(row, s, ids) for row, ids in zip(rows, ids_of(s))], mode)

    param = {k: v for k, v in full.items() if k not in ("rows", "n", "ids")}
    label = f"{mode} batched " + " ".join(f"{k}={v}" for k, v in param.items())
    return planned(label, full, ci, prepare, plan_of,
                   dict(kernels=("expmax_b_kernel", "exptotal_b_kernel"), coalesced=True, traffic=1.0))


def decode_step_batched_launch(x, s, t, seeds, penalty=1.3):
    ids = batch_ids(s["rows"], s["n"], s["ids"])
    offsets = np.cumsum([0] + [len(i) for i in ids]).astype(np.int64)
    return K.decode_step_batched_launch(x, s["rows"], s["n"], np.concatenate(ids), offsets, penalty, s["p"], t,
                                        seeds, 0)


BATCHED = [
    batched_sampler("topp", dict(rows=8, n=1 << 15, p=0.6), dict(rows=3, n=1 << 12, p=0.6), 0.5,
                    lambda x, s, t, seeds: K.sample_topp_batched_launch(x, s["rows"], s["n"], s["p"], t, seeds, 0),
                    lambda row, s, ids: plan_model.sample_topp(row, s["p"])),
    batched_sampler("topp", dict(rows=8, n=1 << 15, p=0.9), dict(rows=3, n=1 << 12, p=0.9), 4.0,
                    lambda x, s, t, seeds: K.sample_topp_batched_launch(x, s["rows"], s["n"], s["p"], t, seeds, 0),
                    lambda row, s, ids: plan_model.sample_topp(row, s["p"])),
    batched_sampler("minp", dict(rows=8, n=1 << 15, min_p=0.05), dict(rows=3, n=1 << 12, min_p=0.05), 4.0,
                    lambda x, s, t, seeds: K.sample_minp_batched_launch(x, s["rows"], s["n"], s["min_p"], t, seeds,
                                                                        0),
                    lambda row, s, ids: plan_model.sample_minp(row, s["min_p"])),
    batched_sampler("topk", dict(rows=8, n=1 << 15, k=50), dict(rows=3, n=1 << 12, k=50), 1.0,
                    lambda x, s, t, seeds: K.sample_topk_batched_launch(x, s["rows"], s["n"], s["k"], t, seeds, 0),
                    lambda row, s, ids: plan_model.sample_topk(row, s["k"])),
    batched_sampler("decode", dict(rows=8, n=1 << 15, ids=64, p=0.6), dict(rows=3, n=1 << 12, ids=16, p=0.6), 0.5,
                    decode_step_batched_launch,
                    lambda row, s, ids: plan_model.sample_topp(row, s["p"], ids), penalty=1.3),
]


# ---- Attention (float32; 128-element heads unless a configuration needs another dim) ----

def attention_bytes(*counts):
    return F32 * sum(counts)


def decode_attention(group, full, ci, promise):
    """Contiguous decode without lens: t_seq below 512 takes the single-pass kernel, from 512 on
    (a group with a split kernel) the split kernel and the reduce kernel."""

    def prepare(b, s):
        batch, hkv, t_seq, dim = s["batch"], s["hkv"], s["t_seq"], s["dim"]
        hq = group * hkv
        q, k, v = b.f32(batch * hq * dim), b.f32(batch * hkv * t_seq * dim), b.f32(batch * hkv * t_seq * dim)
        out = b.out(F32 * batch * hq * dim)
        return lambda: K.attention_decode_launch(q, k, v, 0, out, batch, hq, hkv, t_seq, dim, 0)

    def compulsory(s, kernel):
        batch, hkv, t_seq, dim = s["batch"], s["hkv"], s["t_seq"], s["dim"]
        rows = batch * group * hkv * dim  # q or out
        kv = 2 * batch * hkv * t_seq * dim
        partials = group * batch * hkv * split_count(s)
        workspace = 2 * partials + partials * dim
        if "split" in kernel:
            return attention_bytes(rows, kv, workspace)
        if "reduce" in kernel:
            return attention_bytes(workspace, rows)
        return attention_bytes(rows, kv, rows)

    split = full["t_seq"] >= 512
    label = ("attn split" if split else "attn decode") + f" G={group}"
    # The reduce kernel's few stats share sectors with nothing else: only its coalescing is promised.
    kernel = f"attn_split_kernel<float, {group}>" if split else "attn_decode_kernel<float>"
    return Case(label, full, ci, prepare, compulsory, dict(promise, kernels=(kernel,)))


def split_count(s, sm_count=108):
    """The decode drivers' split planning (at least 512 rows; four blocks per multiprocessor;
    ranges of at least 256 rows; at most 32) on the emulated device's 108 multiprocessors."""
    rows = s.get("t_seq", s.get("page", 0) * s.get("tbl_width", 0))
    if rows < 512:
        return 1
    target = 4 * sm_count // max(1, s["batch"] * s["hkv"])
    if target <= 1:
        return 1
    chunk = max(-(-rows // target), 256)
    return min(32, -(-rows // chunk))


def paged_attention(group, full, ci):
    """Paged decode over a table naming distinct pool blocks: every pool row is read once."""

    def prepare(b, s):
        batch, hkv, page, width, dim = s["batch"], s["hkv"], s["page"], s["tbl_width"], s["dim"]
        hq, blocks = group * hkv, batch * width
        q = b.f32(batch * hq * dim)
        k_pool, v_pool = b.f32(blocks * hkv * page * dim), b.f32(blocks * hkv * page * dim)
        table = b.array(np.random.default_rng(blocks).permutation(blocks).astype(np.int32))
        out = b.out(F32 * batch * hq * dim)
        return lambda: K.attention_decode_paged_launch(q, k_pool, v_pool, table, 0, out, batch, hq, hkv, page, width,
                                                       dim, 0)

    def compulsory(s, kernel):
        batch, hkv, page, width, dim = s["batch"], s["hkv"], s["page"], s["tbl_width"], s["dim"]
        rows = batch * group * hkv * dim
        partials = group * batch * hkv * split_count(s)
        workspace = 2 * partials + partials * dim
        if "reduce" in kernel:
            return attention_bytes(workspace, rows)
        return attention_bytes(rows, 2 * batch * hkv * page * width * dim, batch * width, workspace)

    return Case(f"attn paged G={group}", full, ci, prepare, compulsory,
                dict(kernels=(f"attn_split_paged_kernel<float, {group}>",), coalesced=True, traffic=1.0))


def prefill_attention(full, ci, causal=False):
    def prepare(b, s):
        batch, hq, hkv, seq, dim = s["batch"], s["hq"], s["hkv"], s["seq"], s["dim"]
        q, out = b.f32(batch * hq * seq * dim), b.out(F32 * batch * hq * seq * dim)
        k, v = b.f32(batch * hkv * seq * dim), b.f32(batch * hkv * seq * dim)
        return lambda: K.attention_prefill_launch(q, k, v, out, batch, hq, hkv, seq, dim, causal, 0)

    def compulsory(s, kernel):
        q = s["batch"] * s["hq"] * s["seq"] * s["dim"]
        return attention_bytes(2 * q, 2 * s["batch"] * s["hkv"] * s["seq"] * s["dim"])

    return Case(f"attn prefill dim={full['dim']}" + (" causal" if causal else ""), full, ci, prepare, compulsory,
                dict(coalesced=True))


def kv_append(paged, full, ci):
    def prepare(b, s):
        batch, hkv, dim, rows = s["batch"], s["hkv"], s["dim"], s["rows"]
        k_new, v_new = b.f32(batch * hkv * dim), b.f32(batch * hkv * dim)
        lens = b.array(np.arange(batch, dtype=np.int32) * 3 % rows)
        k_dst, v_dst = b.out(F32 * batch * hkv * rows * dim), b.out(F32 * batch * hkv * rows * dim)
        if paged:  # page 16: each sequence's table holds rows / 16 distinct blocks
            width = rows // 16
            table = b.array(np.random.default_rng(batch).permutation(batch * width).astype(np.int32))
            return lambda: K.kv_append_paged_launch(k_new, v_new, table, lens, k_dst, v_dst, batch, hkv, dim, 16,
                                                    width, 0)
        return lambda: K.kv_append_launch(k_new, v_new, lens, k_dst, v_dst, batch, hkv, dim, rows, 0)

    # The new rows in and out, each sequence's length (and its table entry): every thread reads
    # those itself, so only the distinct sectors come to the compulsory bytes.
    return Case("kv_append paged" if paged else "kv_append", full, ci, prepare,
                lambda s, k: attention_bytes(4 * s["batch"] * s["hkv"] * s["dim"], s["batch"] * (2 if paged else 1)),
                dict(coalesced=True, traffic=1.0))


COALESCED_ONCE = dict(coalesced=True, traffic=1.0)
ATTENTION = [
    decode_attention(1, dict(batch=8, hkv=8, t_seq=448, dim=128), dict(batch=2, hkv=2, t_seq=64, dim=128),
                     COALESCED_ONCE),
    decode_attention(4, dict(batch=8, hkv=8, t_seq=448, dim=128), dict(batch=2, hkv=2, t_seq=64, dim=128),
                     dict(coalesced=True)),
    decode_attention(1, dict(batch=1, hkv=8, t_seq=4096, dim=128), dict(batch=1, hkv=1, t_seq=512, dim=128),
                     COALESCED_ONCE),
    decode_attention(4, dict(batch=1, hkv=8, t_seq=4096, dim=128), dict(batch=1, hkv=1, t_seq=512, dim=128),
                     COALESCED_ONCE),
    decode_attention(8, dict(batch=1, hkv=8, t_seq=4096, dim=128), dict(batch=1, hkv=1, t_seq=512, dim=128),
                     COALESCED_ONCE),
    paged_attention(4, dict(batch=4, hkv=8, page=16, tbl_width=128, dim=128),
                    dict(batch=1, hkv=1, page=16, tbl_width=32, dim=128)),
    prefill_attention(dict(batch=1, hq=8, hkv=2, seq=512, dim=128), dict(batch=1, hq=2, hkv=1, seq=128, dim=128)),
    prefill_attention(dict(batch=1, hq=8, hkv=2, seq=512, dim=128), dict(batch=1, hq=2, hkv=1, seq=128, dim=128),
                      causal=True),
    prefill_attention(dict(batch=1, hq=8, hkv=2, seq=256, dim=256), dict(batch=1, hq=2, hkv=1, seq=64, dim=256)),
    prefill_attention(dict(batch=1, hq=8, hkv=2, seq=128, dim=512), dict(batch=1, hq=2, hkv=1, seq=32, dim=512)),
    kv_append(False, dict(batch=32, hkv=8, dim=128, rows=256), dict(batch=4, hkv=8, dim=128, rows=64)),
    kv_append(True, dict(batch=32, hkv=8, dim=128, rows=256), dict(batch=4, hkv=8, dim=128, rows=64)),
]

# Families added later append their cases here.
CASES = ELEMENTWISE + ROWS + QUANT + SELECTION + BATCHED + ATTENTION
