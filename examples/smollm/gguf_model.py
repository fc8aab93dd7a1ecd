"""Reading the GGUF file: the llama configuration, the tokenizer tables and the weights
dequantized to float32 (projections as (out, in) arrays, so that y = x @ W.T)."""

import dataclasses

import numpy as np


@dataclasses.dataclass(frozen=True)
class Config:
    blocks: int
    hidden: int
    ffn: int
    heads: int
    kv_heads: int
    head_dim: int
    rope_base: float
    norm_eps: float
    vocab: int
    context: int

    @property
    def group(self):
        return self.heads // self.kv_heads


@dataclasses.dataclass
class BlockWeights:
    attn_norm: np.ndarray
    wq: np.ndarray
    wk: np.ndarray
    wv: np.ndarray
    wo: np.ndarray
    ffn_norm: np.ndarray
    w_gate: np.ndarray
    w_up: np.ndarray
    w_down: np.ndarray


@dataclasses.dataclass
class Weights:
    """float32 weights; the token embedding is also the output projection (tied)."""

    embedding: np.ndarray
    output_norm: np.ndarray
    blocks: list


@dataclasses.dataclass
class TokenizerTables:
    tokens: list
    merges: list
    token_types: list
    eos_id: int
    chat_template: str


@dataclasses.dataclass
class Model:
    config: Config
    weights: Weights
    tokenizer: TokenizerTables


def _field(reader, name):
    return reader.fields[name].contents()


def _config(reader, blocks):
    heads = int(_field(reader, "llama.attention.head_count"))
    hidden = int(_field(reader, "llama.embedding_length"))
    return Config(
        blocks=blocks,
        hidden=hidden,
        ffn=int(_field(reader, "llama.feed_forward_length")),
        heads=heads,
        kv_heads=int(_field(reader, "llama.attention.head_count_kv")),
        head_dim=hidden // heads,
        rope_base=float(_field(reader, "llama.rope.freq_base")),
        norm_eps=float(_field(reader, "llama.attention.layer_norm_rms_epsilon")),
        vocab=int(_field(reader, "llama.vocab_size")),
        context=int(_field(reader, "llama.context_length")),
    )


def load(path, blocks=None):
    """Reads the model at `path`; with `blocks`, only the first that many transformer blocks
    (a shortened model for quick checks: same tokenizer, embedding and final norm)."""
    import gguf

    reader = gguf.GGUFReader(str(path))
    total = int(_field(reader, "llama.block_count"))
    blocks = total if blocks is None else min(blocks, total)
    tensors = {t.name: t for t in reader.tensors}

    def tensor(name):
        t = tensors[name]
        values = gguf.dequantize(t.data, t.tensor_type)
        return np.ascontiguousarray(values, dtype=np.float32)

    def block(i):
        p = f"blk.{i}."
        return BlockWeights(
            attn_norm=tensor(p + "attn_norm.weight"),
            wq=tensor(p + "attn_q.weight"),
            wk=tensor(p + "attn_k.weight"),
            wv=tensor(p + "attn_v.weight"),
            wo=tensor(p + "attn_output.weight"),
            ffn_norm=tensor(p + "ffn_norm.weight"),
            w_gate=tensor(p + "ffn_gate.weight"),
            w_up=tensor(p + "ffn_up.weight"),
            w_down=tensor(p + "ffn_down.weight"),
        )

    weights = Weights(
        embedding=tensor("token_embd.weight"),
        output_norm=tensor("output_norm.weight"),
        blocks=[block(i) for i in range(blocks)],
    )
    tables = TokenizerTables(
        tokens=list(_field(reader, "tokenizer.ggml.tokens")),
        merges=list(_field(reader, "tokenizer.ggml.merges")),
        token_types=list(_field(reader, "tokenizer.ggml.token_type")),
        eos_id=int(_field(reader, "tokenizer.ggml.eos_token_id")),
        chat_template=str(_field(reader, "tokenizer.chat_template")),
    )
    return Model(config=_config(reader, blocks), weights=weights, tokenizer=tables)
