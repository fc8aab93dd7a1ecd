"""The prefill-and-decode loop over a forward pass, and the replay of a finished text through
another pass (for the checks)."""

import dataclasses
import time

import numpy as np


@dataclasses.dataclass
class Generation:
    tokens: list  # generated ids, the stop token not included
    stop_token: int  # the stop token chosen at the end, or None when max_tokens ended the text
    model_choices: list  # argmax of the raw logits before each generated token (the model's greedy choice)
    logits: list  # those logits, when kept
    prefill_seconds: float
    decode_seconds: float
    decode_steps: int  # forward passes of single tokens
    decode_launches: int = None  # kernels they launched, with the token choices after them (emulated device)


def _choose(ops, fwd, logits, history, sampling, step, keep, result):
    if keep:
        row = ops.read(logits, fwd.config.vocab)
        result.model_choices.append(int(np.argmax(row)))
        result.logits.append(row)
    return ops.select(logits, history, sampling, step)


def generate(fwd, ops, prompt_ids, max_tokens, sampling, stop_ids, on_token=None, keep_logits=False,
             launch_count=None):
    """Runs the prompt, then chooses and runs tokens until a stop token or max_tokens of them.
    `launch_count`, a function returning the kernel launches so far (or None), measures the
    decode steps' launches."""
    result = Generation([], None, [], [], 0.0, 0.0, 0)
    start = time.perf_counter()
    logits = fwd.prefill(prompt_ids)
    token = _choose(ops, fwd, logits, [], sampling, 0, keep_logits, result)
    decode_start = time.perf_counter()
    result.prefill_seconds = decode_start - start
    launches_before = launch_count() if launch_count else None
    history = []
    while True:
        if token in stop_ids:
            result.stop_token = token
            break
        result.tokens.append(token)
        if on_token is not None:
            on_token(token)
        if token not in history:
            history.append(token)
        if len(result.tokens) == max_tokens:
            break
        logits = fwd.decode(token)
        result.decode_steps += 1
        token = _choose(ops, fwd, logits, history, sampling, len(result.tokens), keep_logits, result)
    result.decode_seconds = time.perf_counter() - decode_start
    if launches_before is not None:
        result.decode_launches = launch_count() - launches_before
    return result


def chosen_tokens(result):
    """Every token the generation chose, the stop token included."""
    return result.tokens + ([] if result.stop_token is None else [result.stop_token])


def replay(fwd, ops, prompt_ids, tokens, sampling):
    """Runs `tokens` (a text made by another pass) through `fwd` after the prompt: for each
    position the token this pass would choose there with the same sampling, and its logits."""
    logits = fwd.prefill(prompt_ids)
    chosen, rows, history = [], [], []
    for step, token in enumerate(tokens):
        rows.append(ops.read(logits, fwd.config.vocab))
        chosen.append(ops.select(logits, history, sampling, step))
        if token not in history:
            history.append(token)
        if step + 1 < len(tokens):
            logits = fwd.decode(token)
    return chosen, rows
