/*
 * Turns a list of photos into two keypoint sets each, spreading the work over threads that own one
 * detector apiece. detect() fills the shared queue, cameras and result slots before it starts a
 * thread, joins the threads, drains any leftovers itself and only then touches the caller's
 * vectors. Each worker loops through popPhoto, detectPhoto and storeResult, and a captured error
 * makes popPhoto stop handing out work. Queue, slots and progress pointer are members, so one pool
 * can serve only one detect() call at a time. Spherical photos go through three resampled views
 * whose points are mapped back to the photo.
 */
#include "algorithm/features/keypoint_detector_pool.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "algorithm/features/keypoints.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/processing_settings.h"
#include "gpu/device_lists.h"
#include "geom/rotated_rect.h"
#include "image/metadata/depth_photo.h"

namespace {

constexpr int32_t kSpherical = 4;
constexpr int32_t kCylindrical = 6;
constexpr double kTwoPi = 6.283185307179586;

// The band view keeps the sensor's axes. The function-local static is built once, even when
// several workers arrive together.
const matrix3x3<double>& bandRotation() {
    static const matrix3x3<double> r = matrix3x3<double>::identity();
    return r;
}

// Arguments are taken row by row, so a call lists the matrix as it is written on paper, with m[0]
// to m[2] as the first row.
matrix3x3<double> rows(double a, double b, double c, double d, double e, double f, double g, double h, double i) {
    matrix3x3<double> m;
    const double v[9] = {a, b, c, d, e, f, g, h, i};
    for (int k = 0; k < 9; ++k) m.m[k] = v[k];
    return m;
}

// Zeroes the mask outside the frame of the film photo's fiducial marks.
void applyFilmFrame(const DetectionCamera& camera, uint64_t W, uint64_t H, any_image& mask) {
    const bbox2<double> fiducials = camera.fiducialBounds();
    // Inverted or empty bounds give no frame to apply, and the mask stays as it was, even if that
    // is empty.
    if (fiducials.x0 > fiducials.x1 || fiducials.y0 > fiducials.y1 || fiducials.isEmpty()) return;
    const matrix3x3<double> T = camera.filmTransform();
    const double cx = (fiducials.x0 + fiducials.x1) / 2, cy = (fiducials.y0 + fiducials.y1) / 2;
    // The transform is projective, so the mapped centre has to be divided by its third homogeneous
    // coordinate.
    const double wz = T.m[6] * cx + T.m[7] * cy + T.m[8];
    const vector2<double> centre{(T.m[0] * cx + T.m[1] * cy + T.m[2]) / wz, (T.m[3] * cx + T.m[4] * cy + T.m[5]) / wz};
    // a and b are squared column lengths. The frame gets one common scale, the root of their mean:
    // columns of length 3 and 4 give 9 and 16, a mean of 12.5 and s of about 3.54.
    const double a = T.m[0] * T.m[0] + T.m[3] * T.m[3], b = T.m[1] * T.m[1] + T.m[4] * T.m[4];
    const double mean = (a + b) / 2;
    const double s = mean > 0 ? std::sqrt(mean) : 0;
    const vector2<double> size{(fiducials.x1 - fiducials.x0) * s, (fiducials.y1 - fiducials.y0) * s};
    // Each column is divided by its own length because size already carries the scale. A zero
    // column stays zero instead of causing a division by zero.
    const double na = std::sqrt(a), nb = std::sqrt(b);
    const double rotation[4] = {na != 0 ? T.m[0] / na : 0, nb != 0 ? T.m[1] / nb : 0, na != 0 ? T.m[3] / na : 0,
                                nb != 0 ? T.m[4] / nb : 0};
    const bbox2<double> box = geom::rotatedRectBounds(rotation, centre, size);
    if (box.isEmpty()) return;
    // An empty mask restricts nothing, so a full one must exist before its outside can be cleared.
    if (mask.empty()) {
        mask = typed_image<uint8_t>(W, H, 1);
        for (uint64_t y = 0; y < H; ++y) std::memset(mask.rowAddress(y), 255, W);
    }
    const uint64_t mw = mask.width;
    // left is the number of columns cleared at the start of a row, right the first column cleared
    // at its end. In a mask 100 wide, x0 = 10.7 and x1 = 90.2 clear columns 0 to 9 and 90 to 99.
    // Limiting left to the width and right to 0 keeps both memset calls inside the row.
    const int64_t left = std::min<int64_t>(static_cast<int64_t>(mw), static_cast<int64_t>(std::trunc(std::max(box.x0, -1.0))));
    const int64_t right = std::max<int64_t>(0, static_cast<int64_t>(std::trunc(std::min(box.x1, double(mw)))));
    for (uint64_t r = 0; r < mask.height; ++r) {
        uint8_t* row = static_cast<uint8_t*>(mask.rowAddress(r));
        if (double(r) < box.y0 || double(r) > box.y1) {
            std::memset(row, 0, mw);
            continue;
        }
        if (left > 0) std::memset(row, 0, static_cast<size_t>(left));
        if (right < static_cast<int64_t>(mw)) std::memset(row + right, 0, mw - static_cast<uint64_t>(right));
    }
}

// L = 0 means no limit, so the point count itself then stands in for the limit. With guided
// matching, L = 40000 and n = 30000 report 4000 strong points; a photo with 1500 points reports
// 1500, as the strong count is capped by n.
std::string logLine(bool cpu, int32_t key, uint64_t n, bool guided, int32_t L) {
    std::ostringstream line;
    line << (cpu ? "[CPU] " : "[GPU] ") << "photo " << key << ": " << n;
    if (guided) {
        const int32_t limit = L != 0 ? L : static_cast<int32_t>(std::min<uint64_t>(n, INT32_MAX));
        line << "[" << std::min<uint64_t>(n, static_cast<uint64_t>(strongPointCount(limit))) << " strong] points";
    } else {
        line << " points";
    }
    line << '\n';
    return line.str();
}

}  // namespace

// The thread must end before detector goes away, because run() uses it. Leaving the join to the
// base destructor would be too late, as the members of this class are destroyed before that.
KeypointDetectorThread::~KeypointDetectorThread() {
    join();
    detector.reset();
}

void KeypointDetectorThread::run() {
    if (pool != nullptr) pool->threadMain(*this);
}

// Workers hold a raw pointer to the pool and use its mutexes and queue, so they have to finish
// before these members are destroyed.
KeypointDetectorPool::~KeypointDetectorPool() {
    for (auto& t : threads)
        if (t) t->join();
}

void KeypointDetectorPool::detect(const std::vector<std::shared_ptr<DetectionCamera>>& list,
                                  std::vector<std::shared_ptr<Keypoints>>& keypointsOut,
                                  std::vector<std::shared_ptr<Keypoints>>& preselectionOut,
                                  const ProgressCallback& callback) {
    const ProcessingSettings preferences = processingSettings();
    // GPUs serve binary descriptors only; the devices are not even enumerated while no device detector exists.
    devices.clear();
    if (settings.binary_features && KeypointDetector::deviceDetection())
        devices = gpu::listComputeDevices(static_cast<int32_t>(preferences.gpuMask), true);
    const int32_t G = static_cast<int32_t>(devices.size());
    const WorkerLayout layout = workerLayout(preferences.cpuEnable, static_cast<int32_t>(preferences.cpuReservedCores), G,
                                             omp_get_num_procs());
    const int32_t T = layout.workers;
    const bool cpuWorker = layout.cpuWorker;
    cpu_threads = layout.cpuThreads;

    // Threads of an earlier call are finished before they are dropped, and old errors are cleared
    // because popPhoto would otherwise refuse the first photo of this run.
    for (auto& t : threads) t->join();
    threads.clear();
    errors.clear();
    for (int32_t i = 0; i < T; ++i) {
        auto thread = std::make_unique<KeypointDetectorThread>();
        thread->pool = this;
        thread->detector = std::make_shared<KeypointDetector>(settings);
        // A processor worker takes slot 0 and shifts the devices by one: with two devices, i = 0,
        // 1, 2 gives -1, 0, 1, and -1 leaves the detector without a device.
        const int32_t device = cpuWorker ? i - 1 : i;
        if (device >= 0 && device < G) thread->detector->useDevice(devices[static_cast<size_t>(device)]);
        threads.push_back(std::move(thread));
    }
    queue.clear();
    for (uint64_t i = 0; i < list.size(); ++i) queue.push_back(i);
    photo_count = list.size();
    cameras = list;
    // The slots get their final size here, so workers can write by index without the vectors
    // moving. A photo that fails leaves its slots null.
    keypoints.assign(list.size(), nullptr);
    preselection_keypoints.assign(list.size(), nullptr);
    // The callback is only borrowed from the caller, so the pointer is cleared again before errors
    // are rethrown.
    progress = &callback;

    for (auto& t : threads) t->start();
    for (auto& t : threads) t->join();
    // Workers that could not be started left their photos in the queue: the calling thread runs the processor
    // loop over what is left, so that a machine that refuses threads still gets every photo detected.
    bool left;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        left = !queue.empty();
    }
    // After an error, photos are left in the queue on purpose and must not be picked up here. The
    // local worker is not in threads, which reportProgress allows for, and its detector is given
    // no device.
    if (left && !errors.failed()) {
        KeypointDetectorThread local;
        local.pool = this;
        local.detector = std::make_shared<KeypointDetector>(settings);
        threadMain(local);
    }
    progress = nullptr;
    // This has to stay ahead of the inserts, or a failed run would append null sets.
    errors.rethrowIfFailed();
    keypointsOut.insert(keypointsOut.end(), keypoints.begin(), keypoints.end());
    preselectionOut.insert(preselectionOut.end(), preselection_keypoints.begin(), preselection_keypoints.end());
}

// The OpenMP thread count belongs to the calling thread, so each processor worker sets its own. It
// is set to the processor count at the end because detect() can run this loop on the caller's
// thread. An exception from detection or from the progress callback is captured here, and the next
// popPhoto then ends the loop.
void KeypointDetectorPool::threadMain(KeypointDetectorThread& thread) {
    const bool setThreads = thread.detector->isCPU() && cpu_threads != 0;
    if (setThreads) omp_set_num_threads(cpu_threads);
    int32_t k = 0;
    uint64_t index = 0;
    while (popPhoto(index)) {
        try {
            reportProgress(thread, k, 0);
            auto set0 = std::make_shared<Keypoints>();
            auto set1 = std::make_shared<Keypoints>();
            detectPhoto(*thread.detector, cameras[index], *set0, *set1);
            storeResult(index, set0, set1);
            reportProgress(thread, k, 100);
            ++k;
        } catch (...) {
            errors.capture(std::current_exception());
        }
    }
    if (setThreads) omp_set_num_threads(omp_get_num_procs());
}

// A failure in one worker stops the others at their next request; photos already in work are still
// completed. The pop happens under the lock, so an index goes to one worker only.
bool KeypointDetectorPool::popPhoto(uint64_t& index) {
    if (errors.failed()) return false;
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (queue.empty()) return false;
    index = queue.front();
    queue.pop_front();
    return true;
}

// The lock covers both the counters and the callback, so callbacks run one at a time. With 4
// photos, one worker at 1 done and 0 percent and another at 0 done and 100 percent sum to 2
// photos, or 50 percent. Moving from 100 percent to the next photo's 0 percent keeps the sum, as
// done rises by one.
void KeypointDetectorPool::reportProgress(KeypointDetectorThread& thread, int32_t done, double percent) {
    std::lock_guard<std::mutex> lock(progress_mutex);
    thread.done = done;
    thread.percent = percent;
    double sum = 0;
    bool counted = false;
    for (const auto& t : threads) {
        sum += t->done + t->percent * 0.01;
        counted = counted || t.get() == &thread;
    }
    // The caller's own fallback worker is not found in threads, so its share is added separately.
    if (!counted) sum += thread.done + thread.percent * 0.01;
    if (progress != nullptr && photo_count != 0) progress->progress(sum * 100.0 / double(photo_count));
}

// No lock is needed: each index is popped once, so no two workers write the same element.
void KeypointDetectorPool::storeResult(uint64_t index, std::shared_ptr<Keypoints> set0, std::shared_ptr<Keypoints> set1) {
    keypoints[index] = std::move(set0);
    preselection_keypoints[index] = std::move(set1);
}

// The factor is the square root of the pixel ratio because it applies to each side. A photo of 24
// million pixels with a target of 6 million gives r = 2 and downscale 2; 1 million with a target
// of 4 million gives r = 0.5 and the upsampled mode 0. Values from 0.7 up to 1.5 give 1.
int32_t KeypointDetectorPool::photoDownscale(const std::shared_ptr<DetectionCamera>& camera) const {
    if (!camera) throw null_camera("Null camera");
    const double P = double(camera->width()) * double(camera->height());
    if (P == 0 || settings.target_pixel_count == 0) return settings.downscale;
    const double r = std::sqrt(P / settings.target_pixel_count);
    if (r < 0.7) return 0;
    return static_cast<int32_t>(std::trunc(r + 0.5));
}

void KeypointDetectorPool::mapKeypoints(Keypoints& set, const matrix3x3<double>& R, const Calibration& from,
                                        const Calibration& to) {
    for (KeypointRecord& p : set.points) {
        vector3<double> ray;
        if (!from.unproject(vector2<double>(p.x, p.y), ray)) continue;
        vector2<double> pixel;
        if (!to.project(R * ray, pixel)) continue;
        // Coordinates are written only after both steps succeed, so a point is never half moved.
        // The other fields of the record keep their values from the view.
        p.x = static_cast<float>(pixel.x);
        p.y = static_cast<float>(pixel.y);
    }
}

// Splits the sphere at 45 degrees above and below the horizon: a cylindrical band covers the
// middle and two square views cover the poles. The band gets two thirds of each limit and each
// pole one sixth, so L = 40000 becomes 26666, 6666 and 6666.
void KeypointDetectorPool::detectSpherical(KeypointDetector& detector, const DetectionCamera& camera,
                                           const any_image& photo, const any_image& mask, Keypoints& set0,
                                           Keypoints& set1, int32_t L, int32_t Lp) {
    const std::shared_ptr<const CameraResampler> resampler = cameraResampler();
    if (!resampler) throw std::runtime_error("Spherical photos are not supported yet");
    const Calibration sensor = camera.sensorCalibration();
    const uint64_t Ws = sensor.width, Hs = sensor.height;
    // A full turn of 2 pi radians spans the photo width, so f is in pixels per radian; a width of
    // 8192 gives about 1303.8. All views use it to keep a similar scale.
    const double f = double(Ws) / kTwoPi;
    set0.clear();
    set1.clear();
    set0.width = set1.width = photo.width;
    set0.height = set1.height = photo.height;
    const bool userMask = !mask.empty();

    // R turns rays of the view into the sensor's frame, so the same matrix serves for resampling
    // and for mapping the points back. Mapping must come before append, since set0 and set1 hold
    // photo coordinates.
    auto pass = [&](const Calibration& target, const matrix3x3<double>& R, int32_t limit, int32_t preselection,
                    auto&& shapeMask) {
        const any_image view = resampler->resample(photo, sensor, R, target);
        any_image viewMask = resampler->resampleMask(mask, sensor, R, target);
        // shapeMask writes into rows, so a mask has to exist even when resampling yields none.
        if (viewMask.empty()) {
            viewMask = typed_image<uint8_t>(target.width, target.height, 1);
            for (uint64_t r = 0; r < viewMask.height; ++r) std::memset(viewMask.rowAddress(r), 255, viewMask.width);
        }
        shapeMask(viewMask);
        Keypoints t0, t1;
        detector.detect(view, viewMask, t0, t1, limit, preselection, settings.guided_matching);
        mapKeypoints(t0, R, target, sensor);
        mapKeypoints(t1, R, target, sensor);
        set0.append(t0);
        set1.append(t1);
    };

    Calibration band(kCylindrical, Ws, Hs);
    band.f = f;
    pass(band, bandRotation(), (2 * L) / 3, (2 * Lp) / 3, [&](any_image& m) {
        for (uint64_t r = 0; r < m.height; ++r) {
            uint8_t* row = static_cast<uint8_t*>(m.rowAddress(r));
            vector3<double> ray;
            // One ray through the middle column decides the whole row. The limit 0.7071 is the
            // sine of 45 degrees, compared with the y part of the ray at unit length.
            bool drop = !band.unproject(vector2<double>(double(Ws) / 2, double(r) + 0.5), ray);
            if (!drop) {
                const double n = std::sqrt(ray.x * ray.x + ray.y * ray.y + ray.z * ray.z);
                const double y = n < 1e-20 ? 0.0 : ray.y / n;
                drop = std::fabs(y) > 0.7071067811865476;
            }
            if (drop)
                std::memset(row, 0, m.width);
            else if (!userMask)
                std::memset(row, 255, m.width);
        }
    });

    // The side is slightly more than 2f: f = 1303.8 gives 2607 + 4 = 2611 pixels, so the disc's
    // radius is a little over f.
    const uint64_t S = static_cast<uint64_t>(std::trunc(2 * f)) + 4;
    Calibration pole(0, S, S);
    pole.f = f;
    auto disc = [&](any_image& m) {
        const double half = double(S) / 2;
        for (uint64_t r = 0; r < m.height; ++r) {
            uint8_t* row = static_cast<uint8_t*>(m.rowAddress(r));
            // Without a user mask the row starts fully open; with one, pixels are only cleared, so
            // the user's exclusions survive.
            if (!userMask) std::memset(row, 255, m.width);
            const double dy = double(r) + 0.5 - half;
            // rho is half the disc's width at this row. For S = 2611, row 0 has dy = -1305 and rho
            // of about 36, so only a short run around the middle stays.
            const double rho = std::sqrt(std::max(0.0, half * half - dy * dy));
            for (uint64_t x = 0; x < m.width; ++x)
                if (std::fabs(double(x) + 0.5 - half) > rho) row[x] = 0;
        }
    };
    // These rotations send the view's third axis to +y and then to -y, one for each pole.
    pass(pole, rows(-1, 0, 0, 0, 0, 1, 0, 1, 0), L / 6, Lp / 6, disc);
    pass(pole, rows(-1, 0, 0, 0, 0, -1, 0, -1, 0), L / 6, Lp / 6, disc);
}

void KeypointDetectorPool::detectPhoto(KeypointDetector& detector, const std::shared_ptr<DetectionCamera>& camera,
                                       Keypoints& set0, Keypoints& set1) {
    if (!camera) throw null_camera("Null camera");
    if (!camera->hasChunk()) throw null_chunk("Null chunk");
    if (!camera->hasSensor()) throw null_sensor("Null sensor");
    if (!camera->hasPhoto()) throw null_photo("Null photo");

    any_image photo = camera->loadPhoto();
    if (photo.type == DT_FLOAT16) photo = photo.convertTo(photo.layout(), DT_FLOAT32, true);

    const int32_t primary = camera->primaryChannel();
    if (camera->sensorLayer() == 0 && primary >= 0) {
        // For layer 0 with a primary channel, that channel alone serves as intensity, so all other
        // roles are cleared first. An index beyond the channel count leaves no intensity role.
        for (int64_t& r : photo.roles) r = -1;
        photo.role(ChannelRole::I) = uint64_t(primary) < photo.channels ? primary : -1;
    }
    if (camera->sensorHasDepth()) {
        // Cleaning rewrites samples: never in the caller's (possibly shared) photo buffer.
        photo = photo.clone();
        cleanDepthPhoto(photo, 0);
    }

    any_image mask = typed_image<uint8_t>();
    if (settings.filter_mask) {
        const any_image m = camera->mask();
        // The film frame is cleared directly in this mask, so it works on a copy and not on the
        // camera's own.
        if (!m.empty()) mask = m.clone();
    }
    if (camera->isFilmCamera() && camera->hasFilmTransform()) applyFilmFrame(*camera, photo.width, photo.height, mask);

    // A worker reuses its detector for many photos, so the downscale must be set anew before each
    // detection.
    detector.setDownscale(photoDownscale(camera));
    const uint64_t W = photo.width, H = photo.height;
    const int32_t L = settings.guided_matching
                          ? keypointLimitForImage(W, H, settings.keypoint_limit_per_mpx)
                          : settings.keypoint_limit;
    const int32_t type = camera->sensorType();
    // Spherical photos get three times the preselection limit: 2000 becomes 6000, which
    // detectSpherical splits into 4000 for the band and 1000 per pole.
    const int32_t Lp = settings.preselection_limit * (type == kSpherical ? 3 : (type == kCylindrical ? 2 : 1));

    if (type == kSpherical)
        detectSpherical(detector, *camera, photo, mask, set0, set1, L, Lp);
    else
        detector.detect(photo, mask, set0, set1, L, Lp, settings.guided_matching);

    for (Keypoints* set : {&set1, &set0})
        if (!set->colors.empty()) set->colors = set->colors.convertTo(settings.color_layout, settings.color_type, true);

    if (camera->sensorHasDepth()) {
        any_image depth = camera->depthImage().clone();
        cleanDepthImage(depth);
        set0.hasZ = true;
        // Only points that receive a depth are marked and kept, and only in the matching set; the
        // preselection set is not filtered.
        std::vector<uint8_t> marked(set0.points.size(), 0);
        const uint64_t Wd = depth.width, Hd = depth.height;
        for (size_t i = 0; i < set0.points.size(); ++i) {
            KeypointRecord& p = set0.points[i];
            // Written as a negated test so that NaN coordinates are skipped along with negative
            // ones.
            if (!(p.x >= 0 && p.y >= 0) || W == 0 || H == 0) continue;
            // The depth image may differ in size from the photo, so the pixel is scaled: x =
            // 2001.7 in a photo 4000 wide reads column 500 of a depth image 1000 wide.
            const uint64_t ix = static_cast<uint64_t>(std::trunc(p.x)) * Wd / W;
            const uint64_t iy = static_cast<uint64_t>(std::trunc(p.y)) * Hd / H;
            if (ix >= Wd || iy >= Hd) continue;
            const float d = static_cast<const float*>(depth.rowAddress(iy))[ix];
            // Zero depth counts as no measurement, so the point stays unmarked and is dropped.
            if (d == 0) continue;
            p.z = d;
            marked[i] = 1;
        }
        Keypoints kept;
        set0.select(marked.data(), kept);
        set0.swap(kept);
    }

    // The count is taken after depth filtering. Writing the finished line in one insertion makes
    // it less likely that output of several workers mixes.
    const std::string line = logLine(detector.isCPU(), camera->key(), set0.points.size(), settings.guided_matching, L);
    std::cout << line << std::flush;
}
