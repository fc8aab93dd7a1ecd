"""The model requantized for the int8 GEMM: every projection (and the tied output projection)
as int8 with one float32 scale per output channel; norms and the embedding stay float32.

Projections that run one after another on the same input share one matrix, so that a decode
step does them in one GEMM: Q, K and V (rows q | k | v) and gate and up (rows gate | up)."""

import dataclasses

import numpy as np


@dataclasses.dataclass
class Int8Linear:
    """y = x @ (q * s[:, None]).T: q int8 (n, k), s float32 (n,)."""

    q: np.ndarray
    s: np.ndarray

    @property
    def n(self):
        return self.q.shape[0]

    @property
    def k(self):
        return self.q.shape[1]

    def rows(self, start, count):
        """Output channels start .. start + count - 1 as a projection of their own."""
        return Int8Linear(self.q[start:start + count], self.s[start:start + count])


def per_output_channel(w):
    """Symmetric absmax quantization of each row of w (out, in): scale max|row| / 127 (1 for an
    all-zero row), values rounded to nearest even and clamped to [-127, 127]."""
    scale = np.abs(w).max(axis=1) / np.float32(127)
    scale[scale == 0] = 1
    q = np.clip(np.rint(w / scale[:, None]), -127, 127).astype(np.int8)
    return Int8Linear(np.ascontiguousarray(q), scale.astype(np.float32))


@dataclasses.dataclass
class Int8Block:
    attn_norm: np.ndarray
    qkv: Int8Linear
    o: Int8Linear
    o_heads: list  # the output projection split by input head: head h's (hidden, head_dim) columns
    ffn_norm: np.ndarray
    gate_up: Int8Linear
    down: Int8Linear


@dataclasses.dataclass
class Int8Model:
    config: object
    embedding: np.ndarray
    output_norm: np.ndarray
    output: Int8Linear
    blocks: list


def requantize(config, weights):
    def block(b):
        o = per_output_channel(b.wo)
        head_cols = o.q.reshape(config.hidden, config.heads, config.head_dim)
        o_heads = [Int8Linear(np.ascontiguousarray(head_cols[:, h]), o.s) for h in range(config.heads)]
        return Int8Block(
            attn_norm=b.attn_norm,
            qkv=per_output_channel(np.concatenate([b.wq, b.wk, b.wv])),
            o=o,
            o_heads=o_heads,
            ffn_norm=b.ffn_norm,
            gate_up=per_output_channel(np.concatenate([b.w_gate, b.w_up])),
            down=per_output_channel(b.w_down),
        )

    return Int8Model(
        config=config,
        embedding=weights.embedding,
        output_norm=weights.output_norm,
        output=per_output_channel(weights.embedding),
        blocks=[block(b) for b in weights.blocks],
    )
