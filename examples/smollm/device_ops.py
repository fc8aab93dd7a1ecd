"""The forward pass's operations as the module's raw launchers on device buffers, all on one
stream. Buffers are allocated once (runtime.Runtime); a view into one is an address."""

import dataclasses

import numpy as np

import _kalporin as K


@dataclasses.dataclass(frozen=True)
class Span:
    """A device address and the size of its elements; `at` moves it by whole elements."""

    ptr: int
    itemsize: int

    def at(self, offset):
        return Span(self.ptr + offset * self.itemsize, self.itemsize)


@dataclasses.dataclass(frozen=True)
class DeviceLinear:
    q: Span  # int8 (n, k)
    s: Span  # float32 (n,)
    n: int
    k: int

    def rows(self, start, count):
        return DeviceLinear(self.q.at(start * self.k), self.s.at(start), count, self.k)


class DeviceOps:
    def __init__(self, runtime, cache_rows, max_history, vocab):
        self.rt = runtime
        self.stream = runtime.stream
        # Length arguments of the cache operations: entry i holds i, so a length is an address.
        self.positions = Span(runtime.upload(np.arange(cache_rows + 1, dtype=np.int32)), 4)
        self.history = self.alloc(max(max_history, 1), np.int64)
        self.history_count = 0
        self.token = self.alloc(1, np.int32)
        self.vocab = vocab
        self.penalised = self.alloc(vocab)

    def alloc(self, count, dtype=np.float32):
        itemsize = np.dtype(dtype).itemsize
        return Span(self.rt.alloc(count * itemsize), itemsize)

    def at(self, buf, offset):
        return buf.at(offset)

    def vector(self, array):
        return Span(self.rt.upload(np.ascontiguousarray(array, np.float32)), 4)

    def linear(self, weight):
        return DeviceLinear(Span(self.rt.upload(weight.q), 1), Span(self.rt.upload(weight.s), 4), weight.n, weight.k)

    def embed(self, table, ids, out, hidden):
        row_bytes = hidden * 4
        for i, token in enumerate(ids):
            self.rt.copy(out.ptr + i * row_bytes, table.ptr + int(token) * row_bytes, row_bytes)

    def rmsnorm(self, x, weight, out, rows, cols, eps):
        K.rmsnorm_launch(x.ptr, weight.ptr, None, out.ptr, rows, cols, eps, self.stream)

    def quantize(self, x, count, q_out, scale_out):
        # The scale is needed on the host: the GEMM takes the activation scale as a number.
        K.quantize_launch(x.ptr, q_out.ptr, scale_out.ptr, count, self.stream)
        return float(self.rt.read(scale_out.ptr, (), np.float32))

    def gemm(self, a, sa, weight, y, rows):
        K.qgemm_perchannel_launch(a.ptr, weight.q.ptr, weight.s.ptr, y.ptr, rows, weight.n, weight.k, sa,
                                  self.stream)

    def scale(self, x, n, factor):
        K.axpy_launch(x.ptr, x.ptr, n, factor, 0.0, self.stream)

    def rope(self, x, rows, dim, base, pos):
        K.rope_launch(False, x.ptr, x.ptr, rows, dim, base, pos, self.stream)

    def kv_append(self, k_new, v_new, pos, k_cache, v_cache, kv_heads, dim, cache_rows):
        K.kv_append_launch(k_new.ptr, v_new.ptr, self.positions.at(pos).ptr, k_cache.ptr, v_cache.ptr,
                           1, kv_heads, dim, cache_rows, self.stream)

    def attention_decode(self, q, k_cache, v_cache, length, out, heads, kv_heads, cache_rows, dim):
        K.attention_decode_launch(q.ptr, k_cache.ptr, v_cache.ptr, self.positions.at(length).ptr, out.ptr,
                                  1, heads, kv_heads, cache_rows, dim, self.stream)

    def attention_prefill(self, q, k, v, out, heads, kv_heads, seq, dim):
        K.attention_prefill_launch(q.ptr, k.ptr, v.ptr, out.ptr, 1, heads, kv_heads, seq, dim, True, self.stream)

    def add(self, a, b, out, n):
        K.add_launch(a.ptr, b.ptr, out.ptr, n, self.stream)

    def swiglu(self, gate, up, out, n):
        K.swiglu_launch(gate.ptr, up.ptr, out.ptr, n, self.stream)

    def read(self, buf, count):
        return self.rt.read(buf.ptr, count, np.float32)

    def select(self, logits, history, sampling, step):
        """As CpuOps.select, on the device: the distinct earlier tokens live in a device list
        that grows by the new ones."""
        n, count = self.vocab, len(history)
        for i in range(self.history_count, count):
            self.rt.write(self.history.at(i).ptr, np.array([history[i]], np.int64))
        self.history_count = count
        if sampling.greedy:
            K.repetition_penalty_launch(logits.ptr, self.history.ptr, self.penalised.ptr, n, count,
                                        sampling.penalty, self.stream)
            K.argmax_launch(self.penalised.ptr, self.token.ptr, n, self.stream)
            return int(self.rt.read(self.token.ptr, (), np.int32))
        return int(K.decode_step_launch(logits.ptr, self.history.ptr, n, count, sampling.penalty,
                                        sampling.top_p, sampling.temperature, sampling.seed_of(step), self.stream))
