"""The float32 NumPy forward pass of the dequantized model: no int8, nothing from _kalporin.
It is the yardstick of the int8 path's quality."""

import numpy as np


def rms_norm(x, weight, eps):
    return weight * (x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps))


def rope_interleaved(x, positions, base):
    """Rotates the adjacent pairs (2i, 2i+1) of x (rows, heads, dim) by position · base^(-2i/dim)."""
    dim = x.shape[-1]
    freq = base ** (-np.arange(0, dim, 2, dtype=np.float64) / dim)
    angle = positions[:, None, None].astype(np.float64) * freq
    cos, sin = np.cos(angle).astype(np.float32), np.sin(angle).astype(np.float32)
    even, odd = x[..., 0::2], x[..., 1::2]
    out = np.empty_like(x)
    out[..., 0::2] = even * cos - odd * sin
    out[..., 1::2] = even * sin + odd * cos
    return out


def silu(x):
    return x / (1.0 + np.exp(-x))


class Float32Model:
    """Keeps the key/value cache of one sequence; `forward` runs the next tokens through."""

    def __init__(self, config, weights):
        self.config = config
        self.weights = weights
        c = config
        self.k_cache = np.zeros((c.blocks, c.kv_heads, 0, c.head_dim), np.float32)
        self.v_cache = np.zeros_like(self.k_cache)

    @property
    def length(self):
        return self.k_cache.shape[2]

    def forward(self, ids):
        """Logits (len(ids), vocab) of the tokens `ids` following those already seen."""
        c, w = self.config, self.weights
        start, seq = self.length, len(ids)
        positions = np.arange(start, start + seq)
        h = w.embedding[np.asarray(ids)]
        new_k, new_v = [], []
        for i, b in enumerate(w.blocks):
            x = rms_norm(h, b.attn_norm, c.norm_eps)
            q = rope_interleaved((x @ b.wq.T).reshape(seq, c.heads, c.head_dim), positions, c.rope_base)
            k = rope_interleaved((x @ b.wk.T).reshape(seq, c.kv_heads, c.head_dim), positions, c.rope_base)
            v = (x @ b.wv.T).reshape(seq, c.kv_heads, c.head_dim)
            keys = np.concatenate([self.k_cache[i], k.transpose(1, 0, 2)], axis=1)
            values = np.concatenate([self.v_cache[i], v.transpose(1, 0, 2)], axis=1)
            new_k.append(keys)
            new_v.append(values)
            attn = self._attention(q, keys, values, start)
            h = h + attn.reshape(seq, c.hidden) @ b.wo.T
            x = rms_norm(h, b.ffn_norm, c.norm_eps)
            h = h + (silu(x @ b.w_gate.T) * (x @ b.w_up.T)) @ b.w_down.T
        self.k_cache, self.v_cache = np.stack(new_k), np.stack(new_v)
        return rms_norm(h, w.output_norm, c.norm_eps) @ w.embedding.T

    def _attention(self, q, keys, values, start):
        """Causal grouped-query attention of q (seq, heads, dim) over keys/values
        (kv_heads, start + seq, dim); query head j reads key/value head j // group."""
        c = self.config
        seq, total = q.shape[0], keys.shape[1]
        kv = np.repeat(np.arange(c.kv_heads), c.group)
        scores = np.einsum("shd,htd->hst", q, keys[kv]) / np.sqrt(c.head_dim)
        visible = np.arange(total)[None, :] <= (start + np.arange(seq))[:, None]
        scores = np.where(visible[None], scores, -np.inf)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        return np.einsum("hst,htd->shd", scores.astype(np.float32), values[kv])


def penalise(logits, history, penalty):
    """The repetition penalty over distinct earlier tokens: v / penalty when v > 0, else v * penalty."""
    out = logits.copy()
    ids = np.asarray(sorted(set(history)), np.int64)
    if len(ids):
        v = out[ids]
        out[ids] = np.where(v > 0, v / np.float32(penalty), v * np.float32(penalty))
    return out


def greedy(model, prompt_ids, max_tokens, stop_ids, penalty=1.0):
    """Greedy generation with the float32 model (after the repetition penalty): the generated
    ids, the stop token not included."""
    logits = model.forward(prompt_ids)[-1]
    out = []
    while len(out) < max_tokens:
        token = int(np.argmax(penalise(logits, out, penalty)))
        if token in stop_ids:
            break
        out.append(token)
        logits = model.forward([token])[-1]
    return out
