"""The module's registered functions in registration order, with their parameters.

Each parameter is a name, or (name, repr of its default). Rows are added here as each family
of operations is registered.
"""

STREAM = ("stream", "0")
EPS = ("eps", "9.999999974752427e-07")
T = ("t", "1.0")
SEED = ("seed", "0")
P = ("p", "0.9")
PENALTY = ("penalty", "1.0")

KV_PAGED = ["k_new", "v_new", "table", "lens", "k_pool", "v_pool", "batch", "hkv", "dim", "page", "tbl_width",
            "num_blocks"]
KV_PAGED_LAUNCH = KV_PAGED[:-1] + [STREAM]
PAGED_DECODE = ["q", "k_pool", "v_pool", "table", "lens", "batch", "hq", "hkv", "page", "tbl_width", "num_blocks",
                "dim"]
PAGED_DECODE_LAUNCH = ["q", "k_pool", "v_pool", "table", "lens", "out", "batch", "hq", "hkv", "page", "tbl_width",
                       "dim", STREAM]
PREFILL = ["q", "k", "v", "batch", "hq", "hkv", "seq", "dim", "causal"]
PREFILL_LAUNCH = ["q", "k", "v", "out", "batch", "hq", "hkv", "seq", "dim", "causal", STREAM]
KV = ["k_new", "v_new", "lens", "k_cache", "v_cache", "batch", "hkv", "dim", "t_rows"]
KV_LAUNCH = KV + [STREAM]

FUNCTIONS = [
    ("cuda_available", []),
    ("axpy_cpu", ["x", "a", "b"]),
    ("axpy", ["x", "a", "b"]),
    ("silu_cpu", ["x"]),
    ("silu", ["x"]),
    ("gelu_cpu", ["x"]),
    ("gelu", ["x"]),
    ("gelu_tanh_cpu", ["x"]),
    ("gelu_tanh", ["x"]),
    ("relu_cpu", ["x"]),
    ("relu", ["x"]),
    ("tanh_cpu", ["x"]),
    ("tanh", ["x"]),
    ("sigmoid_cpu", ["x"]),
    ("sigmoid", ["x"]),
    ("temperature_cpu", ["x", "t"]),
    ("temperature", ["x", "t"]),
    ("add_cpu", ["a", "b"]),
    ("add", ["a", "b"]),
    ("mul_cpu", ["a", "b"]),
    ("mul", ["a", "b"]),
    ("swiglu_cpu", ["gate", "up"]),
    ("swiglu", ["gate", "up"]),
    ("axpy_launch", ["in", "out", "n", "a", "b", STREAM]),
    ("silu_launch", ["in", "out", "n", STREAM]),
    ("gelu_launch", ["in", "out", "n", STREAM]),
    ("gelu_tanh_launch", ["in", "out", "n", STREAM]),
    ("relu_launch", ["in", "out", "n", STREAM]),
    ("tanh_launch", ["in", "out", "n", STREAM]),
    ("sigmoid_launch", ["in", "out", "n", STREAM]),
    ("temperature_launch", ["in", "out", "n", "t", STREAM]),
    ("add_launch", ["a", "b", "out", "n", STREAM]),
    ("mul_launch", ["a", "b", "out", "n", STREAM]),
    ("swiglu_launch", ["gate", "up", "out", "n", STREAM]),
    ("silu_launch_bf16", ["in", "out", "n", STREAM]),
    ("gelu_launch_bf16", ["in", "out", "n", STREAM]),
    ("gelu_tanh_launch_bf16", ["in", "out", "n", STREAM]),
    ("relu_launch_bf16", ["in", "out", "n", STREAM]),
    ("tanh_launch_bf16", ["in", "out", "n", STREAM]),
    ("sigmoid_launch_bf16", ["in", "out", "n", STREAM]),
    ("add_launch_bf16", ["a", "b", "out", "n", STREAM]),
    ("mul_launch_bf16", ["a", "b", "out", "n", STREAM]),
    ("swiglu_launch_bf16", ["gate", "up", "out", "n", STREAM]),
    ("rmsnorm_launch_bf16", ["x", "weight", "residual", "out", "rows", "cols", "eps", STREAM]),
    ("layernorm_launch_bf16", ["x", "weight", "bias", "out", "rows", "cols", "eps", STREAM]),
    ("softmax_launch_bf16", ["in", "out", "rows", "cols", STREAM]),
    ("rope_launch_bf16", ["in", "out", "seq", "dim", "theta", "pos_offset", STREAM]),
    ("rope_neox_launch_bf16", ["in", "out", "seq", "dim", "theta", "pos_offset", STREAM]),
    ("rmsnorm_cpu", ["x", "weight", ("residual", "None"), EPS]),
    ("rmsnorm", ["x", "weight", ("residual", "None"), EPS]),
    ("rmsnorm_launch", ["x", "weight", "residual", "out", "rows", "cols", "eps", STREAM]),
    ("layernorm_cpu", ["x", "weight", "bias", EPS]),
    ("layernorm", ["x", "weight", "bias", EPS]),
    ("layernorm_launch", ["x", "weight", "bias", "out", "rows", "cols", "eps", STREAM]),
    ("softmax_cpu", ["x"]),
    ("softmax", ["x"]),
    ("softmax_launch", ["in", "out", "rows", "cols", STREAM]),
    ("rope_cpu", ["neox", "q", "k", ("theta", "10000.0"), ("pos_offset", "0")]),
    ("rope", ["neox", "q", "k", ("theta", "10000.0"), ("pos_offset", "0")]),
    ("rope_launch", ["neox", "in", "out", "seq", "dim", "theta", "pos_offset", STREAM]),
    ("argmax_cpu", ["x"]),
    ("argmax", ["x"]),
    ("topk_cpu", ["x", "k"]),
    ("topk", ["x", "k"]),
    ("topp_cpu", ["probs", "p"]),
    ("topp", ["probs", "p"]),
    ("topk_launch", ["x", "vals", "idxs", "n", "k", STREAM]),
    ("topp_select_launch", ["x", "vals", "idxs", "n", "p", "count", STREAM]),
    ("argmax_launch", ["x", "out", "n", STREAM]),
    ("repetition_penalty_cpu", ["logits", "token_ids", "penalty"]),
    ("repetition_penalty", ["logits", "token_ids", "penalty"]),
    ("repetition_penalty_launch", ["logits", "token_ids", "out", "n", "m", "penalty", STREAM]),
    ("sample_topp_cpu", ["logits", "p", T, SEED]),
    ("sample_topk_cpu", ["logits", "k", T, SEED]),
    ("sample_topk", ["logits", "k", T, SEED]),
    ("sample_topk_launch", ["x", "n", "k", T, SEED, STREAM]),
    ("sample_minp_cpu", ["logits", "min_p", T, SEED]),
    ("sample_minp", ["logits", "min_p", T, SEED]),
    ("sample_minp_launch", ["x", "n", "min_p", T, SEED, STREAM]),
    ("sample_topp", ["logits", "p", T, SEED]),
    ("sample_topp_launch", ["logits", "n", "p", "t", "seed", STREAM]),
    ("sample_topp_batched_cpu", ["logits", "rows", "n", "p", T, "seeds"]),
    ("sample_topk_batched_cpu", ["logits", "rows", "n", "k", T, "seeds"]),
    ("sample_minp_batched_cpu", ["logits", "rows", "n", "min_p", T, "seeds"]),
    ("sample_topp_batched", ["logits", "rows", "n", "p", T, "seeds"]),
    ("sample_topk_batched", ["logits", "rows", "n", "k", T, "seeds"]),
    ("sample_minp_batched", ["logits", "rows", "n", "min_p", T, "seeds"]),
    ("sample_topp_batched_launch", ["logits", "rows", "n", "p", T, "seeds", STREAM]),
    ("sample_topk_batched_launch", ["logits", "rows", "n", "k", T, "seeds", STREAM]),
    ("sample_minp_batched_launch", ["logits", "rows", "n", "min_p", T, "seeds", STREAM]),
    ("decode_step_batched_cpu", ["logits", "rows", "n", "ids", "offs", PENALTY, P, T, "seeds"]),
    ("decode_step_batched", ["logits", "rows", "n", "ids", "offs", PENALTY, P, T, "seeds"]),
    ("decode_step_batched_launch", ["logits", "rows", "n", "ids", "offs", PENALTY, P, T, "seeds", STREAM]),
    ("quantize_int8_cpu", ["x"]),
    ("dequantize_int8_cpu", ["q", "scale"]),
    ("quantize_launch", ["x", "q", "scale", "n", STREAM]),
    ("dequantize_launch", ["q", "x", "scale", "n", STREAM]),
    ("qadd_launch", ["qa", "qb", "sa", "sb", "qy", "out_scale", "n", STREAM]),
    ("qgemm_cpu", ["a", "b", "m", "n", "k", "sa", "sb"]),
    ("qgemm", ["a", "b", "m", "n", "k", "sa", "sb"]),
    ("qgemm_launch", ["a", "b", "y", "m", "n", "k", "sa", "sb", STREAM]),
    ("qgemm_perchannel_cpu", ["a", "b", "sb", "m", "n", "k", "sa"]),
    ("qgemm_perchannel", ["a", "b", "sb", "m", "n", "k", "sa"]),
    ("qgemm_perchannel_launch", ["a", "b", "sb", "y", "m", "n", "k", "sa", STREAM]),
    ("decode_step", ["logits", "sampled_ids", PENALTY, P, T, SEED]),
    ("decode_step_launch", ["x", "ids", "n", "m", PENALTY, P, T, SEED, STREAM]),

    ("attention_decode_cpu", ["q", "k", "v", "lens", "batch", "hq", "hkv", "t_seq", "dim"]),
    ("attention_decode", ["q", "k", "v", "lens", "batch", "hq", "hkv", "t_seq", "dim"]),
    ("attention_decode_launch", ["q", "k", "v", "lens", "out", "batch", "hq", "hkv", "t_seq", "dim", STREAM]),
    ("attention_decode_launch_bf16", ["q", "k", "v", "lens", "out", "batch", "hq", "hkv", "t_seq", "dim", STREAM]),
    ("attention_decode_launch_fp16", ["q", "k", "v", "lens", "out", "batch", "hq", "hkv", "t_seq", "dim", STREAM]),
    ("attention_decode_paged_cpu", PAGED_DECODE),
    ("attention_decode_paged", PAGED_DECODE),
    ("attention_decode_paged_launch", PAGED_DECODE_LAUNCH),
    ("attention_decode_paged_launch_bf16", PAGED_DECODE_LAUNCH),
    ("attention_decode_paged_launch_fp16", PAGED_DECODE_LAUNCH),
    ("kv_append_paged_cpu", KV_PAGED),
    ("kv_append_paged", KV_PAGED),
    ("kv_append_paged_launch", KV_PAGED_LAUNCH),
    ("kv_append_paged_launch_bf16", KV_PAGED_LAUNCH),
    ("kv_append_paged_launch_fp16", KV_PAGED_LAUNCH),
    ("kv_append_cpu", KV),
    ("kv_append", KV),
    ("kv_append_launch", KV_LAUNCH),
    ("kv_append_launch_bf16", KV_LAUNCH),
    ("kv_append_launch_fp16", KV_LAUNCH),
    ("attention_prefill_cpu", PREFILL),
    ("attention_prefill", PREFILL),
    ("attention_prefill_launch", PREFILL_LAUNCH),
    ("attention_prefill_launch_bf16", PREFILL_LAUNCH),
    ("attention_prefill_launch_fp16", PREFILL_LAUNCH),
]


def split_top_level(text):
    """Splits a parameter list at the commas that are not inside brackets."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def parameters_of(function):
    """(name, default repr or None) of each parameter, read from the signature line."""
    line = function.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1 : line.rindex(") ->")]
    params = []
    for part in split_top_level(inner):
        name = part.split(":", 1)[0].strip()
        default = part.split(" = ", 1)[1] if " = " in part else None
        params.append((name, default))
    return params
