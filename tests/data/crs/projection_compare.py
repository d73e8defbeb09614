"""Checks map projections computed by the crs library against PROJ.

Input: a file of tab-separated lines
    <label> <definition> <lon> <lat> <x> <y> <back lon> <back lat>
where (x, y) is our projection of (lon, lat), given in the base geographic system's units, and (back lon,
back lat) our inverse projection of (x, y). Plane coordinates are in our order: the east-west axis first
(westing before southing for the systems whose axes point west and south). The definition is one of
    EPSG:<code>                  a registry system; PROJ projects from its own geodetic system
    proj:<PROJ string>           a projected system given as PROJ text
    pipeline:<PROJ operation>    an operation taking longitude and latitude in radians
    false_origin:<lon0> <latF> <EF> <NF>|<PROJ operation>
                                 the operation shifted so that the point (lon0, latF) lands on (EF, NF)
Forward values must agree within 1 mm, inverse values within 1e-9 (base units, degrees or grads).
Prints one line per failure and exits with status 1 when there is any.
"""

import sys
import warnings

from pyproj import CRS, Transformer

warnings.simplefilter('ignore')


def plain(proj_text):
    """Forward and inverse through a PROJ string that takes degrees."""
    t = Transformer.from_pipeline(
        '+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad +step ' + proj_text)
    return (lambda lon, lat: t.transform(lon, lat),
            lambda x, y: t.transform(x, y, direction='INVERSE'))


def build(definition):
    kind, _, text = definition.partition(':')
    if kind == 'EPSG' or kind == 'proj':
        crs = CRS.from_user_input(definition if kind == 'EPSG' else text)
        t = Transformer.from_crs(crs.geodetic_crs, crs, always_xy=True)
        axes = [a.direction for a in crs.axis_info]
        # PROJ keeps a southing-westing order; ours puts the westing first.
        swap = axes[:2] == ['south', 'west']
        if swap:
            return (lambda lon, lat: t.transform(lon, lat)[::-1],
                    lambda x, y: t.transform(y, x, direction='INVERSE'))
        return (lambda lon, lat: t.transform(lon, lat),
                lambda x, y: t.transform(x, y, direction='INVERSE'))
    if kind == 'pipeline':
        return plain(text)
    if kind == 'false_origin':
        origin, _, operation = text.partition('|')
        lon0, lat_f, ef, nf = map(float, origin.split())
        fwd, inv = plain(operation)
        x_f, y_f = fwd(lon0, lat_f)
        return (lambda lon, lat: (fwd(lon, lat)[0] - x_f + ef, fwd(lon, lat)[1] - y_f + nf),
                lambda x, y: inv(x - ef + x_f, y - nf + y_f))
    raise ValueError('unknown definition ' + definition)


failures = 0
cache = {}
for line in open(sys.argv[1], encoding='utf-8'):
    label, definition, *numbers = line.rstrip('\n').split('\t')
    lon, lat, x, y, back_lon, back_lat = map(float, numbers)
    if definition not in cache:
        cache[definition] = build(definition)
    forward, inverse = cache[definition]
    px, py = forward(lon, lat)
    plon, plat = inverse(x, y)
    problems = []
    if not (abs(px - x) <= 1e-3 and abs(py - y) <= 1e-3):
        problems.append('forward (%.4f, %.4f) vs PROJ (%.4f, %.4f)' % (x, y, px, py))
    if not (abs(plon - back_lon) <= 1e-9 and abs(plat - back_lat) <= 1e-9):
        problems.append('inverse (%.12f, %.12f) vs PROJ (%.12f, %.12f)' % (back_lon, back_lat, plon, plat))
    if problems:
        failures += 1
        print(label, definition, lon, lat, '; '.join(problems))
sys.exit(1 if failures else 0)
