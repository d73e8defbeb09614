"""Checks GeoTIFF files with gdalinfo: coordinate system, geotransform and no-data value.

Input: tab-separated lines
    <file> <expected system> <a,b,c,d,e,f> <no-data or -> <lon> <lat>
The expected system is any text GDAL reads (EPSG:<code>, PROJ or WKT). gdalinfo's coordinate system must be
the same system as the expected one: the same EPSG code when the file's system has one, and in every case
the same projected coordinates (within 1 mm) of the geographic point (lon, lat). The geotransform is GDAL's
(c, a, b, f, d, e) order of our (a, b, c, d, e, f). Prints one line per failure; exits with 1 when any.
"""

import json
import subprocess
import sys

from osgeo import osr

osr.UseExceptions()


def srs_of(text):
    s = osr.SpatialReference()
    s.SetFromUserInput(text)
    s.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    return s


failures = 0
for line in open(sys.argv[1], encoding='utf-8'):
    path, expected_text, transform, nodata, lon, lat = line.rstrip('\n').split('\t')
    # GDAL reports the vertical part of a compound system only when asked to.
    info = json.loads(subprocess.run(['gdalinfo', '--config', 'GTIFF_REPORT_COMPD_CS', 'YES', '-json', path],
                                     check=True, capture_output=True, text=True).stdout)
    problems = []
    wkt = info.get('coordinateSystem', {}).get('wkt', '')
    if not wkt:
        problems.append('no coordinate system')
    else:
        got = srs_of(wkt)
        expected = srs_of(expected_text)
        codes = (got.GetAuthorityCode(None), expected.GetAuthorityCode(None))
        if codes[0] is not None and codes[0] != codes[1] and not got.IsSame(expected):
            problems.append('system %s vs %s' % codes)
        if expected.IsCompound() and not got.IsCompound():
            problems.append('not a compound system')
        geographic = expected.CloneGeogCS()
        geographic.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
        try:
            a = osr.CoordinateTransformation(geographic, expected).TransformPoint(float(lon), float(lat))
            b = osr.CoordinateTransformation(geographic, got).TransformPoint(float(lon), float(lat))
            if abs(a[0] - b[0]) > 1e-3 or abs(a[1] - b[1]) > 1e-3:
                problems.append('point (%.4f, %.4f) vs (%.4f, %.4f)' % (b[0], b[1], a[0], a[1]))
        except Exception as error:  # GDAL reports impossible conversions with its own exception types
            problems.append('%s (file system: %s)' % (error, got.GetName()))
    t = [float(v) for v in transform.split(',')]
    want = [t[2], t[0], t[1], t[5], t[3], t[4]]
    have = info.get('geoTransform')
    if not have or any(abs(x - y) > 1e-9 * max(1.0, abs(y)) for x, y in zip(have, want)):
        problems.append('geotransform %r vs %r' % (have, want))
    band = info['bands'][0]
    if nodata != '-' and band.get('noDataValue') != float(nodata):
        problems.append('no-data %r vs %s' % (band.get('noDataValue'), nodata))
    if problems:
        failures += 1
        print(path, '; '.join(problems))
sys.exit(1 if failures else 0)
