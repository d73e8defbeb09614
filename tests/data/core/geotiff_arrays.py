# Reads the three GeoTIFF key arrays of a TIFF file as JSON, or writes a minimal one-pixel TIFF that carries
# given arrays, so that tests can hand key arrays to and from outside GeoTIFF tools.
#   geotiff_arrays.py read <file.tif>
#   geotiff_arrays.py write <arrays.json> <file.tif>
import json
import struct
import sys

SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 12: 8, 16: 8}


def read(path):
    data = open(path, 'rb').read()
    order = '<' if data[:2] == b'II' else '>'
    magic, offset = struct.unpack(order + 'HI', data[2:8])
    assert magic == 42, 'not a classic TIFF'
    count, = struct.unpack(order + 'H', data[offset:offset + 2])
    result = {'directory': [], 'doubles': [], 'ascii': ''}
    for i in range(count):
        entry = data[offset + 2 + 12 * i:offset + 14 + 12 * i]
        tag, kind, n = struct.unpack(order + 'HHI', entry[:8])
        size = SIZES.get(kind, 1) * n
        if size <= 4:
            raw = entry[8:8 + size]
        else:
            start, = struct.unpack(order + 'I', entry[8:12])
            raw = data[start:start + size]
        if tag == 34735:
            result['directory'] = list(struct.unpack(order + '%dH' % n, raw))
        elif tag == 34736:
            result['doubles'] = list(struct.unpack(order + '%dd' % n, raw))
        elif tag == 34737:
            result['ascii'] = raw.decode('latin-1').rstrip('\0')
    print(json.dumps(result))


def write(arrays_path, path):
    arrays = json.load(open(arrays_path))
    entries = [(256, 3, [1]), (257, 3, [1]), (258, 3, [8]), (259, 3, [1]), (262, 3, [1]),
               (273, 4, [0]), (277, 3, [1]), (278, 3, [1]), (279, 4, [1])]
    entries.append((34735, 3, arrays['directory']))
    if arrays.get('doubles'):
        entries.append((34736, 12, arrays['doubles']))
    if arrays.get('ascii'):
        entries.append((34737, 2, arrays['ascii'].encode('latin-1') + b'\0'))
    ifd_size = 2 + 12 * len(entries) + 4
    extra = b''
    extra_start = 8 + ifd_size
    pixel_offset = None
    packed = []
    for tag, kind, values in entries:
        if kind == 2:
            raw = values
        else:
            raw = struct.pack('<%d%s' % (len(values), {3: 'H', 4: 'I', 12: 'd'}[kind]), *values)
        n = len(values)
        if len(raw) <= 4:
            packed.append((tag, kind, n, raw.ljust(4, b'\0')))
        else:
            if len(extra) % 2:
                extra += b'\0'
            packed.append((tag, kind, n, struct.pack('<I', extra_start + len(extra))))
            extra += raw
    pixel_offset = extra_start + len(extra)
    out = b'II' + struct.pack('<HI', 42, 8) + struct.pack('<H', len(packed))
    for tag, kind, n, value in packed:
        if tag == 273:
            value = struct.pack('<I', pixel_offset)
        out += struct.pack('<HHI', tag, kind, n) + value
    out += struct.pack('<I', 0) + extra + b'\x80'
    open(path, 'wb').write(out)


if sys.argv[1] == 'read':
    read(sys.argv[2])
else:
    write(sys.argv[2], sys.argv[3])
