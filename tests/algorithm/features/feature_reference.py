# Outside references of the keypoint tests and benchmarks: fixture photos made from scikit-image sample images
# warped by known homographies (OpenCV), repeatability of keypoint sets under those homographies, and OpenCV's
# SIFT, AKAZE and matchers run on the same data. Called with a command name and its arguments; prints
# "name value" lines.
import sys
import time

import cv2
import numpy as np
from scipy.spatial import cKDTree


def sample(name):
    import skimage.data as data
    image = getattr(data, name)()
    if isinstance(image, tuple):
        image = image[0]
    if image.ndim == 3:
        image = image[:, :, :3]
    return np.ascontiguousarray(image)


def grey(image):
    return cv2.cvtColor(image, cv2.COLOR_RGB2GRAY) if image.ndim == 3 else image


# Textured samples only: a photo-sized image should be detail from corner to corner, as aerial and close-range
# photos are.
MOSAIC = ["astronaut", "coffee", "chelsea", "rocket", "brick", "grass", "gravel", "immunohistochemistry", "camera",
          "stereo_motorcycle", "coins"]


def mosaic(width, height, tile=512):
    # A photo-sized RGB image from the sample images, each resized to one tile, flipped variously so that no
    # tile repeats another.
    out = np.zeros((height, width, 3), np.uint8)
    k = 0
    for y in range(0, height, tile):
        for x in range(0, width, tile):
            image = sample(MOSAIC[k % len(MOSAIC)])
            if image.ndim == 2:
                image = np.dstack([image] * 3)
            flip = (k // len(MOSAIC)) % 4
            if flip & 1:
                image = image[:, ::-1]
            if flip & 2:
                image = image[::-1, :]
            image = cv2.resize(np.ascontiguousarray(image), (tile, tile), interpolation=cv2.INTER_AREA)
            h, w = min(tile, height - y), min(tile, width - x)
            out[y:y + h, x:x + w] = image[:h, :w]
            k += 1
    return out


def homography(width, height, angle, scale, tilt):
    # A similarity about the centre combined with a mild perspective tilt.
    c, s = np.cos(angle) * scale, np.sin(angle) * scale
    cx, cy = width / 2, height / 2
    T1 = np.array([[1, 0, -cx], [0, 1, -cy], [0, 0, 1]], float)
    R = np.array([[c, -s, 0], [s, c, 0], [tilt / width, tilt / height, 1]], float)
    T2 = np.array([[1, 0, cx], [0, 1, cy], [0, 0, 1]], float)
    return T2 @ R @ T1


def write_pair(first, second, H, width, height, source):
    image = mosaic(width, height) if source == "mosaic" else sample(source)
    if source != "mosaic" and (image.shape[1] != width or image.shape[0] != height):
        image = cv2.resize(image, (width, height), interpolation=cv2.INTER_AREA)
    warped = cv2.warpPerspective(image, H, (width, height), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT)
    cv2.imwrite(first, cv2.cvtColor(image, cv2.COLOR_RGB2BGR) if image.ndim == 3 else image)
    cv2.imwrite(second, cv2.cvtColor(warped, cv2.COLOR_RGB2BGR) if warped.ndim == 3 else warped)


def load_points(path):
    # "x y size" per line; an empty file is an empty set.
    values = np.loadtxt(path, ndmin=2) if open(path).read().strip() else np.zeros((0, 3))
    return values[:, :3]


def repeatability(a, b, H, width, height, radius=2.0, ratio=1.5):
    # Points of the first image mapped into the second; a point repeats when the second set has a point within
    # `radius` pixels whose size is within `ratio` of the mapped size. Only points whose image lies inside the
    # other photo (both ways) count; the rate is relative to the smaller of the two counts.
    if len(a) == 0 or len(b) == 0:
        return 0.0
    Hi = np.linalg.inv(H)

    def mapped(points, M):
        p = np.hstack([points[:, :2], np.ones((len(points), 1))]) @ M.T
        xy = p[:, :2] / p[:, 2:3]
        # Local scale of the map: square root of the Jacobian determinant at the point.
        x, y = points[:, 0], points[:, 1]
        w = M[2, 0] * x + M[2, 1] * y + M[2, 2]
        J11 = (M[0, 0] - xy[:, 0] * M[2, 0]) / w
        J12 = (M[0, 1] - xy[:, 0] * M[2, 1]) / w
        J21 = (M[1, 0] - xy[:, 1] * M[2, 0]) / w
        J22 = (M[1, 1] - xy[:, 1] * M[2, 1]) / w
        return xy, np.sqrt(np.abs(J11 * J22 - J12 * J21))

    def inside(xy, margin=0):
        return (xy[:, 0] >= margin) & (xy[:, 1] >= margin) & (xy[:, 0] < width - margin) & (xy[:, 1] < height - margin)

    axy, ascale = mapped(a, H)
    bxy, _ = mapped(b, Hi)
    keep_a = inside(axy)
    keep_b = inside(bxy)
    if not keep_a.any() or not keep_b.any():
        return 0.0
    a_mapped, a_size = axy[keep_a], a[keep_a, 2] * ascale[keep_a]
    b_kept = b[keep_b]
    tree = cKDTree(b_kept[:, :2])
    hits = 0
    for p, s in zip(a_mapped, a_size):
        for j in tree.query_ball_point(p, radius):
            r = b_kept[j, 2] / s
            if 1 / ratio <= r <= ratio:
                hits += 1
                break
    return hits / min(len(a_mapped), len(b_kept))


def cv_points(keypoints):
    # OpenCV sizes are diameters; the repeatability only compares sizes of one detector.
    return np.array([[k.pt[0], k.pt[1], k.size] for k in keypoints], float).reshape(-1, 3)


def detect_cv(kind, image, count):
    if kind == "sift":
        detector = cv2.SIFT_create(nfeatures=count)
        keypoints, descriptors = detector.detectAndCompute(image, None)
    else:
        detector = cv2.AKAZE_create(threshold=0.0001)
        keypoints, descriptors = detector.detectAndCompute(image, None)
        order = np.argsort([-k.response for k in keypoints])[:count]
        keypoints = [keypoints[i] for i in order]
        descriptors = descriptors[order] if descriptors is not None else None
    return keypoints, descriptors


def median_time(run, repeats):
    run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def main():
    command = sys.argv[1]
    cv2.setNumThreads(cv2.getNumberOfCPUs())
    if command == "threads":
        print("threads", cv2.getNumThreads())
    elif command == "pair":
        # pair <first.png> <second.png> <width> <height> <source> <angle> <scale> <tilt>
        first, second = sys.argv[2], sys.argv[3]
        width, height = int(sys.argv[4]), int(sys.argv[5])
        H = homography(width, height, float(sys.argv[7]), float(sys.argv[8]), float(sys.argv[9]))
        write_pair(first, second, H, width, height, sys.argv[6])
        print("H", " ".join(repr(float(v)) for v in H.ravel()))
    elif command == "repeat":
        # repeat <first.png> <second.png> <ours-a.txt> <ours-b.txt> <H (9 numbers)> <detector> [repeats]
        first = cv2.imread(sys.argv[2], cv2.IMREAD_GRAYSCALE)
        second = cv2.imread(sys.argv[3], cv2.IMREAD_GRAYSCALE)
        a, b = load_points(sys.argv[4]), load_points(sys.argv[5])
        H = np.array([float(v) for v in sys.argv[6:15]]).reshape(3, 3)
        kind = sys.argv[15]
        repeats = int(sys.argv[16]) if len(sys.argv) > 16 else 0
        height, width = second.shape
        count = max(1, (len(a) + len(b)) // 2)
        print("ours", repeatability(a, b, H, width, height))
        ka, _ = detect_cv(kind, first, count)
        kb, _ = detect_cv(kind, second, count)
        print(kind, repeatability(cv_points(ka), cv_points(kb), H, width, height))
        print(kind + "_count", (len(ka) + len(kb)) / 2)
        if repeats > 0:
            print("threads", cv2.getNumThreads())
            print(kind + "_seconds", median_time(lambda: detect_cv(kind, first, count), repeats))
    elif command == "match":
        # match <folder> <count> <checks...>: OpenCV's brute-force Hamming 2-NN on the binary rows, and FLANN's
        # randomized KD-trees on the float rows at each budget, with their recall of the exact accepted matches.
        folder = sys.argv[2]
        budgets = [int(v) for v in sys.argv[3:]]
        tb = np.fromfile(folder + "/train.u8", np.uint8).reshape(-1, 63)
        qb = np.fromfile(folder + "/query.u8", np.uint8).reshape(-1, 63)
        print("threads", cv2.getNumThreads())
        bf = cv2.BFMatcher(cv2.NORM_HAMMING)
        print("bf_seconds", median_time(lambda: bf.knnMatch(qb, tb, k=2), 1))
        tf = np.fromfile(folder + "/train.f32", np.float32).reshape(-1, 128)
        qf = np.fromfile(folder + "/query.f32", np.float32).reshape(-1, 128)
        exact = np.fromfile(folder + "/exact.i32", np.int32)
        accepted = exact >= 0
        for checks in budgets:
            flann = cv2.FlannBasedMatcher(dict(algorithm=1, trees=8), dict(checks=checks))
            start = time.perf_counter()
            pairs = flann.knnMatch(qf, tf, k=2)
            seconds = time.perf_counter() - start
            found = np.array([p[0].trainIdx if len(p) == 2 and p[0].distance < 0.7 * p[1].distance else -1
                              for p in pairs])
            print("flann_%d" % checks, seconds, float((found[accepted] == exact[accepted]).mean()))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
