# Times OpenCV's Gaussian blur and pyramid reduction on the same image sizes and kernels as the kernels
# benchmark, on all cores. It first prints "threads N", then answers every request line ("gaussian",
# "pyrdown" or "pyrdown_float") with the time of one call in seconds, so that the benchmark can time its own
# call and OpenCV's turn about: on a machine shared with other work both then see the same load.
import sys
import time

import cv2
import numpy as np

width, height, taps, sigma = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
cv2.setNumThreads(cv2.getNumberOfCPUs())
rng = np.random.default_rng(1)
image = rng.random((height, width), dtype=np.float32)
image8 = (image * 255).astype(np.uint8)
blurred = np.empty_like(image)
reduced = np.empty(((height + 1) // 2, (width + 1) // 2), np.uint8)

calls = {
    "gaussian": lambda: cv2.GaussianBlur(image, (taps, taps), sigma, dst=blurred, borderType=cv2.BORDER_REPLICATE),
    "pyrdown": lambda: cv2.pyrDown(image8, dst=reduced, dstsize=reduced.shape[::-1]),
    # A new result each call, as the float reduction it is set against returns a new image.
    "pyrdown_float": lambda: cv2.pyrDown(image),
}

print("threads", cv2.getNumThreads(), flush=True)
for line in sys.stdin:
    run = calls.get(line.strip())
    if run is None:
        print("nan", flush=True)
        continue
    start = time.perf_counter()
    run()
    print(time.perf_counter() - start, flush=True)
