"""The int8 forward pass of the model, written once over a set of operations (`ops`): the
device's raw launchers on buffers allocated once (device_ops.DeviceOps) or the module's CPU
references on NumPy arrays (cpu_ops.CpuOps). Both run the same steps in the same order; their
floats differ only in the last bits of some steps, which int8 rounding can amplify (README.md).

Layouts (float32 unless said otherwise; `seq` prompt rows, T cache rows):
  h, x           seq x hidden           residual stream, normalised input of a projection
  q (prefill)    heads x seq x head_dim one projection per head puts each head's rows together
  qkv (decode)   q | k | v of one token, each head's head_dim values contiguous
  k/v caches     blocks x kv_heads x T x head_dim
Weights carry one scale per output channel. Activations are quantized before every GEMM: per
tensor, which for one decode token is per token; in the prompt the input of the down projection
row by row, since its first row (the model's attention sink) reaches a thousand times the others'
values and one scale for all rows would round the others to zero."""

import numpy as np


class ForwardPass:
    def __init__(self, ops, model, max_prompt, cache_rows):
        c = model.config
        if c.hidden != c.heads * c.head_dim:
            raise ValueError("the model's hidden size is not heads x head dimension")
        self.ops, self.config = ops, c
        self.max_prompt, self.cache_rows = max_prompt, cache_rows
        self.length = 0
        # Weights, once.
        self.embedding = ops.vector(model.embedding)
        self.output_norm = ops.vector(model.output_norm)
        self.output = ops.linear(model.output)
        self.blocks = [self._block_weights(b) for b in model.blocks]
        # Activations, once, sized for the prompt (the decode step uses their first rows).
        rows = max(max_prompt, 1)
        qkv_width = c.hidden + 2 * c.kv_heads * c.head_dim
        self.h = ops.alloc(rows * c.hidden)
        self.x = ops.alloc(rows * c.hidden)
        self.q = ops.alloc(max(rows * c.hidden, qkv_width))
        self.attn = ops.alloc(rows * c.hidden)
        self.proj = ops.alloc(rows * c.hidden)
        self.part = ops.alloc(rows * c.hidden)
        self.gate_up = ops.alloc(rows * 2 * c.ffn)
        self.act = ops.alloc(rows * c.ffn)
        self.quantized = ops.alloc(rows * max(c.ffn, c.hidden), np.int8)
        self.scale = ops.alloc(1)
        self.logits = ops.alloc(c.vocab)
        cache = len(self.blocks) * c.kv_heads * cache_rows * c.head_dim
        self.k_cache = ops.alloc(cache)
        self.v_cache = ops.alloc(cache)

    def _block_weights(self, b):
        ops = self.ops
        return {
            "attn_norm": ops.vector(b.attn_norm),
            "qkv": ops.linear(b.qkv),
            "o": ops.linear(b.o),
            "o_heads": [ops.linear(w) for w in b.o_heads],
            "ffn_norm": ops.vector(b.ffn_norm),
            "gate_up": ops.linear(b.gate_up),
            "down": ops.linear(b.down),
        }

    # -- pieces shared by prefill and decode

    def _linear(self, x, count, weight, y, rows):
        sa = self.ops.quantize(x, count, self.quantized, self.scale)
        self.ops.gemm(self.quantized, sa, weight, y, rows)

    def _linear_by_row(self, x, weight, y, rows):
        """A scale per row: rows quantized one by one, one GEMM at scale 1, each output row then
        multiplied by its row's scale (y = x·a + 0)."""
        ops, k, n = self.ops, weight.k, weight.n
        scales = [ops.quantize(ops.at(x, r * k), k, ops.at(self.quantized, r * k), self.scale) for r in range(rows)]
        ops.gemm(self.quantized, 1.0, weight, y, rows)
        for r, scale in enumerate(scales):
            ops.scale(ops.at(y, r * n), n, scale)

    def _cache(self, cache, block, kv_head):
        c = self.config
        return self.ops.at(cache, ((block * c.kv_heads) + kv_head) * self.cache_rows * c.head_dim)

    def _mlp(self, w, rows):
        c, ops = self.config, self.ops
        n = rows * c.hidden
        ops.rmsnorm(self.h, w["ffn_norm"], self.x, rows, c.hidden, c.norm_eps)
        gate, up = self.gate_up, ops.at(self.gate_up, rows * c.ffn)
        if rows == 1:
            self._linear(self.x, n, w["gate_up"], self.gate_up, 1)
        else:
            sa = ops.quantize(self.x, n, self.quantized, self.scale)
            ops.gemm(self.quantized, sa, w["gate_up"].rows(0, c.ffn), gate, rows)
            ops.gemm(self.quantized, sa, w["gate_up"].rows(c.ffn, c.ffn), up, rows)
        ops.swiglu(gate, up, self.act, rows * c.ffn)
        if rows == 1:
            self._linear(self.act, c.ffn, w["down"], self.proj, 1)
        else:
            self._linear_by_row(self.act, w["down"], self.proj, rows)
        ops.add(self.h, self.proj, self.h, n)

    def _logits(self, row):
        c, ops = self.config, self.ops
        ops.rmsnorm(ops.at(self.h, row * c.hidden), self.output_norm, self.x, 1, c.hidden, c.norm_eps)
        self._linear(self.x, c.hidden, self.output, self.logits, 1)
        return self.logits

    # -- the prompt

    def prefill(self, ids):
        """Runs the prompt `ids` from position 0; returns the logits of its last token."""
        c, ops = self.config, self.ops
        seq = len(ids)
        if not 0 < seq <= self.max_prompt or seq > self.cache_rows:
            raise ValueError(f"prompt of {seq} tokens: this pass takes 1 to {self.max_prompt}")
        ops.embed(self.embedding, ids, self.h, c.hidden)
        for i, w in enumerate(self.blocks):
            self._prefill_attention(i, w, seq)
            self._mlp(w, seq)
        self.length = seq
        return self._logits(seq - 1)

    def _prefill_attention(self, i, w, seq):
        c, ops = self.config, self.ops
        dim, n = c.head_dim, seq * c.hidden
        ops.rmsnorm(self.h, w["attn_norm"], self.x, seq, c.hidden, c.norm_eps)
        sa = ops.quantize(self.x, n, self.quantized, self.scale)
        # One GEMM per head: its rows land together, as the prefill attention reads them; keys
        # and values go straight into the cache, whose first seq rows of a head are contiguous.
        heads = [ops.at(self.q, h * seq * dim) for h in range(c.heads)]
        keys = [self._cache(self.k_cache, i, g) for g in range(c.kv_heads)]
        values = [self._cache(self.v_cache, i, g) for g in range(c.kv_heads)]
        for h in range(c.heads):
            ops.gemm(self.quantized, sa, w["qkv"].rows(h * dim, dim), heads[h], seq)
        for g in range(c.kv_heads):
            ops.gemm(self.quantized, sa, w["qkv"].rows(c.hidden + g * dim, dim), keys[g], seq)
            ops.gemm(self.quantized, sa, w["qkv"].rows(c.hidden + (c.kv_heads + g) * dim, dim), values[g], seq)
        for head in heads + keys:
            ops.rope(head, seq, dim, c.rope_base, 0)
        for g in range(c.kv_heads):
            first = g * c.group
            ops.attention_prefill(heads[first], keys[g], values[g], ops.at(self.attn, first * seq * dim),
                                  c.group, 1, seq, dim)
        # The output projection sums over heads: head h's rows times its columns of W_o.
        sa = ops.quantize(self.attn, n, self.quantized, self.scale)
        for h in range(c.heads):
            target = self.proj if h == 0 else self.part
            ops.gemm(ops.at(self.quantized, h * seq * dim), sa, w["o_heads"][h], target, seq)
            if h > 0:
                ops.add(self.proj, self.part, self.proj, n)
        ops.add(self.h, self.proj, self.h, n)

    # -- one token

    def decode(self, token):
        """Runs `token` at the next position; returns its logits."""
        c, ops = self.config, self.ops
        pos = self.length
        if pos >= self.cache_rows:
            raise ValueError(f"the key/value cache holds {self.cache_rows} rows")
        ops.embed(self.embedding, [token], self.h, c.hidden)
        dim, kv_width = c.head_dim, c.kv_heads * c.head_dim
        k_new, v_new = ops.at(self.q, c.hidden), ops.at(self.q, c.hidden + kv_width)
        for i, w in enumerate(self.blocks):
            ops.rmsnorm(self.h, w["attn_norm"], self.x, 1, c.hidden, c.norm_eps)
            self._linear(self.x, c.hidden, w["qkv"], self.q, 1)
            for head in range(c.heads + c.kv_heads):
                ops.rope(ops.at(self.q, head * dim), 1, dim, c.rope_base, pos)
            k_cache, v_cache = self._cache(self.k_cache, i, 0), self._cache(self.v_cache, i, 0)
            ops.kv_append(k_new, v_new, pos, k_cache, v_cache, c.kv_heads, dim, self.cache_rows)
            ops.attention_decode(self.q, k_cache, v_cache, pos + 1, self.attn, c.heads, c.kv_heads,
                                 self.cache_rows, dim)
            self._linear(self.attn, c.hidden, w["o"], self.proj, 1)
            ops.add(self.h, self.proj, self.h, c.hidden)
            self._mlp(w, 1)
        self.length = pos + 1
        return self._logits(0)
