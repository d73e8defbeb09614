// What the document classes refuse: objects of other documents, progress that is no callable, frameless
// chunks, other spellings of a read-only project's path and damaged project data. Each refusal leaves the
// document as it was.

#include "python/api/script_runner.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace testing_support;

namespace {

// Saves a project with one chunk, then rewrites that chunk's record so that it has no frames.
const char kFramelessProject[] = R"(import Corvantis, zipfile
doc = Corvantis.Document()
doc.addChunk()
doc.save('p.qlx')
with zipfile.ZipFile('p.files/0/chunk.zip') as z:
    text = z.read('doc.xml').decode()
start, end = text.index('<frames'), text.index('</frames>') + len('</frames>')
with zipfile.ZipFile('p.files/0/chunk.zip', 'w') as z:
    z.writestr('doc.xml', text[:start] + '<frames next_id="0"/>' + text[end:])
)";

}  // namespace

// Two runs share one TempDir. The first leaves p.qlx with its chunk record rewritten to an empty
// frames element; the second opens it and makes six calls that need a frame. Each must raise, and
// the chunk object must stay usable afterwards, which the key and hash line shows.
TEST(ScriptingProcessing, AChunkWithoutFramesRefusesFrameWorkBeforeTheHeader) {
    TempDir dir;
    ASSERT_EQ(runScript(dir, kFramelessProject).status, 0);
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document()
doc.open('p.qlx', read_only=True)
ch = doc.chunks[0]
print('frames', len(ch.frames))
for call in [ch.buildDepthMaps, ch.matchPhotos, lambda: ch.matchPhotos(progress=5), lambda: ch.cameras,
             lambda: ch.frame, lambda: ch < doc.chunks[0]]:
    try:
        call()
        print('ran')
    except Exception as e:
        print(type(e).__name__, e)
print('key', int(ch), hash(ch) == hash(doc.chunks[0]))
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The seven lines are matched as one unbroken string, so a 'ran' line between them would fail
    // the test. The third refusal comes from matchPhotos(progress=5): it reports the null frame
    // and not the bad progress, so the frame is checked first.
    EXPECT_NE(run.out.find("frames 0\nException Null frame\nException Null frame\nException Null frame\n"
                           "Exception Null frame\nException Null frame\nException Null frame\n"),
              std::string::npos)
        << run.out;
    // Key and hash still answer: the chunk itself is there.
    EXPECT_NE(run.out.find("key 0 True\n"), std::string::npos) << run.out;
    // A task names itself in a header line when it starts. Neither name may occur in the output,
    // which shows that the refusal comes before the task announces any work.
    for (const char* header : {"BuildDepthMaps", "MatchPhotos"})
        EXPECT_EQ(run.out.find(header), std::string::npos) << header << "\n" << run.out;
}

// One target document takes all the refused appends in turn, and its chunk labels are printed
// after each. A chunk that slipped in during one call would therefore show up in every later list
// as well. The last append is the control: with a known chunk and a callable progress the same
// target accepts it.
TEST(ScriptingDocument, AppendAndSaveRefuseForeignChunksAndBadProgressWithoutChangingAnything) {
    TempDir dir;
    // In the 'mixed' case the valid chunk stands first in the list. An append that copied chunk by
    // chunk would already have taken 'mine' when it met the stranger, so the empty list proves
    // that the whole selection is checked before the first copy.
    const ScriptResult run = runScript(dir, R"(import Corvantis, os
doc = Corvantis.Document()
doc.addChunk().label = 'mine'
stranger = Corvantis.Document()
stranger.addChunk().label = 'stranger'
target = Corvantis.Document()
calls = [('progress None', lambda: target.append(doc, progress=None)),
         ('progress int', lambda: target.append(doc, progress=5)),
         ('chunks None', lambda: target.append(doc, chunks=None)),
         ('foreign', lambda: target.append(doc, chunks=[stranger.chunks[0]])),
         ('mixed', lambda: target.append(doc, chunks=[doc.chunks[0], stranger.chunks[0]])),
         ('save foreign', lambda: doc.save('part.qlx', chunks=[stranger.chunks[0]]))]
for name, call in calls:
    try:
        call()
        print(name, 'accepted')
    except Exception as e:
        print(name, type(e).__name__, e, [c.label for c in target.chunks])
print('written', os.path.exists('part.qlx'))
target.append(doc, chunks=[doc.chunks[0]], progress=lambda p: None)
print([c.label for c in target.chunks])
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The complete output is compared, so an extra line from the append would also fail here. On
    // the 'save foreign' line the list still belongs to target and not to the document being
    // saved; what shows that the save wrote no project file is the 'written False' line.
    EXPECT_EQ(run.out,
              "progress None RuntimeError Progress is not a callable []\n"
              "progress int RuntimeError Progress is not a callable []\n"
              "chunks None TypeError object is not a sequence []\n"
              "foreign RuntimeError Unknown chunk []\n"
              "mixed RuntimeError Unknown chunk []\n"
              "save foreign RuntimeError Unknown chunk []\n"
              "written False\n"
              "['mine']\n");
}

// The script text is a raw C++ literal, so the doubled backslash reaches Python unchanged and
// Python reduces it to one. The path that save and open receive is therefore site\p.qlx, and the
// listing looks for a file or folder whose name holds that single backslash.
TEST(ScriptingDocument, ReadOnlySaveKnowsItsProjectUnderOtherSpellings) {
    TempDir dir;
    // The loop tries five spellings of the opened path, and None stands for save() without an
    // argument. os.path.abspath does not resolve symbolic links, so the absolute spelling still
    // runs through 'link' and can be recognised only by following the link. Only IOError is
    // caught, so a refusal of another type would end the script.
    const ScriptResult run = runScript(dir, R"(import Corvantis, os
os.mkdir('site')
doc = Corvantis.Document()
doc.addChunk()
doc.save('site\\p.qlx')
print('backslashes', os.path.exists('site/p.qlx'), [n for n in os.listdir('.') if '\\' in n])
os.symlink('site', 'link')
doc = Corvantis.Document()
doc.open('site\\p.qlx', read_only=True)
print('opened', doc.path == os.path.abspath('site/p.qlx'))
for path in ['./site/p.qlx', 'site\\p.qlx', 'site/../site/p.qlx', 'link/p.qlx', os.path.abspath('link/p.qlx'), None]:
    try:
        doc.save(path) if path else doc.save()
        print('wrote', path)
    except IOError as e:
        print('IOError', e)
doc.save('copy.qlx')
print('copy', os.path.exists('copy.qlx'))
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Backslashes separate folders on every system.
    EXPECT_NE(run.out.find("backslashes True []\n"), std::string::npos) << run.out;
    // The document was opened with a backslash, yet its path must equal the absolute path written
    // the usual way. The spelling is thus normalised when the project is opened and not kept as
    // given.
    EXPECT_NE(run.out.find("opened True\n"), std::string::npos) << run.out;
    // One message is expected for each of the six entries in the script's path list, joined
    // without a gap. Whoever adds a spelling to that list must raise this count too.
    std::string refusals;
    for (int i = 0; i < 6; ++i) refusals += "IOError Document.save(): editing is disabled in read-only mode\n";
    EXPECT_NE(run.out.find(refusals), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("wrote "), std::string::npos) << run.out;
    // Read-only mode guards the project's own file and not the act of saving: the same document
    // may still be written to a different path.
    EXPECT_NE(run.out.find("copy True\n"), std::string::npos) << run.out;
}

// The first script saves one sound project in both forms and derives five damaged ones: an archive
// cut to half its bytes, a halved project.zip, XML that breaks off inside a tag, a missing chunk
// folder and a chunk path that climbs out of the data folder. The second script opens them one
// after another with a single document.
TEST(ScriptingDocument, DamagedProjectDataFailsTheOpenAndKeepsTheDocument) {
    TempDir dir;
    // A sound project and archive, then copies with their data cut short or replaced.
    const ScriptResult made = runScript(dir, R"(import Corvantis, shutil, zipfile
doc = Corvantis.Document()
doc.addChunk().label = 'saved'
doc.save('good.qlz')
doc.save('good.qlx')
data = open('good.qlz', 'rb').read()
open('cut.qlz', 'wb').write(data[:len(data) // 2])
for name in ['cutzip', 'badxml', 'nochunk', 'escape']:
    shutil.copytree('good.files', name + '.files')
    shutil.copy('good.qlx', name + '.qlx')
zipped = open('cutzip.files/project.zip', 'rb').read()
open('cutzip.files/project.zip', 'wb').write(zipped[:len(zipped) // 2])
with zipfile.ZipFile('badxml.files/project.zip', 'w') as z:
    z.writestr('doc.xml', '<document version="1.2.0"><chunks><chunk id=')
shutil.rmtree('nochunk.files/0')
# A chunk path that leaves the data folder, to a chunk that is there.
with zipfile.ZipFile('good.files/project.zip') as z:
    text = z.read('doc.xml').decode()
with zipfile.ZipFile('escape.files/project.zip', 'w') as z:
    z.writestr('doc.xml', text.replace('path="0/chunk.zip"', 'path="../good.files/0/chunk.zip"'))
)");
    // This has to hold before the second run means anything. If the fixture script stopped early,
    // the project files would be missing and their opens would fail for that reason instead of the
    // damage.
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    // The labels are read inside the try, so damage that came to light only while reading the
    // chunks would not count as opened. The same document finally opens good.qlx, which shows that
    // five failed opens neither spoiled it nor the sound project next to the damaged ones.
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document()
doc.addChunk().label = 'mine'
for name in ['cut.qlz', 'cutzip.qlx', 'badxml.qlx', 'nochunk.qlx', 'escape.qlx']:
    try:
        doc.open(name, read_only=True)
        labels = [c.label for c in doc.chunks]
        print('opened', name)
    except Exception as e:
        print('failed', name, type(e).__name__, [c.label for c in doc.chunks], repr(doc.path))
        print('message', e)
doc.open('good.qlx', read_only=True)
print('good', [c.label for c in doc.chunks])
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char* name : {"cut.qlz", "cutzip.qlx", "badxml.qlx", "nochunk.qlx", "escape.qlx"}) {
        const std::size_t at = run.out.find(std::string("failed ") + name + " ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << run.out;
        // The line is cut from 'failed' up to its newline, then compared from the first bracket
        // on. That skips the exception's type, which the test leaves open, and keeps the chunk
        // labels and the path, which must be those from before the open.
        const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
        EXPECT_EQ(line.substr(line.find('[')), "['mine'] ''") << line;
    }
    EXPECT_EQ(run.out.find("opened"), std::string::npos) << run.out;
    // The escaping path leads to a chunk that exists, so a mere lookup would succeed. Only this
    // message, which quotes the path as it stands in doc.xml, shows that the location itself was
    // the reason for the refusal.
    EXPECT_NE(run.out.find("message Path outside of the project folder: ../good.files/0/chunk.zip\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("good ['saved']\n"), std::string::npos) << run.out;
}

// The same values go in by two routes: as keyword arguments of the chunk method and as attributes
// of a task object that is printed and then applied. The user name is treated like the password
// and the token, while the title is an ordinary parameter that must stay visible.
TEST(ScriptingTasks, SecretParametersStayOutOfHeaderLinesAndReprs) {
    TempDir dir;
    // The script prints only the type of an exception and, at the end, the result of a comparison.
    // Printing a message or the password itself would put the searched text into the output by the
    // script's own doing and make the checks below meaningless.
    const ScriptResult run = runScript(dir, R"(import Corvantis
ch = Corvantis.Document().addChunk()
try:
    ch.publishData(username='surveyor', password='pa55-word', token='tok-4711', title='Survey')
except Exception as e:
    print(type(e).__name__)
task = Corvantis.Tasks.PublishData()
task.password = 'pa55-word'
task.token = 'tok-4711'
task.username = 'surveyor'
task.title = 'Survey'
print(repr(task))
try:
    task.apply(ch)
except Exception as e:
    print(type(e).__name__)
print(task.password == 'pa55-word')
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("PublishData: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Survey"), std::string::npos) << run.out;
    // The script may read back what it set; nothing printed on its behalf shows it.
    EXPECT_NE(run.out.find("True\n"), std::string::npos) << run.out;
    // Both streams are searched. The search is case sensitive, so the visible title 'Survey' does
    // not count as a hit for 'surveyor'.
    for (const char* secret : {"pa55-word", "tok-4711", "surveyor"}) {
        EXPECT_EQ(run.out.find(secret), std::string::npos) << secret << "\n" << run.out;
        EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << "\n" << run.err;
    }
}

// The threshold is half of the highest grade, so at least the worst point goes. The filter f is
// not initialised again; its values and maximum must nevertheless equal those of a fresh filter
// built after the removal, and the maximum must have dropped below the old one. Grades kept from
// before the removal would fail both comparisons.
TEST(ScriptingTiePoints, FilterGradesWhatIsLeftAfterARemoval) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, R"(import Corvantis
ch = Corvantis.Document().addChunk()
ch.addPhotos(['photo0.jpg', 'photo1.jpg', 'photo2.jpg'])
ch.matchPhotos()
ch.alignCameras()
F = Corvantis.TiePoints.Filter
f = F()
f.init(ch, F.ReprojectionError)
top = f.max_value
f.removePoints(top / 2)
points = ch.tie_points.points
print('removed', sum(not p.valid for p in points) > 0)
fresh = F()
fresh.init(ch, F.ReprojectionError)
print('same', f.values == fresh.values, f.max_value == fresh.max_value, f.max_value < top)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("removed True\nsame True True True\n"), std::string::npos) << run.out;
}

// Each case pairs a read with a write, wrapped in lambdas so that both happen inside the loop. The
// state before is kept as repr text, because a returned object that changed in place would change
// along with the value it is compared to.
TEST(ScriptingValues, WrongLengthAndNaNValuesWriteNothing) {
    TempDir dir;
    writePhotos(dir);
    // The matrix with a NaN is built outside the try, so constructing one is allowed and the
    // refusal belongs to the assignment. In 'reference accuracy nan' the bad value sits in the
    // middle: a setter that stored component by component would already have changed the first
    // one.
    const ScriptResult run = runScript(dir, R"(import Corvantis
ch = Corvantis.Document().addChunk()
ch.addPhotos(['photo0.jpg', 'photo1.jpg', 'photo2.jpg'])
ch.matchPhotos()
ch.alignCameras()
cam = ch.cameras[0]
nan = float('nan')
pose = Corvantis.Matrix([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, nan], [0, 0, 0, 1]])
cases = [
    ('chunk accuracy short', lambda: ch.camera_location_accuracy, lambda: setattr(ch, 'camera_location_accuracy', (1, 2))),
    ('chunk accuracy nan', lambda: ch.camera_location_accuracy, lambda: setattr(ch, 'camera_location_accuracy', (1, 2, nan))),
    ('chunk rotation accuracy long', lambda: ch.camera_rotation_accuracy, lambda: setattr(ch, 'camera_rotation_accuracy', (1, 2, 3, 4))),
    ('tie point accuracy nan', lambda: ch.tiepoint_accuracy, lambda: setattr(ch, 'tiepoint_accuracy', nan)),
    ('camera pose nan', lambda: cam.transform, lambda: setattr(cam, 'transform', pose)),
    ('reference rotation nan', lambda: cam.reference.rotation, lambda: setattr(cam.reference, 'rotation', (1, 2, nan))),
    ('reference accuracy nan', lambda: cam.reference.location_accuracy, lambda: setattr(cam.reference, 'location_accuracy', (1, nan, 3))),
    ('point short', lambda: ch.tie_points.points[0].coord, lambda: setattr(ch.tie_points.points[0], 'coord', (1, 2))),
    ('point nan', lambda: ch.tie_points.points[0].coord, lambda: setattr(ch.tie_points.points[0], 'coord', (1, 2, nan, 1))),
    ('region short', lambda: ch.region.size, lambda: setattr(ch.region, 'size', (1, 2))),
]
for name, read, write in cases:
    before = repr(read())
    try:
        write()
        print(name, 'accepted')
    except Exception as e:
        print(name, type(e).__name__, e, 'kept' if repr(read()) == before else 'changed')
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // A wrong number of components is a TypeError and a NaN of the right length is a ValueError.
    // The coordinate of a point takes three or four components, so the case 'point nan' passes the
    // length check with its four values and is stopped by the NaN.
    EXPECT_NE(run.out.find("chunk accuracy short TypeError expected 3 component vector kept\n"
                           "chunk accuracy nan ValueError value is not a number kept\n"
                           "chunk rotation accuracy long TypeError expected 3 component vector kept\n"
                           "tie point accuracy nan ValueError value is not a number kept\n"
                           "camera pose nan ValueError value is not a number kept\n"
                           "reference rotation nan ValueError value is not a number kept\n"
                           "reference accuracy nan ValueError value is not a number kept\n"
                           "point short TypeError expected 3 or 4 component vector kept\n"
                           "point nan ValueError value is not a number kept\n"
                           "region short TypeError expected 3 component vector kept\n"),
              std::string::npos)
        << run.out;
}

// Dropping the first document with del comes before the lock file is written by hand, so that the
// document does not hold the project any more. The next open finds the file and starts read-only;
// clearing read_only takes the lock, and setting it again after the save gives it up.
TEST(ScriptingDocument, ALockFileLeftByAnEndedProcessCanBeTakenOver) {
    TempDir dir;
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document()
doc.addChunk().label = 'first'
doc.save('p.qlx')
del doc
# What a process that ended without unlocking leaves behind: the file, with nobody holding it.
open('p.files/lock', 'w').write('elsewhere/someone')
doc = Corvantis.Document()
doc.open('p.qlx')
print('opened', doc.read_only)
doc.read_only = False
print('taken', doc.read_only, open('p.files/lock').read() != 'elsewhere/someone')
doc.chunks[0].label = 'second'
doc.save()
doc.read_only = True
print('released', doc.read_only)
check = Corvantis.Document()
check.open('p.qlx', read_only=True)
print('label', check.chunks[0].label)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("opened True\n"), std::string::npos) << run.out;
    // The first value says that the document became writable, the second that the text of the lock
    // file was replaced. Together they show a real takeover and not just a changed flag.
    EXPECT_NE(run.out.find("taken False True\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("released True\n"), std::string::npos) << run.out;
    // The label is read by another document from disk, so it proves that the save after the
    // takeover reached the project.
    EXPECT_NE(run.out.find("label second\n"), std::string::npos) << run.out;
    // The script goes on after the read-only fallback; the notice about it goes to the error
    // stream and raises nothing.
    EXPECT_NE(run.err.find("already in use"), std::string::npos) << run.err;
}

// A setter that changed the sensor without marking it would be dropped by the next save of an opened project.
TEST(ScriptingSensor, SetterChangesReachTheNextSaveOfAnOpenedProject) {
    TempDir dir;
    writePhotos(dir);
    // The project is saved first and then opened by a new document, so the setters work on a
    // loaded sensor and not on one just created. Pixel width and height get different values so
    // that a swap would show. The result is read through a third document, after the second has
    // been dropped.
    const ScriptResult run = runScript(dir, R"(import Corvantis
doc = Corvantis.Document()
doc.addChunk().addPhotos(['photo0.jpg'])
doc.save('p.qlx')
doc = Corvantis.Document()
doc.open('p.qlx')
s = doc.chunks[0].sensors[0]
s.label = 'relabelled'
s.pixel_width = 0.004
s.pixel_height = 0.005
s.focal_length = 8.5
s.fixed = True
s.type = Corvantis.Sensor.Type.Fisheye
c = Corvantis.Calibration()
c.width, c.height, c.f, c.k1 = 64, 48, 77, 0.125
s.user_calib = c
s.reference.location = (1, 2, 3)
s.reference.enabled = True
s.rolling_shutter = Corvantis.Shutter.Model.Full
s.meta['Info/Note'] = 'kept'
doc.save()
del doc
again = Corvantis.Document()
again.open('p.qlx', read_only=True)
t = again.chunks[0].sensors[0]
print('sensor', t.label, t.pixel_width, t.pixel_height, t.focal_length, t.fixed, t.type == Corvantis.Sensor.Fisheye)
print('calib', t.user_calib.f, t.user_calib.k1)
print('parts', t.reference.location, t.reference.enabled, t.rolling_shutter == Corvantis.Shutter.Model.Full, t.meta['Info/Note'])
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Numbers come back as floats, so the focal length set as 77 prints as 77.0 and the location
    // as a Vector of floats. The sensor type is set through Sensor.Type and compared through
    // Sensor, which must name the same value.
    EXPECT_NE(run.out.find("sensor relabelled 0.004 0.005 8.5 True True\ncalib 77.0 0.125\n"
                           "parts Vector([1.0, 2.0, 3.0]) True True kept\n"), std::string::npos)
        << run.out;
}
