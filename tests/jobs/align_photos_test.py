"""The first user job end to end: the program itself runs examples/align_photos.py on rendered photos.

    align_photos_test.py CORVANTIS_PROGRAM SAMPLE_FOLDER WORK_FOLDER [unittest arguments]

SAMPLE_FOLDER holds photos rendered by tools/sample/make_sample_photos.py with their true poses (poses.csv).
"""

import csv
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

import numpy as np

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "examples", "align_photos.py")
PROGRAM = SAMPLE = WORK = None

REOPEN_SCRIPT = """
import json, sys
import Corvantis
doc = Corvantis.Document()
doc.open(sys.argv[1], read_only=True)
chunk = doc.chunk
cameras = []
for camera in chunk.cameras:
    t = camera.transform
    cameras.append({"label": camera.label,
                    "transform": None if t is None else [[t[r, c] for c in range(4)] for r in range(4)],
                    "center": None if camera.center is None else [camera.center[i] for i in range(3)]})
points = chunk.tie_points
print("REOPENED " + json.dumps({"cameras": cameras, "points": 0 if points is None else len(points.points)}))
"""


def run_job(photos, project, *extra, timeout=900):
    return subprocess.run([PROGRAM, "-r", SCRIPT, photos, project, *extra], capture_output=True, text=True,
                          timeout=timeout)


def similarity(source, target):
    """Scale, rotation and translation that map source points onto target points (least squares)."""
    mu_s, mu_t = source.mean(axis=0), target.mean(axis=0)
    s, t = source - mu_s, target - mu_t
    u, d, vt = np.linalg.svd(t.T @ s / len(source))
    sign = np.eye(3)
    if np.linalg.det(u) * np.linalg.det(vt) < 0:
        sign[2, 2] = -1
    rotation = u @ sign @ vt
    scale = np.trace(np.diag(d) @ sign) / (s ** 2).sum(axis=1).mean()
    return scale, rotation, mu_t - scale * rotation @ mu_s


def true_poses():
    with open(os.path.join(SAMPLE, "poses.csv"), newline="") as stream:
        # Cameras are labelled by the file name without its extension.
        return {os.path.splitext(row["label"])[0]: row for row in csv.DictReader(stream)}


class AlignPhotosJob(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(WORK, "job")
        shutil.rmtree(cls.folder, ignore_errors=True)
        os.makedirs(cls.folder)
        cls.photos = os.path.join(cls.folder, "photos")
        os.makedirs(cls.photos)
        for name in os.listdir(SAMPLE):
            if name.lower().endswith(".jpg"):
                shutil.copy(os.path.join(SAMPLE, name), cls.photos)
        cls.project = os.path.join(cls.folder, "sample.qlx")
        cls.csv = os.path.join(cls.folder, "cameras.csv")
        cls.result = run_job(cls.photos, cls.project, "--csv", cls.csv)

    def test_every_camera_aligns_close_to_the_truth(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout + self.result.stderr)
        summary = [line for line in self.result.stdout.splitlines() if line.startswith("Summary: ")]
        self.assertEqual(len(summary), 1, self.result.stdout)
        match = re.match(r"Summary: (\d+) photos, (\d+) cameras aligned, (\d+) tie points, "
                         r"RMS reprojection error ([0-9.]+) px", summary[0])
        self.assertIsNotNone(match, summary[0])
        photos, aligned, points, rms = int(match[1]), int(match[2]), int(match[3]), float(match[4])
        truth = true_poses()
        self.assertEqual(photos, len(truth))
        self.assertEqual(aligned, len(truth))
        self.assertGreater(points, 100)
        self.assertLess(rms, 0.5)
        # Progress of the long stages is shown while they run.
        self.assertIn("Matching photos: 100%", self.result.stdout)

        with open(self.csv, newline="") as stream:
            rows = list(csv.DictReader(stream))
        self.assertEqual(sorted(row["label"] for row in rows), sorted(truth))
        estimated = np.array([[float(row[k]) for k in "xyz"] for row in rows])
        actual = np.array([[float(truth[row["label"]][k]) for k in "xyz"] for row in rows])
        scale, rotation, shift = similarity(estimated, actual)
        errors = np.linalg.norm((scale * (rotation @ estimated.T)).T + shift - actual, axis=1)
        extent = np.linalg.norm(actual.max(axis=0) - actual.min(axis=0))
        self.assertLess(np.median(errors), 0.0005 * extent, errors)

    def test_saved_project_reopens_with_the_same_cameras(self):
        self.assertEqual(self.result.returncode, 0, self.result.stdout + self.result.stderr)
        reopen = os.path.join(self.folder, "reopen.py")
        with open(reopen, "w") as stream:
            stream.write(REOPEN_SCRIPT)
        result = subprocess.run([PROGRAM, "-r", reopen, self.project], capture_output=True, text=True,
                                timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        line = [line for line in result.stdout.splitlines() if line.startswith("REOPENED ")]
        self.assertEqual(len(line), 1, result.stdout)
        reopened = json.loads(line[0][len("REOPENED "):])
        summary = [line for line in self.result.stdout.splitlines() if line.startswith("Summary: ")][0]
        self.assertEqual(reopened["points"], int(re.search(r"(\d+) tie points", summary)[1]))

        with open(self.csv, newline="") as stream:
            rows = {row["label"]: row for row in csv.DictReader(stream)}
        self.assertEqual(sorted(c["label"] for c in reopened["cameras"]), sorted(rows))
        for camera in reopened["cameras"]:
            row = rows[camera["label"]]
            self.assertEqual(row["aligned"], "yes")
            for axis, value in zip("xyz", camera["center"]):
                self.assertAlmostEqual(float(row[axis]), value, places=6)

        containers = []
        for root, _, files in os.walk(os.path.splitext(self.project)[0] + ".files"):
            containers += [os.path.join(root, name) for name in files if name.endswith(".zip")]
        self.assertTrue(containers)
        for container in containers:
            check = subprocess.run(["unzip", "-tq", container], capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, container + ": " + check.stdout + check.stderr)


class AlignPhotosBadInput(unittest.TestCase):
    def folder(self, name):
        path = os.path.join(WORK, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def sample_photos(self):
        return sorted(name for name in os.listdir(SAMPLE) if name.lower().endswith(".jpg"))

    def test_odd_files_are_skipped_with_a_reason_and_the_rest_aligns(self):
        base = self.folder("bad")
        photos = os.path.join(base, "photos")
        os.makedirs(photos)
        names = self.sample_photos()
        for name in names:
            shutil.copy(os.path.join(SAMPLE, name), photos)
        with open(os.path.join(photos, "notes.txt"), "w") as stream:
            stream.write("flight notes\n")
        with open(os.path.join(SAMPLE, names[0]), "rb") as stream:
            data = stream.read()
        with open(os.path.join(photos, "truncated.jpg"), "wb") as stream:
            stream.write(data[: len(data) // 3])
        shutil.copy(os.path.join(SAMPLE, names[0]), os.path.join(photos, "copy_of_first.jpg"))
        subprocess.run(["convert", "-size", "1x1", "xc:gray", os.path.join(photos, "tiny.jpg")], check=True)
        no_exif = os.path.join(photos, "no_exif.jpg")
        shutil.copy(os.path.join(SAMPLE, names[1]), no_exif)
        subprocess.run(["exiftool", "-q", "-all=", "-overwrite_original", no_exif], check=True)

        project = os.path.join(base, "bad.qlx")
        result = run_job(photos, project)
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        for name in ("notes.txt", "truncated.jpg", "copy_of_first.jpg", "tiny.jpg"):
            self.assertRegex(output, r"(Skipped|Warning).*%s" % re.escape(name))
        self.assertNotIn("Traceback", output)
        self.assertTrue(os.path.isfile(project))
        match = re.search(r"Summary: (\d+) photos, (\d+) cameras aligned", output)
        self.assertIsNotNone(match, output)
        self.assertGreaterEqual(int(match[2]), len(names))

    def test_missing_folder_and_unwritable_project_fail_before_any_work(self):
        base = self.folder("refused")
        locked = os.path.join(base, "locked")
        os.makedirs(locked)
        os.chmod(locked, 0o555)
        try:
            cases = [
                (os.path.join(base, "no such folder"), os.path.join(base, "p.qlx"), "does not exist"),
                (SAMPLE, os.path.join(base, "missing", "p.qlx"), "does not exist"),
                (SAMPLE, os.path.join(SAMPLE, "poses.csv", "p.qlx"), "is not a folder"),
            ]
            # Permissions do not hold back the super-user.
            if os.geteuid() != 0:
                cases.append((SAMPLE, os.path.join(locked, "p.qlx"), "permission denied"))
            for photos, project, message in cases:
                with self.subTest(project=project):
                    result = run_job(photos, project, timeout=120)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    errors = [line for line in result.stderr.splitlines() if line.startswith("Error: ")]
                    self.assertEqual(len(errors), 1, result.stderr)
                    self.assertIn(message, errors[0])
                    self.assertNotIn("Adding photos", result.stdout)
                    self.assertFalse(os.path.exists(project))
        finally:
            os.chmod(locked, 0o755)

    def test_interrupt_during_matching_leaves_the_project_as_it_was(self):
        base = self.folder("interrupt")
        project = os.path.join(base, "kept.qlx")
        with open(project, "w") as stream:
            stream.write("an earlier project\n")
        # As at a terminal: the test runner may start its tests with SIGINT ignored, which children inherit.
        child = subprocess.Popen([PROGRAM, "-r", SCRIPT, SAMPLE, project], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True,
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        seen = ""
        while "Matching photos" not in seen:
            line = child.stdout.readline()
            if not line:
                break
            seen += line
        self.assertIn("Matching photos", seen)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        rest = child.stdout.read()
        child.wait(timeout=30)
        self.assertLess(time.monotonic() - sent, 1.0)
        self.assertNotEqual(child.returncode, 0, seen + rest)
        self.assertNotIn("Summary: ", rest)
        with open(project) as stream:
            self.assertEqual(stream.read(), "an earlier project\n")
        child.stdout.close()


if __name__ == "__main__":
    PROGRAM, SAMPLE, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(WORK, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
