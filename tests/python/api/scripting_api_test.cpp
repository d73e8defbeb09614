// The document classes of the scripting module, run as scripts in the API host (the registered tasks with
// fakes of the photo tasks), each script in a process of its own.

#include "python/api/script_runner.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace testing_support;

namespace {

// Checks the scripting module from the outside: a test writes a script into a temporary folder,
// runs it in a new process and compares what it prints. Most scripts run in the host with its fake
// photo tasks, so numbers and messages can be matched exactly; the ScriptRun tests start the
// program itself. Scripts catch the errors they expect and print them, so a nonzero status means
// an error they did not foresee. This script is the whole main job: add, match, align, save in
// both project forms and reopen.
const char kMainJob[] = R"(import Corvantis, glob, sys
paths = sorted(glob.glob('photo*.jpg'))
doc = Corvantis.Document()
ch = doc.addChunk()
seen = []
ch.addPhotos(paths, progress=lambda p: seen.append(p))
ch.matchPhotos()
ch.alignCameras()
print('progress', len(seen) > 0, all(isinstance(p, float) for p in seen))
for c in ch.cameras:
    print('camera', c.label, c.center is None, c.transform is None, c.enabled, c.sensor is not None, c.photo.path.endswith(c.label + '.jpg'))
print('points', len(ch.tie_points.points))
tp = ch.tie_points
first = tp.projections[ch.cameras[0]]
print('tracks', len(tp.tracks), tp.tracks[3].color, len(first), first[1].coord, first[1].track_id, ch.cameras[2] in tp.projections)
print('point', tp.points[2].coord, tp.points[2].valid, tp.points[2].track_id)
print('make', ch.cameras[0].photo.meta['Exif/Make'])
doc.save('p.qlx')
print('saved', doc.path.endswith('/p.qlx'), doc.read_only)
plain = Corvantis.Document()
plain.open('p.qlx')
print('project labels', [c.label for c in plain.chunks[0].cameras])
doc.save('p.qlz')
print('archive', doc.path.endswith('/p.qlz'))
other = Corvantis.Document()
other.open('p.qlz')
again = other.chunks[0]
for a, b in zip(ch.cameras, again.cameras):
    same = a.label == b.label
    if a.center is None:
        same = same and b.center is None
    else:
        same = same and max(abs(x - y) for x, y in zip(a.center, b.center)) < 1e-9
    print('reopened', same)
print('reopened chunks', len(other.chunks), len(again.cameras))
)";

}  // namespace

// With the host's fakes, three photos give two aligned cameras and one without a pose, so both
// cases pass through saving and reopening. The job saves first as p.qlx, with a p.files folder
// beside it, then as the single archive p.qlz, and doc.path follows each save.
TEST(ScriptingDocument, MainJobAlignsCamerasAndSavesAProjectThatReopens) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, kMainJob);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The task header lines belong on standard output, so the error stream of a good run is empty.
    EXPECT_EQ(run.err, "");
    // One header line per task, then what the script prints.
    EXPECT_NE(run.out.find("AddPhotos: "), std::string::npos) << run.out;
    // The leading line break pins the header to the start of a line. AddPhotos is looked up
    // without one, since its header may be the first thing printed.
    EXPECT_NE(run.out.find("\nMatchPhotos"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nAlignCameras"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("progress True True\n"), std::string::npos) << run.out;
    // The columns are label, centre missing, transform missing, enabled, has a sensor, and path
    // ends with the label. FakeAlignCameras skips the last camera, so photo2 alone shows True in
    // the two "missing" columns.
    EXPECT_NE(run.out.find("camera photo0 False False True True True\n"
                           "camera photo1 False False True True True\n"
                           "camera photo2 True True True True True\n"),
              std::string::npos)
        << run.out;
    // The numbers follow from the fakes: 12 tracks, track 3 coloured (3, 6, 9), and six
    // projections for camera 0, the second being track 2 at (12, 20). Camera 2 has no pose and no
    // entry in the projections. Point 2 is (2, 1, 2), shown with 1 as its fourth coordinate.
    EXPECT_NE(run.out.find("points 12\ntracks 12 (3, 6, 9) 6 Vector([12.0, 20.0]) 2 False\n"
                           "point Vector([2.0, 1.0, 2.0, 1.0]) True 2\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("saved True False\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("project labels ['photo0', 'photo1', 'photo2']\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("archive True\n"), std::string::npos) << run.out;
    // One line per camera pair: labels must match and centres agree within 1e-9, while the
    // unaligned photo2 must come back without a centre. The last line guards against zip() hiding
    // a lost camera, since it stops at the shorter list.
    EXPECT_NE(run.out.find("reopened True\nreopened True\nreopened True\nreopened chunks 1 3\n"), std::string::npos)
        << run.out;

    // The make the photo's metadata reports is the one exiftool reads from the file.
    ASSERT_TRUE(haveTool("exiftool"));
    // Three -s options make exiftool print the bare value and a line break. The text searched for
    // below therefore covers the whole "make" line, and a longer value would not match.
    const CommandResult make = runCommand("exiftool -s -s -s -Make " + dir.file("photo0.jpg"));
    EXPECT_NE(run.out.find("make " + make.output), std::string::npos) << run.out << make.output;

    // The project file and its document container read with Python's own XML and ZIP readers.
    const std::string reader = dir.file("read.py");
    // Standard library readers open the files here, so a mistake shared by the program's own
    // writer and reader would still show.
    writeFileBytes(reader,
                   "import sys, zipfile, xml.etree.ElementTree as ET\n"
                   "root = ET.parse(sys.argv[1] + '/p.qlx').getroot()\n"
                   "print(root.tag, root.get('path'))\n"
                   "with zipfile.ZipFile(sys.argv[1] + '/p.files/project.zip') as z:\n"
                   "    doc = ET.fromstring(z.read('doc.xml'))\n"
                   "    print(doc.tag, len(doc.findall('./chunks/chunk')))\n");
    const CommandResult read = runCommand(std::string(systemPython()) + " " + reader + " " + dir.path());
    EXPECT_EQ(read.exit_code, 0) << read.output;
    // The path attribute keeps the literal text {projectname} instead of "p". The container itself
    // is found under p.files, so the placeholder stands for the project file's name without its
    // extension.
    EXPECT_EQ(read.output, "document {projectname}.files/project.zip\ndocument 1\n");
}

// One script walks through a document that was never saved: its first state, the refused saves,
// identity, the chunk list, metadata and removal. Refused calls print the chunk count where a
// partial change could show, so the test also proves that a failure changes nothing.
TEST(ScriptingDocument, NewDocumentStateAndSaveRefusals) {
    TempDir dir;
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document(1, key=2)
print(repr(doc.path), repr(doc), doc.modified, doc.read_only)
doc.read_only = True
print(doc.read_only)
try:
    doc.save(chunks=None)
except TypeError as e:
    print('TypeError', e)
try:
    doc.save('x.qlx', chunks=[1])
except ValueError as e:
    print('ValueError', e)
try:
    hash(doc)
except TypeError:
    print('unhashable')
print(doc == doc, doc != Corvantis.Document())
ch = doc.addChunk()
doc.addChunk().label = 'second'
print([c.label for c in doc.chunks], doc.chunk == ch, doc.findChunk(ch.key) == ch, doc.findChunk(999))
try:
    doc.chunk = None
except TypeError as e:
    print('TypeError', e)
doc.chunks = list(reversed(doc.chunks))
print([c.label for c in doc.chunks])
try:
    doc.chunks = [Corvantis.Document().addChunk()]
except RuntimeError as e:
    print('RuntimeError', e, len(doc.chunks))
doc.meta['Info/Note'] = 'kept'
print(doc.meta['Info/Note'], 'Info/Note' in doc.meta, len(doc.meta) > 0)
copied = doc.meta.copy()
del doc.meta['Info/Note']
del doc.meta['missing']
print(doc.meta['Info/Note'], copied['Info/Note'], sorted(copied.keys()) == sorted(k for k, v in copied.items()))
for call in [lambda: doc.meta[1], lambda: doc.meta.__setitem__('k', None)]:
    try:
        call()
    except ValueError as e:
        print('ValueError', e)
stranger = Corvantis.Document().addChunk()
for items in [[doc.chunks[0], stranger], 'text', 5]:
    try:
        doc.remove(items)
    except ValueError as e:
        print('ValueError', e, len(doc.chunks))
doc.remove(stranger)
doc.sortChunks()
print([c.label for c in doc.chunks])
doc.remove(doc.chunks[1])
print([c.label for c in doc.chunks])
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Some lines are easy to misread. Setting read_only on an unsaved document leaves it False.
    // Reading or deleting a missing metadata key raises nothing and reads as None, while the
    // earlier copy keeps its value. A list holding a foreign chunk is refused whole, with 2 chunks
    // left, although its first element was valid; the same foreign chunk passed alone is ignored.
    // 'text' fails on its elements, 5 for not being a sequence.
    EXPECT_EQ(run.out,
              "'' <Document ''> True False\n"
              "False\n"
              "TypeError object is not a sequence\n"
              "ValueError value is not a Chunk object\n"
              "unhashable\n"
              "True True\n"
              "['Chunk 1', 'second'] True True None\n"
              "TypeError expected  Corvantis.Chunk object\n"
              "['second', 'Chunk 1']\n"
              "RuntimeError Unknown chunk 2\n"
              "kept True True\n"
              "None kept True\n"
              "ValueError value is not a string\n"
              "ValueError value is not a string\n"
              "ValueError sequence element is not a Chunk or Geoid object 2\n"
              "ValueError sequence element is not a Chunk or Geoid object 2\n"
              "ValueError item is not a Chunk or Geoid object 2\n"
              "['Chunk 1', 'second']\n"
              "['Chunk 1']\n");
}

// The lock is tested between real processes: the first script saves held.qlx, keeps the document
// open and starts a second host as its child. The child then opens the same project four times
// over the test's cases: plainly, read-only, and with the lock ignored.
TEST(ScriptingDocument, SecondProcessOpensReadOnlyWithAWarning) {
    TempDir dir;
    // The first process saves and holds the project while a second one opens it.
    const std::string second = dir.file("second.py");
    // The order matters. The plain open must meet the lock, its save goes to './held.qlx', another
    // spelling of the same path, and clearing read_only has to take the lock and fails. The open
    // with ignore_lock comes last because it really writes, changing the label the parent reads
    // afterwards.
    writeFileBytes(second,
                   "import Corvantis, sys\n"
                   "doc = Corvantis.Document()\n"
                   "doc.open(sys.argv[1])\n"
                   "print('read_only', doc.read_only)\n"
                   "try:\n"
                   "    doc.save('./' + sys.argv[1])\n"
                   "except IOError as e:\n"
                   "    print('IOError', e)\n"
                   "try:\n"
                   "    doc.read_only = False\n"
                   "except RuntimeError as e:\n"
                   "    print('RuntimeError', e)\n"
                   "quiet = Corvantis.Document()\n"
                   "quiet.open(sys.argv[1], read_only=True)\n"
                   "print('quiet', quiet.read_only)\n"
                   "forced = Corvantis.Document()\n"
                   "forced.open(sys.argv[1], ignore_lock=True)\n"
                   "forced.chunks[0].label = 'forced'\n"
                   "forced.save()\n"
                   "print('forced', forced.read_only)\n");
    // The host's path and the second script arrive as sys.argv[1] and sys.argv[2]. The child
    // inherits the temporary folder as its working directory, so the plain name held.qlx means the
    // same file in both processes.
    const ScriptResult run = runScript(dir, std::string(R"(import Corvantis, subprocess, sys
doc = Corvantis.Document()
doc.addChunk()
doc.save('held.qlx')
done = subprocess.run([sys.argv[1], '-r', sys.argv[2], 'held.qlx'], capture_output=True, text=True)
sys.stdout.write(done.stdout)
sys.stdout.write('stderr: ' + done.stderr)
again = Corvantis.Document()
again.open('held.qlx', read_only=True)
print('label', again.chunks[0].label)
)"),
                                       std::string(CORVANTIS_PYTHON_API_HOST) + " " + second);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // These lines must follow one another directly: the open succeeds but read-only, the save is
    // refused with IOError, and switching back to writing fails while the parent holds the
    // project.
    EXPECT_NE(run.out.find("read_only True\nIOError Document.save(): editing is disabled in read-only mode\n"
                           "RuntimeError Can't lock project for writing.\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("quiet True\n"), std::string::npos) << run.out;
    // The parent captures the child's error stream and writes it to its own output behind "stderr:
    // ". The warning must come right after that prefix, so nothing else may be printed to the
    // stream before it.
    EXPECT_NE(run.out.find("stderr: Document.open(): The document is opened in read-only mode because it is already "
                           "in use.\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("forced False\n"), std::string::npos) << run.out;
    // The parent reads the project again from disk after the child has ended, so this label proves
    // that the forced save reached the file.
    EXPECT_NE(run.out.find("label forced\n"), std::string::npos) << run.out;
    // Only the first open warns: the read-only one asked for it, the other ignored the lock.
    EXPECT_EQ(run.out.find("already in use"), run.out.rfind("already in use")) << run.out;
}

// A document with one chunk tries four files that cannot be opened. After each failure its chunk
// list and its empty path must be what they were, so opening may not clear the document before the
// new project has been read.
TEST(ScriptingDocument, FailedOpenLeavesTheDocumentAsItWas) {
    TempDir dir;
    // The three files fail at different depths: a wrong root element, XML cut off inside an
    // attribute, and a valid root without its path attribute. The fourth name, missing.qlx, is not
    // created at all.
    writeFileBytes(dir.file("bad.qlx"), "<notdocument/>");
    writeFileBytes(dir.file("cut.qlx"), "<document version=\"2.0.0\" path=\"{projectname}.files/pro");
    writeFileBytes(dir.file("nopath.qlx"), "<document version=\"2.0.0\"/>");
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document()
doc.addChunk().label = 'mine'
for name in ['bad.qlx', 'cut.qlx', 'nopath.qlx', 'missing.qlx']:
    try:
        doc.open(name)
        print('opened', name)
    except Exception as e:
        print(type(e).__name__, e)
    print([c.label for c in doc.chunks], doc.path)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The blank before the line break is part of the check: print() puts it between the list and
    // doc.path, which is still the empty string. Exact messages are required for bad.qlx and
    // nopath.qlx; the other two may word theirs freely.
    EXPECT_NE(run.out.find("RuntimeError Invalid project file\n['mine'] \n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("RuntimeError Missing files folder path\n['mine'] \n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("opened"), std::string::npos) << run.out;
    // Four failures, each followed by the unchanged chunk list.
    std::size_t count = 0;
    // Stepping on by one character after a match is enough, because the searched text cannot
    // overlap itself. The loop ends when find() returns npos.
    for (std::size_t at = run.out.find("['mine'] \n"); at != std::string::npos;
         at = run.out.find("['mine'] \n", at + 1))
        ++count;
    EXPECT_EQ(count, 4u) << run.out;
}

// Arguments are bound before a task starts. Wrong names, values, counts and progress objects must
// therefore fail without the task's header line, which would suggest that work had begun.
TEST(ScriptingProcessing, MethodsBindArgumentsAndReportFailuresBeforeTheHeader) {
    TempDir dir;
    const ScriptResult run = runScript(dir, R"(import Corvantis, inspect
Chunk = Corvantis.Chunk
names = ['addFrames', 'addPhotos', 'alignCameras', 'analyzeImages', 'buildContours', 'buildDem', 'buildDepthMaps',
  'buildModel', 'buildOrthomosaic', 'buildPanorama', 'buildPointCloud', 'buildSeamlines', 'buildTexture',
  'buildTiledModel', 'buildUV', 'calculatePointNormals', 'calibrateColors', 'calibrateReflectance', 'cleanModel',
  'cleanPointCloud', 'cleanTiePoints', 'colorizePointCloud', 'colorizeModel', 'convertImages', 'decimateModel',
  'detectFiducials', 'detectMarkers', 'detectPowerlines', 'exportCameras', 'exportMarkers', 'exportModel',
  'exportOrthophotos', 'exportPointCloud', 'exportRaster', 'exportReference', 'exportReport', 'exportShapes',
  'exportTexture', 'exportTiledModel', 'filterPointCloud', 'generateMasks', 'generatePrescriptionMap',
  'importCameras', 'importDepthImages', 'importMarkers', 'importModel', 'importPointCloud', 'importRaster',
  'importReference', 'importShapes', 'importTiledModel', 'importTrajectory', 'importVideo', 'matchPhotos',
  'optimizeCameras', 'pansharpenOrthomosaic', 'publishData', 'reduceOverlap', 'refineMarkers', 'refineModel',
  'removeLighting', 'smoothModel', 'smoothPointCloud', 'trackMarkers', 'transformRaster', 'triangulateTiePoints']
print('methods', len(names), [n for n in names if not callable(getattr(Chunk, n, None))])
print('document methods', callable(Corvantis.Document.alignChunks), callable(Corvantis.Document.mergeChunks))
doc = inspect.getdoc(Chunk.trackMarkers)
print(doc.splitlines()[0].startswith('trackMarkers('), doc.splitlines()[2])
print(doc.splitlines()[-2:])
ch = Corvantis.Document().addChunk()
for call in [lambda: ch.trackMarkers(FIRST_FRAME=1), lambda: ch.trackMarkers(first_frame='x'),
             lambda: ch.alignCameras(*range(60)), lambda: ch.alignCameras(progress=5),
             lambda: Corvantis.Document().alignChunks(progress=None), lambda: ch.trackMarkers()]:
    try:
        call()
    except Exception as e:
        print(type(e).__name__, e)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The script collects the names Chunk does not offer as a callable, so the empty list means
    // that all 66 exist. If one goes missing, its name appears in the output.
    EXPECT_NE(run.out.find("methods 66 []\ndocument methods True True\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("True Track marker projections through the frame sequence.\n"), std::string::npos)
        << run.out;
    // The last two docstring lines must describe the progress argument, which comes after the
    // task's own parameters.
    EXPECT_NE(run.out.find("[':arg progress: Progress callback.', ':type progress: Callable[[float], None]']\n"),
              std::string::npos)
        << run.out;
    // Argument names are case-sensitive: FIRST_FRAME is unknown, while first_frame is known and
    // fails on its value 'x'. The text stops at "takes at most " and goes on in the next check, so
    // the number of parameters may change without breaking the test.
    EXPECT_NE(run.out.find("NameError Invalid argument name: FIRST_FRAME\n"
                           "ValueError Invalid argument value: first_frame\n"
                           "TypeError function takes at most "),
              std::string::npos)
        << run.out;
    // Both progress=5 and progress=None are refused with the same message. Passing None is thus
    // not the same as leaving the argument out, as the last call of the script does.
    EXPECT_NE(run.out.find(" arguments (60 given)\nRuntimeError Progress is not a callable\n"
                           "RuntimeError Progress is not a callable\n"),
              std::string::npos)
        << run.out;
    // Every refusal came before a header line; the last call runs the placeholder, which has no work yet.
    EXPECT_EQ(run.out.find("AlignCameras"), std::string::npos) << run.out;
    // The search is case-sensitive and looks for the task name as the header writes it, not for
    // the method name alignChunks.
    EXPECT_EQ(run.out.find("AlignChunks"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("TrackMarkers"), std::string::npos) << run.out;
}

// KeyboardInterrupt does not derive from Exception in Python, so the script must name it to catch
// it. The test shows that it passes from the callback through the running C++ task and back to the
// script with its own type, instead of ending the process or turning into another error.
TEST(ScriptingProcessing, KeyboardInterruptInProgressReachesTheScript) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, R"(import Corvantis
ch = Corvantis.Document().addChunk()
def stop(p):
    raise KeyboardInterrupt
try:
    ch.addPhotos(['photo0.jpg', 'photo1.jpg'], progress=stop)
except KeyboardInterrupt:
    print('interrupted')
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("interrupted\n"), std::string::npos) << run.out;
}

// Reading user_calib gives an object bound to the sensor, so setting a field on it changes the
// sensor at once. copy() cuts that link, and the copy's values take effect when it is assigned
// back. The rest of the script checks projection, sensor copies and chunk settings in the same
// manner.
TEST(ScriptingSensor, CalibrationCopyChangesNothingUntilAssigned) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, R"(import Corvantis
ch = Corvantis.Document().addChunk()
ch.addPhotos(['photo0.jpg'])
sensor = ch.sensors[0]
print(sensor == ch.cameras[0].sensor, sensor.width, sensor.height)
calib = Corvantis.Calibration()
calib.f = 100
sensor.user_calib = calib
bound = sensor.user_calib
bound.cx = 2.5
print(sensor.user_calib.f, sensor.user_calib.cx)
copy = sensor.user_calib.copy()
copy.f = 321
print(sensor.user_calib.f)
sensor.user_calib = copy
print(sensor.user_calib.f)
try:
    bound.k1 = float('nan')
except ValueError as e:
    print('ValueError', e, sensor.user_calib.k1)
free = Corvantis.Calibration()
free.width, free.height, free.f, free.type = 100, 80, 120, Corvantis.Sensor.Type.Frame
pixel = free.project((0.1, 0.2, 1))
ray = free.unproject(pixel)
print(free.width, free.type == Corvantis.Sensor.Frame, abs(ray.x / ray.z - 0.1) < 1e-9, abs(ray.y / ray.z - 0.2) < 1e-9)
print(sensor.type == Corvantis.Sensor.Type.Frame, sensor.fixed)
sensor.type = Corvantis.Sensor.Type.Fisheye
sensor.pixel_width = 0.004
sensor.fixed = True
print(sensor.type == Corvantis.Sensor.Fisheye, sensor.pixel_width, sensor.fixed)
extra = ch.addSensor(sensor)
print(len(ch.sensors), extra != sensor, extra.pixel_width, len(ch.frames), len(ch.frames[0].cameras))
try:
    ch.addSensor(5)
except TypeError as e:
    print('TypeError', e)
ch.tiepoint_accuracy = 0.25
ch.camera_location_accuracy = (1, 2, 3)
ch.selected = True
print(ch.tiepoint_accuracy, ch.camera_location_accuracy, ch.selected, ch.frame.key, ch.markers, ch.model, ch.modified)
v = Corvantis.Vector([1, 2, 3])
v.z = 4
print(v, v.size, v.x)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Follow the focal length: 100 is assigned, the copy's 321 leaves the sensor at 100.0, and
    // assigning the copy makes it 321.0. The NaN for k1 is refused and the stored 0.0 stays. The
    // projection check compares x/z and y/z, since a ray is fixed only up to its length.
    // addSensor(sensor) yields a second sensor that takes over pixel_width 0.004.
    EXPECT_EQ(run.out,
              "AddPhotos: filenames = photo0.jpg\n"
              "True 64 48\n"
              "100.0 2.5\n"
              "100.0\n"
              "321.0\n"
              "ValueError value is not a number 0.0\n"
              "100 True True True\n"
              "True False\n"
              "True 0.004 True\n"
              "2 True 0.004 1 1\n"
              "TypeError expected  Corvantis.Sensor object\n"
              "0.25 Vector([1.0, 2.0, 3.0]) True 0 [] None True\n"
              "Vector([1.0, 2.0, 4.0]) 3 1.0\n");
}

// Covers task objects on their own, without the methods of Chunk: reading and writing parameters,
// encoding, creation by name, and apply(). The photos are needed because apply() really adds them
// to a chunk.
TEST(ScriptingTasks, TaskObjectsEncodeTheirParametersAndApplyToChunks) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, R"(import Corvantis, json
task = Corvantis.Tasks.MatchPhotos()
print(repr(task), task.encode(), task.encodeJSON(), task.name, task.target == Corvantis.Tasks.FrameTarget, task.workitem_count)
task.downscale = 4
task['keypoint_limit'] = 1000
for key, value in [('no_such_parameter', 5), ('downscale', 'many')]:
    try:
        task[key] = value
    except (NameError, ValueError) as e:
        print(type(e).__name__, e)
print(task['no_such_parameter'], task.downscale, sorted(task.encode().items()))
text = task.encodeJSON()
print(list(json.loads(text)) == sorted(json.loads(text)), json.loads(text) == task.encode())
task.downscale = 1
print(sorted(task.encode()))
other = Corvantis.Tasks.MatchPhotos()
other.decode(task.encode())
print(other.encode() == task.encode())
made = Corvantis.Tasks.createTask('MatchPhotos')
print(type(made) is Corvantis.Tasks.MatchPhotos, made is not Corvantis.Tasks.createTask('MatchPhotos'))
for name in ['SelectPoints', 5]:
    try:
        Corvantis.Tasks.createTask(name)
    except Exception as e:
        print(type(e).__name__, e)
add = Corvantis.Tasks.AddPhotos()
add.filenames = ['photo0.jpg', 'photo1.jpg']
ch = Corvantis.Document().addChunk()
seen = []
add.apply(ch, progress=lambda p: seen.append(p))
print(len(ch.cameras), len(seen) > 0 and all(isinstance(p, float) for p in seen))
try:
    add.apply(Corvantis.Document())
except AttributeError as e:
    print('AttributeError', e)
def stop(p):
    raise KeyboardInterrupt
try:
    add.apply(ch, progress=stop)
except KeyboardInterrupt:
    print('interrupted')
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // A new task encodes to an empty dictionary, since parameters that still have their default
    // value are left out.
    EXPECT_NE(run.out.find("<MatchPhotos> {} {} MatchPhotos True 1\n"), std::string::npos) << run.out;
    // Writing an unknown parameter raises NameError, but reading one gives None. The failed 'many'
    // leaves downscale at 4. After downscale is set to 1 it vanishes from the encoding, because 1
    // is its default, and only keypoint_limit remains. Decoding that dictionary into a new task
    // must give the same encoding again.
    EXPECT_NE(
        run.out.find("NameError Invalid argument name: no_such_parameter\n"
                     "ValueError Invalid argument value: downscale\n"
                     "None 4 [('downscale', 4), ('keypoint_limit', 1000)]\nTrue True\n['keypoint_limit']\nTrue\n"),
        std::string::npos)
        << run.out;
    // createTask() returns a new object on each call, so changing one task cannot alter another of
    // the same name. An unknown name and a value that is no string fail with different classes.
    EXPECT_NE(run.out.find("True True\nNameError Unsupported task: SelectPoints\nValueError value is not a string\n"),
              std::string::npos)
        << run.out;
    // Passing a Document raises AttributeError, and no header stands between that message and the
    // line before it. The next header belongs to the interrupted run, whose KeyboardInterrupt
    // reaches the script.
    EXPECT_NE(run.out.find("2 True\nAttributeError apply(): expected Chunk object as a parameter\n"
                           "AddPhotos: filenames = [photo0.jpg, photo1.jpg]\ninterrupted\n"),
              std::string::npos)
        << run.out;
    // Each run without a work item prints its header line once.
    std::size_t headers = 0;
    for (std::size_t at = run.out.find("AddPhotos: "); at != std::string::npos;
         at = run.out.find("AddPhotos: ", at + 1))
        ++headers;
    // Three apply() calls are made, but the one given a Document is refused before its header.
    // That leaves the complete run and the interrupted one.
    EXPECT_EQ(headers, 2u) << run.out;
}

// Changes to a camera's reference go straight into the camera, without assigning the reference
// back, and a refused value leaves the stored one alone. camera.calibration behaves differently
// from a sensor's user_calib: the script edits what it was given and the camera keeps its own
// value.
TEST(ScriptingCamera, ReferenceAndDeviceSettingsAreStoredAtOnce) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, R"(import Corvantis
app = Corvantis.app
app.gpu_mask = 2**32 + 3
print(app.gpu_mask)
try:
    app.gpu_mask = 'x'
except ValueError as e:
    print('ValueError', e, app.gpu_mask)
ch = Corvantis.Document().addChunk()
ch.addPhotos(['photo0.jpg'])
camera = ch.cameras[0]
print(camera.reference.location)
camera.reference.location = (1, 2, 3)
print(camera.reference.location, camera.reference.location_enabled)
for bad in [(1, 2), (1, 2, float('nan'))]:
    try:
        camera.reference.location = bad
    except Exception as e:
        print(type(e).__name__, camera.reference.location)
camera.reference.location = None
print(camera.reference.location, repr(camera), camera.key == ch.cameras[0].key, camera == ch.cameras[0])
camera.enabled = False
print(ch.cameras[0].enabled)
calib = camera.calibration
calib.f = 500
print(camera.calibration.f != 500, camera.width, camera.height, camera.chunk == ch, camera.orientation)
camera.calibration = calib
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The mask keeps the low 32 bits: 2**32 + 3 is stored as 3. The text 'x' is refused and the 3
    // stays. Setting a location on an empty reference also makes location_enabled read True.
    EXPECT_NE(run.out.find("3\nValueError value is not a number 3\nAddPhotos: filenames = "
                           "photo0.jpg\nNone\nVector([1.0, 2.0, 3.0]) True\n"),
              std::string::npos)
        << run.out;
    // Bad vectors fail whole: the stored location is the one before.
    EXPECT_NE(run.out.find(" Vector([1.0, 2.0, 3.0])\n"), std::string::npos) << run.out;
    // Assigning None clears the location. The first True of the last line says that setting f to
    // 500 on the returned calibration did not reach the camera; 64 and 48 are the size of the
    // fixture's photos.
    EXPECT_NE(run.out.find("None <Camera 'photo0'> True True\nFalse\nTrue 64 48 True 0\n"), std::string::npos)
        << run.out;
}

// Runs the program itself, not the host, in an environment stripped of the desktop services it
// might complain about. Any message printed by a library on the way would show up in one of the
// two captured streams.
TEST(ScriptRun, PrintsOnlyWhatTheScriptPrints) {
    TempDir dir;
    // No runtime folder and no reachable credential service: neither may add a line of its own.
    // The streams go through pipes, which stay open until every writer of the program's output is done.
    const std::string command = "cd " + dir.path() +
                                " && { env -u XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus "
                                "HOME=" +
                                dir.path() + " " CORVANTIS_PROGRAM " -r " + dataPath("python/print_abc.py") +
                                " 2>&3 | cat >out; } 3>&1 | cat >err";
    const CommandResult run = runCommand(command);
    // A pipeline returns the status of its last command, here the cat that writes err. The
    // comparisons of the two files below are what judge the script's run.
    ASSERT_EQ(run.exit_code, 0) << run.output << readFileBytes(dir.file("err"));
    // Standard output starts with the program's version header; the script's own line comes last.
    const CommandResult out =
        runCommand("tail -n 1 " + dir.file("out") + " | cmp - " + dataPath("python/print_abc.out"));
    // cmp exits with 0 when its inputs are identical byte for byte, line break included.
    EXPECT_EQ(out.exit_code, 0) << out.output << readFileBytes(dir.file("out"));
    // Qt prints a line starting with QStandardPaths when XDG_RUNTIME_DIR is not set. Only the last
    // line of the output is compared above, so such a line further up needs its own check.
    EXPECT_EQ(readFileBytes(dir.file("out")).find("QStandardPaths"), std::string::npos);
    // The error stream is compared as a whole, unlike standard output, so a single extra line from
    // any library fails the test.
    const CommandResult err = runCommand("cmp " + dir.file("err") + " " + dataPath("python/print_abc.err"));
    EXPECT_EQ(err.exit_code, 0) << err.output << readFileBytes(dir.file("err"));
}

// Repeats the basic save and open in the program itself, where Corvantis.app also has a document,
// a version and a title.
TEST(ScriptRun, TheProgramSavesAndOpensProjects) {
    TempDir dir;
    writeFileBytes(dir.file("project.py"), R"(import Corvantis
doc = Corvantis.Document()
doc.addChunk().label = 'site'
doc.save('p.qlx')
other = Corvantis.Document()
other.open('p.qlx')
print('labels', [c.label for c in other.chunks], other.read_only, Corvantis.app.document is not None)
print('application', Corvantis.app.version.count('.'), Corvantis.app.title != '')
Corvantis.app.releaseFreeMemory()
Corvantis.app.update()
)");
    // HOME points to the temporary folder, so the run neither reads nor changes the settings of
    // the user who starts the tests. Both streams are joined and drained by cat, which ends when
    // the last writer has closed the pipe.
    const CommandResult run =
        runCommand("cd " + dir.path() + " && HOME=" + dir.path() + " " CORVANTIS_PROGRAM " -r project.py 2>&1 | cat");
    // The first False is read_only: a second Document in the same process may open the project for
    // writing while the first still exists, unlike the second process in the lock test. The 2
    // counts the dots of a version with three parts.
    EXPECT_NE(run.output.find("labels ['site'] False True\napplication 2 True\n"), std::string::npos) << run.output;
}

// Vectors have a variable number of components, so the script tries the empty vector, resizing and
// operands of different sizes. It prints both the values and the exact class and text of the
// errors.
TEST(ScriptingVector, ComponentsSlicesAndArithmetic) {
    TempDir dir;
    const ScriptResult run = runScript(dir, R"(import Corvantis
V = Corvantis.Vector
e = V()
print(e.size, e.norm(), repr(e), bool(e))
v = V((1, 2, 3))
v.w = 5
print(v.w, v.size)
v.size = 4
v.w = 5
print(list(v), v[-1:], v[1:3])
for call in [lambda: v[-1], lambda: v['a'], lambda: v / 0, lambda: v + V((1, 2)), lambda: V.cross((1, 0), (0, 1, 0)),
             lambda: v.__setitem__(0, 'x')]:
    try:
        call()
    except Exception as e:
        print(type(e).__name__, e)
a = V((3, 4))
print(a.norm(), a * a, 2 * a, a * 2, a / 2, -a, V((0, 0, 0)).normalized(), V.cross((1, 0, 0), (0, 1, 0)))
b = a
a += V((1, 1))
print(b, a == V((4, 5)), a == b)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Three results differ from what lists would suggest. Setting w on a vector of size 3 is
    // ignored and reads 0.0, until size is 4. The index -1 is out of range, though the slice [-1:]
    // works. Equality means the same object: (4, 5) is not equal to another (4, 5), while b equals
    // a, because += changed the shared vector in place. Also, a * a is the dot product 9 + 16 =
    // 25, and normalising a zero vector gives zeros.
    EXPECT_EQ(run.out,
              "0 0.0 Vector([]) False\n"
              "0.0 3\n"
              "[1.0, 2.0, 3.0, 5.0] Vector([5.0]) Vector([2.0, 3.0])\n"
              "IndexError index out of range\n"
              "TypeError invalid index type\n"
              "ZeroDivisionError division by zero\n"
              "AttributeError different vector dimensions\n"
              "TypeError expected 3 component vector\n"
              "TypeError expected float value\n"
              "5.0 25.0 Vector([6.0, 8.0]) Vector([6.0, 8.0]) Vector([1.5, 2.0]) Vector([-3.0, -4.0]) "
              "Vector([0.0, 0.0, 0.0]) Vector([0.0, 0.0, 1.0])\n"
              "Vector([4.0, 5.0]) False True\n");
}

// The main job in the program itself, on three overlapping photos cut from one textured picture.
TEST(ScriptRun, MainJobAlignsPhotosAndReopensTheProject) {
    TempDir dir;
    const std::string photos = dir.file("photos.py");
    // The fixture's small photos are single colours and offer nothing to match, so this test makes
    // its own. A fixed seed gives the same noise on each run, and the blur turns single pixels
    // into patches. The crops are 320 pixels wide and start at 0, 40 and 80, so neighbours share
    // 280 pixels and the outer two 240.
    writeFileBytes(photos,
                   "import sys, numpy as np\n"
                   "from PIL import Image, ImageFilter\n"
                   "rng = np.random.default_rng(3)\n"
                   "big = Image.fromarray((rng.random((300, 500, 3)) * 255).astype(np.uint8))\n"
                   "big = big.filter(ImageFilter.GaussianBlur(1.5))\n"
                   "for i in range(3):\n"
                   "    big.crop((40 * i, 0, 40 * i + 320, 240)).save(sys.argv[1] + '/photo%d.jpg' % i, quality=95)\n");
    const CommandResult made = runCommand(std::string(systemPython()) + " " + photos + " " + dir.path());
    ASSERT_EQ(made.exit_code, 0) << made.output;
    // The script avoids fixed numbers of points, because real matching decides them. It keeps the
    // count from before saving and compares the reopened project with it.
    writeFileBytes(dir.file("e2e.py"), R"(import Corvantis, glob
doc = Corvantis.Document()
ch = doc.addChunk()
ch.addPhotos(sorted(glob.glob('photo*.jpg')))
ch.matchPhotos(keypoint_limit=2000, tiepoint_limit=500)
ch.alignCameras()
aligned = [c for c in ch.cameras if c.transform is not None]
print('aligned', len(aligned), all(c.center is not None for c in aligned),
      all(c.center is None for c in ch.cameras if c.transform is None))
count = len(ch.tie_points.points)
print('points', count > 0)
doc.save('p.qlx')
other = Corvantis.Document()
other.open('p.qlx')
again = other.chunks[0]
same = [a.label == b.label and (a.center is None) == (b.center is None) and
        (a.center is None or max(abs(x - y) for x, y in zip(a.center, b.center)) < 1e-9)
        for a, b in zip(ch.cameras, again.cameras)]
print('reopened', len(again.cameras), all(same), len(again.tie_points.points) == count)
)");
    const CommandResult run =
        runCommand("cd " + dir.path() + " && HOME=" + dir.path() + " " CORVANTIS_PROGRAM " -r e2e.py 2>&1 | cat");
    // All three photos must be aligned here, unlike in the host, whose fake leaves the last one
    // out. Aligned cameras need both a transform and a centre, and unaligned ones must have
    // neither.
    EXPECT_NE(run.output.find("aligned 3 True True\npoints True\n"), std::string::npos) << run.output;
    // A pair counts as the same when the labels match and the centres are both missing or within
    // 1e-9. The last True says that the number of tie points survived saving.
    EXPECT_NE(run.output.find("reopened 3 True True\n"), std::string::npos) << run.output;

    const std::string reader = dir.file("read.py");
    // As in the host's test, Python's own readers open the project file and the container. Both
    // XML files have the root element "document".
    writeFileBytes(reader,
                   "import sys, zipfile, xml.etree.ElementTree as ET\n"
                   "root = ET.parse(sys.argv[1] + '/p.qlx').getroot()\n"
                   "with zipfile.ZipFile(sys.argv[1] + '/p.files/project.zip') as z:\n"
                   "    doc = ET.fromstring(z.read('doc.xml'))\n"
                   "print(root.tag, doc.tag)\n");
    const CommandResult read = runCommand(std::string(systemPython()) + " " + reader + " " + dir.path());
    EXPECT_EQ(read.output, "document document\n");
}

// Tests three ways of duplicating content: a copy in memory, chunks appended to another document,
// and a save limited to some chunks. In each case the source document has to stay as it was.
TEST(ScriptingDocument, CopyAppendAndSaveAsACopy) {
    TempDir dir;
    const ScriptResult run = runScript(dir, R"(import copy, Corvantis
doc = Corvantis.Document()
doc.addChunk().label = 'north'
doc.addChunk().label = 'south'
twin = doc.copy()
twin.chunks[0].label = 'changed'
print([c.label for c in doc.chunks], [c.label for c in copy.deepcopy(doc).chunks], twin != doc)
other = Corvantis.Document()
other.addChunk().label = 'east'
seen = []
other.append(doc, chunks=[doc.chunks[1]], progress=seen.append)
print([c.label for c in other.chunks], other.chunk.label, seen[-1] if seen else None)
other.append(doc)
print([c.label for c in other.chunks])
try:
    other.append('not a document')
except TypeError as e:
    print('TypeError', e)
doc.save('a.qlx')
doc.save('b.qlx', chunks=[doc.chunks[0]])
b = Corvantis.Document()
b.open('b.qlx')
print([c.label for c in b.chunks], doc.path.endswith('a.qlx'))
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The task header and timing lines of the saves and the open are left out.
    std::string printed;
    // The filter drops lines holding "Project: path = " or " project in ". The timings differ from
    // run to run, and without them the remaining text can be compared exactly.
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Project: path = ") == std::string::npos && line.find(" project in ") == std::string::npos)
            printed += line + "\n";
    // Renaming a chunk of the copy leaves 'north' in the original. append() puts chunks at the end
    // and keeps 'east' active; without a chunk list it takes both chunks, so 'south' appears
    // twice. Saving with a chunk list writes a copy: doc.path still ends with a.qlx, whereas the
    // plain save of the main job moves the path.
    EXPECT_EQ(printed,
              "['north', 'south'] ['north', 'south'] True\n"
              "['east', 'south'] east 100.0\n"
              "['east', 'south', 'north', 'south']\n"
              "TypeError expected  Corvantis.Document object\n"
              "['north'] True\n");
}

// A network task names its targets by key instead of holding the objects. Tasks that work on
// frames fill the frames list with pairs of chunk and frame key, and tasks that work on chunks
// fill the chunks list.
TEST(ScriptingTasks, NetworkTasksTargetTheGivenObjects) {
    TempDir dir;
    const ScriptResult run = runScript(dir, R"(import Corvantis
t = Corvantis.NetworkTask()
print(repr(t.name), t.params, t.chunks, t.frames, t.gpu_support)
t.params['a'] = 1
print(t.params)
for attr, v in [('chunks', (1,)), ('params', []), ('name', 5), ('gpu_support', 'x')]:
    try:
        setattr(t, attr, v)
    except Exception as e:
        print(type(e).__name__, e)
doc = Corvantis.Document()
c1 = doc.addChunk()
c2 = doc.addChunk()
match = Corvantis.Tasks.MatchPhotos()
match.keypoint_limit = 50000
n = match.toNetworkTask([c1, c2])
print(type(n) is Corvantis.NetworkTask, n.name, n.params, n.chunks, n.frames)
print(match.toNetworkTask(doc).frames, match.toNetworkTask(c2.frame).frames, match.toNetworkTask().frames)
align = Corvantis.Tasks.AlignCameras()
print(align.toNetworkTask([c1, c2]).chunks, align.toNetworkTask(c2).chunks, align.toNetworkTask(doc).chunks)
for argument in [[], None, 'ab', 5, [c1, 3]]:
    try:
        match.toNetworkTask(argument)
    except Exception as e:
        print(type(e).__name__, e)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // MatchPhotos works on frames, so two chunks give (0, 0) and (1, 0), while AlignCameras gives
    // 0 and 1. Leaving the argument out gives no targets, but None and an empty list are errors.
    // 'ab' gets as far as its first character and fails there with TypeError, just as the 3 in the
    // list does. The params hold only the value that was set.
    EXPECT_EQ(run.out,
              "'' {} [] [] False\n{'a': 1}\n"
              "TypeError expected list value\nTypeError expected dict value\n"
              "ValueError value is not a string\nTypeError boolean value expected\n"
              "True MatchPhotos {'keypoint_limit': 50000} [] [(0, 0), (1, 0)]\n"
              "[(0, 0), (1, 0)] [(1, 0)] []\n"
              "[0, 1] [1] [0, 1]\n"
              "AttributeError toNetworkTask(): expected Document, Chunk or list of Chunks as a parameter\n"
              "AttributeError toNetworkTask(): expected Document, Chunk or list of Chunks as a parameter\n"
              "TypeError expected  Corvantis.Chunk object\n"
              "AttributeError toNetworkTask(): expected Document, Chunk or list of Chunks as a parameter\n"
              "TypeError expected  Corvantis.Chunk object\n");
}

// Puts settings of the wrong type, cleared coordinate systems and the identity of chunks and
// frames into one script, since none of them needs photos.
TEST(ScriptingChunk, SettingsCoordinateSystemsAndIdentity) {
    TempDir dir;
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document()
ch = doc.addChunk()
ch.crs = None
print(ch.crs is not None, ch.camera_crs, ch.marker_crs)
ch.camera_crs = ch.crs
print(ch.camera_crs is not None)
ch.camera_crs = None
print(ch.camera_crs)
for attr, v in [('crs', 5), ('euler_angles', 3), ('primary_channel', 'a'), ('image_brightness', 'x'), ('component', 4)]:
    try:
        setattr(ch, attr, v)
    except Exception as e:
        print(type(e).__name__, e)
ch.euler_angles = Corvantis.EulerAnglesOPK
print(ch.euler_angles == Corvantis.EulerAnglesOPK)
ch.image_brightness = 50
ch.primary_channel = 2
print(ch.image_brightness, ch.image_contrast, ch.primary_channel, ch.components, ch.component)
f = ch.frame
print(f == ch, hash(f) == hash(ch), int(f) == f.key)
ch.frame = 5
print(ch.frame == f)
other = doc.addChunk()
print(other == ch, other != ch, (other < ch) != (ch < other), hash(other) != hash(ch))
ch.tie_points = None
print(ch.tie_points)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Assigning None to crs still leaves a coordinate system, but camera_crs really becomes None.
    // Enumerations refuse plain integers. A chunk and its frame compare equal and share a hash.
    // Assigning 5 to ch.frame raises nothing and leaves the frame as it was. Of two chunks exactly
    // one sorts before the other, whichever it is.
    EXPECT_EQ(run.out,
              "True None None\nTrue\nNone\n"
              "TypeError expected  Corvantis.CoordinateSystem object\n"
              "TypeError value must be Corvantis.EulerAngles, not int\n"
              "TypeError integer value expected\nTypeError floating point value expected\n"
              "TypeError expected  Corvantis.Component object\n"
              "True\n50.0 100.0 2 [] None\nTrue True True\nTrue\nFalse True True True\nNone\n");
}

// Objects such as groups are made anew when the script reads them, so equality and hash must rest
// on the chunk and key behind them. The test also assigns a group from another chunk that has the
// same key.
TEST(ScriptingCamera, GroupsTypesAndComponents) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document()
ch = doc.addChunk()
ch.addPhotos(['photo0.jpg', 'photo1.jpg'])
g = ch.addCameraGroup()
print(g.type, int(g) == g.key, ch.camera_groups == [g], hash(ch.camera_groups[0]) == hash(g))
g.type = Corvantis.CameraGroup.Type.Station
g.label = 'station'
print(g.type, repr(ch.camera_groups[0]))
cam = ch.cameras[0]
print(cam.group, cam.type, cam.component, cam.layer_index, cam.rotation_covariance, cam.location_covariance)
cam.group = g
print(cam.group == g, ch.cameras[1].group)
other = doc.addChunk().addCameraGroup()
print(other.key == g.key, other == g, hash(other) == hash(g))
for attr, v in [('group', other), ('group', 3), ('type', 1)]:
    try:
        setattr(cam, attr, v)
    except Exception as e:
        print(type(e).__name__, e)
cam.type = Corvantis.Camera.Type.Keyframe
cam.group = None
print(cam.type, cam.group)
try:
    Corvantis.CameraGroup()
except TypeError:
    print('not made by scripts')
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The other chunk's group has the same key and hash but is not equal, so the key alone does
    // not identify a group. Assigning it is refused with RuntimeError, and a value that is no
    // group with TypeError. The cleared group at the end reads None again.
    EXPECT_NE(run.out.find("Corvantis.CameraGroup.Type.Folder True True True\n"
                           "Corvantis.CameraGroup.Type.Station <CameraGroup 'station'>\n"
                           "None Corvantis.Camera.Type.Regular None 0 None None\n"
                           "True None\nTrue False True\n"
                           "RuntimeError Camera group belongs to another chunk\n"
                           "TypeError expected  Corvantis.CameraGroup object\n"
                           "TypeError value must be Corvantis.Camera.Type, not int\n"
                           "Corvantis.Camera.Type.Keyframe None\nnot made by scripts\n"),
              std::string::npos)
        << run.out;
}

// Runs the fakes up to alignment to get twelve points, grades them by two criteria and selects by
// threshold. The filter is first used empty, where selectPoints() must do nothing instead of
// failing.
TEST(ScriptingTiePoints, FilterGradesSelectsAndRemovesPoints) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document()
ch = doc.addChunk()
ch.addPhotos(['photo0.jpg', 'photo1.jpg', 'photo2.jpg'])
ch.matchPhotos()
ch.alignCameras()
F = Corvantis.TiePoints.Filter
f = F()
print(f.values, f.min_value, f.max_value)
f.selectPoints(1.0)
print(F.ImageCount is F.Criterion.ImageCount, F.ReprojectionError == F.Criterion.ReprojectionError)
seen = []
f.init(ch, F.ImageCount, progress=seen.append)
print(len(f.values) == len(ch.tie_points.points), set(type(v) for v in f.values), f.min_value, len(seen) > 0)
f.selectPoints(f.max_value)
print(all(p.selected for p in ch.tie_points.points if p.valid))
f.resetSelection()
print(any(p.selected for p in ch.tie_points.points))
f.init(ch.tie_points, criterion=F.ProjectionAccuracy)
print(set(type(v) for v in f.values), f.min_value)
for points, criterion in [(5, F.ImageCount), (ch, 2)]:
    try:
        f.init(points, criterion)
    except TypeError as e:
        print('TypeError', e)
ch.cleanTiePoints(criterion=Corvantis.TiePoints.ImageCount, threshold=f.max_value + 1)
print(sum(p.valid for p in ch.tie_points.points))
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The type of the values depends on the criterion: integers for ImageCount, floats for
    // ProjectionAccuracy. A threshold equal to max_value selects every valid point, so the limit
    // itself is included. init() takes a chunk or its tie points, and the criterion must be the
    // enumeration, not the number 2.
    EXPECT_NE(run.out.find("[] 0.0 0.0\nTrue True\nTrue {<class 'int'>} 2 True\nTrue\nFalse\n{<class 'float'>} 0.0\n"
                           "TypeError expected  Corvantis.Chunk object\n"
                           "TypeError argument 2 must be Corvantis.TiePoints.Filter.Criterion, not int\n"),
              std::string::npos)
        << run.out;
    // The script adds up the valid flags instead of taking the length of the list, so the check
    // holds whether cleaned points are removed or only marked as invalid.
    EXPECT_NE(run.out.find("\n0\n"), std::string::npos) << run.out;
}

// Tie points can stand alone or belong to a chunk, and the script starts with a free one, which
// has no point list. The edits on the chunk's tie points then build on each other: the selection
// made by invertSelection() is what removeSelectedPoints() removes.
TEST(ScriptingTiePoints, CloudsCopyEditAndPick) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, R"(import Corvantis
t = Corvantis.TiePoints()
print(repr(t), t.points, t == t, t != Corvantis.TiePoints())
try:
    hash(t)
except TypeError:
    print('unhashable')
doc = Corvantis.Document()
ch = doc.addChunk()
ch.addPhotos(['photo0.jpg', 'photo1.jpg', 'photo2.jpg'])
ch.matchPhotos()
ch.alignCameras()
tp = ch.tie_points
print(repr(tp), tp == ch.tie_points)
tp.bands = ['Red', 'alpha', 'Green']
tp.data_type = Corvantis.DataType16u
print(tp.bands, tp.data_type)
c = tp.points[0].coord
p = Corvantis.Vector([c[0] / c[3], c[1] / c[3], c[2] / c[3]])
hit = tp.pickPoint(p + Corvantis.Vector([0, 0, 5]), p, 2)
print(max(abs(a - b) for a, b in zip(hit, p)) < 1e-4)
tp.cropSelectedTracks()
print(tp.track_count)
tp.invertSelection()
print(sum(p.selected for p in tp.points))
tp.removeSelectedPoints()
print(sum(p.valid for p in tp.points), tp.pickPoint(p + Corvantis.Vector([0, 0, 5]), p))
copied = tp.copy(keypoints=False)
print(copied != tp, copied.bands, copied.data_type)
for attr, value in [('bands', 5), ('data_type', 2)]:
    try:
        setattr(tp, attr, value)
    except TypeError as e:
        print('TypeError', e)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The point list of a free object is None, not an empty list, although its text says 0 points.
    EXPECT_NE(run.out.find("<TiePoints '0 points'> None True True\nunhashable\n"), std::string::npos) << run.out;
    // The band named 'alpha' is dropped from the list. The True is the pick test: a ray starting 5
    // above point 0 and aimed at it must return that point within 1e-4. The script divides by the
    // fourth coordinate first, because points are homogeneous. Cropping with nothing selected
    // keeps 12 tracks, and inverting the empty selection selects 12 points.
    EXPECT_NE(run.out.find("<TiePoints '12 points'> True\n['Red', 'Green'] Corvantis.DataType.DataType16u\n"
                           "True\n12\n12\n"),
              std::string::npos)
        << run.out;
    // After the selected points are removed, none is valid, and the same ray that hit before now
    // returns None.
    EXPECT_NE(run.out.find("\n12\n0 None\n"), std::string::npos) << run.out;
    // A copy without keypoints is a different object but takes over the bands and the data type.
    EXPECT_NE(run.out.find("True ['Red', 'Green'] Corvantis.DataType.DataType16u\n"
                           "TypeError object is not a sequence\n"
                           "TypeError value must be Corvantis.DataType, not int\n"),
              std::string::npos)
        << run.out;
}

// The reference of a sensor and the shutter of a camera are views: two objects read from the same
// owner show each other's changes. Free shutters and copies hold their own values until they are
// assigned.
TEST(ScriptingSensor, ReferenceAndShutterObjectsReadAndWriteTheirOwnerAtOnce) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, R"(import Corvantis, copy, math
ch = Corvantis.Document().addChunk()
ch.addPhotos(['photo0.jpg'])
sensor = ch.sensors[0]
ref = sensor.reference
other = sensor.reference
print(ref.location, ref.location_enabled, ref.location_accuracy)
ref.location_enabled = True
print(ref.location_enabled)
ref.location = (1, 2, 3)
print(other.location, other.location_enabled, other.enabled)
ref.location = None
print(ref.location, ref.location_enabled)
ref.accuracy = (0.5, 0.5, 0.5)
print(other.location_accuracy, other.rotation_accuracy)
for bad in [(1, 2), (1, 2, float('nan')), 'abc']:
    try:
        ref.rotation = bad
    except Exception as e:
        print(type(e).__name__, e, ref.rotation)
try:
    Corvantis.Sensor.Reference()
except TypeError as e:
    print('TypeError', e)
for bad in [None, 5]:
    try:
        sensor.reference = bad
    except TypeError as e:
        print('TypeError', e)
try:
    del sensor.reference
except TypeError as e:
    print('TypeError', e)
extra = ch.addSensor(sensor)
extra.reference = ref
print(extra.reference.location_accuracy)
print(sensor.rolling_shutter == Corvantis.Shutter.Model.Disabled, Corvantis.Shutter.Full == Corvantis.Shutter.Model.Full, int(Corvantis.Shutter.Full))
s = Corvantis.Shutter(1, x=2)
print(s.translation, s.rotation)
s.rotation = [[0, -1, 0], [1, 0, 0], [0, 0, 1]]
s.translation = (1, 2, 3)
print(s.rotation, s.translation)
camera = ch.cameras[0]
print(camera.shutter)
sensor.rolling_shutter = Corvantis.Shutter.Regularized
print(sensor.rolling_shutter == Corvantis.Shutter.Model.Regularized)
camera.shutter = s
bound = camera.shutter
twin = camera.shutter
bound.translation = (4, 5, 6)
print(twin.translation)
free = copy.deepcopy(bound)
free.translation = (7, 8, 9)
print(camera.shutter.translation, bound.copy().translation)
try:
    bound.translation = (1, 2)
except TypeError as e:
    print('TypeError', e, bound.translation)
try:
    camera.shutter = 3
except TypeError as e:
    print('TypeError', e)
camera.shutter = None
print(camera.shutter)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Of the three bad rotations, (1, 2) fails on its length, while NaN and the text 'abc' have
    // three elements and fail on the values; the rotation stays None each time. Deleting the
    // sensor's reference gives the same error as assigning a wrong type. In the shutter part, twin
    // shows the (4, 5, 6) set through bound, and the (7, 8, 9) given to the deep copy does not
    // reach the camera.
    EXPECT_EQ(run.out,
              "AddPhotos: filenames = photo0.jpg\n"
              // An enabled flag reads False while its part has no value; two objects share one record.
              "None False None\n"
              "False\n"
              "Vector([1.0, 2.0, 3.0]) True True\n"
              "None False\n"
              "Vector([0.5, 0.5, 0.5]) None\n"
              "TypeError expected 3 component vector None\n"
              "ValueError value is not a number None\n"
              "ValueError value is not a number None\n"
              "TypeError cannot create 'Reference' instances\n"
              "TypeError expected  Corvantis.Sensor.Reference object\n"
              "TypeError expected  Corvantis.Sensor.Reference object\n"
              "TypeError expected  Corvantis.Sensor.Reference object\n"
              "Vector([0.5, 0.5, 0.5])\n"
              "True True 63\n"
              // Free shutters: arguments ignored; each setter keeps the other part.
              "Vector([0.0, 0.0, 0.0]) Matrix([[1.0, 0.0, 0.0],\n"
              "       [0.0, 1.0, 0.0],\n"
              "       [0.0, 0.0, 1.0]])\n"
              "Matrix([[0.0, -1.0, 0.0],\n"
              "       [1.0, 0.0, 0.0],\n"
              "       [0.0, 0.0, 1.0]]) Vector([1.0, 2.0, 3.0])\n"
              // A camera without motion has no shutter; copies are free of the camera.
              "None\n"
              "True\n"
              "Vector([4.0, 5.0, 6.0])\n"
              "Vector([4.0, 5.0, 6.0]) Vector([4.0, 5.0, 6.0])\n"
              "TypeError expected 3 component vector Vector([4.0, 5.0, 6.0])\n"
              "TypeError expected  Corvantis.Shutter object\n"
              "None\n");
}

// Geoids have no key for scripts to compare, so the test adds one file twice and checks that
// removing one entry leaves the other, though both have the same path.
TEST(ScriptingDocument, GeoidsAreAddedListedAndRemovedByIdentity) {
    TempDir dir;
    // The script creates the grid files in the temporary folder, among them geoid.tif, which
    // loads, and plain.tif, which addGeoid() must refuse.
    const CommandResult grids = runCommand(std::string(systemPython()) + " " + dataPath("crs/make_grids.py") + " " +
                                           dir.path());
    ASSERT_EQ(grids.exit_code, 0) << grids.output;
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document()
empty = Corvantis.Geoid(1, a=2)
print(repr(empty), repr(empty.path), empty.width, empty.height)
try:
    empty.path = 'x'
except AttributeError as e:
    print('AttributeError')
print(doc.geoids)
doc.addGeoid('geoid.tif')
doc.addGeoid('geoid.tif')
gs = doc.geoids
print(len(gs), gs[0].path.endswith('geoid.tif'), gs[0].width, gs[0].height, repr(gs[0]), gs[0].authority)
h1, h2 = gs[0].horz_crs, gs[0].horz_crs
print(h1 is h2, h1 == h2)
try:
    doc.addGeoid('plain.tif')
except RuntimeError as e:
    print('RuntimeError', str(e).startswith("Can't load geoid: "), len(doc.geoids))
ch = doc.addChunk()
other = Corvantis.Document().addChunk()
try:
    doc.remove([gs[0], other])
except ValueError as e:
    print('ValueError', e, len(doc.geoids), len(doc.chunks))
doc.remove(gs[0])
print(len(doc.geoids), doc.geoids[0].path == gs[1].path)
doc.remove([gs[1], ch])
print(len(doc.geoids), len(doc.chunks))
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The comparison stops at the first "Warning" in the output. If there is none, find() returns
    // npos and substr() keeps the whole text. The grid size follows from its step: (8 - 4) / 0.25
    // + 1 = 17 columns and (53 - 50) / 0.25 + 1 = 13 rows. Reading horz_crs twice gives two
    // objects that are not equal. The list with a foreign chunk removes nothing, leaving 2 geoids
    // and 1 chunk.
    EXPECT_EQ(run.out.substr(0, run.out.find("Warning")),
              "<Geoid ''> '' 0 0\n"
              "AttributeError\n"
              "[]\n"
              // One file added twice is held twice; a grid of 4..8 by 50..53 degrees at a quarter degree.
              "2 True 17 13 <Geoid 'EGM96 geoid'> EPSG::5171\n"
              "False False\n"
              "RuntimeError True 2\n"
              "ValueError sequence element is not a Chunk or Geoid object 2 1\n"
              "1 True\n"
              "0 0\n");
}

// A vignetting object holds the coefficients of a polynomial, indexed by the pair of exponents of
// x and y. The first half of the script tests a free object, the second the list that belongs to a
// sensor.
TEST(ScriptingSensor, VignettingBandsAreIndexedByExponentsAndBoundToTheSensor) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, R"(import Corvantis, copy
v = Corvantis.Vignetting(1, x=2)
print(v[0, 0], len(v), v[3, 0], v[0, 3], v[2, 1], v[1, 2])
for key in [(2, 2), (4, 0), (-1, 0), (0.5, 0)]:
    try:
        v[key]
    except IndexError as e:
        print('IndexError', e)
for key in [0, (0, 0, 0)]:
    try:
        v[key]
    except TypeError as e:
        print('TypeError', e)
v[1, 1] = 0.25
try:
    v[1, 1] = 'x'
except TypeError as e:
    print('TypeError', e, v[1, 1])
try:
    del v[1, 1]
except TypeError as e:
    print('TypeError', e)
ch = Corvantis.Document().addChunk()
ch.addPhotos(['photo0.jpg'])
sensor = ch.sensors[0]
print(sensor.vignetting)
w = Corvantis.Vignetting()
w[0, 1] = 2.0
sensor.vignetting = [v, w]
bands = sensor.vignetting
print(len(bands), bands[0][1, 1], bands[1][0, 1])
bands[1][1, 0] = 0.5
print(sensor.vignetting[1][1, 0])
free = copy.deepcopy(bands[1])
free[1, 0] = 9.0
bands[1].copy()[1, 0] = 8.0
print(sensor.vignetting[1][1, 0], free[1, 0])
for bad in [5, [v, 3]]:
    try:
        sensor.vignetting = bad
    except (TypeError, ValueError) as e:
        print(type(e).__name__, e, len(sensor.vignetting))
sensor.vignetting = None
print(sensor.vignetting)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The exponents may add up to at most 3, which gives 4 + 3 + 2 + 1 = 10 coefficients. So (2,
    // 1) is valid, and (2, 2) and (4, 0) are out of range, as are negative and fractional
    // exponents. A key that is not a pair raises TypeError instead. Writing bands[1][1, 0] changes
    // the sensor through the list element. Assigning None empties the list.
    EXPECT_EQ(run.out,
              "0.0 10 0.0 0.0 0.0 0.0\n"
              "IndexError out of range index\n"
              "IndexError out of range index\n"
              "IndexError out of range index\n"
              "IndexError out of range index\n"
              "TypeError tuple must contain 2 indices\n"
              "TypeError tuple must contain 2 indices\n"
              "TypeError expected floating point value 0.25\n"
              "TypeError expected floating point value\n"
              "AddPhotos: filenames = photo0.jpg\n"
              "[]\n"
              "2 0.25 2.0\n"
              "0.5\n"
              // Copies are free of the sensor; a bad list changes nothing.
              "0.5 9.0\n"
              "TypeError object is not a sequence 2\n"
              "ValueError value is not a Vignetting object 2\n"
              "[]\n");
}

// Edits points, tracks and the selection of a chunk's tie points, saves, and reads the result back
// from a new document. Most checks compare with the counts taken at the start, so they do not
// depend on the number of points the fakes make.
TEST(ScriptingTiePoints, PointEditsAndSelectionEditsReachTheSavedProject) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, R"(import Corvantis, glob
doc = Corvantis.Document()
ch = doc.addChunk()
ch.addPhotos(sorted(glob.glob('photo*.jpg')))
ch.matchPhotos()
ch.alignCameras()
tp = ch.tie_points
n, tracks = len(tp.points), len(tp.tracks)
print('start', n > 3, tracks > 3)
tp.cropSelectedTracks()
print('crop nothing', len(tp.points) == n, len(tp.tracks) == tracks)
points = tp.points
points[0].selected = True
print('selected', points[0].selected, tp.points[0].selected)
points[1].coord = (1, 2, 3)
print('coord', tp.points[1].coord, tp.modified)
for bad in [(1, 2), (1, 2, float('nan'))]:
    try:
        points[1].coord = bad
    except (TypeError, ValueError) as e:
        print(type(e).__name__, e, tp.points[1].coord)
tp.invertSelection()
print('inverted', tp.points[0].selected, tp.points[2].selected)
tp.invertSelection()
tp.removeSelectedTracks()
print('removed', len(tp.tracks) == tracks - 1, len(tp.points) == n - 1)
print('copy', type(tp.copy(keypoints=False)).__name__)
doc.save('t.qlx')
again = Corvantis.Document()
again.open('t.qlx')
kept = again.chunk.tie_points.points
print('reopened', len(kept) == n - 1, list(kept[0].coord) == [1.0, 2.0, 3.0, 1.0])
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Cropping to an empty selection keeps every track; a bad coordinate writes nothing.
    EXPECT_NE(run.out.find("start True True\n"
                           "crop nothing True True\n"
                           "selected True True\n"
                           "coord Vector([1.0, 2.0, 3.0, 1.0]) True\n"
                           "TypeError expected 3 or 4 component vector Vector([1.0, 2.0, 3.0, 1.0])\n"
                           "ValueError value is not a number Vector([1.0, 2.0, 3.0, 1.0])\n"
                           "inverted False True\n"),
              std::string::npos)
        << run.out;
    // The second inversion brings back the selection of point 0 alone, so removing selected tracks
    // takes one track and, with it, one point.
    EXPECT_NE(run.out.find("removed True True\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("copy TiePoints\n"), std::string::npos) << run.out;
    // With the first point gone, the edited point has moved to the front of the list. Its
    // coordinates are whole numbers, so they can be compared exactly after reopening.
    EXPECT_NE(run.out.find("reopened True True\n"), std::string::npos) << run.out;
}

// A document that was saved before could skip parts it believes unchanged. The script therefore
// makes an edit after a save, checks that the document counts as modified, saves to the same path
// and reads the project again, once for points and once for a shutter.
TEST(ScriptingTiePoints, AnEditAfterTheFirstSaveReachesTheNextSave) {
    TempDir dir;
    writePhotos(dir);
    // Each edit alone, after a save: the next save must write it.
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document()
ch = doc.addChunk()
ch.addPhotos(['photo0.jpg', 'photo1.jpg', 'photo2.jpg'])
ch.matchPhotos()
ch.alignCameras()
ch.cameras[0].sensor.rolling_shutter = Corvantis.Shutter.Model.Full
doc.save('p.qlx')
tp = ch.tie_points
tp.invertSelection()
tp.removeSelectedPoints()
print('points before', sum(p.valid for p in tp.points), doc.modified)
doc.save()
again = Corvantis.Document()
again.open('p.qlx')
print('points after', sum(p.valid for p in again.chunks[0].tie_points.points))
shutter = Corvantis.Shutter()
shutter.translation = Corvantis.Vector([0.5, 0, 0])
ch.cameras[0].shutter = shutter
print('shutter before', doc.modified)
doc.save()
again = Corvantis.Document()
again.open('p.qlx')
print('shutter after', list(again.chunks[0].cameras[0].shutter.translation))
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The modified flag is read before the second save. It must turn True through an edit made on
    // the tie points, not on the document itself.
    EXPECT_NE(run.out.find("points before 0 True\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("points after 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("shutter before True\n"), std::string::npos) << run.out;
    // The value 0.5 is exact in binary, so the printed list can be compared as text after its trip
    // through the file.
    EXPECT_NE(run.out.find("shutter after [0.5, 0.0, 0.0]\n"), std::string::npos) << run.out;
}

// Reading ch.transform gives an object bound to the chunk, and two such objects share one value.
// copy() and deepcopy() give free ones. Translation, rotation and scale may each be missing, which
// reads as None.
TEST(ScriptingChunk, TransformIsAValueBoundToTheChunk) {
    TempDir dir;
    const ScriptResult run = runScript(dir, R"(import Corvantis, copy
t = Corvantis.ChunkTransform()
print(t.translation, t.rotation, t.scale, list(t.matrix) == list(Corvantis.Matrix.Diag([1, 1, 1, 1])))
t.scale = 2
print(t.translation, t.rotation, list(t.matrix) == list(Corvantis.Matrix.Diag([2, 2, 2, 1])))
t.matrix = [[2, 0, 0, 1], [0, 2, 0, 2], [0, 0, 2, 3], [0, 0, 0, 1]]
print(t.scale, list(t.translation), t.rotation is not None)
doc = Corvantis.Document()
ch = doc.addChunk()
a = ch.transform
b = ch.transform
b.translation = [1, 2, 3]
print(list(a.translation))
c = a.copy()
c.scale = 5
d = copy.deepcopy(a)
d.scale = 7
print(ch.transform.scale)
a.scale = 3
a.translation = None
print(ch.transform.scale, ch.transform.translation)
ch.transform = c
print(ch.transform.scale)
ch.transform = None
print(ch.transform.scale, ch.transform.translation)
try:
    a.translation = [float('inf'), 0, 0]
except RuntimeError as e:
    print('RuntimeError', e, ch.transform.translation)
for target, attr, value in [(t, 'scale', 'x'), (ch, 'transform', 5)]:
    try:
        setattr(target, attr, value)
    except TypeError as e:
        print('TypeError', e)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // A new transform has no parts, yet its matrix is the identity, and scale 2 alone gives the
    // diagonal 2, 2, 2, 1. Assigning a matrix splits it: scale 2 and translation (1, 2, 3). The
    // scales 5 and 7 set on copies leave the chunk's at None, until assigning c makes it 5.0. The
    // infinite translation is refused before it is stored.
    EXPECT_EQ(run.out,
              "None None None True\nNone None True\n2.0 [1.0, 2.0, 3.0] True\n[1.0, 2.0, 3.0]\nNone\n3.0 None\n5.0\n"
              "None None\nRuntimeError Infinite values in transform are not allowed None\n"
              "TypeError floating point value expected\nTypeError expected  Corvantis.ChunkTransform object\n");
}

// Regions follow the same rule as transforms: what ch.region returns is bound to the chunk, and
// copies are free. A region cannot be missing, however, so assigning None is an error here.
TEST(ScriptingChunk, RegionIsABoxBoundToTheChunk) {
    TempDir dir;
    const ScriptResult run = runScript(dir, R"(import Corvantis, copy
r = Corvantis.Region(1, 2, 3)
print(list(r.center), list(r.size), list(r.rot) == list(Corvantis.Matrix.Diag([1, 1, 1])))
ch = Corvantis.Document().addChunk()
a = ch.region
a.center = [1, 2, 3]
a.size = (4, -5, 6)
print(list(ch.region.center), list(ch.region.size))
c = a.copy()
c.center = [9, 9, 9]
d = copy.deepcopy(a)
d.size = [1, 1, 1]
v = a.center
v[0] = 100
print(list(ch.region.center), list(ch.region.size))
ch.region = c
print(list(ch.region.center))
for target, attr, value in [(a, 'center', [1, 2]), (a, 'rot', [[1, 0], [0, 1]]), (ch, 'region', None)]:
    try:
        setattr(target, attr, value)
    except TypeError as e:
        print('TypeError', e)
print(list(ch.region.center))
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Constructor arguments are ignored, and a negative size such as -5 is kept as given. Setting
    // v[0] to 100 changes nothing, because a.center returns a vector of its own; the centre has to
    // be assigned whole. The three refused values at the end leave the centre at 9, 9, 9.
    EXPECT_EQ(run.out,
              "[0.0, 0.0, 0.0] [0.0, 0.0, 0.0] True\n[1.0, 2.0, 3.0] [4.0, -5.0, 6.0]\n"
              "[1.0, 2.0, 3.0] [4.0, -5.0, 6.0]\n[9.0, 9.0, 9.0]\n"
              "TypeError expected 3 component vector\nTypeError expected 3x3 matrix\n"
              "TypeError expected  Corvantis.Region object\n[9.0, 9.0, 9.0]\n");
}

// Covers the free and the chunk's colour transform, with reset() and None as two ways back to the
// identity matrix.
TEST(ScriptingChunk, CirTransformResetsAndCalibratesThroughTheChunk) {
    TempDir dir;
    const ScriptResult run = runScript(dir, R"(import Corvantis
identity = list(Corvantis.Matrix.Diag([1, 1, 1]))
t = Corvantis.CirTransform()
print(list(t.coeffs) == identity)
t.coeffs = [[2, 0, -1], [0, 3, -1], [0, 0, 1]]
print(list(t.coeffs))
t.reset()
print(list(t.coeffs) == identity)
ch = Corvantis.Document().addChunk()
c = ch.cir_transform
print(list(c.coeffs) == identity)
c.coeffs = [[2, 0, -1], [0, 3, -1], [0, 0, 1]]
print(list(ch.cir_transform.coeffs))
k = c.copy()
k.coeffs = None
print(list(k.coeffs) == identity, list(ch.cir_transform.coeffs)[0])
for target in [k, c]:
    try:
        target.calibrate()
    except Exception as e:
        print(type(e).__name__, e)
print(list(ch.cir_transform.coeffs)[0])
try:
    c.coeffs = 5
except TypeError as e:
    print('TypeError', e)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Listing a 3x3 matrix gives nine numbers row by row, so element 0 is the 2.0 set in the first
    // row. calibrate() needs a chunk with an orthomosaic: the copy k fails for lack of a chunk,
    // and c, which is bound to one, for lack of the orthomosaic. Neither failure changes the
    // coefficients.
    EXPECT_EQ(run.out,
              "True\n[2.0, 0.0, -1.0, 0.0, 3.0, -1.0, 0.0, 0.0, 1.0]\nTrue\nTrue\n"
              "[2.0, 0.0, -1.0, 0.0, 3.0, -1.0, 0.0, 0.0, 1.0]\nTrue 2.0\n"
              "Exception Null chunk\nException Null orthomosaic\n2.0\nTypeError object is not a sequence\n");
}

// Marker groups follow the rules of camera groups: reading the list makes new objects that are
// equal and share a hash when they mean the same group.
TEST(ScriptingChunk, MarkerGroupsAreListedComparedAndRelabelled) {
    TempDir dir;
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document()
ch = doc.addChunk()
g = ch.addMarkerGroup()
g.label = 'group 1'
print(repr(g), ch.marker_groups == [g], hash(ch.marker_groups[0]) == hash(g), int(g) == g.key, g.selected)
other = doc.addChunk().addMarkerGroup()
print(other == g, other.key == g.key)
for attr, value in [('label', 5), ('selected', 'x')]:
    try:
        setattr(g, attr, value)
    except (TypeError, ValueError) as e:
        print(type(e).__name__, e)
try:
    Corvantis.MarkerGroup()
except TypeError:
    print('not made by scripts')
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The first groups of two chunks have the same key and still are not equal. The wrong types
    // are refused with different classes: ValueError for the label and TypeError for the flag.
    EXPECT_EQ(run.out,
              "<MarkerGroup 'group 1'> True True True False\nFalse True\n"
              "ValueError value is not a string\nTypeError boolean value expected\nnot made by scripts\n");
}

// A track interpolates between the poses of its keyframe cameras. The script sets two poses that
// differ only in x, 0 and 10, so the expected positions can be worked out by hand.
TEST(ScriptingChunk, CameraTracksHoldKeyframesAndInterpolateBetweenThem) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document()
ch = doc.addChunk()
print(ch.camera_track, ch.camera_tracks)
t = ch.addCameraTrack()
print(t.duration, t.field_of_view, t.smooth, t.loop, t.keyframes, t.chunk == ch, ch.camera_tracks == [t])
ch.camera_track = t
print(ch.camera_track == t, hash(ch.camera_track) == hash(t), int(t) == t.key)
ch.addPhotos(['photo0.jpg', 'photo1.jpg'])
a, b = ch.cameras
a.transform = Corvantis.Matrix([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
b.transform = Corvantis.Matrix([[1, 0, 0, 10], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
t.keyframes = [b, a]
print([c.key for c in t.keyframes] == [b.key, a.key])
t.keyframes = [a, b]
t.duration = 10
same = [list(t.interpolate(5))]
t.smooth = False
same.append(list(t.interpolate(5)))
print(same[0] == same[1], same[0][3], list(t.interpolate(20))[3])
t.loop = True
print(list(t.interpolate(10))[3])
for attr, value in [('keyframes', [a, 3]), ('duration', 'x')]:
    try:
        setattr(t, attr, value)
    except (TypeError, ValueError) as e:
        print(type(e).__name__, e)
t.meta['note'] = 'pass'
print(t.meta['note'])
ch.camera_track = None
print(ch.camera_track)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // These are the defaults of a new track: duration 30, field of view 30, smooth, not looping
    // and without keyframes. Adding a track does not need an existing one, and the script makes it
    // active itself.
    EXPECT_NE(run.out.find("None []\n30.0 30.0 True False [] True True\nTrue True True\n"), std::string::npos) << run.out;
    // Element 3 of the listed matrix is the x translation. At time 5 of 10 it is 5.0, with and
    // without smoothing. Time 20 lies past the end and stays at the last pose, 10.0; with loop on,
    // time 10 is the start again, 0.0. A keyframe list with a wrong element raises ValueError.
    EXPECT_NE(run.out.find("True\nTrue 5.0 10.0\n0.0\nValueError value is not a Camera object\n"
                           "TypeError floating point value expected\npass\nNone\n"),
              std::string::npos)
        << run.out;
}
