// The first cameras of an alignment: the placement records of an initial pair (two images with a relative pose,
// two images of one station, one image with depth, two images with reference poses), the relative orientation
// of an image pair with the default position estimator, and the line that describes an aligned candidate.

#include "algorithm/sfm/block.h"
#include "algorithm/sfm/block_align.h"

#include "core/exceptions.h"
#include "core/osyncstream.h"
#include "core/text_utils.h"
#include "geom/relative_pose.h"
#include "geom/triangulation.h"
#include "geom/view_refinement.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace SFM {

namespace {

// Works in two phases. An estimate function first matches the projections two images share, solves
// their relative pose or rotation and hands the result to a builder, while the block stays const.
// The builder stores a support count and an apply closure, and the closure later writes stations,
// rotations, sensor offsets and enabled flags into the block it is given. A count of -1 means
// failure and makes the builders refuse the candidate. Throughout, R turns directions of the first
// camera into the second, and t is the centre of the second camera in the frame of the first, not
// a translation column.
const matrix4x4<double> kFlip = [] {
    matrix4x4<double> M = matrix4x4<double>::identity();
    // Half a turn about the x axis: (1, 2, 3) becomes (1, -2, -3). Both signs change together,
    // which keeps the determinant at +1 and the matrix a rotation rather than a mirror image.
    M(1, 1) = M(2, 2) = -1.0;
    return M;
}();

// An image holds its own calibration beside that of its sensor, so the copy must be renewed when
// the sensor comes into use. The image index is not checked here; callers have already looked it
// up through b.image.
void copySensorCalibration(Block& b, uint64_t image) {
    Image& im = b.images[image];
    im.calibration = b.sensors.at(im.sensorIndex).calibration;
}

// An index past the end is ignored, so a caller that keeps no counts can pass an empty vector.
void bump(std::vector<int32_t>& counters, uint32_t camera) {
    if (camera < counters.size()) ++counters[camera];
}

}  // namespace

// A negative count returns false before out is touched, so R and t may be meaningless in that
// case. A count of zero is accepted.
bool makeInitialPairAlignmentStereo(InitialPairAlignment& out, int32_t count, const InitialPair& pair,
                                    const matrix3x3<double>& R, const vector3<double>& t) {
    if (count < 0) return false;
    out.count = count;
    out.pair = pair;
    // Everything is captured by value because the closure outlives its maker:
    // estimateInitialPairAlignment passes R and t from its own local variables.
    out.apply = [R, t, count, pair](Block& b, const Params& params, std::vector<int32_t>& counters) {
        if (pair.image1 == pair.image2) throwAssertionError(42001, 3306);
        const Image& i1 = b.image(pair.image1, 3307);
        const Image& i2 = b.image(pair.image2, 3308);
        Camera& c1 = b.cameras.at(i1.cameraIndex);
        Camera& c2 = b.cameras.at(i2.cameraIndex);
        if (params.verbose) {
            osyncstream line(std::cout);
            line << "pair " << c1.idIndex << " and " << c2.idIndex << ": " << count << " robust" << std::endl;
        }
        Station& s1 = b.stations.at(c1.stationIndex);
        // Camera 1 defines the frame, at the origin with no rotation, so that R and t can be
        // stored for the other image without conversion.
        s1.position = {};
        s1.positioned = 1;
        c1.rotation = matrix3x3<double>::identity();
        c1.aligned = 1;
        bump(counters, i1.cameraIndex);
        // Both images belong to one camera, so the relative pose describes how two sensors sit on
        // the same rig. It goes into a sensor offset, and no second station is placed.
        if (i1.cameraIndex == i2.cameraIndex) {
            Sensor& sn2 = b.sensors.at(i2.sensorIndex);
            if (!sn2.offsetRotationFixed && !sn2.offsetLocationFixed) {
                sn2.offsetLocation = t;
                sn2.offsetRotation = R;
            } else {
                Sensor& sn1 = b.sensors.at(i1.sensorIndex);
                // The second sensor is not free to move, so the first takes the inverse pose. With
                // R the identity and t = (1, 0, 0), the first sensor gets the location (-1, 0, 0).
                sn1.offsetLocation = -(R * t);
                sn1.offsetRotation = R.transposed();
            }
        } else {
            Station& s2 = b.stations.at(c2.stationIndex);
            // The length of t becomes the distance between the stations. The default estimator
            // normally gives it length 1, so the scale of the new block is arbitrary.
            s2.position = t;
            s2.positioned = 1;
            c2.rotation = R;
            c2.aligned = 1;
            bump(counters, i2.cameraIndex);
        }
        b.sensors.at(i1.sensorIndex).enabled = 1;
        b.sensors.at(i2.sensorIndex).enabled = 1;
        copySensorCalibration(b, pair.image1);
        copySensorCalibration(b, pair.image2);
        // Comes last so that the poses written above are in place when the half turn is applied.
        b.transform(kFlip);
    };
    return true;
}

// Rotation-only counterpart of the stereo builder: both cameras stand on one station, so there is
// no baseline and no translation to store.
bool makeInitialPairAlignmentMono(InitialPairAlignment& out, int32_t count, const InitialPair& pair,
                                  const matrix3x3<double>& R) {
    if (count < 0) return false;
    out.count = count;
    out.pair = pair;
    out.apply = [R, pair](Block& b, const Params&, std::vector<int32_t>& counters) {
        if (pair.image1 == pair.image2) throwAssertionError(42002, 3257);
        const Image& i1 = b.image(pair.image1, 3260);
        const Image& i2 = b.image(pair.image2, 3261);
        Camera& c1 = b.cameras.at(i1.cameraIndex);
        Camera& c2 = b.cameras.at(i2.cameraIndex);
        if (c1.stationIndex != c2.stationIndex) throwAssertionError(42003, 3258);
        // A pure rotation carries no information about where a sensor sits on its rig, so both
        // locations have to be settled beforehand.
        if (!b.sensors.at(i1.sensorIndex).offsetLocationFixed || !b.sensors.at(i2.sensorIndex).offsetLocationFixed)
            throwAssertionError(42004, 3259);
        Station& s = b.stations.at(c1.stationIndex);
        s.position = {};
        s.positioned = 1;
        c1.rotation = matrix3x3<double>::identity();
        c1.aligned = 1;
        bump(counters, i1.cameraIndex);
        c2.rotation = R;
        c2.aligned = 1;
        bump(counters, i2.cameraIndex);
        // Plain indexing is enough here, since the same two indices went through at() above.
        b.sensors[i1.sensorIndex].enabled = 1;
        b.sensors[i2.sensorIndex].enabled = 1;
        copySensorCalibration(b, pair.image1);
        copySensorCalibration(b, pair.image2);
        b.transform(kFlip);
    };
    return true;
}

// The single image is written as a pair that names it twice. The count is passed through by the
// caller, not estimated, and the camera counters are left alone.
bool makeInitialPairAlignmentDepth(InitialPairAlignment& out, int32_t count, const InitialPair& pair) {
    if (count < 0) return false;
    out.count = count;
    out.pair = pair;
    out.apply = [pair](Block& b, const Params&, std::vector<int32_t>&) {
        if (pair.image1 != pair.image2) throwAssertionError(42005, 3378);
        const Image& im = b.image(pair.image1, 3379);
        Camera& c = b.cameras.at(im.cameraIndex);
        // A camera with a fixed reference takes its pose from there, and the early return leaves
        // the component's scale as placeImageFromReference left it. Otherwise the camera becomes
        // the origin.
        if (c.fixedReference) {
            b.placeImageFromReference(pair.image1);
            return;
        }
        c.rotation = matrix3x3<double>::identity();
        c.aligned = 1;
        b.sensors.at(im.sensorIndex).enabled = 1;
        Station& s = b.stations.at(c.stationIndex);
        s.position = {};
        s.positioned = 1;
        // A camera outside every component has no scale to fix.
        if (c.componentIndex < b.components.size()) {
            // Measured depths carry lengths of their own, so the scale is known from the first
            // image and is recorded as 1.
            b.components[c.componentIndex].scale = 1.0;
            b.components[c.componentIndex].hasScale = 1;
        }
    };
    return true;
}

// Poses come from the references of the two cameras, so the closure needs only the two
// calibrations and no R or t.
bool makeInitialPairAlignmentFixed(InitialPairAlignment& out, int32_t count, const InitialPair& pair,
                                   const Calibration& calibration1, const Calibration& calibration2) {
    if (count < 0) return false;
    out.count = count;
    out.pair = pair;
    out.apply = [calibration1, calibration2, pair](Block& b, const Params&, std::vector<int32_t>& counters) {
        if (pair.image1 == pair.image2) throwAssertionError(42006, 3226);
        const Image& i1 = b.image(pair.image1, 3229);
        const Image& i2 = b.image(pair.image2, 3230);
        if (!b.cameras.at(i1.cameraIndex).fixedReference) throwAssertionError(42007, 3227);
        if (!b.cameras.at(i2.cameraIndex).fixedReference) throwAssertionError(42008, 3228);
        b.placeImageFromReference(pair.image1);
        b.placeImageFromReference(pair.image2);
        // These calibrations go to the two images alone; the calibrations of their sensors keep
        // their values.
        b.images[pair.image1].calibration = calibration1;
        b.images[pair.image2].calibration = calibration2;
        bump(counters, i1.cameraIndex);
        bump(counters, i2.cameraIndex);
    };
    return true;
}

// The returned function owns a copy of the parameters, so it stays usable after the caller's
// params are gone. It reports the number of inliers, or 0 when no pose was found.
PositionEstimator makeDefaultPositionEstimator(const Params& params) {
    const Params captured = params;
    return [captured](matrix3x3<double>& R, vector3<double>& t, std::vector<uint8_t>& mask,
                      const std::vector<vector3<double>>& b1, const std::vector<vector3<double>>& b2,
                      const Sensor& sensor1, const Sensor& sensor2) -> uint64_t {
        // The estimation runs on bearings, so pixel thresholds are rescaled first. A threshold of
        // 2 pixels with a focalScale of 0.001 becomes 0.002.
        const double s1 = sensor1.pixelThreshold * sensor1.calibration.focalScale();
        const double s2 = sensor2.pixelThreshold * sensor2.calibration.focalScale();
        if (b1.size() != b2.size()) throwAssertionError(42009, 421);
        const int n = int(b1.size());
        mask.assign(b1.size(), 0);
        matrix3x3<double> E;
        const double confidence = captured.ransacConfidence > 0.0 ? captured.ransacConfidence : 0.999;
        const int w = estimateEssentialAdaptive(E, b1.data(), b2.data(), n, mask.data(), s1, s2, confidence);
        // At least 8 inliers are asked for whatever the parameters say: minInliers = 0 gives a
        // limit of 8, minInliers = 20 a limit of 20.
        if (w < int(std::max<uint64_t>(8, captured.minInliers))) return 0;
        double P1[12], P2[12];
        if (!poseFromEssential(E, P1, P2, b1.data(), b2.data(), n, mask.data())) return 0;
        // P is a 3x4 matrix stored by rows, with the translation at 3, 7 and 11. It is turned into
        // a centre: with no rotation, a translation of (-1, 0, 0) means t = (1, 0, 0).
        auto readPose = [&](const double* P) {
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) R(r, c) = P[4 * r + c];
            const vector3<double> tt{P[3], P[7], P[11]};
            t = -(R.transposed() * tt);
        };
        readPose(P2);
        auto frameLike = [](int type) { return type == 0 || type == 1 || type == 2 || type == 8 || type == 9; };
        // The refinement below describes a camera by a 3x3 intrinsic matrix. Pairs with a sensor
        // of another type stop here with the pose from the essential matrix.
        if (!frameLike(sensor1.calibration.type) || !frameLike(sensor2.calibration.type)) return uint64_t(w);
        const matrix3x3<double> K1 = sensor1.calibration.toIntrinsicMatrix();
        const matrix3x3<double> K2 = sensor2.calibration.toIntrinsicMatrix();
        // The pixels are rebuilt from the bearings through K instead of taken from the
        // measurements, so that they fit the purely linear cameras A1 and A2.
        std::vector<vector2<double>> q1(b1.size()), q2(b2.size());
        for (int i = 0; i < n; ++i) {
            const vector3<double> h1 = K1 * b1[i], h2 = K2 * b2[i];
            q1[i] = {h1.x / h1.z, h1.y / h1.z};
            q2[i] = {h2.x / h2.z, h2.y / h2.z};
        }
        double A1[12] = {}, A2[12];
        // Undoes the conversion in readPose: the projection matrix needs the translation column,
        // not the centre.
        const vector3<double> tr = -(R * t);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                A1[4 * r + c] = K1(r, c);
                double v = 0.0;
                for (int k = 0; k < 3; ++k) v += K2(r, k) * R(k, c);
                A2[4 * r + c] = v;
            }
            A2[4 * r + 3] = K2(r, 0) * tr.x + K2(r, 1) * tr.y + K2(r, 2) * tr.z;
        }
        refineTwoViews(A1, A2, q1.data(), q2.data(), n, mask.data(), 1e-6, 100);
        // The refined cameras may fit a different set of matches, so the mask is computed again,
        // now with the thresholds in pixels.
        epipolarMaskFromCameras(A1, A2, q1.data(), q2.data(), n, mask.data(), sensor1.pixelThreshold,
                                sensor2.pixelThreshold);
        // Back to calibrated cameras: camera 1 at [I | 0], camera 2 with a unit baseline.
        const matrix3x3<double> K1i = sensor1.calibration.toInverseIntrinsicMatrix();
        const matrix3x3<double> K2i = sensor2.calibration.toInverseIntrinsicMatrix();
        // Multiplies a 3x4 camera from the left by an inverse intrinsic matrix, which leaves only
        // rotation and translation.
        auto normalise = [](const matrix3x3<double>& Ki, const double* A, double* out) {
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 4; ++c) {
                    double v = 0.0;
                    for (int k = 0; k < 3; ++k) v += Ki(r, k) * A[4 * k + c];
                    out[4 * r + c] = v;
                }
        };
        double N1[12], N2[12];
        normalise(K1i, A1, N1);
        normalise(K2i, A2, N2);
        // Express camera 2 relative to camera 1 (the refinement keeps camera 1 fixed; this guards against a drift).
        matrix3x3<double> R1, R2;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                R1(r, c) = N1[4 * r + c];
                R2(r, c) = N2[4 * r + c];
            }
        const vector3<double> t1{N1[3], N1[7], N1[11]}, t2{N2[3], N2[7], N2[11]};
        const vector3<double> C1 = -(R1.transposed() * t1), C2 = -(R2.transposed() * t2);
        matrix3x3<double> Rrel = R2 * R1.transposed();
        vector3<double> centre = R1 * (C2 - C1);
        const double len = centre.norm();
        // A zero, infinite or NaN baseline gives no direction, so R and t then keep the values
        // from the essential matrix. Otherwise t is scaled to length 1: (3, 0, 4) becomes (0.6, 0,
        // 0.8).
        if (len > 0.0 && std::isfinite(len)) {
            R = Rrel;
            t = centre / len;
        }
        uint64_t count = 0;
        for (uint8_t v : mask) count += v;
        return count;
    };
}

// Collects the pixels of the tracks seen in both images, so that A[i] and B[i] belong to the same
// track. It relies on the block's projections being sorted by track index; out of order, matches
// would be missed.
void getPairCorrespondences(const Block& b, uint64_t a, uint64_t bb, std::vector<vector2<double>>& A,
                            std::vector<vector2<double>>& B) {
    A.clear();
    B.clear();
    std::vector<const Projection*> pa, pb;
    for (const Projection& p : b.projections) {
        if (p.imageIndex == a) pa.push_back(&p);
        if (p.imageIndex == bb) pb.push_back(&p);
    }
    uint64_t i = 0, j = 0;
    // Merge of two sorted lists: the side with the smaller track index moves on. If one image has
    // a track twice and the other once, only the first of the two is paired.
    while (i < pa.size() && j < pb.size()) {
        if (pa[i]->trackIndex < pb[j]->trackIndex) ++i;
        else if (pb[j]->trackIndex < pa[i]->trackIndex) ++j;
        else {
            A.push_back({pa[i]->x, pa[i]->y});
            B.push_back({pb[j]->x, pb[j]->y});
            ++i;
            ++j;
        }
    }
}

// Returns the number of inliers that are seen under a wide enough angle, or -1 if no pose was
// found. Zero is therefore a valid pose whose matches all have weak depth or cannot be
// triangulated.
int32_t estimateRelativePose(const std::vector<vector2<double>>& A, const std::vector<vector2<double>>& B,
                             const Sensor& sensorA, const Sensor& sensorB, matrix3x3<double>& R, vector3<double>& t,
                             const Params& params, const PositionEstimator& estimator) {
    if (A.size() != B.size() || A.empty()) return -1;
    std::vector<vector3<double>> b1, b2;
    for (uint64_t i = 0; i < A.size(); ++i) {
        vector3<double> u, v;
        // If either pixel fails, the whole match is dropped, which keeps b1 and b2 in step.
        if (!sensorA.calibration.unproject(A[i], u) || !sensorB.calibration.unproject(B[i], v)) continue;
        b1.push_back(u);
        b2.push_back(v);
    }
    if (b1.empty()) return -1;
    std::vector<uint8_t> mask(b1.size(), 0);
    const uint64_t w = estimator(R, t, mask, b1, b2, sensorA, sensorB);
    // The limit is tested again because the default estimator recounts after refinement and may
    // return fewer inliers than it first accepted.
    if (w < std::max<uint64_t>(8, params.minInliers)) return -1;
    double P1[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, P2[12];
    const vector3<double> tr = -(R * t);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) P2[4 * r + c] = R(r, c);
        P2[4 * r + 3] = tr[r];
    }
    // Angles are compared through their cosines, so the test is reversed: a larger angle has a
    // smaller cosine. For a minimum of 0.1 rad the limit is about 0.995.
    const double limit = std::cos(params.minTriangulationAngle);
    int32_t robust = 0;
    for (uint64_t i = 0; i < b1.size(); ++i) {
        if (!mask[i]) continue;
        double X[4];
        geom::triangulateLinear2Homogeneous(X, P1, P2, b1[i], b2[i]);
        // A zero fourth coordinate is a point at infinity, with parallel rays and no angle to
        // measure.
        if (X[3] == 0.0) continue;
        const vector3<double> P{X[0] / X[3], X[1] / X[3], X[2] / X[3]};
        // Camera 1 is at the origin and camera 2 at t, so P and d are the two viewing rays. The
        // absolute value below also rejects rays that are nearly opposite.
        const vector3<double> d = P - t;
        const double n1 = P.norm(), n2 = d.norm();
        if (!(n1 > 0.0 && n2 > 0.0)) continue;
        if (limit > std::abs((P / n1).dot(d / n2))) ++robust;
    }
    return robust;
}

// Passes bearings of image A and pixels of image B to estimateRotation, so R turns A's directions
// into B's frame.
int32_t estimateRelativeRotation(const std::vector<vector2<double>>& A, const std::vector<vector2<double>>& B,
                                 const Sensor& sensorA, const Sensor& sensorB, matrix3x3<double>& R, const Params&) {
    if (A.size() != B.size() || A.empty()) return -1;
    std::vector<vector3<double>> directions;
    std::vector<vector2<double>> pixels;
    for (uint64_t i = 0; i < A.size(); ++i) {
        vector3<double> u, v;
        if (!sensorA.calibration.unproject(A[i], u) || !sensorB.calibration.unproject(B[i], v)) continue;
        directions.push_back(u);
        pixels.push_back(B[i]);
    }
    Calibration scratch;
    // With K = 1 the robust search is used, as no match is trusted beforehand. Success then means
    // at least 3 matches, and the re-estimated calibration in scratch is dropped.
    const uint64_t n = estimateRotation(sensorB, directions, pixels, 1, R, scratch);
    return n == 0 ? -1 : int32_t(n);
}

int32_t estimatePairPose(const Block& b, uint64_t a, uint64_t bb, matrix3x3<double>& R, vector3<double>& t,
                         const Params& params, const PositionEstimator& estimator) {
    std::vector<vector2<double>> A, B;
    getPairCorrespondences(b, a, bb, A, B);
    if (A.empty()) return -1;
    return estimateRelativePose(A, B, b.sensors.at(b.image(a, 3400).sensorIndex),
                                b.sensors.at(b.image(bb, 3401).sensorIndex), R, t, params, estimator);
}

int32_t estimatePairRotation(const Block& b, uint64_t a, uint64_t bb, matrix3x3<double>& R, const Params& params) {
    std::vector<vector2<double>> A, B;
    getPairCorrespondences(b, a, bb, A, B);
    if (A.empty()) return -1;
    return estimateRelativeRotation(A, B, b.sensors.at(b.image(a, 3410).sensorIndex),
                                    b.sensors.at(b.image(bb, 3411).sensorIndex), R, params);
}

// Decides from the two sensors whether a relative pose can be stored at all, before the costly
// estimate is run.
bool estimateInitialPairAlignment(const Block& b, InitialPairAlignment& out, const InitialPair& pair,
                                  const Params& params, const PositionEstimator& estimator) {
    if (pair.image1 == pair.image2) return makeInitialPairAlignmentDepth(out, pair.count, pair);
    const Image& i1 = b.image(pair.image1, 3420);
    const Image& i2 = b.image(pair.image2, 3421);
    const Sensor& s1 = b.sensors.at(i1.sensorIndex);
    const Sensor& s2 = b.sensors.at(i2.sensorIndex);
    if (i1.cameraIndex != i2.cameraIndex) {
        // With two cameras the result is written as camera poses, which is only right if the
        // offsets of both sensors are settled.
        if (!(s1.offsetRotationFixed && s1.offsetLocationFixed && s2.offsetRotationFixed && s2.offsetLocationFixed))
            return false;
    } else if (s1.offsetRotationFixed == s2.offsetRotationFixed || s1.offsetLocationFixed == s2.offsetLocationFixed) {
        // Within one camera, the pose can become an offset only if exactly one sensor has a fixed
        // rotation and exactly one a fixed location. Two fixed sensors leave nothing to solve, and
        // two free ones leave no anchor.
        return false;
    }
    matrix3x3<double> R;
    vector3<double> t;
    // A failed estimate gives -1, which the builder turns into false, so no separate test is
    // needed here.
    const int32_t count = estimatePairPose(b, pair.image1, pair.image2, R, t, params, estimator);
    return makeInitialPairAlignmentStereo(out, count, pair, R, t);
}

// Only the fixed rotations are tested here. The shared station and the fixed locations are
// asserted when apply runs, so the caller has to choose pairs that meet them.
bool estimateInitialPairAlignmentMono(const Block& b, InitialPairAlignment& out, const InitialPair& pair,
                                      const Params& params) {
    const Sensor& s1 = b.sensors.at(b.image(pair.image1, 3430).sensorIndex);
    const Sensor& s2 = b.sensors.at(b.image(pair.image2, 3431).sensorIndex);
    if (!s1.offsetRotationFixed || !s2.offsetRotationFixed) return false;
    matrix3x3<double> R;
    const int32_t count = estimatePairRotation(b, pair.image1, pair.image2, R, params);
    return makeInitialPairAlignmentMono(out, count, pair, R);
}

std::string describePairAlignment(const Block& b, const InitialPairAlignment& alignment) {
    const uint64_t i = alignment.pair.image1, j = alignment.pair.image2;
    const uint32_t ci = b.cameras.at(b.image(i, 3440).cameraIndex).idIndex;
    // For a single image the count of the alignment was copied from the pair, so one number is
    // enough. A true pair shows both: the support found here and the count it came with.
    if (i == j) {
        std::string text = formatArgs("item %1: %2 robust", std::to_string(ci));
        return formatArgs(text, std::to_string(alignment.count));
    }
    const uint32_t cj = b.cameras.at(b.image(j, 3441).cameraIndex).idIndex;
    std::string text = formatArgs("pair %1 and %2: %3 robust from %4", std::to_string(ci));
    text = formatArgs(text, std::to_string(cj));
    text = formatArgs(text, std::to_string(alignment.count));
    return formatArgs(text, std::to_string(alignment.pair.count));
}

}  // namespace SFM
