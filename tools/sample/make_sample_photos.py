#!/usr/bin/python3
"""Renders the bundled sample photo set: a textured ground with textured boxes, seen by known cameras.

No download is needed: the textures come from the images that Debian's python3-skimage ships, mixed with
generated noise so that no two places of the scene look alike. Each photo is written as a JPEG with the Exif
tags a camera writes (make, model, focal length, 35 mm equivalent, date), and the true camera poses are written
beside them in poses.csv, so that an alignment can be checked against the truth.

    make_sample_photos.py OUTDIR [--count 24] [--width 3072] [--height 2048] [--seed 7]

Camera frame of poses.csv: x to the right, y down, z along the viewing direction. Rows give the centre in world
coordinates (metres, z up) and the rotation R from world to camera (camera = R * (world - centre)), row by row,
with the focal length and principal point in pixels.
"""

import argparse
import csv
import math
import os
import sys

import multiprocessing
import subprocess

import numpy as np
from PIL import Image
from scipy import ndimage
from skimage import data as skdata

SENSOR_WIDTH_MM = 23.6
FOCAL_MM = 16.0
GROUND_HALF = 80.0          # metres: the ground square is [-80, 80]^2
GROUND_TEXELS = 6144        # texels along one side of the ground texture
SKY = np.array([186, 198, 214], dtype=np.float32)


def _gray_to_rgb(img):
    img = np.asarray(img)
    if img.dtype == bool:
        img = img.astype(np.uint8) * 255
    if img.ndim == 2:
        img = np.stack([img] * 3, axis=-1)
    return img[..., :3].astype(np.float32)


def _source_images():
    names = ["astronaut", "coffee", "chelsea", "rocket", "brick", "grass", "gravel", "camera", "moon",
             "retina", "hubble_deep_field", "immunohistochemistry", "coins", "cat", "text", "page"]
    return [_gray_to_rgb(getattr(skdata, n)()).astype(np.uint8) for n in names]


def _noise(rng, size, scales):
    """Sum of smooth random fields at several scales, in [0, 1]."""
    total = np.zeros((size, size), np.float32)
    for cells, weight in scales:
        coarse = rng.random((cells + 1, cells + 1)).astype(np.float32)
        total += weight * ndimage.zoom(coarse, size / (cells + 1), order=1, output=np.float32)[:size, :size]
    total -= total.min()
    return total / max(total.max(), 1e-6)


def _collage(rng, sources, size, pieces):
    """A texture of randomly placed, scaled and rotated source images over coloured noise."""
    base = np.empty((size, size, 3), np.float32)
    for c in range(3):
        base[..., c] = 60 + 150 * _noise(rng, size, [(4, 1.0), (16, 0.5), (64, 0.25), (256, 0.2)])
    for _ in range(pieces):
        img = sources[rng.integers(len(sources))]
        scale = rng.uniform(0.08, 0.3) * size / max(img.shape[:2])
        h = max(8, int(img.shape[0] * scale))
        w = max(8, int(img.shape[1] * scale))
        piece = np.asarray(Image.fromarray(img).resize((w, h), Image.BILINEAR), np.float32)
        piece = np.rot90(piece, rng.integers(4))
        if rng.random() < 0.5:
            piece = piece[:, ::-1]
        tint = rng.uniform(0.7, 1.3, 3).astype(np.float32)
        piece = np.clip(piece * tint, 0, 255)
        h, w = piece.shape[:2]
        y = rng.integers(0, max(1, size - h))
        x = rng.integers(0, max(1, size - w))
        alpha = rng.uniform(0.6, 1.0)
        region = base[y:y + h, x:x + w]
        region[...] = (1 - alpha) * region + alpha * piece[:region.shape[0], :region.shape[1]]
    # Fine speckle keeps every texel distinct where a source image is flat.
    base += rng.normal(0, 6, base.shape).astype(np.float32)
    return np.clip(base, 0, 255)


def _sample(texture, u, v):
    """Bilinear lookup at texel coordinates (u along columns, v along rows), clamped at the edges."""
    h, w = texture.shape[:2]
    u = np.clip(u, 0, w - 1.001)
    v = np.clip(v, 0, h - 1.001)
    x0 = u.astype(np.int32)
    y0 = v.astype(np.int32)
    fx = (u - x0)[:, None]
    fy = (v - y0)[:, None]
    a = texture[y0, x0]
    b = texture[y0, x0 + 1]
    c = texture[y0 + 1, x0]
    d = texture[y0 + 1, x0 + 1]
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy


class Scene:
    def __init__(self, seed):
        rng = np.random.default_rng(seed)
        sources = _source_images()
        self.ground = _collage(rng, sources, GROUND_TEXELS, 900)
        # Boxes: (min corner, max corner), one texture each wrapped around its faces.
        self.boxes = []
        self.box_textures = []
        placements = [(-22, -14, 12, 9, 8), (18, -20, 10, 14, 11), (-10, 20, 16, 8, 6), (24, 16, 8, 8, 14),
                      (2, -2, 7, 7, 4)]
        for cx, cy, sx, sy, sz in placements:
            lo = np.array([cx - sx / 2, cy - sy / 2, 0.0])
            hi = np.array([cx + sx / 2, cy + sy / 2, float(sz)])
            self.boxes.append((lo, hi))
            self.box_textures.append(_collage(rng, sources, 1536, 120))
        self.sun = np.array([0.4, 0.3, 0.87])
        self.sun /= np.linalg.norm(self.sun)

    def shade(self, origin, dirs):
        """Colour of the rays origin + t * dirs (dirs: n x 3)."""
        n = dirs.shape[0]
        best_t = np.full(n, np.inf)
        colour = np.tile(SKY, (n, 1))
        # Ground plane z = 0.
        with np.errstate(divide="ignore", invalid="ignore"):
            t = -origin[2] / dirs[:, 2]
        hit = (t > 0) & np.isfinite(t)
        px = origin[0] + t * dirs[:, 0]
        py = origin[1] + t * dirs[:, 1]
        hit &= (np.abs(px) < GROUND_HALF) & (np.abs(py) < GROUND_HALF)
        best_t[hit] = t[hit]
        scale = GROUND_TEXELS / (2 * GROUND_HALF)
        idx = np.nonzero(hit)[0]
        colour[idx] = _sample(self.ground, (px[idx] + GROUND_HALF) * scale, (GROUND_HALF - py[idx]) * scale)
        colour[idx] *= 0.55 + 0.45 * self.sun[2]
        # Boxes by the slab method; the face is the axis of the entry plane.
        for (lo, hi), texture in zip(self.boxes, self.box_textures):
            with np.errstate(divide="ignore", invalid="ignore"):
                inv = 1.0 / dirs
                t0 = (lo - origin) * inv
                t1 = (hi - origin) * inv
            tmin = np.minimum(t0, t1)
            tmax = np.maximum(t0, t1)
            tmin = np.nan_to_num(tmin, nan=-np.inf)
            tmax = np.nan_to_num(tmax, nan=np.inf)
            enter = tmin.max(axis=1)
            leave = tmax.min(axis=1)
            axis = tmin.argmax(axis=1)
            hit = (enter <= leave) & (enter > 0) & (enter < best_t)
            idx = np.nonzero(hit)[0]
            if idx.size == 0:
                continue
            best_t[idx] = enter[idx]
            p = origin + enter[idx, None] * dirs[idx]
            ax = axis[idx]
            size = hi - lo
            rel = (p - lo) / size
            # Faces unwrap side by side: u runs around the box, v up the height or across the roof.
            u = np.where(ax == 0, rel[:, 1], np.where(ax == 1, rel[:, 0], rel[:, 0]))
            v = np.where(ax == 2, rel[:, 1], 1 - rel[:, 2])
            face = ax * 2 + (dirs[idx, ax] > 0)
            th = texture.shape[0]
            tw = texture.shape[1]
            uu = (face % 3 + u) / 3.0 * (tw - 1)
            vv = (face // 3 + v) / 2.0 * (th - 1)
            c = _sample(texture, uu, vv)
            normal = np.zeros((idx.size, 3))
            normal[np.arange(idx.size), ax] = np.where(dirs[idx, ax] > 0, -1.0, 1.0)
            light = 0.45 + 0.55 * np.clip(normal @ self.sun, 0, 1)
            colour[idx] = c * light[:, None]
        return colour


def look_at(centre, target, up=(0.0, 0.0, 1.0)):
    """World-to-camera rotation for a camera at centre looking at target (x right, y down, z forward)."""
    z = np.asarray(target, float) - centre
    z /= np.linalg.norm(z)
    x = np.cross(z, np.asarray(up, float))
    if np.linalg.norm(x) < 1e-9:
        x = np.array([1.0, 0.0, 0.0])
    x /= np.linalg.norm(x)
    y = np.cross(z, x)
    return np.stack([x, y, z])


def camera_poses(count, rng):
    """Rings around and above the scene; every camera looks near the centre."""
    poses = []
    outer = max(1, (count * 2) // 3)
    inner = count - outer
    for i in range(outer):
        a = 2 * math.pi * i / outer + rng.uniform(-0.05, 0.05)
        c = np.array([48 * math.cos(a), 48 * math.sin(a), 32 + rng.uniform(-3, 3)])
        target = np.array([rng.uniform(-4, 4), rng.uniform(-4, 4), 0.0])
        poses.append((c, look_at(c, target)))
    for i in range(inner):
        a = 2 * math.pi * i / max(1, inner) + 0.4
        c = np.array([16 * math.cos(a), 16 * math.sin(a), 55 + rng.uniform(-3, 3)])
        target = np.array([-6 * math.cos(a), -6 * math.sin(a), 0.0])
        poses.append((c, look_at(c, target, up=(-math.sin(a), math.cos(a), 0.0))))
    return poses


def render(scene, centre, rotation, width, height, focal, rng):
    cx = width / 2.0
    cy = height / 2.0
    image = np.empty((height, width, 3), np.uint8)
    xs = (np.arange(width) + 0.5 - cx) / focal
    band = max(1, 2_000_000 // width)
    for y0 in range(0, height, band):
        y1 = min(height, y0 + band)
        ys = (np.arange(y0, y1) + 0.5 - cy) / focal
        gx, gy = np.meshgrid(xs, ys)
        cam = np.stack([gx.ravel(), gy.ravel(), np.ones(gx.size)], axis=1)
        dirs = cam @ rotation  # camera to world: R^T * d, for row vectors d * R
        colour = scene.shade(centre, dirs)
        colour += rng.normal(0, 1.5, colour.shape)
        image[y0:y1] = np.clip(colour + 0.5, 0, 255).astype(np.uint8).reshape(y1 - y0, width, 3)
    return image


def exif_arguments(width, index):
    """Tags a camera writes, set with exiftool (Pillow writes no Exif sub-directory)."""
    stamp = "2026:06:01 10:%02d:%02d" % (index // 60 % 60, index % 60)
    per_cm = width / (SENSOR_WIDTH_MM / 10.0)
    return ["-Make=Tavisol", "-Model=Sample Camera S1", "-Software=Corvantis sample generator",
            "-DateTimeOriginal=" + stamp, "-CreateDate=" + stamp, "-FocalLength=%g" % FOCAL_MM,
            "-FocalLengthIn35mmFormat=%d" % int(round(FOCAL_MM * 36.0 / SENSOR_WIDTH_MM)),
            "-FocalPlaneXResolution=%.6f" % per_cm, "-FocalPlaneYResolution=%.6f" % per_cm,
            "-FocalPlaneResolutionUnit=cm"]


_SCENE = None


def _render_one(job):
    index, label, centre, rotation, args, focal = job
    rng = np.random.default_rng(args.seed * 1000 + index)
    image = render(_SCENE, centre, rotation, args.width, args.height, focal, rng)
    path = os.path.join(args.outdir, label)
    Image.fromarray(image).save(path, quality=args.quality)
    subprocess.run(["exiftool", "-q", "-overwrite_original", *exif_arguments(args.width, index), path],
                   check=True)
    return label


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir")
    parser.add_argument("--count", type=int, default=24)
    parser.add_argument("--width", type=int, default=3072)
    parser.add_argument("--height", type=int, default=2048)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--quality", type=int, default=92)
    args = parser.parse_args(argv)
    if args.count < 2 or args.width < 64 or args.height < 64:
        parser.error("need at least 2 photos of at least 64 x 64 pixels")

    os.makedirs(args.outdir, exist_ok=True)
    global _SCENE
    print("building the scene textures...", flush=True)
    _SCENE = Scene(args.seed)
    rng = np.random.default_rng(args.seed)
    focal = FOCAL_MM / SENSOR_WIDTH_MM * args.width
    rows = []
    jobs = []
    for index, (centre, rotation) in enumerate(camera_poses(args.count, rng)):
        label = "IMG_%04d.JPG" % (index + 1)
        jobs.append((index, label, centre, rotation, args, focal))
        rows.append([label, *("%.9f" % v for v in centre), *("%.12f" % v for v in rotation.ravel()),
                     "%.6f" % focal, "%.6f" % (args.width / 2.0), "%.6f" % (args.height / 2.0),
                     args.width, args.height])
    # Workers fork after the scene exists, so they share its textures instead of building them again.
    workers = max(1, min(len(jobs), os.cpu_count() or 1, 8))
    with multiprocessing.get_context("fork").Pool(workers) as pool:
        for done, label in enumerate(pool.imap_unordered(_render_one, jobs), 1):
            print("rendered %s (%d/%d)" % (label, done, len(jobs)), flush=True)
    with open(os.path.join(args.outdir, "poses.csv"), "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["label", "x", "y", "z", "r11", "r12", "r13", "r21", "r22", "r23", "r31", "r32", "r33",
                         "f", "cx", "cy", "width", "height"])
        writer.writerows(rows)


if __name__ == "__main__":
    main(sys.argv[1:])
