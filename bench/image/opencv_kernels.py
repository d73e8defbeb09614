# Times OpenCV's Gaussian blur and pyramid reduction on the same image sizes and kernels as the kernels
# benchmark, on all cores, and prints the mean time of each (after one warm-up call) in seconds as
# "name seconds" lines, the statistic Google Benchmark reports for our side.
import sys
import time

import cv2
import numpy as np

width, height, taps, sigma, repeats = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
cv2.setNumThreads(cv2.getNumberOfCPUs())
rng = np.random.default_rng(1)
image = rng.random((height, width), dtype=np.float32)
image8 = (image * 255).astype(np.uint8)
blurred = np.empty_like(image)
reduced = np.empty(((height + 1) // 2, (width + 1) // 2), np.uint8)


def mean(run):
    run()
    start = time.perf_counter()
    for _ in range(repeats):
        run()
    return (time.perf_counter() - start) / repeats


print("threads", cv2.getNumThreads())
print("gaussian", mean(lambda: cv2.GaussianBlur(image, (taps, taps), sigma, dst=blurred,
                                                 borderType=cv2.BORDER_REPLICATE)))
print("pyrdown", mean(lambda: cv2.pyrDown(image8, dst=reduced, dstsize=reduced.shape[::-1])))
