# Reads a PLY or OBJ point file with nothing but the standard library and prints what it holds: for PLY
# the encoding, the vertex count and the properties, then one line per vertex; for OBJ one line per record.
# Numbers are printed with %g, so that float32 and float64 values of the same number print alike.
import struct
import sys

PLY_CODES = {'char': 'b', 'uchar': 'B', 'short': 'h', 'ushort': 'H', 'int': 'i', 'uint': 'I',
             'float': 'f', 'double': 'd', 'half': 'e'}


def read_ply(path):
    data = open(path, 'rb').read()
    marker = b'end_header\n'
    end = data.index(marker) + len(marker)
    header = data[:end].decode('ascii').split('\n')
    assert header[0] == 'ply', header[0]
    encoding = header[1].split()[1]
    count = int(header[2].split()[2])
    props = [tuple(line.split()[1:3]) for line in header if line.startswith('property ')]
    print(encoding, count, ' '.join(kind + ':' + name for kind, name in props))
    if encoding == 'ascii':
        lines = data[end:].decode('ascii').splitlines()
        assert len(lines) == count, (len(lines), count)
        for line in lines:
            values = line.split()
            assert len(values) == len(props), line
            print(' '.join('%g' % float(v) for v in values))
    else:
        assert encoding == 'binary_little_endian', encoding
        record = struct.Struct('<' + ''.join(PLY_CODES[kind] for kind, _ in props))
        body = data[end:]
        assert len(body) == count * record.size, (len(body), count, record.size)
        for i in range(count):
            print(' '.join('%g' % v for v in record.unpack_from(body, i * record.size)))


def read_obj(path):
    for line in open(path, encoding='ascii'):
        parts = line.split()
        print(parts[0], ' '.join('%g' % float(v) for v in parts[1:]))


for path in sys.argv[1:]:
    (read_ply if path.lower().endswith('.ply') else read_obj)(path)
