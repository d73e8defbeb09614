#!/usr/bin/python3
"""Writes the compiled-in coordinate system tables of the crs library from an EPSG extract.

The source is the SQLite image of the EPSG Geodetic Parameter Dataset that Debian ships in the proj-data
package (/usr/share/proj/proj.db). Only the EPSG objects are taken from it; the planetary entries, which
the EPSG dataset does not hold, are added from fixed rows below. The output is a few C++ files of plain
constant arrays (see source/crs/crsdb.h for the row layouts) that are committed, so that the build never
needs the database.

Usage: /usr/bin/python3 tools/crs/generate_crsdb.py [--db /usr/share/proj/proj.db] [--out source/crs/tables]
"""

import argparse
import math
import os
import sqlite3
import sys
from decimal import Decimal

# Codes of the 95 rows of the built-in unit table, in row order (source/crs/unit_table.cpp holds the rows).
UNIT_CODES = [
    1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 1034, 1035, 1036, 1040, 1041, 1042, 1043,
    9001, 9002, 9003, 9005, 9014, 9030, 9031, 9033, 9034, 9035, 9036, 9037, 9038, 9039, 9040, 9041, 9042,
    9043, 9050, 9051, 9052, 9053, 9060, 9061, 9062, 9063, 9070, 9080, 9081, 9082, 9083, 9084, 9085, 9086,
    9087, 9093, 9094, 9095, 9096, 9097, 9098, 9099, 9101, 9102, 9103, 9104, 9105, 9106, 9107, 9108, 9109,
    9110, 9111, 9112, 9113, 9114, 9115, 9116, 9117, 9118, 9119, 9120, 9121, 9122, 9201, 9202, 9203, 9204,
    9205, 9206, 9207, 9208, 9209, 9210, 9211, 9300, 9301, 9302,
]
assert len(UNIT_CODES) == 95
UNIT_ROW = {code: row for row, code in enumerate(UNIT_CODES)}

# "degree (supplier to define representation)" is the plain degree for every purpose of the tables: the
# readers identify a degree unit without authority as 9102, so axis systems must name that row.
AXIS_UNIT_REPLACEMENT = {9122: 9102}

# EPSG projection method code -> method column of a conversion row.
METHOD_COLUMN = {
    1024: 0, 1026: 1, 1028: 2, 1041: 3, 9804: 4, 9805: 5, 1044: 6, 9801: 7, 9802: 8, 9826: 9, 9806: 10,
    9807: 11, 9808: 12, 9809: 13, 9810: 14, 9829: 15, 9830: 16, 9812: 17, 9815: 18, 9819: 19, 9820: 20,
    9822: 21, 9835: 22, 9811: 23, 1130: 24,
}

# EPSG parameter code -> column of the nine row parameters and whether it is an angle ('a'), a length ('l')
# or a scale ('s').
PARAMETER_COLUMN = {}
for codes, column, role in [
    ((8801, 8811, 8821, 8832), 0, 'a'),
    ((8802, 8812, 8822, 8833), 1, 'a'),
    ((8805, 8815, 8819), 2, 's'),
    ((8806, 8816, 8826), 3, 'l'),
    ((8807, 8817, 8827), 4, 'l'),
    ((8818, 8823), 5, 'a'),
    ((8824,), 6, 'a'),
    ((8813, 1036), 7, 'a'),
    ((8814,), 8, 'a'),
]:
    for code in codes:
        PARAMETER_COLUMN[code] = (column, role)

# Angle units whose values are written as sexagesimal numbers (D.MMSSsss) rather than as multiples.
SEXAGESIMAL_DMS = {9110}
ANGLE_DEGREES_PER_UNIT = {9102: 1.0, 9122: 1.0, 9105: 0.9, 9101: 180.0 / math.pi, 9104: 1.0 / 3600.0}

HELMERT_METHODS = {9603: 'translation', 9606: 'position vector', 9607: 'coordinate frame'}

DIRECTIONS = {'north': 0, 'south': 1, 'east': 2, 'west': 3, 'up': 4, 'down': 5}
AXIS_SYSTEM_TYPES = {'Cartesian': 0, 'ellipsoidal': 1, 'spherical': 2, 'vertical': 3}


def axis_direction(orientation):
    # Polar systems name their axes "North along 90°E" and the like: the direction is kept, the meridian is not.
    if orientation.startswith('North along'):
        return DIRECTIONS['north']
    if orientation.startswith('South along'):
        return DIRECTIONS['south']
    return DIRECTIONS.get(orientation, 6)


def fail(message):
    sys.stderr.write('generate_crsdb: ' + message + '\n')
    sys.exit(1)


def sexagesimal_to_degrees(value):
    """D.MMSSsss to decimal degrees, read from the shortest decimal text of the stored double."""
    text = repr(float(value))
    negative = text.startswith('-')
    number = Decimal(text.lstrip('-'))
    degrees = int(number)
    rest = (number - degrees) * 100
    minutes = int(rest)
    seconds = (rest - minutes) * 100
    result = float(Decimal(degrees) + Decimal(minutes) / 60 + seconds / 3600)
    return -result if negative else result


def angle_in_degrees(value, uom):
    if uom in SEXAGESIMAL_DMS:
        return sexagesimal_to_degrees(value)
    if uom not in ANGLE_DEGREES_PER_UNIT:
        fail('unexpected angle unit %s' % uom)
    return value * ANGLE_DEGREES_PER_UNIT[uom]


def c_string(text):
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == '\\':
            out.append('\\\\')
        elif ord(ch) < 0x20:
            out.append('\\%03o' % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def c_double(value):
    value = float(value)
    if value == 0.0:
        return '0.0'
    text = repr(value)
    if 'e' not in text and '.' not in text and 'inf' not in text:
        text += '.0'
    return text


class Generator:
    def __init__(self, db):
        self.db = db
        self.db.row_factory = sqlite3.Row
        self.unit_factor = {}
        for row in self.q("SELECT code, conv_factor FROM unit_of_measure WHERE auth_name = 'EPSG'"):
            if row['conv_factor'] is not None:
                self.unit_factor[int(row['code'])] = float(row['conv_factor'])

    def q(self, sql, *args):
        return self.db.execute(sql, args).fetchall()

    def meta(self, key):
        rows = self.q('SELECT value FROM metadata WHERE key = ?', key)
        return rows[0][0] if rows else 'unknown'

    # ---------------------------------------------------------------------------------------------------
    def build(self):
        self.build_units_check()
        self.build_ellipsoids()
        self.build_prime_meridians()
        self.build_datums()
        self.build_axis_systems()
        self.build_conversions()
        self.build_crs()
        self.build_areas()
        self.build_datum_shifts()
        self.build_aliases()

    def build_units_check(self):
        for code in UNIT_CODES:
            if not self.q("SELECT 1 FROM unit_of_measure WHERE auth_name='EPSG' AND code=?", str(code)):
                fail('unit %d is not in the dataset' % code)

    def build_ellipsoids(self):
        self.ellipsoids = []
        for r in self.q("SELECT * FROM ellipsoid WHERE auth_name = 'EPSG' ORDER BY CAST(code AS INTEGER)"):
            factor = self.unit_factor[int(r['uom_code'])]
            a = float(r['semi_major_axis']) * factor
            if r['inv_flattening'] is not None:
                rf = float(r['inv_flattening'])
            else:
                b = float(r['semi_minor_axis']) * factor
                rf = 0.0 if b == a else a / (a - b)
            self.ellipsoids.append((r['name'], a, rf, int(r['code']), int(r['deprecated'])))
        self.ellipsoids += [
            ('Mercury_2000_IAU_IAG', 2439700.0, 0.0, 107900, 0),
            ('Venus_2000_IAU_IAG', 6051800.0, 0.0, 107902, 0),
            ('Moon_2000_IAU_IAG', 1737400.0, 0.0, 107903, 0),
            ('Mars_2000_IAU_IAG', 3396190.0, 169.894447223612, 107905, 0),
            ('Jupiter_2000_IAU_IAG', 71492000.0, 15.4144027598103, 107908, 0),
            ('Mars_2000_(Sphere)', 3396190.0, 0.0, 107971, 0),
        ]
        self.ellipsoid_row = {e[3]: i for i, e in enumerate(self.ellipsoids)}

    def build_prime_meridians(self):
        rows = []
        for r in self.q("SELECT * FROM prime_meridian WHERE auth_name = 'EPSG'"):
            longitude = angle_in_degrees(float(r['longitude']), int(r['uom_code']))
            rows.append((r['name'], float('%.15g' % longitude), int(r['code']), int(r['deprecated'])))
        # Copenhagen left the dataset after earlier releases; systems read from older files still name it.
        if not any(row[2] == 1026 for row in rows):
            rows.append(('Copenhagen', 12.57775, 1026, 0))
        rows.sort(key=lambda row: row[2])
        rows.append(('Reference_Meridian', 0.0, 108900, 0))
        self.prime_meridians = rows
        self.pm_row = {pm[2]: i for i, pm in enumerate(rows)}

    def build_datums(self):
        datums = []
        for r in self.q("SELECT * FROM geodetic_datum WHERE auth_name = 'EPSG'"):
            datums.append((r['name'], 0, self.ellipsoid_row[int(r['ellipsoid_code'])],
                           self.pm_row[int(r['prime_meridian_code'])], int(r['code']), int(r['deprecated'])))
        for r in self.q("SELECT * FROM vertical_datum WHERE auth_name = 'EPSG'"):
            datums.append((r['name'], 1, -1, -1, int(r['code']), int(r['deprecated'])))
        datums.sort(key=lambda d: d[4])
        ref = self.pm_row[108900]
        planets = [('D_Mercury_2000', 107900, 106900), ('D_Venus_2000', 107902, 106902),
                   ('D_Moon_2000', 107903, 106903), ('D_Mars_2000', 107905, 106905),
                   ('D_Jupiter_2000', 107908, 106908), ('Mars_2000_(Sphere)', 107971, 106971)]
        self.datums = [('Local Datum', 2, -1, -1, 0, 0)] + datums
        self.datums += [(name, 0, self.ellipsoid_row[ell], ref, code, 0) for name, ell, code in planets]
        self.datums.append(('MOLA areoid', 1, -1, -1, 0, 0))
        self.datum_row = {d[4]: i for i, d in enumerate(self.datums) if d[4] != 0}
        self.mola_datum_row = len(self.datums) - 1

    def axis_unit_row(self, code):
        code = AXIS_UNIT_REPLACEMENT.get(code, code)
        if code not in UNIT_ROW:
            fail('axis unit %d is not in the unit table' % code)
        return UNIT_ROW[code]

    def build_axis_systems(self):
        self.axis_systems = []
        for unit in (9001, 9002, 9003):
            axes = [(2, 'X', UNIT_ROW[unit]), (0, 'Y', UNIT_ROW[unit]), (4, 'Z', UNIT_ROW[unit])]
            self.axis_systems.append((0, 3, axes, 0, 0))
        self.axis_row = {}
        self.pending_axis_codes = set()

    def axis_system(self, code):
        """Row of the axis system of an EPSG coordinate system, added on first use."""
        code = int(code)
        if code in self.axis_row:
            return self.axis_row[code]
        cs = self.q("SELECT * FROM coordinate_system WHERE auth_name = 'EPSG' AND code = ?", str(code))
        if not cs:
            fail('coordinate system %d missing' % code)
        cs_type = AXIS_SYSTEM_TYPES.get(cs[0]['type'])
        if cs_type is None:
            return None
        axes = []
        for a in self.q("SELECT * FROM axis WHERE coordinate_system_auth_name = 'EPSG' AND "
                        "coordinate_system_code = ? ORDER BY coordinate_system_order", str(code)):
            axes.append((axis_direction(a['orientation']), a['name'], self.axis_unit_row(int(a['uom_code']))))
        if not 1 <= len(axes) <= 3:
            fail('coordinate system %d has %d axes' % (code, len(axes)))
        count = len(axes)
        while len(axes) < 3:
            axes.append((6, '', -1))
        self.axis_row[code] = len(self.axis_systems)
        self.axis_systems.append((cs_type, count, axes, code, 0))
        return self.axis_row[code]

    def build_conversions(self):
        self.conversions = []
        method_list = ','.join(str(m) for m in METHOD_COLUMN)
        for r in self.q("SELECT * FROM conversion_table WHERE auth_name = 'EPSG' AND method_auth_name = 'EPSG' "
                        "AND CAST(method_code AS INTEGER) IN (%s) ORDER BY CAST(code AS INTEGER)" % method_list):
            self.conversions.append(self.conversion_row(r))
        self.conversion_row_of = {c[5]: i for i, c in enumerate(self.conversions)}

    def conversion_row(self, r):
        values = [0.0] * 9
        angles, lengths = [], []
        for i in range(1, 8):
            code = r['param%d_code' % i]
            if code is None:
                continue
            code = int(code)
            if code not in PARAMETER_COLUMN:
                fail('conversion %s uses parameter %d' % (r['code'], code))
            column, role = PARAMETER_COLUMN[code]
            value = float(r['param%d_value' % i])
            uom = int(r['param%d_uom_code' % i])
            if role == 'a':
                angles.append((column, value, uom))
            elif role == 'l':
                lengths.append((column, value, uom))
            else:
                # Scale factors are unitless whatever unit the dataset records for them.
                values[column] = value
        angle_unit = 9102
        if angles and all(uom == 9105 for _, _, uom in angles):
            angle_unit = 9105
            for column, value, _ in angles:
                values[column] = value
        else:
            for column, value, uom in angles:
                values[column] = angle_in_degrees(value, uom)
        length_unit = 9001
        if lengths and len({uom for _, _, uom in lengths}) == 1:
            length_unit = lengths[0][2]
            for column, value, _ in lengths:
                values[column] = value
        else:
            for column, value, uom in lengths:
                values[column] = value * self.unit_factor[uom]
        if length_unit not in UNIT_ROW:
            fail('conversion %s has length unit %d' % (r['code'], length_unit))
        method = METHOD_COLUMN[int(r['method_code'])]
        return (r['name'], method, values, UNIT_ROW[angle_unit], UNIT_ROW[length_unit], int(r['code']),
                int(r['deprecated']))

    def build_crs(self):
        rows = [
            ('Local Coordinates (m)', 6, 0, -1, -1, -1, -1, 0, 0, 0),
            ('Local Coordinates (ft)', 6, 0, -1, -1, -1, -1, 1, 0, 0),
            ('Local Coordinates (ftUS)', 6, 0, -1, -1, -1, -1, 2, 0, 0),
        ]
        self.crs_row = {}
        self.crs_kind = {}

        def add(row):
            code = row[8]
            if not (1024 <= code <= 32766 or 60000000 <= code <= 69999999 or 33000 <= code <= 199999):
                # Codes outside the authority ranges (the old 900913) would give a system without authority.
                self.dropped['out of range'] = self.dropped.get('out of range', 0) + 1
                return
            self.crs_row[row[8]] = len(rows)
            self.crs_kind[row[8]] = row[1]
            rows.append(row)

        self.dropped = {}
        geodetic = {}
        for r in self.q("SELECT * FROM geodetic_crs WHERE auth_name = 'EPSG' ORDER BY CAST(code AS INTEGER)"):
            kind = {'geographic 2D': 0, 'geographic 3D': 1, 'geocentric': 2}.get(r['type'])
            if kind is None:
                self.dropped['geodetic type ' + r['type']] = self.dropped.get('geodetic type ' + r['type'], 0) + 1
                continue
            geodetic.setdefault(kind, []).append(r)
        for r in sorted(geodetic.get(0, []) + geodetic.get(1, []), key=lambda x: int(x['code'])):
            add((r['name'], 0 if r['type'] == 'geographic 2D' else 1, self.datum_row[int(r['datum_code'])], -1, -1, -1,
                 -1, self.axis_system(r['coordinate_system_code']), int(r['code']), int(r['deprecated'])))
        for r in geodetic.get(2, []):
            add((r['name'], 2, self.datum_row[int(r['datum_code'])], -1, -1, -1, -1,
                 self.axis_system(r['coordinate_system_code']), int(r['code']), int(r['deprecated'])))
        for r in self.q("SELECT * FROM projected_crs WHERE auth_name = 'EPSG' ORDER BY CAST(code AS INTEGER)"):
            conversion = self.conversion_row_of.get(int(r['conversion_code'])) if r['conversion_code'] else None
            base = self.crs_row.get(int(r['geodetic_crs_code'])) if r['geodetic_crs_code'] else None
            if conversion is None or base is None or self.crs_kind[int(r['geodetic_crs_code'])] > 1:
                self.dropped['projected'] = self.dropped.get('projected', 0) + 1
                continue
            axes = self.axis_system(r['coordinate_system_code'])
            add((r['name'], 3, rows[base][2], base, -1, -1, conversion, axes, int(r['code']),
                 int(r['deprecated'])))
        for r in self.q("SELECT * FROM vertical_crs WHERE auth_name = 'EPSG' ORDER BY CAST(code AS INTEGER)"):
            datum = self.datum_row.get(int(r['datum_code']))
            axes = self.axis_system(r['coordinate_system_code'])
            if datum is None or axes is None:
                self.dropped['vertical'] = self.dropped.get('vertical', 0) + 1
                continue
            add((r['name'], 4, datum, -1, -1, -1, -1, axes, int(r['code']), int(r['deprecated'])))
        for r in self.q("SELECT * FROM compound_crs WHERE auth_name = 'EPSG' ORDER BY CAST(code AS INTEGER)"):
            horizontal = self.crs_row.get(int(r['horiz_crs_code']))
            vertical = self.crs_row.get(int(r['vertical_crs_code']))
            if horizontal is None or vertical is None or rows[vertical][1] != 4 or rows[horizontal][1] not in (0, 1, 3):
                self.dropped['compound'] = self.dropped.get('compound', 0) + 1
                continue
            add((r['name'], 5, -1, -1, horizontal, vertical, -1, -1, int(r['code']), int(r['deprecated'])))

        # Planetary entries of the ESRI registry.
        latlon = self.axis_system(6422)
        height = self.axis_system(6499)
        en = self.axis_system(4499)
        for name, datum, code in [('GCS_Mercury_2000', 106900, 104900), ('GCS_Venus_2000', 106902, 104902),
                                  ('GCS_Moon_2000', 106903, 104903), ('GCS_Mars_2000', 106905, 104905),
                                  ('GCS_Jupiter_2000', 106908, 104908), ('Mars_2000_(Sphere)', 106971, 104971)]:
            add((name, 0, self.datum_row[datum], -1, -1, -1, -1, latlon, code, 0))
        mola = len(rows)
        rows.append(('MOLA areoid height', 4, self.mola_datum_row, -1, -1, -1, -1, height, 0, 0))
        sphere = self.crs_row[104971]
        degree, metre = UNIT_ROW[9102], UNIT_ROW[9001]
        mars_conversions = [
            ('Stereographic', 14, [90.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], degree, metre, 0, 0),
            ('Stereographic', 14, [-90.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], degree, metre, 0, 0),
            ('Equidistant_Cylindrical_Ellipsoidal', 2, [0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], degree,
             metre, 0, 0),
        ]
        first = len(self.conversions)
        self.conversions += mars_conversions
        for i, (name, code) in enumerate([('Mars_2000_North_Pole_Stereographic_sphere', 103883),
                                          ('Mars_2000_South_Pole_Stereographic_sphere', 103884),
                                          ('Mars_2000_Equidistant_Cylindrical_sphere', 103885)]):
            add((name, 3, rows[sphere][2], sphere, -1, -1, first + i, en, code, 0))
        for horizontal in (104905, 104971):
            h = self.crs_row[horizontal]
            rows.append((rows[h][0] + ' + MOLA areoid height', 5, -1, -1, h, mola, -1, -1, 0, 0))
        self.crs = rows

    def build_areas(self):
        self.areas = []
        for r in self.q("SELECT * FROM extent WHERE auth_name = 'EPSG' ORDER BY CAST(code AS INTEGER)"):
            if None in (r['east_lon'], r['west_lon'], r['south_lat'], r['north_lat']):
                continue  # a few deprecated extents carry no bounding box
            self.areas.append((r['name'], float(r['east_lon']), float(r['west_lon']), float(r['south_lat']),
                               float(r['north_lat']), int(r['code'])))
        self.area_row = {a[5]: i for i, a in enumerate(self.areas)}

    def build_datum_shifts(self):
        self.shifts = []
        methods = ','.join(str(m) for m in HELMERT_METHODS)
        for r in self.q("SELECT h.*, g.datum_code AS source_datum FROM helmert_transformation_table h "
                        "JOIN geodetic_crs g ON g.auth_name = h.source_crs_auth_name AND g.code = h.source_crs_code "
                        "WHERE h.auth_name = 'EPSG' AND h.target_crs_auth_name = 'EPSG' AND h.target_crs_code = '4326' "
                        "AND h.method_auth_name = 'EPSG' AND CAST(h.method_code AS INTEGER) IN (%s) "
                        "ORDER BY CAST(h.code AS INTEGER)" % methods):
            datum = self.datum_row.get(int(r['source_datum']))
            if datum is None:
                continue
            usage = self.q("SELECT extent_code FROM usage WHERE object_table_name = 'helmert_transformation' AND "
                           "object_auth_name = 'EPSG' AND object_code = ? AND extent_auth_name = 'EPSG' "
                           "ORDER BY code LIMIT 1", r['code'])
            area = self.area_row.get(int(usage[0][0]), -1) if usage else -1
            t_factor = self.unit_factor[int(r['translation_uom_code'])]
            dx, dy, dz = (float(r[k]) * t_factor for k in ('tx', 'ty', 'tz'))
            rx = ry = rz = scale = 0.0
            if r['rx'] is not None:
                # Rotations to arc seconds through the dataset's factor of their unit.
                r_factor = self.unit_factor[int(r['rotation_uom_code'])] / self.unit_factor[9104]
                rx, ry, rz = (float(r[k]) * r_factor for k in ('rx', 'ry', 'rz'))
                scale = float(r['scale_difference'])
                s_uom = int(r['scale_difference_uom_code'])
                if s_uom == 1028:
                    scale *= 1e-3
                elif s_uom == 9201 and abs(scale) < 1e-3:
                    scale *= 1e6
                # A scale difference recorded as unity but of ppm size (several entries do this) is taken
                # as ppm: no datum differs from WGS 84 in scale by a per cent.
                if int(r['method_code']) == 9607:
                    # Coordinate frame rotations turn the other way round from position vector ones.
                    rx, ry, rz = -rx, -ry, -rz
            accuracy = float(r['accuracy']) if r['accuracy'] is not None else 0.0
            self.shifts.append((r['name'], datum, area, dx, dy, dz, rx, ry, rz, scale, accuracy, int(r['code']),
                                int(r['deprecated'])))

    def build_aliases(self):
        self.aliases = []
        tables = {'geodetic_datum': 0, 'vertical_datum': 0, 'ellipsoid': 1, 'geodetic_crs': 2, 'projected_crs': 2,
                  'vertical_crs': 2, 'compound_crs': 2}
        known = {0: set(self.datum_row), 1: set(self.ellipsoid_row), 2: set(self.crs_row)}
        for r in self.q("SELECT * FROM alias_name WHERE auth_name = 'EPSG' AND source = 'EPSG' "
                        "ORDER BY table_name, CAST(code AS INTEGER), alt_name"):
            kind = tables.get(r['table_name'])
            if kind is None or int(r['code']) not in known[kind]:
                continue
            self.aliases.append((r['alt_name'], kind, int(r['code'])))

    # ---------------------------------------------------------------------------------------------------
    def header(self):
        return ('// Generated by tools/crs/generate_crsdb.py from the EPSG Geodetic Parameter Dataset %s (%s), as\n'
                '// shipped in proj.db of Debian\'s proj-data %s. Do not edit: run the generator instead.\n'
                '// The planetary entries come from the ESRI registry.\n\n'
                '#include "crs/crsdb.h"\n\nnamespace crsdb {\n\n' %
                (self.meta('EPSG.VERSION'), self.meta('EPSG.DATE'), self.meta('PROJ_DATA.VERSION')))

    def write(self, out_dir):
        def table(out, type_name, name, rows, fmt):
            out.write('const %s %s[] = {\n' % (type_name, name))
            for row in rows:
                out.write('    {%s},\n' % fmt(row))
            out.write('};\nconst int %sCount = %d;\n\n' % (name[:-1], len(rows)))

        path = os.path.join(out_dir, 'crsdb_table_crs.cpp')
        with open(path, 'w', encoding='utf-8', newline='\n') as out:
            out.write(self.header())
            table(out, 'CrsRow', 'crsRows', self.crs,
                  lambda r: '%s, %d, %d, %d, %d, %d, %d, %d, %d, %d' % ((c_string(r[0]),) + tuple(r[1:])))
            table(out, 'AxisSystemRow', 'axisSystemRows', self.axis_systems,
                  lambda r: '%d, %d, {%s}, %d, %d' % (r[0], r[1], ', '.join(
                      '{%d, %s, %d}' % (a[0], c_string(a[1]), a[2]) for a in r[2]), r[3], r[4]))
            out.write('}  // namespace crsdb\n')

        path = os.path.join(out_dir, 'crsdb_table_geodesy.cpp')
        with open(path, 'w', encoding='utf-8', newline='\n') as out:
            out.write(self.header())
            table(out, 'DatumRow', 'datumRows', self.datums,
                  lambda r: '%s, %d, %d, %d, %d, %d' % ((c_string(r[0]),) + tuple(r[1:])))
            table(out, 'EllipsoidRow', 'ellipsoidRows', self.ellipsoids,
                  lambda r: '%s, %s, %s, %d, %d' % (c_string(r[0]), c_double(r[1]), c_double(r[2]), r[3], r[4]))
            table(out, 'PrimeMeridianRow', 'primeMeridianRows', self.prime_meridians,
                  lambda r: '%s, %s, %d, %d' % (c_string(r[0]), c_double(r[1]), r[2], r[3]))
            table(out, 'ConversionRow', 'conversionRows', self.conversions,
                  lambda r: '%s, %d, {%s}, %d, %d, %d, %d' % (c_string(r[0]), r[1], ', '.join(
                      c_double(v) for v in r[2]), r[3], r[4], r[5], r[6]))
            table(out, 'DatumShiftRow', 'datumShiftRows', self.shifts,
                  lambda r: '%s, %d, %d, %s, %d, %d' % (c_string(r[0]), r[1], r[2], ', '.join(
                      c_double(v) for v in r[3:11]), r[11], r[12]))
            out.write('}  // namespace crsdb\n')

        path = os.path.join(out_dir, 'crsdb_table_names.cpp')
        with open(path, 'w', encoding='utf-8', newline='\n') as out:
            out.write(self.header())
            table(out, 'AreaRow', 'areaRows', self.areas,
                  lambda r: '%s, %s, %s, %s, %s, %d' % ((c_string(r[0]),) + tuple(c_double(v) for v in r[1:5]) +
                                                       (r[5],)))
            table(out, 'AliasRow', 'aliasRows', self.aliases,
                  lambda r: '%s, %d, %d' % (c_string(r[0]), r[1], r[2]))
            out.write('}  // namespace crsdb\n')

    def summary(self):
        kinds = [0] * 7
        for r in self.crs:
            kinds[r[1]] += 1
        print('crs rows %d (by kind %s), datums %d, ellipsoids %d, prime meridians %d, conversions %d, '
              'axis systems %d, areas %d, datum shifts %d, aliases %d; dropped %s' %
              (len(self.crs), kinds, len(self.datums), len(self.ellipsoids), len(self.prime_meridians),
               len(self.conversions), len(self.axis_systems), len(self.areas), len(self.shifts), len(self.aliases),
               self.dropped))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--db', default='/usr/share/proj/proj.db')
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument('--out', default=os.path.join(here, '..', '..', 'source', 'crs', 'tables'))
    args = parser.parse_args()
    if not os.path.exists(args.db):
        fail('no database at %s (install proj-data)' % args.db)
    db = sqlite3.connect('file:%s?mode=ro' % args.db, uri=True)
    generator = Generator(db)
    generator.build()
    generator.write(args.out)
    generator.summary()


if __name__ == '__main__':
    main()
