"""Writers of raw camera files for the image format tests: lossless JPEG streams, DNG files and Canon CR2
files, written byte by byte so that every field (including broken ones) is under the test's control.

Usage: raw_files.py <kind> <output path> '<json options>'
kinds: ljpeg (a lossless JPEG stream of given samples), dng, cr2
"""

import json
import struct
import sys

import numpy as np


# ---- lossless JPEG ----

class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, bits):
        for i in range(bits - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc, self.n = 0, 0

    def flush(self):
        while self.n:
            self.put(1, 1)


def predict(rows, r, c, comp, comps, predictor, initial):
    if r == 0 and c == 0:
        return initial
    if r == 0:
        return int(rows[r][(c - 1) * comps + comp])
    if c == 0:
        return int(rows[r - 1][comp])
    ra = int(rows[r][(c - 1) * comps + comp])
    rb = int(rows[r - 1][c * comps + comp])
    rc = int(rows[r - 1][(c - 1) * comps + comp])
    return {1: ra, 2: rb, 3: rc, 4: ra + rb - rc, 5: ra + ((rb - rc) >> 1), 6: rb + ((ra - rc) >> 1),
            7: (ra + rb) >> 1}.get(predictor, 0)


def ljpeg(samples, width, height, comps, precision, predictor=1, restart_rows=0, point_transform=0,
          tables_in_one_segment=False):
    """Samples: height rows of width * comps values (already shifted down by the point transform)."""
    bits = precision - point_transform
    # Every category gets a 5-bit code: 17 symbols, canonical order.
    counts = [0] * 16
    counts[4] = 17
    symbols = list(range(17))
    codes = {s: s for s in symbols}
    out = bytearray(b'\xFF\xD8')

    def segment(marker, body):
        out.extend(struct.pack('>HH', marker, len(body) + 2))
        out.extend(body)

    frame = struct.pack('>BHHB', precision, height, width, comps)
    for k in range(comps):
        frame += struct.pack('BBB', k + 1, 0x11, 0)
    segment(0xFFC3, frame)
    table = bytes(counts) + bytes(symbols)
    if tables_in_one_segment:
        segment(0xFFC4, b'\x00' + table + b'\x01' + table)
    else:
        segment(0xFFC4, b'\x00' + table)
    if restart_rows:
        segment(0xFFDD, struct.pack('>H', width * restart_rows))
    scan = struct.pack('B', comps)
    for k in range(comps):
        scan += struct.pack('BB', k + 1, 0x00)
    scan += struct.pack('BBB', predictor, 0, point_transform)
    segment(0xFFDA, scan)
    writer = BitWriter()
    initial = 1 << (bits - 1)
    restart = 0
    for r in range(height):
        if restart_rows and r > 0 and r % restart_rows == 0:
            writer.flush()
            out.extend(writer.out)
            writer.out = bytearray()
            out.extend(bytes([0xFF, 0xD0 + restart % 8]))
            restart += 1
        first_row = r == 0 or (restart_rows and r % restart_rows == 0)
        for c in range(width):
            for k in range(comps):
                if first_row:
                    p = initial if c == 0 else int(samples[r][(c - 1) * comps + k])
                elif c == 0:
                    p = int(samples[r - 1][k])
                else:
                    p = predict(samples, r, c, k, comps, predictor, initial)
                d = (int(samples[r][c * comps + k]) - p) & 0xFFFF
                if d >= 0x8000:
                    d -= 0x10000
                if d == -32768:
                    writer.put(codes[16], 5)
                    continue
                s = abs(d).bit_length()
                writer.put(codes[s], 5)
                if s:
                    writer.put(d if d > 0 else d + (1 << s) - 1, s)
    writer.flush()
    out.extend(writer.out)
    out.extend(b'\xFF\xD9')
    return bytes(out)


# ---- TIFF structures ----

TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8}


def encode_values(type_, values):
    if type_ == 2:
        return values.encode('latin-1') + b'\x00' if isinstance(values, str) else bytes(values)
    if type_ in (1, 7):
        return bytes(values)
    fmt = {3: 'H', 4: 'I', 8: 'h', 9: 'i', 11: 'f', 12: 'd'}
    if type_ in fmt:
        return struct.pack('<%d%s' % (len(values), fmt[type_]), *values)
    if type_ in (5, 10):
        out = b''
        for v in values:
            n, d = v if isinstance(v, (list, tuple)) else (int(round(v * 10000)), 10000)
            out += struct.pack('<ii' if type_ == 10 else '<II', n, d)
        return out
    raise ValueError(type_)


class TiffFile:
    """Little-endian classic TIFF built up in memory; offsets are absolute."""

    def __init__(self, header=None):
        self.data = bytearray(header if header is not None else b'II*\x00\x00\x00\x00\x00')

    def blob(self, payload):
        if len(self.data) % 2:
            self.data.append(0)
        at = len(self.data)
        self.data.extend(payload)
        return at

    def ifd(self, entries, next_offset=0):
        """entries: list of (tag, type, values) or (tag, type, count, raw value word) for pointers."""
        encoded = []
        for e in sorted(entries, key=lambda e: e[0]):
            tag, type_ = e[0], e[1]
            if len(e) == 4:
                encoded.append((tag, type_, e[2], struct.pack('<I', e[3])))
                continue
            payload = encode_values(type_, e[2])
            count = len(payload) // TYPE_SIZES[type_]
            if len(payload) <= 4:
                encoded.append((tag, type_, count, payload.ljust(4, b'\x00')))
            else:
                encoded.append((tag, type_, count, struct.pack('<I', self.blob(payload))))
        if len(self.data) % 2:
            self.data.append(0)
        at = len(self.data)
        self.data.extend(struct.pack('<H', len(encoded)))
        for tag, type_, count, word in encoded:
            self.data.extend(struct.pack('<HHI', tag, type_, count) + word)
        self.data.extend(struct.pack('<I', next_offset))
        return at


# ---- DNG ----

XYZ_TO_SRGB = [3.13399626684, -1.6169305593, -0.49069810056, -0.97841323654, 1.91592118655, 0.03339828832,
               0.07199587202, -0.22896190641, 1.40494730032]


def scene(width, height):
    """Linear camera RGB of four quadrants: red, green, blue and grey."""
    rgb = np.zeros((height, width, 3))
    rgb[:height // 2, :width // 2] = (0.6, 0.05, 0.05)
    rgb[:height // 2, width // 2:] = (0.05, 0.6, 0.05)
    rgb[height // 2:, :width // 2] = (0.05, 0.05, 0.6)
    rgb[height // 2:, width // 2:] = (0.3, 0.3, 0.3)
    return rgb


def mosaic(rgb, pattern, black, white):
    height, width, _ = rgb.shape
    raw = np.zeros((height, width), np.uint16)
    for y in range(height):
        for x in range(width):
            colour = pattern[2 * (y & 1) + (x & 1)]
            raw[y, x] = int(black + rgb[y, x, min(colour, 2)] * (white - black))
    return raw


def make_dng(path, o):
    width, height = o.get('width', 64), o.get('height', 48)
    black, white = o.get('black', 64), o.get('white', 4095)
    pattern = o.get('pattern', [0, 1, 1, 2])
    area = o.get('active_area', [0, 0, height, width])
    raw = mosaic(scene(width, height), pattern, black, white)
    t = TiffFile()
    entries = [
        (254, 4, [0]), (256, 4, [width]), (257, 4, [height]), (258, 3, [16]), (262, 3, [32803]), (277, 3, [1]),
        (284, 3, [1]), (33421, 3, [2, 2]), (33422, 1, pattern), (50706, 1, [1, 4, 0, 0]),
        (50714, 3 if isinstance(black, int) else 5, [black]), (50717, 4, [white]),
        (50721, 10, o.get('color_matrix', XYZ_TO_SRGB)), (50728, 5, o.get('neutral', [1, 1, 1])),
        (50829, 4, area), (50719, 4, o.get('crop_origin', [0, 0])),
        (50720, 4, o.get('crop_size', [area[3] - area[1], area[2] - area[0]])),
    ]
    if o.get('compression') == 'ljpeg':
        tile_w, tile_h = o.get('tile', [32, 24])
        offsets, counts = [], []
        for ty in range(0, height, tile_h):
            for tx in range(0, width, tile_w):
                block = np.zeros((tile_h, tile_w), np.uint16)
                part = raw[ty:ty + tile_h, tx:tx + tile_w]
                block[:part.shape[0], :part.shape[1]] = part
                rows = block.tolist()[:o.get('frame_rows', tile_h)]
                stream = ljpeg(rows, tile_w, len(rows), 1, 16, 1)
                offsets.append(t.blob(stream))
                counts.append(len(stream) if not o.get('lying_count') else 0x7FFFFFFF)
        entries += [(259, 3, [7]), (322, 4, [tile_w]), (323, 4, [tile_h]), (324, 4, offsets), (325, 4, counts)]
    else:
        offset = t.blob(raw.astype('<u2').tobytes())
        entries += [(259, 3, [1]), (273, 4, [offset]), (278, 4, [height]), (279, 4, [raw.size * 2])]
    first = t.ifd(entries)
    t.data[4:8] = struct.pack('<I', first)
    open(path, 'wb').write(bytes(t.data))


# ---- CR2 ----

def make_cr2(path, o):
    width, height = o.get('width', 48), o.get('height', 32)
    slices = o.get('slices', [2, 16, 16])
    black, white = 128, 4095
    pattern = [0, 1, 1, 2]
    raw = mosaic(scene(width, height), pattern, black, white)
    # Border columns and rows hold the black level as the masked sensor area does.
    mask_left = o.get('mask_left', 4)
    raw[:, :mask_left] = o.get('mask_value', black)
    # The slices are coded as one lossless JPEG frame of two components: the sensor data of each slice,
    # rows top to bottom, fills the frame row by row.
    count, slice_w, last_w = slices
    widths = [slice_w] * count + [last_w]
    stream_samples = []
    for i, w in enumerate(widths):
        x0 = i * slice_w
        for r in range(height):
            stream_samples.extend(raw[r, x0:x0 + w].tolist())
    frame_w = o.get('frame_width', width // 2)
    rows = [stream_samples[k:k + frame_w * 2] for k in range(0, len(stream_samples), frame_w * 2)]
    rows = rows[:o.get('frame_rows', len(rows))]
    jpeg = ljpeg(rows, frame_w, len(rows), 2, 12, 1)
    header = b'II*\x00' + b'\x00' * 4 + b'CR\x02\x00' + b'\x00' * 4
    if o.get('big_endian'):
        header = b'MM\x00*' + header[4:]
    if o.get('version'):
        header = header[:10] + bytes(o['version']) + header[12:]
    t = TiffFile(header)
    strip = t.blob(jpeg)
    raw_entries = [(259, 3, [6]), (273, 4, [strip]), (279, 4, [len(jpeg)])]
    if o.get('slice_tag', True):
        raw_entries.append((50752, 3, slices))
    raw_ifd = t.ifd(raw_entries)
    colour_count = o.get('colour_count', 1338)
    colour = [0] * colour_count
    if colour_count >= 67:
        colour[0] = o.get('colour_version', 6)
        colour[63:67] = o.get('wb', [2000, 1024, 1024, 1500])
    if colour_count >= 235 and o.get('colour_version', 6) == 6:
        colour[231:235] = o.get('channel_black', [128, 128, 128, 128])
    if colour_count == 582:
        colour[25:29] = o.get('wb', [2000, 1024, 1024, 1500])
    sensor = [0] * 17
    sensor[0], sensor[1], sensor[2] = 34, width, height
    sensor[5:9] = o.get('crop', [mask_left, 0, width - 1, height - 1])
    sensor[9:13] = o.get('mask', [0, 0, mask_left, height])
    maker = [(16, 4, [o.get('model', 0x80000213)]), (224, 3, sensor), (16385, 3, colour)]
    maker_ifd = t.ifd(maker)
    exif_ifd = t.ifd([(0x829A, 5, [(1, 250)]), (0x927C, 7, 1, maker_ifd)])
    gps_ifd = t.ifd([(1, 2, 'N'), (2, 5, [(51, 1), (30, 1), (36, 1)])])
    ifd0 = t.ifd([(0x010F, 2, 'Canon'), (0x0110, 2, 'Canon EOS Test'), (0x8769, 4, 1, exif_ifd),
                  (0x8825, 4, 1, gps_ifd)])
    t.data[4:8] = struct.pack('<I', ifd0)
    t.data[12:16] = struct.pack('<I', raw_ifd)
    if o.get('big_endian'):
        t.data[4:8] = struct.pack('>I', ifd0)
    open(path, 'wb').write(bytes(t.data))


if __name__ == '__main__':
    kind, out = sys.argv[1], sys.argv[2]
    options = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
    if kind == 'ljpeg':
        data = ljpeg(options['rows'], options['width'], options['height'], options['components'],
                     options['precision'], options.get('predictor', 1), options.get('restart_rows', 0),
                     options.get('point_transform', 0), options.get('two_tables', False))
        open(out, 'wb').write(data)
    elif kind == 'dng':
        make_dng(out, options)
    elif kind == 'cr2':
        make_cr2(out, options)
    else:
        raise SystemExit('unknown kind ' + kind)
