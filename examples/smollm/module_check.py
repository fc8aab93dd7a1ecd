"""The module functions the example calls, and which of them this build of _kalporin lacks."""

import _kalporin

DEVICE_FUNCTIONS = (
    "rmsnorm_launch", "quantize_launch", "qgemm_perchannel_launch", "rope_launch", "kv_append_launch",
    "attention_decode_launch", "attention_prefill_launch", "add_launch", "swiglu_launch", "axpy_launch",
    "repetition_penalty_launch", "argmax_launch", "decode_step_launch",
)
CPU_FUNCTIONS = (
    "rmsnorm_cpu", "quantize_int8_cpu", "qgemm_perchannel_cpu", "rope_cpu", "kv_append_cpu",
    "attention_decode_cpu", "attention_prefill_cpu", "add_cpu", "swiglu_cpu", "axpy_cpu",
    "repetition_penalty_cpu", "argmax_cpu", "decode_step_batched_cpu",
)


def missing_functions():
    """A sentence naming the functions this build lacks, or None when it has them all."""
    missing = [name for name in DEVICE_FUNCTIONS + CPU_FUNCTIONS if not hasattr(_kalporin, name)]
    if not missing:
        return None
    return "this build of _kalporin lacks " + ", ".join(missing)
