"""Checks definition texts written by the crs library against PROJ's own definitions of the same systems.

Input: a file of lines "<form>\t<authority>:<code>\t<text>", the form being wkt1, wkt2 or proj4. A text
passes when PROJ reads it as the same system as its registry entry: either PROJ's own equivalence test holds
(the axis order of geographic systems aside), or every essential part agrees: the kind of system, the
ellipsoid, the prime meridian, the datum name, the axis unit, and for projected systems the projection
method and every parameter value in SI units. The second test exists because WKT1 texts carry no axis
elements: PROJ then assumes east/north axes, while some registry systems are defined with north/east or
south/west axes, which changes none of our coordinate values. PROJ.4 texts name only a few datums, so
their datum names are not compared.
Prints one line per failure and exits with status 1 when there is any.
"""

import math
import sys
import warnings

from pyproj import CRS

warnings.simplefilter('ignore')


def close(a, b, rel=1e-9, absolute=1e-9):
    return abs(a - b) <= max(absolute, rel * max(abs(a), abs(b)))


def name_key(name):
    # PROJ drops the " ensemble" of an ensemble's name when it reads it as a plain datum.
    key = (name or '').replace('_', ' ').strip().lower()
    return key[:-len(' ensemble')] if key.endswith(' ensemble') else key


def unit_factor(crs):
    axes = crs.axis_info
    return axes[0].unit_conversion_factor if axes else None


def geodetic_differences(ours, ref, with_datum):
    out = []
    oe, re = ours.ellipsoid, ref.ellipsoid
    if oe is None or re is None:
        return ['ellipsoid missing']
    if not close(oe.semi_major_metre, re.semi_major_metre):
        out.append('semi-major axis %r vs %r' % (oe.semi_major_metre, re.semi_major_metre))
    if not close(oe.inverse_flattening, re.inverse_flattening, rel=1e-9, absolute=1e-6):
        out.append('inverse flattening %r vs %r' % (oe.inverse_flattening, re.inverse_flattening))
    op, rp = ours.prime_meridian, ref.prime_meridian
    ol = op.longitude * op.unit_conversion_factor
    rl = rp.longitude * rp.unit_conversion_factor
    if not close(ol, rl, rel=1e-9, absolute=1e-10):
        out.append('prime meridian %r vs %r rad' % (ol, rl))
    if with_datum and name_key(ours.datum.name) != name_key(ref.datum.name):
        out.append('datum %r vs %r' % (ours.datum.name, ref.datum.name))
    return out


def differences(ours, ref, with_datum=True):
    if ours.is_bound:
        ours = ours.source_crs
    if ours.equals(ref, ignore_axis_order=True):
        return []
    if ref.is_compound:
        if not ours.is_compound or len(ours.sub_crs_list) != len(ref.sub_crs_list):
            return ['not the same compound structure']
        out = []
        for o, r in zip(ours.sub_crs_list, ref.sub_crs_list):
            out += differences(o, r, with_datum)
        return out
    for attribute in ('is_geographic', 'is_projected', 'is_geocentric', 'is_vertical'):
        if getattr(ours, attribute) != getattr(ref, attribute):
            return ['kind differs (%s)' % attribute]
    out = []
    of, rf = unit_factor(ours), unit_factor(ref)
    if of is None or rf is None or not close(of, rf, rel=1e-12):
        out.append('axis unit %r vs %r' % (of, rf))
    if ref.is_vertical:
        if name_key(ours.datum.name) != name_key(ref.datum.name):
            out.append('vertical datum %r vs %r' % (ours.datum.name, ref.datum.name))
        return out
    if ref.is_projected:
        out += geodetic_differences(ours.geodetic_crs, ref.geodetic_crs, with_datum)
        oc, rc = ours.coordinate_operation, ref.coordinate_operation
        if oc.method_code != rc.method_code:
            out.append('method %s vs %s' % (oc.method_code, rc.method_code))
        mine = {p.code: p for p in oc.params}
        for p in rc.params:
            q = mine.get(p.code)
            if q is None:
                out.append('parameter %s (%s) missing' % (p.name, p.code))
                continue
            a = q.value * q.unit_conversion_factor
            b = p.value * p.unit_conversion_factor
            # PROJ's copy of the dataset records a few scale factors in parts per million.
            if p.unit_name == 'parts per million' and 'Scale factor' in p.name:
                b = p.value
            if not close(a, b, rel=1e-9, absolute=1e-9):
                out.append('parameter %s %r vs %r' % (p.name, a, b))
        return out
    return out + geodetic_differences(ours, ref, with_datum)


def main():
    failures = 0
    checked = 0
    references = {}
    for line in open(sys.argv[1], encoding='utf-8'):
        form, identifier, text = line.rstrip('\n').split('\t', 2)
        checked += 1
        try:
            if identifier not in references:
                authority, code = identifier.split(':')
                references[identifier] = CRS.from_authority(authority, code)
            problems = differences(CRS(text), references[identifier], with_datum=form != 'proj4')
        except Exception as error:  # PROJ refused the text
            problems = ['not readable: %s' % error]
        if problems:
            failures += 1
            print('%s %s %s' % (form, identifier, '; '.join(problems)))
    print('checked %d, failed %d' % (checked, failures))
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
