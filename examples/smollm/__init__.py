"""SmolLM2-135M-Instruct run through _kalporin: model loading, tokenizer and chat template, a
float32 NumPy reference, and the forward pass through the module (device launchers or CPU
references), one small module each."""
