"""Single-precision references of the GPU image kernels, summed in the kernels' order.

Usage: image_reference.py <op> <folder> <args...>; inputs and outputs are raw little-endian files in the
folder. Every sum is a chain of float32 additions in the order the kernels add, so the results are the
bit patterns a device must produce with contraction off.
"""
import sys

import numpy as np

DIVISORS = {"int8": 127.0, "uint8": 255.0, "int16": 32767.0, "uint16": 65535.0,
            "int32": 2147483647.0, "uint32": 4294967295.0, "float32": None}


def norm(values, type_name):
    divisor = DIVISORS[type_name]
    values = values.astype(np.float32)
    return values if divisor is None else values / np.float32(divisor)


def gray(folder, type_name, width, height, channels, red, green, blue):
    src = np.fromfile(folder + "/input", dtype=type_name).reshape(height, width, channels)
    if red < 0:
        out = norm(src[:, :, green], type_name)
    else:
        r, g, b = (src[:, :, c].astype(np.float32) for c in (red, green, blue))
        s = np.float32(0.299) * r + np.float32(0.587) * g + np.float32(0.114) * b
        if type_name != "float32":
            s = np.trunc(s).astype(type_name)
        out = norm(s, type_name)
    out.astype(np.float32).tofile(folder + "/expected")


def downscale(folder, type_name, width, height, channels, factor):
    src = np.fromfile(folder + "/input", dtype=type_name).reshape(height, width, channels)
    ow, oh = width // factor, height // factor
    total = np.zeros((oh, ow, channels), dtype=np.float32)
    for di in range(factor):
        for dj in range(factor):
            block = src[dj:dj + oh * factor:factor, di:di + ow * factor:factor, :].astype(np.float32)
            total = total + block
    mean = total / np.float32(factor * factor)
    (mean if type_name == "float32" else np.trunc(mean).astype(type_name)).tofile(folder + "/expected")


def subsample(folder, width, height, factor):
    src = np.fromfile(folder + "/input", dtype=np.float32).reshape(height, width)
    np.ascontiguousarray(src[::factor, ::factor]).tofile(folder + "/expected")


def upsample(folder, width, height):
    s = np.fromfile(folder + "/input", dtype=np.float32).reshape(height, width)
    out = np.zeros((2 * height - 1, 2 * width - 1), dtype=np.float32)
    two, four = np.float32(2), np.float32(4)
    out[::2, ::2] = s
    out[1::2, ::2] = (s[:-1, :] + s[1:, :]) / two
    out[::2, 1::2] = (s[:, :-1] + s[:, 1:]) / two
    out[1::2, 1::2] = (((s[:-1, :-1] + s[:-1, 1:]) + s[1:, :-1]) + s[1:, 1:]) / four
    out.tofile(folder + "/expected")


def correlate(plane, taps, axis):
    n = len(taps)
    anchor = (n - 1) // 2
    length = plane.shape[axis]
    total = np.zeros(plane.shape, dtype=np.float32)
    for t in range(n):
        index = np.clip(np.arange(length) - anchor + t, 0, length - 1)
        total = total + np.take(plane, index, axis=axis) * np.float32(taps[t])
    return total


def separable(folder, width, height, sizes):
    src = np.fromfile(folder + "/input", dtype=np.float32).reshape(height, width)
    for n in sizes:
        row = np.fromfile(folder + "/row%d" % n, dtype=np.float32)
        column = np.fromfile(folder + "/column%d" % n, dtype=np.float32)
        correlate(correlate(src, row, 1), column, 0).tofile(folder + "/expected%d" % n)


if __name__ == "__main__":
    op, folder, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    if op == "gray":
        gray(folder, rest[0], *map(int, rest[1:]))
    elif op == "downscale":
        downscale(folder, rest[0], *map(int, rest[1:]))
    elif op == "subsample":
        subsample(folder, *map(int, rest))
    elif op == "upsample":
        upsample(folder, *map(int, rest))
    elif op == "separable":
        separable(folder, int(rest[0]), int(rest[1]), [int(n) for n in rest[2:]])
    else:
        sys.exit("unknown operation " + op)
