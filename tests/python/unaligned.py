"""Arrays that are C-contiguous but not aligned for their element type."""

import numpy as np


def misaligned(a):
    """A copy of `a` (same dtype, shape and values) that starts one byte past an aligned address."""
    a = np.asarray(a)
    raw = np.empty(a.nbytes + a.itemsize, np.uint8)
    start = -raw.__array_interface__["data"][0] % a.itemsize + 1  # one byte past an aligned address
    view = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    view[...] = a
    assert view.flags.c_contiguous and not view.flags.aligned
    return view
