"""The model's byte-level BPE tokenizer (built with the `tokenizers` package from the GGUF
vocabulary and merges) and its chat template."""

import re

CONTROL_TOKEN_TYPE = 3
# The template in the model's metadata is ChatML that adds a default system message when the
# conversation has none; this is the part of it that holds that message.
DEFAULT_SYSTEM_PATTERN = re.compile(r"\{\{ '(<\|im_start\|>system\n.*?<\|im_end\|>\n)' \}\}", re.S)


def build(tables):
    """A tokenizers.Tokenizer equivalent to the model's own (GPT-2 byte level, digits split)."""
    from tokenizers import AddedToken, Tokenizer, decoders, models, pre_tokenizers

    vocab = {token: i for i, token in enumerate(tables.tokens)}
    merges = [tuple(merge.split(" ", 1)) for merge in tables.merges]
    tokenizer = Tokenizer(models.BPE(vocab=vocab, merges=merges))
    tokenizer.pre_tokenizer = pre_tokenizers.Sequence(
        [pre_tokenizers.Digits(individual_digits=True), pre_tokenizers.ByteLevel(add_prefix_space=False)]
    )
    tokenizer.decoder = decoders.ByteLevel()
    specials = [t for t, kind in zip(tables.tokens, tables.token_types) if kind == CONTROL_TOKEN_TYPE]
    tokenizer.add_special_tokens([AddedToken(t, special=True, normalized=False) for t in specials])
    return tokenizer


def chat_prompt(template, user_message):
    """The text the model's chat template makes of one user message, ready for the answer."""
    match = DEFAULT_SYSTEM_PATTERN.search(template)
    if match is None or "<|im_start|>assistant" not in template:
        raise ValueError("the model's chat template is not the ChatML template this example knows")
    system = match.group(1)
    return f"{system}<|im_start|>user\n{user_message}<|im_end|>\n<|im_start|>assistant\n"


class TextStream:
    """Turns generated token ids into text piece by piece: each call returns the text that the
    new token completes (byte-level BPE tokens can end inside a UTF-8 character)."""

    def __init__(self, tokenizer):
        self._tokenizer = tokenizer
        self._ids = []
        self._shown = ""

    def push(self, token_id):
        self._ids.append(int(token_id))
        text = self._tokenizer.decode(self._ids, skip_special_tokens=True)
        if text.endswith("\ufffd"):
            return ""
        piece, self._shown = text[len(self._shown):], text
        return piece
