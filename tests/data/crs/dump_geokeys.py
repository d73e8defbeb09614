"""Prints the GeoTIFF key arrays of the first page of each TIFF file given, read with tifffile: per file the
key directory as integers on one line, the double parameters (repr) on the next and the ASCII parameters on
the third."""

import sys

import tifffile

for path in sys.argv[1:]:
    with tifffile.TiffFile(path) as tif:
        tags = tif.pages[0].tags

        def raw(code):
            tag = tags.get(code)
            return tag.value if tag is not None else ()

        print(' '.join(str(int(v)) for v in raw(34735)))
        print(' '.join(repr(float(v)) for v in raw(34736)))
        ascii_params = raw(34737)
        print(ascii_params if isinstance(ascii_params, str) else '')
