"""Writes small synthetic geodetic grid files into the folder given as the argument.

geoid.tif         one-band geoid undulation grid (GDAL), WGS 84, lon 4..8, lat 50..53 at 0.25 degrees,
                  target EGM96 height (5773), metadata in the PROJ GeoTIFF grid convention
geoid_nodata.tif  the same with no-data value -9999 on its south-west quarter
hshift.tif        horizontal shift grid (GDAL): latitude and longitude offsets in arc-seconds on ETRS89
nested.tif        three pages written with tifffile: a base grid and two nested subgrids (values 1, 2, 3)
tiles.tif         a 256 x 256 grid in 16 x 16 tiles (256 tiles), value = tile index
grid360.tif       a geographic grid over longitudes 0..360, value = longitude
vertdatum.tif     one-band grid whose image description is a VERT_DATUM definition
tiles2.tif        tiles.tif with every value raised by 1000
plain.tif         a float grid without grid metadata
byte.tif          an 8-bit grid with grid metadata
geoid_point.tif   geoid.tif written as pixel-is-point (the tie point on the first sample)
"""

import math
import os
import sys

import numpy as np
import tifffile
from osgeo import gdal, osr

gdal.UseExceptions()
folder = sys.argv[1]


def undulation(lon, lat):
    return 40.0 + 2.0 * (lon - 4.0) + 3.0 * (lat - 50.0) + 0.7 * math.sin(lon * 1.3) * math.cos(lat * 0.9)


def write_gdal(name, array, lon0, lat_top, step, epsg, items, bands, nodata=None, tiled=None, point=False):
    rows, cols = array.shape[1], array.shape[2]
    options = ['TILED=YES', 'BLOCKXSIZE=%d' % tiled, 'BLOCKYSIZE=%d' % tiled] if tiled else []
    ds = gdal.GetDriverByName('GTiff').Create(os.path.join(folder, name), cols, rows, array.shape[0],
                                              gdal.GDT_Float32, options)
    ds.SetGeoTransform((lon0, step, 0.0, lat_top, 0.0, -step))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(epsg)
    ds.SetProjection(srs.ExportToWkt())
    if point:
        ds.SetMetadataItem('AREA_OR_POINT', 'Point')
    for key, value in items.items():
        ds.SetMetadataItem(key, value)
    for i in range(array.shape[0]):
        band = ds.GetRasterBand(i + 1)
        band.WriteArray(array[i])
        if i < len(bands):
            band.SetDescription(bands[i][0])
            band.SetUnitType(bands[i][1])
        if nodata is not None:
            band.SetNoDataValue(nodata)
    ds = None


# Geoid: pixel centres at lon 4 + 0.25 i, lat 53 - 0.25 j (the raster is pixel-is-area with half a pixel
# margin, so the outer centres lie exactly on the bounds).
step = 0.25
lons = 4.0 + step * np.arange(17)
lats = 53.0 - step * np.arange(13)
geoid = np.array([[[undulation(lon, lat) for lon in lons] for lat in lats]], dtype=np.float32)
grid_items = {'TYPE': 'VERTICAL_OFFSET_GEOGRAPHIC_TO_VERTICAL', 'target_crs_epsg_code': '5773'}
write_gdal('geoid.tif', geoid, 4.0 - step / 2, 53.0 + step / 2, step, 4326, grid_items,
           [('geoid_undulation', 'metre')])
write_gdal('geoid_point.tif', geoid, 4.0 - step / 2, 53.0 + step / 2, step, 4326, grid_items,
           [('geoid_undulation', 'metre')], point=True)
holes = geoid.copy()
holes[0, 7:, :8] = -9999.0
write_gdal('geoid_nodata.tif', holes, 4.0 - step / 2, 53.0 + step / 2, step, 4326, grid_items,
           [('geoid_undulation', 'metre')], nodata=-9999.0)

# Horizontal shifts: 2 and -3 arc-seconds plus a slope.
shift = np.zeros((2, 13, 17), dtype=np.float32)
for j, lat in enumerate(lats):
    for i, lon in enumerate(lons):
        shift[0, j, i] = 2.0 + 0.1 * (lat - 50.0)
        shift[1, j, i] = -3.0 + 0.2 * (lon - 4.0)
write_gdal('hshift.tif', shift, 4.0 - step / 2, 53.0 + step / 2, step, 4258,
           {'TYPE': 'HORIZONTAL_OFFSET', 'target_crs_epsg_code': '4326'},
           [('latitude_offset', 'arc-second'), ('longitude_offset', 'arc-second')])

# Nested pages, each with its own georeferencing (pixel is area, geographic WGS 84).
def geokeys():
    # Version 1.1.0, 3 keys: model type geographic, raster type pixel is area, geographic type 4326.
    return [1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326]


metadata = ('<GDALMetadata><Item name="TYPE">VERTICAL_OFFSET_GEOGRAPHIC_TO_VERTICAL</Item>'
            '<Item name="target_crs_epsg_code">5773</Item>'
            '<Item name="UNITTYPE" sample="0" role="unittype">metre</Item>'
            '<Item name="DESCRIPTION" sample="0" role="description">geoid_undulation</Item></GDALMetadata>')
pages = [(0.0, 50.0, 1.0, 10, 10, 1.0), (2.0, 44.0, 0.5, 4, 4, 2.0), (3.0, 44.0, 0.25, 4, 4, 3.0)]
with tifffile.TiffWriter(os.path.join(folder, 'nested.tif')) as tif:
    for west, north, res, w, h, value in pages:
        tags = [(33550, 'd', 3, (res, res, 0.0), True),
                (33922, 'd', 6, (0.0, 0.0, 0.0, west, north, 0.0), True),
                (34735, 'H', len(geokeys()), geokeys(), True),
                (42112, 's', 0, metadata, True)]
        tif.write(np.full((h, w), value, dtype=np.float32), extratags=tags, photometric='minisblack')

# Many tiles.
tiles = np.zeros((1, 256, 256), dtype=np.float32)
for ty in range(16):
    for tx in range(16):
        tiles[0, ty * 16:(ty + 1) * 16, tx * 16:(tx + 1) * 16] = ty * 16 + tx
write_gdal('tiles.tif', tiles, 0.0, 16.0, 1.0 / 16.0, 4326, grid_items, [('geoid_undulation', 'metre')], tiled=16)

write_gdal('tiles2.tif', tiles + 1000.0, 0.0, 16.0, 1.0 / 16.0, 4326, grid_items, [('geoid_undulation', 'metre')],
           tiled=16)

# Longitudes 0 to 360.
around = np.array([[[lon for lon in np.arange(0.5, 360.0, 1.0)] for _ in range(10)]], dtype=np.float32)
write_gdal('grid360.tif', around, 0.0, 10.0, 1.0, 4326, grid_items, [('geoid_undulation', 'metre')])

# A vertical datum named by the image description instead of grid metadata.
ds = gdal.GetDriverByName('GTiff').Create(os.path.join(folder, 'vertdatum.tif'), 17, 13, 1, gdal.GDT_Float32)
ds.SetGeoTransform((4.0 - step / 2, step, 0.0, 53.0 + step / 2, 0.0, -step))
srs = osr.SpatialReference()
srs.ImportFromEPSG(4326)
ds.SetProjection(srs.ExportToWkt())
ds.SetMetadataItem('TIFFTAG_IMAGEDESCRIPTION', 'VERT_DATUM["EGM96 geoid",2005,AUTHORITY["EPSG","5171"]]')
ds.GetRasterBand(1).WriteArray(geoid[0])
ds = None

write_gdal('plain.tif', geoid, 4.0 - step / 2, 53.0 + step / 2, step, 4326, {}, [])
ds = gdal.GetDriverByName('GTiff').Create(os.path.join(folder, 'byte.tif'), 4, 4, 1, gdal.GDT_Byte)
ds.SetGeoTransform((0.0, 1.0, 0.0, 4.0, 0.0, -1.0))
ds.SetMetadataItem('TYPE', 'VERTICAL_OFFSET_GEOGRAPHIC_TO_VERTICAL')
ds.GetRasterBand(1).SetDescription('geoid_undulation')
ds = None
