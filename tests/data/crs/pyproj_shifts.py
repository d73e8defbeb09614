"""Checks built-in datum shifts against PROJ's own operations of the same EPSG transformation codes.

Input: lines "<code>\\t<a>\\t<rf>\\t<dx>\\t<dy>\\t<dz>\\t<rx>\\t<ry>\\t<rz>\\t<ppm>\\t<lon>\\t<lat>": a shift of
the table (position vector convention, arc seconds, parts per million), the ellipsoid of its datum and a
point in its area of use. The shift is applied by PROJ's Helmert step in the position vector convention
between geocentric coordinates of the datum's ellipsoid and of WGS 84, and the result must agree with
PROJ's own operation of that code to within a millimetre, whatever convention the dataset states it in.
"""

import sys
import warnings

from pyproj import Transformer
from pyproj.crs import CoordinateOperation

warnings.simplefilter('ignore')

failures = 0
checked = 0
for line in open(sys.argv[1]):
    f = line.split('\t')
    code = f[0]
    a, rf, dx, dy, dz, rx, ry, rz, ppm, lon, lat = (float(v) for v in f[1:12])
    ellipsoid = '+a=%r +rf=%r' % (a, rf) if rf != 0 else '+a=%r +b=%r' % (a, a)
    ours = Transformer.from_pipeline(
        '+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad +step +proj=cart %s '
        '+step +proj=helmert +x=%r +y=%r +z=%r +rx=%r +ry=%r +rz=%r +s=%r +convention=position_vector '
        '+step +inv +proj=cart +ellps=WGS84 +step +proj=unitconvert +xy_in=rad +xy_out=deg'
        % (ellipsoid, dx, dy, dz, rx, ry, rz, ppm))
    theirs = Transformer.from_pipeline(CoordinateOperation.from_epsg(int(code)).to_proj4())
    x1, y1, _ = ours.transform(lon, lat, 0.0)
    # PROJ's operation takes and gives the registry's axis order (latitude first) in degrees.
    y2, x2, _ = theirs.transform(lat, lon, 0.0)
    checked += 1
    error = max(abs(x1 - x2), abs(y1 - y2)) * 111000.0
    if not error < 1e-3:
        failures += 1
        print('EPSG:%s differs by %.3f m (ours %r %r, PROJ %r %r)' % (code, error, x1, y1, x2, y2))
print('checked %d, failed %d' % (checked, failures))
sys.exit(1 if failures else 0)
