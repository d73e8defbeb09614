"""Single-precision references of the CUDA image kernels, in the kernels' order of operations.

Usage: cuda_reference.py <op> <folder> <args...> or cuda_reference.py batch <folder>; inputs and outputs are raw little-endian files in the
folder. A fused multiply-add is formed in double precision (exact product of two floats) and rounded once
to single precision, as the device rounds it.
"""
import sys

import numpy as np

DIVISORS = {"int8": 127.0, "uint8": 255.0, "int16": 32767.0, "uint16": 65535.0,
            "int32": 2147483647.0, "uint32": 4294967295.0, "float32": None}
F32 = np.float32


def fma(a, b, c):
    return (a.astype(np.float64) * np.float64(b) + c.astype(np.float64)).astype(F32)


def norm(values, type_name):
    divisor = DIVISORS[type_name]
    values = values.astype(F32)
    return values if divisor is None else values / F32(divisor)


def to_type(s, type_name):
    """Toward zero into 32 bits (saturating, signed as the type), then the type's width by dropping bits."""
    if type_name == "float32":
        return s
    t = np.trunc(s.astype(np.float64))
    if type_name.startswith("u"):
        t = np.clip(t, 0, 4294967295)
    else:
        t = np.clip(t, -2147483648, 2147483647)
    return t.astype(np.int64).astype(type_name)


def gray(folder, type_name, width, height, channels, red, green, blue):
    src = np.fromfile(folder + "/input", dtype=type_name).reshape(height, width, channels)
    if red < 0:
        out = norm(src[:, :, green], type_name)
    else:
        r, g, b = (src[:, :, c].astype(F32) for c in (red, green, blue))
        s = g * F32(0.587)
        s = fma(r, F32(0.299), s)
        s = fma(b, F32(0.114), s)
        out = norm(to_type(s, type_name), type_name)
    out.astype(F32).tofile(folder + "/expected")


def downscale(folder, type_name, width, height, channels, factor):
    src = np.fromfile(folder + "/input", dtype=type_name).reshape(height, width, channels)
    ow, oh = width // factor, height // factor
    total = np.zeros((oh, ow, channels), dtype=F32)
    for dx in range(factor):
        for dy in range(factor):
            total = total + src[dy:dy + oh * factor:factor, dx:dx + ow * factor:factor, :].astype(F32)
    to_type(total / F32(factor * factor), type_name).tofile(folder + "/expected")


def correlate(plane, taps, axis):
    anchor = (len(taps) - 1) // 2
    length = plane.shape[axis]
    total = np.zeros(plane.shape, dtype=F32)
    for t, tap in enumerate(taps):
        index = np.clip(np.arange(length) - anchor + t, 0, length - 1)
        total = fma(np.take(plane, index, axis=axis), tap, total)
    return total


def separable(folder, width, height, sizes):
    src = np.fromfile(folder + "/input", dtype=F32).reshape(height, width)
    for n in sizes:
        row = np.fromfile(folder + "/row%d" % n, dtype=F32)
        column = np.fromfile(folder + "/column%d" % n, dtype=F32)
        correlate(correlate(src, row, 1), column, 0).tofile(folder + "/expected%d" % n)


def gaussian(folder, n, sigma):
    r = (n - 1) // 2
    i, j = np.meshgrid(np.arange(-r, r + 1), np.arange(-r, r + 1), indexing="ij")
    w = np.exp(-(i * i + j * j) / (2.0 * sigma * sigma))
    (w / w.sum()).astype(F32).tofile(folder + "/expected")


def run(op, folder, args):
    if op == "gray":
        gray(folder, args[0], *map(int, args[1:]))
    elif op == "downscale":
        downscale(folder, args[0], *map(int, args[1:]))
    elif op == "gaussian":
        gaussian(folder, int(args[0]), float(args[1]))
    elif op == "separable":
        separable(folder, int(args[0]), int(args[1]), [int(n) for n in args[2].split(",")])
    else:
        sys.exit("unknown op " + op)


def main():
    op, folder, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    if op == "batch":
        # One job per line of <folder>/jobs: <op> <subfolder> <args...>.
        with open(folder + "/jobs") as jobs:
            for line in jobs:
                words = line.split()
                if words:
                    run(words[0], folder + "/" + words[1], words[2:])
    else:
        run(op, folder, args)


if __name__ == "__main__":
    main()
