"""The forward pass's operations through the module's CPU references (the `_cpu` forms), on
1-D NumPy arrays; a view into a buffer is a slice of it."""

import numpy as np

import _kalporin as K


class CpuOps:
    def alloc(self, count, dtype=np.float32):
        return np.zeros(count, dtype)

    def at(self, buf, offset):
        return buf[offset:]

    def vector(self, array):
        return np.ascontiguousarray(array, np.float32).ravel()

    def linear(self, weight):
        return weight

    def embed(self, table, ids, out, hidden):
        for i, token in enumerate(ids):
            out[i * hidden:(i + 1) * hidden] = table[token * hidden:(token + 1) * hidden]

    def rmsnorm(self, x, weight, out, rows, cols, eps):
        n = rows * cols
        out[:n] = K.rmsnorm_cpu(x[:n].reshape(rows, cols), weight, None, eps).ravel()

    def quantize(self, x, count, q_out, scale_out):
        q, scale = K.quantize_int8_cpu(x[:count])
        q_out[:count] = q
        return scale

    def gemm(self, a, sa, weight, y, rows):
        y[:rows * weight.n] = K.qgemm_perchannel_cpu(
            a[:rows * weight.k], weight.q, weight.s, rows, weight.n, weight.k, sa).ravel()

    def scale(self, x, n, factor):
        x[:n] = K.axpy_cpu(x[:n], factor, 0.0)

    def rope(self, x, rows, dim, base, pos):
        n = rows * dim
        x[:n] = K.rope_cpu(False, x[:n].reshape(rows, dim), None, base, pos)[0].ravel()

    def kv_append(self, k_new, v_new, pos, k_cache, v_cache, kv_heads, dim, cache_rows):
        n, size = kv_heads * dim, kv_heads * cache_rows * dim
        K.kv_append_cpu(k_new[:n], v_new[:n], np.array([pos], np.int32), k_cache[:size], v_cache[:size],
                        1, kv_heads, dim, cache_rows)

    def attention_decode(self, q, k_cache, v_cache, length, out, heads, kv_heads, cache_rows, dim):
        size = kv_heads * cache_rows * dim
        out[:heads * dim] = K.attention_decode_cpu(
            q[:heads * dim], k_cache[:size], v_cache[:size], np.array([length], np.int32),
            1, heads, kv_heads, cache_rows, dim).ravel()

    def attention_prefill(self, q, k, v, out, heads, kv_heads, seq, dim):
        nq, nk = heads * seq * dim, kv_heads * seq * dim
        out[:nq] = K.attention_prefill_cpu(q[:nq], k[:nk], v[:nk], 1, heads, kv_heads, seq, dim, True).ravel()

    def add(self, a, b, out, n):
        out[:n] = K.add_cpu(a[:n], b[:n])

    def swiglu(self, gate, up, out, n):
        out[:n] = K.swiglu_cpu(gate[:n], up[:n])

    def read(self, buf, count):
        return buf[:count].copy()

    def select(self, logits, history, sampling, step):
        """The next token from the logits: repetition penalty over the distinct earlier tokens,
        then argmax (greedy) or temperature and top-p with the step's seed."""
        ids = np.asarray(history, np.int64)
        if sampling.greedy:
            row = K.repetition_penalty_cpu(logits, ids, sampling.penalty) if len(ids) else logits
            return int(K.argmax_cpu(row))
        tokens = K.decode_step_batched_cpu(
            logits.reshape(1, -1), 1, len(logits), ids, np.array([0, len(ids)], np.int64), sampling.penalty,
            sampling.top_p, sampling.temperature, np.array([sampling.seed_of(step)], np.int64))
        return int(tokens[0])
