# Times OpenCV's Gaussian blur and pyramid reduction on the same image sizes and kernels as the kernels
# benchmark, on all cores, and prints the median time of a call of each (after one warm-up call) in seconds
# as "name seconds" lines, next to the medians Google Benchmark reports for our side.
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


def median(run):
    run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


print("threads", cv2.getNumThreads())
print("gaussian", median(lambda: cv2.GaussianBlur(image, (taps, taps), sigma, dst=blurred,
                                                 borderType=cv2.BORDER_REPLICATE)))
print("pyrdown", median(lambda: cv2.pyrDown(image8, dst=reduced, dstsize=reduced.shape[::-1])))
print("pyrdown_float", median(lambda: cv2.pyrDown(image)))
