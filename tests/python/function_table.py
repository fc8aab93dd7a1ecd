"""The module's registered functions in registration order, with their parameters.

Each parameter is a name, or (name, repr of its default). Rows are added here as each family
of operations is registered.
"""

STREAM = ("stream", "0")
EPS = ("eps", "9.999999974752427e-07")

FUNCTIONS = [
    ("cuda_available", []),
    ("rmsnorm_launch_bf16", ["x", "weight", "residual", "out", "rows", "cols", "eps", STREAM]),
    ("rmsnorm_cpu", ["x", "weight", ("residual", "None"), EPS]),
    ("rmsnorm", ["x", "weight", ("residual", "None"), EPS]),
    ("rmsnorm_launch", ["x", "weight", "residual", "out", "rows", "cols", "eps", STREAM]),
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
