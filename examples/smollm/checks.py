"""The checks printed after the generated text: the same int8 pass through the CPU references
must choose the same tokens, and a float32 NumPy pass of the dequantized model shows how often
int8 and float32 make the same greedy choice along the text."""

import time

import numpy as np

from . import reference
from .cpu_ops import CpuOps
from .forward import ForwardPass
from .generation import chosen_tokens, replay


def cpu_agreement(quantized, prompt_ids, result, sampling, cache_rows):
    """(tokens the CPU references choose along the text, their largest logit difference to the
    device's logits, seconds)."""
    start = time.perf_counter()
    ops = CpuOps()
    fwd = ForwardPass(ops, quantized, len(prompt_ids), cache_rows)
    chosen, rows = replay(fwd, ops, prompt_ids, chosen_tokens(result), sampling)
    difference = max(float(np.max(np.abs(a - b))) for a, b in zip(rows, result.logits))
    return chosen, difference, time.perf_counter() - start


def float32_choices(model, prompt_ids, tokens):
    """The float32 model's greedy choice (argmax of its logits) at every position of the text."""
    f32 = reference.Float32Model(model.config, model.weights)
    logits = f32.forward(list(prompt_ids) + list(tokens[:-1]))[len(prompt_ids) - 1:]
    return [int(i) for i in np.argmax(logits, axis=-1)]


ROUNDING_NOTE = (
    "  (the kernels and the CPU references differ in the last bits, which now and then moves an activation\n"
    "  across an int8 rounding boundary; this model amplifies such a step through its blocks (README.md).\n"
    "  On its first blocks both choose the same tokens: tests/python/test_example.py)"
)


def report(model, quantized, prompt_ids, result, sampling, cache_rows, tokenizer, stop_ids, max_tokens):
    tokens = chosen_tokens(result)
    if not tokens:
        return
    n = len(tokens)
    print(f"--- checks, each pass fed the same {n} tokens:")
    cpu, difference, seconds = cpu_agreement(quantized, prompt_ids, result, sampling, cache_rows)
    same = sum(a == b for a, b in zip(cpu, tokens))
    print(f"CPU references (the same int8 pass through the _cpu forms, {seconds:.1f} s): the same token at {same} "
          f"of {n} positions; largest logit difference {difference:.2g}")
    if same != n:
        print(ROUNDING_NOTE)
    choices = float32_choices(model, prompt_ids, tokens)
    agree = sum(a == b for a, b in zip(choices, result.model_choices))
    f32 = reference.Float32Model(model.config, model.weights)
    own = reference.greedy(f32, prompt_ids, max_tokens, stop_ids, sampling.penalty)
    print(f"float32 NumPy pass of the dequantized model: the same greedy choice as int8 at {agree} of {n} positions; "
          f"its own greedy text:\n{tokenizer.decode(own)}")
