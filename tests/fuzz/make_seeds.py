"""Writes the seed corpus of every fuzz target: small valid files of each format (made with Python's
standard library, numpy/PIL/tifffile/OpenCV and the raw file writer of the image format tests) and the text
fixtures of tests/data. Seeds are kept small, since every mutation reruns the whole input.

Usage: make_seeds.py <output folder>     (writes <output folder>/<target>/<seed>)
"""

import bz2
import gzip
import io
import itertools
import json
import os
import struct
import subprocess
import sys
import zipfile
import warnings
import zlib

warnings.filterwarnings("ignore")

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.normpath(os.path.join(HERE, '..', 'data'))
OUT = sys.argv[1]


def put(target, name, data):
    folder = os.path.join(OUT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode('utf-8')
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def fixture(*parts):
    with open(os.path.join(DATA, *parts), 'rb') as f:
        return f.read()


# ---- core ----

def zips():
    for method, name in [(zipfile.ZIP_STORED, 'stored'), (zipfile.ZIP_DEFLATED, 'deflated'),
                         (zipfile.ZIP_BZIP2, 'bzip2'), (zipfile.ZIP_LZMA, 'lzma')]:
        b = io.BytesIO()
        with zipfile.ZipFile(b, 'w', method) as z:
            z.writestr('doc.xml', '<document version="2.0.0"><chunks/></document>')
            z.writestr('a/b.txt', 'x' * 200)
            z.comment = b'archive'
        put('zip', name + '.qlz', b.getvalue())
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED, allowZip64=True) as z:
        with z.open('big.bin', 'w', force_zip64=True) as f:
            f.write(b'\0' * 100)
    put('zip', 'zip64.qlz', b.getvalue())
    # Data descriptor after streamed member data.
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:
        with z.open('streamed.txt', 'w') as f:
            f.write(b'streamed member')
    put('zip', 'descriptor.qlz', b.getvalue())
    # Zstandard (method 93), which zipfile cannot write: one member laid out by hand.
    try:
        import zstandard
    except ImportError:
        return
    content = b'<document version="2.0.0"/>' * 4
    packed = zstandard.ZstdCompressor().compress(content)
    crc = zlib.crc32(content) & 0xffffffff
    name = b'doc.xml'
    local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, 0, 93, 0, 0, crc, len(packed), len(content), len(name), 0)
    central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 63, 63, 0, 93, 0, 0, crc, len(packed), len(content),
                          len(name), 0, 0, 0, 0, 0, 0)
    body = local + name + packed
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central) + len(name), len(body), 0)
    put('zip', 'zstd.qlz', body + central + name + end)


def compressed():
    text = b'<document version="2.0.0"/>\n' * 8
    put('gzip', 'one.gz', gzip.compress(text))
    put('gzip', 'two_members.gz', gzip.compress(text[:40]) + gzip.compress(text[40:]))
    put('bzip2', 'one.bz2', bz2.compress(text))
    put('bzip2', 'two_streams.bz2', bz2.compress(text[:40]) + bz2.compress(text[40:]))


def texts():
    put('xml_tree', 'document.xml', '<?xml version="1.0" encoding="UTF-8"?>\n<document version="2.0.0">'
        '<chunks next_id="1"><chunk id="0" label="Chunk 1" path="0/chunk.zip"/></chunks>'
        '<meta><property name="Info/Label" value="x &amp; y"/></meta></document>\n')
    put('xml_tree', 'namespaces.xml', '<a xmlns:p="urn:p" p:x="1" xml:lang="de"><p:b>t<![CDATA[c]]></p:b><!--n--></a>')
    put('xml_tree', 'utf16.xml', '<?xml version="1.0" encoding="UTF-16"?><a>ü</a>'.encode('utf-16'))
    put('json_tree', 'tree.json', json.dumps({'document': {'@version': '2.0.0', 'chunk': [
        {'@id': '0', '#text': 'a'}, {'@id': '1'}], 'meta': None}}))
    put('flat_json', 'reply.json', json.dumps({'status': {'processing': 'done', 'progress': 0.5},
                                               'items': [1, 2, 'x'], 'ok': True, 'none': None}))
    put('flat_json', 'escapes.json', '{"a":"\\u00fc\\n\\"","b":[{"c":1e5}]}')
    put('variant_text', 'doubles', '1.5 -2e-3 3 4.0e+2 5 6')
    put('variant_text', 'ints', '1 2 -3 4294967295')
    put('variant_text', 'compact', '1.5/2/')
    put('variant_text', 'type', 'float64')
    put('variant_text', 'exponent', '2e+')


def geo_keys():
    directory = [1, 1, 0, 4, 1024, 0, 1, 1, 1025, 0, 1, 1, 2048, 0, 1, 4326, 1026, 34737, 7, 0]
    doubles = [6378137.0]
    ascii_ = b'WGS 84|'
    data = struct.pack('<HB', len(directory), len(doubles))
    data += struct.pack('<%dH' % len(directory), *directory)
    data += struct.pack('<%dd' % len(doubles), *doubles) + ascii_
    put('geo_keys', 'wgs84', data)
    directory = [1, 1, 0, 3, 1024, 0, 1, 1, 3072, 0, 1, 32633, 2057, 34736, 1, 0]
    data = struct.pack('<HB', len(directory), 1) + struct.pack('<%dH' % len(directory), *directory)
    data += struct.pack('<d', 6378137.0) + b'PCS Name = UTM 33|'
    put('geo_keys', 'utm', data)


# ---- images ----

def images():
    import numpy as np
    from PIL import Image, PngImagePlugin
    import tifffile

    rgb = (np.arange(16 * 12 * 3).reshape(12, 16, 3) * 5 % 256).astype(np.uint8)
    grey16 = (np.arange(16 * 12).reshape(12, 16) * 300).astype(np.uint16)

    def pil_bytes(image, fmt, **kw):
        b = io.BytesIO()
        image.save(b, fmt, **kw)
        return b.getvalue()

    exif = Image.Exif()
    exif[0x010F] = 'Tavisol'
    exif[0x0110] = 'Q1'
    exif[0x8769] = {0x829A: (1, 250), 0x920A: (35, 1)}
    put('jpeg', 'baseline.jpg', pil_bytes(Image.fromarray(rgb), 'JPEG', quality=80, exif=exif.tobytes()))
    put('jpeg', 'progressive.jpg', pil_bytes(Image.fromarray(rgb), 'JPEG', progressive=True))
    put('jpeg', 'grey_restart.jpg', pil_bytes(Image.fromarray(rgb[:, :, 0]), 'JPEG', quality=50))
    put('jpeg', 'subsampled.jpg', pil_bytes(Image.fromarray(rgb), 'JPEG', subsampling=2))

    put('png', 'rgb.png', pil_bytes(Image.fromarray(rgb), 'PNG'))
    put('png', 'grey16.png', pil_bytes(Image.fromarray(grey16), 'PNG'))
    put('png', 'palette.png', pil_bytes(Image.fromarray(rgb).convert('P'), 'PNG', transparency=3))
    put('png', 'interlaced.png', pil_bytes(Image.fromarray(rgb).convert('RGBA'), 'PNG', interlace=1))
    info = PngImagePlugin.PngInfo()
    info.add_itxt('XML:com.adobe.xmp', '<x:xmpmeta xmlns:x="adobe:ns:meta/"/>')
    put('png', 'xmp_exif.png', pil_bytes(Image.fromarray(rgb[:, :, 0] > 100), 'PNG', pnginfo=info,
                                         exif=exif.tobytes()))

    def tiff(name, array, target='tiff', **kw):
        b = io.BytesIO()
        tifffile.imwrite(b, array, **kw)
        put(target, name, b.getvalue())

    tiff('strips.tif', rgb, photometric='rgb', rowsperstrip=4)
    tiff('tiled_deflate.tif', grey16, tile=(16, 16), compression='zlib')
    tiff('deflate_predictor.tif', grey16, compression='zlib', predictor=True)
    tiff('float_planar.tif', rgb.astype(np.float32).transpose(2, 0, 1), photometric='rgb', planarconfig='separate')
    tiff('bigtiff.tif', grey16, bigtiff=True)
    tiff('two_pages.tif', np.stack([grey16, grey16]))
    for name, compression in [('lzw.tif', 'tiff_lzw'), ('jpeg.tif', 'jpeg'), ('packbits.tif', 'packbits')]:
        put('tiff', name, pil_bytes(Image.fromarray(rgb), 'TIFF', compression=compression))
    b = io.BytesIO()
    Image.fromarray(rgb).save(b, 'TIFF', exif=exif.tobytes())
    put('tiff', 'exif.tif', b.getvalue())

    os.environ['OPENCV_IO_ENABLE_OPENEXR'] = '1'
    import cv2
    half = (rgb.astype(np.float32) / 255.0)
    for name, flags in [('zip.exr', [cv2.IMWRITE_EXR_COMPRESSION, cv2.IMWRITE_EXR_COMPRESSION_ZIP]),
                        ('piz.exr', [cv2.IMWRITE_EXR_COMPRESSION, cv2.IMWRITE_EXR_COMPRESSION_PIZ]),
                        ('none_half.exr', [cv2.IMWRITE_EXR_COMPRESSION, cv2.IMWRITE_EXR_COMPRESSION_NO,
                                           cv2.IMWRITE_EXR_TYPE, cv2.IMWRITE_EXR_TYPE_HALF]),
                        ('rle.exr', [cv2.IMWRITE_EXR_COMPRESSION, cv2.IMWRITE_EXR_COMPRESSION_RLE])]:
        ok, encoded = cv2.imencode('.exr', half, flags)
        if ok:
            put('exr', name, encoded.tobytes())

    # Exif blocks as the JPEG APP1 segment carries them, and bare TIFF metadata.
    block = exif.tobytes()
    put('exif', 'app1', b'Exif\0\0' + block if not block.startswith(b'Exif') else block)
    put('exif', 'tiff', block[6:] if block.startswith(b'Exif') else block)
    gps = Image.Exif()
    gps[0x8825] = {1: 'N', 2: (50.0, 12.0, 30.5), 3: 'E', 4: (8.0, 0.0, 1.0), 6: (120, 1)}
    put('exif', 'gps', gps.tobytes())

    put('xmp', 'packet.xmp', '<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>'
        '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
        '<rdf:Description rdf:about="" xmlns:Camera="http://pix4d.com/camera/1.0/" Camera:Yaw="12.5">'
        '<Camera:BandName><rdf:Seq><rdf:li>Red</rdf:li><rdf:li>NIR</rdf:li></rdf:Seq></Camera:BandName>'
        '<Camera:Struct rdf:parseType="Resource"><Camera:A>1</Camera:A></Camera:Struct>'
        '</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end="w"?>')


def raws():
    script = os.path.join(DATA, 'image', 'formats', 'raw_files.py')
    tmp = os.path.join(OUT, '.raw')
    os.makedirs(tmp, exist_ok=True)

    def run(kind, name, options, target):
        path = os.path.join(tmp, name)
        subprocess.run([sys.executable, script, kind, path, json.dumps(options)], check=True)
        with open(path, 'rb') as f:
            put(target, name, f.read())

    run('dng', 'plain.dng', {'width': 16, 'height': 12}, 'dng')
    run('dng', 'ljpeg_tiles.dng', {'width': 32, 'height': 24, 'compression': 'ljpeg', 'tile': [16, 12]}, 'dng')
    run('cr2', 'slices.cr2', {'width': 24, 'height': 16, 'slices': [2, 8, 8]}, 'cr2')
    run('cr2', 'big_endian.cr2', {'width': 24, 'height': 16, 'slices': [2, 8, 8], 'big_endian': True}, 'cr2')
    rows = [[(x * 37 + y * 11) % 4096 for x in range(8 * 2)] for y in range(6)]
    run('ljpeg', 'two_components.ljpeg', {'rows': rows, 'width': 8, 'height': 6, 'components': 2,
                                          'precision': 12}, 'lossless_jpeg')
    rows = [[(x * 5 + y) % 256 for x in range(8)] for y in range(8)]
    for predictor in (1, 4, 7):
        run('ljpeg', 'predictor%d.ljpeg' % predictor, {'rows': rows, 'width': 8, 'height': 8, 'components': 1,
                                                        'precision': 8, 'predictor': predictor,
                                                        'restart_rows': 2}, 'lossless_jpeg')
    for name in os.listdir(tmp):
        os.remove(os.path.join(tmp, name))
    os.rmdir(tmp)


# ---- coordinate systems ----

def crs():
    wgs84 = ('GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,AUTHORITY["EPSG","7030"]],'
             'AUTHORITY["EPSG","6326"]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433],'
             'AUTHORITY["EPSG","4326"]]')
    put('wkt1', 'geographic.prj', wgs84)
    put('wkt1', 'utm.prj', 'PROJCS["WGS 84 / UTM zone 33N",' + wgs84 + ',PROJECTION["Transverse_Mercator"],'
        'PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",15],PARAMETER["scale_factor",0.9996],'
        'PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1],'
        'AXIS["Easting",EAST],AXIS["Northing",NORTH],AUTHORITY["EPSG","32633"]]')
    put('wkt1', 'compound.prj', 'COMPD_CS["WGS 84 + EGM96",' + wgs84 + ',VERT_CS["EGM96 height",'
        'VERT_DATUM["EGM96",2005],UNIT["metre",1]]]')
    put('wkt1', 'towgs84.prj', 'GEOGCS["DHDN",DATUM["Deutsches_Hauptdreiecksnetz",SPHEROID["Bessel 1841",'
        '6377397.155,299.1528128],TOWGS84[598.1,73.7,418.2,0.202,0.045,-2.455,6.7]],PRIMEM["Greenwich",0],'
        'UNIT["degree",0.0174532925199433]]')
    put('wkt1', 'local.prj', 'LOCAL_CS["Local Coordinates (m)",LOCAL_DATUM["Local Datum",0],UNIT["metre",1]]')
    put('wkt2', 'geographic.wkt', 'GEOGCRS["WGS 84",DATUM["World Geodetic System 1984",ELLIPSOID["WGS 84",'
        '6378137,298.257223563,LENGTHUNIT["metre",1]]],PRIMEM["Greenwich",0,ANGLEUNIT["degree",0.0174532925199433]],'
        'CS[ellipsoidal,2],AXIS["latitude",north,ORDER[1]],AXIS["longitude",east,ORDER[2]],'
        'ANGLEUNIT["degree",0.0174532925199433],ID["EPSG",4326]]')
    put('wkt2', 'projected.wkt', 'PROJCRS["WGS 84 / UTM zone 33N",BASEGEOGCRS["WGS 84",DATUM["World Geodetic '
        'System 1984",ELLIPSOID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0]],CONVERSION["UTM zone 33N",'
        'METHOD["Transverse Mercator",ID["EPSG",9807]],PARAMETER["Latitude of natural origin",0],'
        'PARAMETER["Longitude of natural origin",15,ANGLEUNIT["degree",0.0174532925199433]],'
        'PARAMETER["Scale factor at natural origin",0.9996,SCALEUNIT["unity",1]],'
        'PARAMETER["False easting",500000,LENGTHUNIT["metre",1]],PARAMETER["False northing",0]],'
        'CS[Cartesian,2],AXIS["easting",east],AXIS["northing",north],LENGTHUNIT["metre",1],ID["EPSG",32633]]')
    put('wkt2', 'compound.wkt', 'COMPOUNDCRS["x",GEOGCRS["WGS 84",DATUM["WGS 84",ELLIPSOID["WGS 84",6378137,'
        '298.257223563]],CS[ellipsoidal,2],ANGLEUNIT["degree",0.0174532925199433]],VERTCRS["EGM96 height",'
        'VDATUM["EGM96 geoid"],CS[vertical,1],AXIS["up",up],LENGTHUNIT["metre",1]]]')
    for name, text in [('utm', '+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs'),
                       ('longlat', '+proj=longlat +ellps=bessel +towgs84=598.1,73.7,418.2,0.202,0.045,-2.455,6.7'),
                       ('lcc', '+proj=lcc +lat_1=49 +lat_2=44 +lat_0=46.5 +lon_0=3 +x_0=700000 +y_0=6600000 '
                               '+ellps=GRS80 +units=m'),
                       ('stere', '+proj=stere +lat_0=90 +lon_0=0 +k=0.994 +a=6378137 +rf=298.257223563 '
                                 '+to_meter=0.3048'),
                       ('merc', '+proj=merc +a=6378137 +b=6378137 +lat_ts=0 +lon_0=0 +pm=madrid')]:
        put('proj4', name, text)


# ---- cameras ----

def cameras():
    put('calibration_xml', 'frame.xml', '<?xml version="1.0" encoding="UTF-8"?>\n<calibration>\n'
        '  <projection>frame</projection>\n  <width>6000</width>\n  <height>4000</height>\n  <f>4500.5</f>\n'
        '  <cx>10.25</cx>\n  <cy>-5.5</cy>\n  <b1>0.3</b1>\n  <k1>-0.05</k1>\n  <k2>0.01</k2>\n  <p1>1e-4</p1>\n'
        '  <date>2024-01-01T00:00:00Z</date>\n</calibration>\n')
    put('calibration_xml', 'fisheye.xml', '<calibration><projection>fisheye</projection><width>100</width>'
        '<height>80</height><fx>50</fx><fy>51</fy><cx>0</cx><cy>0</cy><k1>0.1</k1><k4>0.01</k4></calibration>')
    put('calibration_xml', 'opencv.xml', fixture('camera', 'formats', 'opencv.xml'))
    put('calibration_xml', 'rpc.xml', fixture('camera', 'satellite_rpc.xml'))
    keys = ['LINE_OFF: 4000', 'SAMP_OFF: 5000', 'LAT_OFF: 50.2', 'LONG_OFF: 30.5', 'HEIGHT_OFF: 200',
            'LINE_SCALE: 4000', 'SAMP_SCALE: 5000', 'LAT_SCALE: 0.05', 'LONG_SCALE: 0.08', 'HEIGHT_SCALE: 500']
    for name in ('LINE_NUM_COEFF', 'LINE_DEN_COEFF', 'SAMP_NUM_COEFF', 'SAMP_DEN_COEFF'):
        for i in range(1, 21):
            keys.append('%s_%d: %s' % (name, i, '1.0' if i == 1 or (i == 3 and 'NUM' in name) else '0.001'))
    put('rpc', 'text', b'\0' + ('\n'.join(keys) + '\n').encode())
    rpb = ['satId = "X";', 'BEGIN_GROUP = IMAGE', 'errBias = 1.0;', 'lineOffset = 4000;', 'sampOffset = 5000;',
           'latOffset = 50.2;', 'longOffset = 30.5;', 'heightOffset = 200;', 'lineScale = 4000;',
           'sampScale = 5000;', 'latScale = 0.05;', 'longScale = 0.08;', 'heightScale = 500;']
    for name in ('lineNumCoef', 'lineDenCoef', 'sampNumCoef', 'sampDenCoef'):
        values = ['+1.0' if i == 0 else '+1.0e-03' for i in range(20)]
        rpb.append('%s = (\n%s);' % (name, ',\n'.join(values)))
    rpb += ['END_GROUP = IMAGE', 'END;']
    put('rpc', 'rpb', b'\1' + ('\n'.join(rpb) + '\n').encode())
    dimap = ['<Dimap_Document><Rational_Function_Model><Global_RFM><Inverse_Model>']
    for name in ('LINE_NUM_COEFF', 'LINE_DEN_COEFF', 'SAMP_NUM_COEFF', 'SAMP_DEN_COEFF'):
        for i in range(1, 21):
            dimap.append('<%s_%d>%s</%s_%d>' % (name, i, '1' if i == 1 else '0.001', name, i))
    dimap.append('</Inverse_Model><RFM_Validity><LONG_SCALE>0.08</LONG_SCALE><LONG_OFF>30.5</LONG_OFF>'
                 '<LAT_SCALE>0.05</LAT_SCALE><LAT_OFF>50.2</LAT_OFF><HEIGHT_SCALE>500</HEIGHT_SCALE>'
                 '<HEIGHT_OFF>200</HEIGHT_OFF><SAMP_SCALE>5000</SAMP_SCALE><SAMP_OFF>5000</SAMP_OFF>'
                 '<LINE_SCALE>4000</LINE_SCALE><LINE_OFF>4000</LINE_OFF></RFM_Validity></Global_RFM>'
                 '</Rational_Function_Model></Dimap_Document>')
    put('rpc', 'dimap', b'\2' + ''.join(dimap).encode())


# ---- network ----

def network():
    lines = [
        {'id': 1, 'method': 'register', 'params': {'version': '0.1.0', 'name': 'node-1', 'capability': 3}},
        {'id': 2, 'result': {'state': 'inprogress', 'items': [{'name': 'a.tif', 'size': 10}]}},
        {'method': 'progress', 'params': {'progress': 12.5, 'time': 1700000000.5, 'memory': {'used': 1, 'peak': 2}}},
        {'id': 3, 'error': {'code': -32601, 'message': 'Method not found'}},
        {'samples': [{'time': 1.0, 'cpu': 0.5, 'memory': 100}], 'state': 'finished'},
    ]
    put('json_lines', 'session', '\n'.join(json.dumps(line) for line in lines) + '\n')
    put('json_lines', 'numbers', '{"id":18446744073709551615,"n":-9223372036854775808,"d":1e308}\n[1,2]\n"x"\n')

    def frame(payload, opcode, mask=None):
        head = bytes([0x80 | opcode])
        n = len(payload)
        bit = 0x80 if mask else 0
        if n < 126:
            head += bytes([bit | n])
        elif n < 65536:
            head += bytes([bit | 126]) + struct.pack('>H', n)
        else:
            head += bytes([bit | 127]) + struct.pack('>Q', n)
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            head += mask
        return head + payload

    put('websocket_frame', 'text', frame(b'{"id":1}', 1))
    put('websocket_frame', 'masked', frame(b'{"id":2,"method":"x"}', 1, b'\x01\x02\x03\x04'))
    put('websocket_frame', 'ping_then_text', frame(b'hi', 9) + frame(b'', 10) + frame(b'a' * 200, 1))
    put('websocket_frame', 'close', frame(b'\x03\xe8', 8))


# ---- documents ----

CHUNK_XML = ('<chunk version="2.3.2" label="Chunk 1" enabled="true">'
             '<sensors next_id="1"><sensor id="0" label="cam" type="frame"><resolution width="40" height="30"/>'
             '<calibration type="frame" class="adjusted"><resolution width="40" height="30"/><f>50</f><cx>0.5</cx>'
             '<k1>0.01</k1></calibration></sensor></sensors>'
             '<components next_id="1" active_id="0"><component id="0" label="Component 1"/></components>'
             '<cameras next_id="2" next_group_id="1"><group id="0" label="g" type="folder">'
             '<camera id="0" sensor_id="0" component_id="0" label="a.jpg"><transform>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1'
             '</transform></camera></group><camera id="1" sensor_id="0" label="b.jpg"/></cameras>'
             '<markers next_id="1"><marker id="0" label="point 1"><reference x="1" y="2" z="3" enabled="true"/>'
             '</marker></markers><scalebars next_id="0"/>'
             '<frames next_id="1"><frame id="0" path="0/frame.zip"/></frames>'
             '<reference>LOCAL_CS["Local Coordinates (m)",LOCAL_DATUM["Local Datum",0],UNIT["metre",1]]</reference>'
             '<region><center>0 0 0</center><size>1 1 1</size><R>1 0 0 0 1 0 0 0 1</R></region>'
             '<settings><property name="accuracy_tiepoints" value="1"/></settings>'
             '<meta><property name="Info/LastSavedSoftwareVersion" value="2.2.0"/></meta></chunk>')
FRAME_XML = ('<frame version="2.3.2"><cameras><camera camera_id="0"><photo path="../../a.jpg">'
             '<meta><property name="Exif/Make" value="Tavisol"/></meta></photo></camera></cameras>'
             '<markers><marker marker_id="0"><location camera_id="0" pinned="true" x="10" y="20"/></marker>'
             '</markers><tie_points path="tie_points.zip"/><depth_maps id="0" path="depth_maps/depth_maps.zip"/>'
             '<masks path="masks/masks.zip"/><thumbnails path="thumbnails/thumbnails.zip"/></frame>')


def documents():
    put('doc_xml', 'chunk.xml', b'\0' + CHUNK_XML.encode())
    put('doc_xml', 'frame.xml', b'\1' + FRAME_XML.encode())
    put('doc_xml', 'empty_chunk.xml', b'\0<chunk/>')
    sensor = ('<sensors><sensor id="0" label="s"><resolution width="40" height="30"/></sensor></sensors>'
              '<cameras><camera id="0" sensor_id="0"/></cameras>')
    contour = '2\n4\n3.0 2.0\n17.0 2.0\n17.0 9.0\n3.0 9.0\n4\n20.0 12.0\n31.0 12.0\n31.0 25.0\n20.0 25.0\n'
    archives = {
        'current': ('2.2.0', sensor + '<frames><frame id="0"><cameras><camera camera_id="0">'
                    '<thumbnail path="thumb0.jpg"/><mask path="mask0.contour"/></camera></cameras></frame></frames>',
                    {'thumb0.jpg': b'\xff\xd8\xff thumb', 'mask0.contour': contour.encode()}),
        'old': ('1.0.0', sensor, {}),
    }
    # Stored members as well, so that mutations reach the document text itself.
    for (name, (version, body, members)), (suffix, method) in itertools.product(
            archives.items(), [('', zipfile.ZIP_DEFLATED), ('_stored', zipfile.ZIP_STORED)]):
        name += suffix
        b = io.BytesIO()
        with zipfile.ZipFile(b, 'w', method) as z:
            z.writestr('doc.xml', '<document version="%s"><chunks next_id="1" active_id="0"><chunk id="0" '
                       'label="x">%s</chunk></chunks><meta/></document>' % (version, body))
            for member, data in members.items():
                z.writestr(member, data)
        put('project_archive', name + '.qlz', b.getvalue())
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_STORED) as z:
        z.writestr('doc.xml', '<document version="0.9.0"><chunk label="old"><cameras/></chunk></document>')
    put('project_archive', 'oldest.qlz', b.getvalue())


def keypoint_stream(points, dimension, classes, width, height, z=False, value=False):
    """A keypoint set in its stored form: the plain 40-byte header, or the 48-byte "KPTS" one with z or
    values; class sizes, points, values, descriptors."""
    out = b''
    if z or value:
        out += struct.pack('<III', 0x5354504B, 2 if value else 1, 2 if z else 1)
    else:
        out += struct.pack('<I', 0)
    out += struct.pack('<9I', (1 if z else 0) | (2 if value else 0), points, dimension, len(classes), 0, width,
                       height, 0, 0)
    out += struct.pack('<%dI' % len(classes), *classes)
    for i in range(points):
        out += struct.pack('<ff', i * 1.5, i * 0.5) + (struct.pack('<f', 2.0) if z else b'')
        out += struct.pack('<ff', 1.0 + i, 0.25)
    if value:
        out += b''.join(struct.pack('<d', i / 3) for i in range(points))
    out += bytes((i * 7) & 0xff for i in range(points * dimension))
    return out


def keypoints():
    put('keypoints', 'photo', keypoint_stream(3, 8, [2, 1], 640, 480))
    put('keypoints', 'cloud', keypoint_stream(2, 4, [2], 0, 0, z=True))
    put('keypoints', 'values', keypoint_stream(2, 4, [1, 1], 0, 0, z=True, value=True))
    put('keypoints', 'empty', keypoint_stream(0, 0, [], 10, 10))
    # A block: the index and one member per owner (cameras "c", their preselection sets "s", clouds "d").
    for name, method in [('block.zip', zipfile.ZIP_DEFLATED), ('block_stored.zip', zipfile.ZIP_STORED)]:
        b = io.BytesIO()
        with zipfile.ZipFile(b, 'w', method) as z:
            z.writestr('doc.xml', '<keypoint_block version="1.0.0">'
                       '<keypoints camera_id="0" keypoint_type="1" path="c0.kpt"/>'
                       '<keypoints camera_id="0" keypoint_type="1" preselection="true" path="s0.kpt"/>'
                       '<keypoints dense_cloud_id="2" keypoint_type="2" path="d2.kpt"/></keypoint_block>')
            z.writestr('c0.kpt', keypoint_stream(3, 8, [2, 1], 640, 480))
            z.writestr('s0.kpt', keypoint_stream(1, 8, [1], 160, 120))
            z.writestr('d2.kpt', keypoint_stream(2, 4, [2], 0, 0, z=True))
        put('keypoint_block', name, b.getvalue())


def selftest():
    put('selftest', 'harmless', 'nothing to see')
    put('selftest', 'crashing', 'CRASH here')


zips()
compressed()
texts()
geo_keys()
images()
raws()
crs()
cameras()
network()
documents()
keypoints()
selftest()
