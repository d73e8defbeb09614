"""Photos to aligned cameras: the first job of every project.

    corvantis -r examples/align_photos.py PHOTO_FOLDER PROJECT.qlx [--csv cameras.csv]

Adds every photo of PHOTO_FOLDER to a new chunk, matches the photos, aligns the cameras (default parameters
throughout) and saves the project. With --csv it writes one row per photo: label, aligned (yes/no), centre
x y z and yaw pitch roll in degrees (empty for cameras that did not align). The last line printed is a
summary: photos, cameras aligned, tie points, RMS reprojection error in pixels and seconds per stage.

Files that are not photos (other extensions, empty files, second copies of one photo) are skipped with a
line that says why; photos the program cannot open are reported by the photo import. A missing folder or a
project path that cannot be written ends the job with exit code 1 before any work. Ctrl-C ends the job and
leaves the project as it was before the run: nothing is written before the last stage has finished.
"""

import argparse
import csv
import hashlib
import math
import os
import sys
import time

import Corvantis

PHOTO_EXTENSIONS = {
    ".jpg", ".jpeg", ".jpe", ".tif", ".tiff", ".png", ".exr", ".dng", ".cr2", ".bmp", ".pgm", ".ppm",
}


def fail(message):
    print("Error: " + message, file=sys.stderr)
    sys.exit(1)


def parse_arguments():
    parser = argparse.ArgumentParser(
        prog="align_photos.py",
        description="Adds the photos of a folder to a new project, matches and aligns them, and saves it.")
    parser.add_argument("photo_folder", help="folder that holds the photos")
    parser.add_argument("project", help="project to write (.qlx or .qlz)")
    parser.add_argument("--csv", dest="csv_path", help="file to write one row per camera to")
    return parser.parse_args(sys.argv[1:])


def check_writable(path, what):
    """Fails unless a file can be created or replaced at path (its folder must exist)."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        fail("cannot write the %s %s: the folder %s does not exist" % (what, path, folder))
    if os.path.isdir(path):
        fail("cannot write the %s %s: it is a folder" % (what, path))
    target = path if os.path.exists(path) else folder
    if not os.access(target, os.W_OK):
        fail("cannot write the %s %s: permission denied" % (what, path))


def list_photos(folder):
    """The photo files of the folder in name order, and the files skipped with the reason."""
    photos, skipped, seen = [], [], {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        if os.path.splitext(name)[1].lower() not in PHOTO_EXTENSIONS:
            skipped.append((name, "not a photo file"))
            continue
        if os.path.getsize(path) == 0:
            skipped.append((name, "the file is empty"))
            continue
        digest = hashlib.sha256()
        with open(path, "rb") as stream:
            for block in iter(lambda: stream.read(1 << 20), b""):
                digest.update(block)
        key = digest.hexdigest()
        if key in seen:
            skipped.append((name, "same content as " + seen[key]))
            continue
        seen[key] = name
        photos.append(path)
    return photos, skipped


class Progress:
    """Prints a stage's progress in steps of 10 %, so that long stages never leave the terminal silent."""

    def __init__(self, stage):
        self.stage = stage
        self.shown = -1
        self.interactive = getattr(sys.stdout, "isatty", lambda: False)()

    def __call__(self, percent):
        step = int(max(0.0, min(100.0, percent)) // 10) * 10
        if step <= self.shown:
            return
        self.shown = step
        if self.interactive:
            sys.stdout.write("\r%s: %3d%%" % (self.stage, step))
            if step == 100:
                sys.stdout.write("\n")
        else:
            sys.stdout.write("%s: %d%%\n" % (self.stage, step))
        sys.stdout.flush()

    def finish(self):
        if self.shown < 100:
            self(100.0)


def run_stage(name, seconds, work):
    progress = Progress(name)
    start = time.monotonic()
    result = work(progress)
    progress.finish()
    seconds[name] = time.monotonic() - start
    return result


def matrix_rows(matrix, size):
    return [[float(matrix[r, c]) for c in range(size)] for r in range(size)]


def yaw_pitch_roll(rotation):
    """Yaw, pitch and roll in degrees of a camera-to-world rotation (rows), the program's own convention."""
    r = rotation
    pitch = math.degrees(math.asin(max(-1.0, min(1.0, r[2][1]))))
    if abs(r[2][1]) > 0.9999:
        roll = 0.0
        a = math.degrees(math.atan2(r[1][0], r[0][0]))
    else:
        roll = math.degrees(math.atan2(-r[2][0], r[2][2]))
        a = math.degrees(math.atan2(-r[0][1], r[1][1]))
    yaw = 360.0 - a if a > 0 else -a
    return yaw, pitch, roll


def camera_rotation(transform):
    """The rotation part of a camera transform (rows), with the transform's scale divided out."""
    t = matrix_rows(transform, 4)
    scale = math.sqrt(sum(t[r][0] ** 2 for r in range(3)))
    return [[t[r][c] / scale for c in range(3)] for r in range(3)]


def project(camera, world):
    """Pixel coordinates of a point of the chunk in a frame camera, with the camera's own distortion."""
    t = matrix_rows(camera.transform, 4)
    d = [world[i] - t[i][3] for i in range(3)]
    # The transform is a rotation times a scale: its inverse rotation is its transpose over the scale squared.
    s2 = sum(t[r][0] ** 2 for r in range(3))
    x, y, z = (sum(t[r][c] * d[r] for r in range(3)) / s2 for c in range(3))
    if z <= 0:
        return None
    x, y = x / z, y / z
    c = camera.calibration
    r2 = x * x + y * y
    radial = 1 + r2 * (c.k1 + r2 * (c.k2 + r2 * (c.k3 + r2 * c.k4)))
    xd = x * radial + (c.p1 * (r2 + 2 * x * x) + 2 * c.p2 * x * y)
    yd = y * radial + (c.p2 * (r2 + 2 * y * y) + 2 * c.p1 * x * y)
    u = c.width * 0.5 + c.cx + xd * (c.f + c.b1) + yd * c.b2
    v = c.height * 0.5 + c.cy + yd * c.f
    return u, v


def reprojection_rms(chunk):
    """RMS in pixels of the tie point projections of the aligned cameras."""
    tie_points = chunk.tie_points
    if tie_points is None:
        return None
    coords = {}
    for point in tie_points.points:
        if point.valid:
            coords[point.track_id] = (point.coord[0], point.coord[1], point.coord[2])
    total, count = 0.0, 0
    for camera in chunk.cameras:
        if camera.transform is None:
            continue
        for projection in tie_points.projections[camera]:
            world = coords.get(projection.track_id)
            if world is None:
                continue
            predicted = project(camera, world)
            if predicted is None:
                continue
            du = predicted[0] - projection.coord[0]
            dv = predicted[1] - projection.coord[1]
            total += du * du + dv * dv
            count += 1
    return math.sqrt(total / count) if count else None


def write_csv(path, chunk):
    with open(path, "w", newline="", encoding="utf-8") as stream:
        writer = csv.writer(stream)
        writer.writerow(["label", "aligned", "x", "y", "z", "yaw", "pitch", "roll"])
        for camera in chunk.cameras:
            if camera.transform is None:
                writer.writerow([camera.label, "no", "", "", "", "", "", ""])
                continue
            centre = camera.center
            yaw, pitch, roll = yaw_pitch_roll(camera_rotation(camera.transform))
            writer.writerow([camera.label, "yes"] + ["%.9f" % centre[i] for i in range(3)] +
                            ["%.6f" % yaw, "%.6f" % pitch, "%.6f" % roll])


def main():
    args = parse_arguments()
    if not os.path.isdir(args.photo_folder):
        fail("the photo folder %s does not exist" % args.photo_folder)
    if os.path.splitext(args.project)[1].lower() not in (".qlx", ".qlz"):
        fail("the project path %s must end in .qlx or .qlz" % args.project)
    check_writable(args.project, "project")
    if args.csv_path:
        check_writable(args.csv_path, "camera file")

    photos, skipped = list_photos(args.photo_folder)
    for name, reason in skipped:
        print("Skipped %s: %s" % (name, reason))
    if not photos:
        fail("the folder %s holds no photos" % args.photo_folder)

    started = time.monotonic()
    seconds = {}
    document = Corvantis.Document()
    chunk = document.addChunk()
    try:
        run_stage("Adding photos", seconds, lambda progress: chunk.addPhotos(photos, progress=progress))
        added = {os.path.abspath(camera.photo.path) for camera in chunk.cameras if camera.photo is not None}
        for path in photos:
            if os.path.abspath(path) not in added:
                print("Skipped %s: the photo could not be opened" % os.path.basename(path))
        run_stage("Matching photos", seconds, lambda progress: chunk.matchPhotos(progress=progress))
        run_stage("Aligning cameras", seconds, lambda progress: chunk.alignCameras(progress=progress))
        run_stage("Saving project", seconds, lambda progress: document.save(args.project))
    except KeyboardInterrupt:
        print("Interrupted: the project %s was not written" % args.project, file=sys.stderr)
        sys.exit(130)

    if args.csv_path:
        write_csv(args.csv_path, chunk)

    cameras = list(chunk.cameras)
    aligned = sum(1 for camera in cameras if camera.transform is not None)
    tie_points = chunk.tie_points
    point_count = len(tie_points.points) if tie_points is not None else 0
    rms = reprojection_rms(chunk)
    stages = ", ".join("%s %.1f s" % (name.split()[0].lower(), value) for name, value in seconds.items())
    print("Summary: %d photos, %d cameras aligned, %d tie points, RMS reprojection error %s px; %s; total %.1f s"
          % (len(cameras), aligned, point_count, "n/a" if rms is None else "%.3f" % rms, stages,
             time.monotonic() - started))


main()
