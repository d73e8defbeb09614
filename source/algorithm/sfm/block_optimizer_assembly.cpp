// What an adjustment estimates and what ties it: the problem assembly and the order of the parameter blocks.

#include "algorithm/sfm/block_optimizer.h"
#include "algorithm/sfm/block_optimizer_internal.h"

#include "core/parallel_exception_holder.h"
#include "geom/point_kd_tree.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace SFM {

namespace {

bool finite(const vector3<double>& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The focal length is tested on its own, ahead of the indexed parameters. One NaN or infinity in
// either place is enough to reject the calibration.
bool finiteCalibration(const Calibration& c) {
    if (!std::isfinite(c.f)) return false;
    for (int k = 0; k < Calibration::ParamCount; ++k)
        if (!std::isfinite(c.param(k))) return false;
    return true;
}

// The index is the record's position in the input block, not its compact number, so the message
// points at the input data. A camera at position 3 with a bad station gives "Invalid camera 3:
// station index out of range". It never returns, so callers carry on without an else branch.
[[noreturn]] void invalidRecord(const char* what, uint64_t index, const char* problem) {
    std::ostringstream message;
    message << "Invalid " << what << " " << index << ": " << problem;
    throw std::runtime_error(message.str());
}

// Numbers the records for which `takes` holds; returns their count.
template <class Takes>
uint64_t numberRecords(std::vector<int64_t>& map, uint64_t count, Takes takes) {
    map.assign(count, BlockOptimizer::kNotMapped);
    uint64_t n = 0;
    // Numbers are given out in input order without gaps. If the first and third of three records
    // are taken, the map becomes 0, kNotMapped, 1 and the result is 2. The count can then size the
    // block array directly, and callers test for a negative entry to see that a record was left
    // out.
    for (uint64_t i = 0; i < count; ++i)
        if (takes(i)) map[i] = static_cast<int64_t>(n++);
    return n;
}

// The block and component arguments are compact numbers from the maps, not input indices. A
// component of kNotMapped stands for a prior without a component.
BlockOptimizer::PositionPrior positionPrior(int64_t block, int64_t component, const vector3<double>& r,
                                            const vector3<double>& a, const matrix3x3<double>& M) {
    BlockOptimizer::PositionPrior p;
    p.block = block;
    p.component = component;
    p.target = r;
    p.weights = a;
    // Row i of M is multiplied by weight i, so W = diag(a) * M. With weights (2, 0, 1) the first
    // row is doubled, the second vanishes and puts no constraint along that axis, and the third is
    // unchanged.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) p.W(i, k) = M(i, k) * a[i];
    return p;
}

// Weights and both matrices are copied separately here, whereas positionPrior folds its weights
// into the matrix. Cameras and sensors are both passed in through their reference data.
BlockOptimizer::RotationPrior rotationPrior(int64_t block, int64_t component, const ReferenceData& r) {
    BlockOptimizer::RotationPrior p;
    p.block = block;
    p.component = component;
    p.convention = r.angleConvention;
    p.angles = r.rotationAngles;
    p.weights = r.rotationWeights;
    p.M1 = r.rotationFrame;
    p.M2 = r.rotationAxes;
    return p;
}

}  // namespace

// Keeps just the address, so the block must outlive the optimizer.
BlockOptimizer::BlockOptimizer(Block& block) : block_(&block) {}

// Finds the nearest station for each point with a k-d tree and returns the median of the values
// the tree reports, without taking a square or a root here. Without points or stations it returns
// 0, which buildProblem treats as no usable distance.
double BlockOptimizer::medianSquaredStationDistance() const {
    const Block& B = *block_;
    if (B.points.empty() || B.stations.empty()) return 0.0;
    std::vector<float> stations;
    stations.reserve(3 * B.stations.size());
    for (const Station& s : B.stations)
        stations.insert(stations.end(), {float(s.position.x), float(s.position.y), float(s.position.z)});
    PointKdTree<float, uint32_t> tree;
    tree.build(stations.data(), B.stations.size(), 16, 64);
    std::vector<float> distances(B.points.size());
    ParallelExceptionHolder holder;
    const int64_t n = static_cast<int64_t>(B.points.size());
#pragma omp parallel if (n > 4096)
    {
        // The two heaps are declared inside the parallel region so that each thread has its own
        // and reuses it from point to point.
        PointKdTree<float, uint32_t>::ResultHeap result;
        PointKdTree<float, uint32_t>::NodeHeap nodes;
#pragma omp for schedule(static)
    for (int64_t i = 0; i < n; ++i) {
        // An OpenMP loop cannot be left early with break, so after a failure the remaining
        // iterations are skipped one by one.
        if (holder.failed()) continue;
        try {
            const Point& p = B.points[i];
            const float q[3] = {float(p.x), float(p.y), float(p.z)};
            tree.nearestSearch(q, result, nodes, 1, 0.0f);
            if (result.empty()) throw std::runtime_error("Nearest station not found");
            // Each iteration writes just its own element, so the shared array needs no lock.
            distances[i] = result.front().first;
        } catch (...) {
            // An exception must not leave an OpenMP region, as that would end the program. It is
            // stored here and thrown again on the calling thread after the region.
            holder.capture(std::current_exception());
        }
    }
    }
    holder.rethrowIfFailed();
    // A partial sort is enough to put the middle element in place. For an even count this is the
    // upper of the two middle values: with four distances, index 2, the third smallest. The array
    // cannot be empty because of the early return for a block without points.
    std::nth_element(distances.begin(), distances.begin() + static_cast<std::ptrdiff_t>(distances.size() / 2),
                     distances.end());
    return distances[distances.size() / 2];
}

// Translates the input block into compact parameter blocks, priors and residuals. It returns false
// when no camera is aligned and throws on invalid options or records. The steps depend on each
// other: the maps come first, cameras precede antennas, and the bias gauge comes last. An
// exception can leave the problem partly built, so the result may be used after a return of true
// only.
bool BlockOptimizer::buildProblem(const OptimizerOptions& opts, bool withPoints) {
    Block& B = *block_;
    if (opts.robustLoss < 0 || opts.robustLoss > 2) throw std::invalid_argument("Unsupported robust loss");
    if (!std::isfinite(opts.tiePointWeight) || !std::isfinite(opts.robustScale))
        throw std::invalid_argument("Tie point weight and robust scale must be finite");
    // Indices of all images and cameras are checked up front, even of those that will not take
    // part, because the loops below use them as subscripts without further tests.
    for (uint64_t i = 0; i < B.images.size(); ++i) {
        const Image& im = B.images[i];
        if (im.cameraIndex >= B.cameras.size() || im.sensorIndex >= B.sensors.size())
            invalidRecord("image", i, "camera or sensor index out of range");
    }
    for (uint64_t i = 0; i < B.cameras.size(); ++i) {
        const Camera& c = B.cameras[i];
        if (c.stationIndex >= B.stations.size()) invalidRecord("camera", i, "station index out of range");
        if ((c.antennaIndex != kNone && c.antennaIndex >= B.antennas.size()) ||
            (c.componentIndex != kNone && c.componentIndex >= B.components.size()))
            invalidRecord("camera", i, "antenna or component index out of range");
    }
    // A second call must not add to the priors and residuals of the first, so everything collected
    // earlier is dropped.
    blocks = Blocks{};
    antennaPriors.clear();
    calibrationPriors.clear();
    offsetLocationPriors.clear();
    offsetRotationPriors.clear();
    biasPriors.clear();
    cameraLocationPriors.clear();
    cameraRotationPriors.clear();
    shutterPriors.clear();
    controlPointPriors.clear();
    controlObservations.clear();
    scalebarResiduals.clear();
    order.clear();

    auto cameraTakesPart = [&](uint64_t c) { return B.cameras[c].aligned != 0; };
    // An image needs both an aligned camera and an enabled sensor. A numbered image therefore has
    // a numbered camera, and its sensor gets a number further down, so both map lookups for it
    // give valid block numbers.
    auto imageTakesPart = [&](uint64_t i) {
        const Image& im = B.images[i];
        return B.cameras[im.cameraIndex].aligned && B.sensors[im.sensorIndex].enabled;
    };
    const uint64_t cameraCount = numberRecords(cameraMap, B.cameras.size(), cameraTakesPart);
    blocks.cameras.resize(cameraCount);
    if (cameraCount == 0) return false;
    blocks.images.resize(numberRecords(imageMap, B.images.size(), imageTakesPart));
    // One scratch array serves four record kinds, hence the size of the largest list. Each marking
    // overwrites the previous one, so the numbering that reads it has to follow at once.
    std::vector<uint8_t> used(std::max({B.components.size(), B.antennas.size(), B.stations.size(), B.sensors.size()}), 0);
    // Flags the records that at least one participating camera refers to through the given index
    // field. Components, antennas or stations used by unaligned cameras alone get no block.
    auto mark = [&](uint32_t Camera::*field, uint64_t size) {
        std::fill(used.begin(), used.end(), 0);
        for (uint64_t c = 0; c < B.cameras.size(); ++c)
            if (cameraMap[c] >= 0) {
                const uint32_t index = B.cameras[c].*field;
                if (index != kNone && index < size) used[index] = 1;
            }
    };
    mark(&Camera::componentIndex, B.components.size());
    blocks.components.resize(numberRecords(componentMap, B.components.size(), [&](uint64_t i) { return used[i] != 0; }));
    mark(&Camera::antennaIndex, B.antennas.size());
    blocks.antennas.resize(numberRecords(antennaMap, B.antennas.size(), [&](uint64_t i) { return used[i] != 0; }));
    std::fill(used.begin(), used.end(), 0);
    // Sensors are reached through images rather than cameras, so a sensor without a participating
    // image is left out.
    for (uint64_t i = 0; i < B.images.size(); ++i)
        if (imageMap[i] >= 0) used[B.images[i].sensorIndex] = 1;
    blocks.sensors.resize(numberRecords(sensorMap, B.sensors.size(), [&](uint64_t i) { return used[i] != 0; }));
    mark(&Camera::stationIndex, B.stations.size());
    blocks.stations.resize(numberRecords(stationMap, B.stations.size(), [&](uint64_t i) { return used[i] != 0; }));
    // This reads componentMap, so it must stay after the numbering of the components. A control
    // point without a position, or in a component that got no block, is dropped.
    blocks.controlPoints.resize(numberRecords(controlPointMap, B.controlPoints.size(), [&](uint64_t i) {
        const ControlPoint& cp = B.controlPoints[i];
        return cp.hasPosition && cp.componentIndex < B.components.size() && componentMap[cp.componentIndex] >= 0;
    }));

    // True when translation, rotation and scale are all known, which is what ties component
    // coordinates to the reference frame. An index outside the list, as for a camera without a
    // component, gives false.
    auto fullyReferenced = [&](uint32_t component) {
        if (component >= B.components.size()) return false;
        const Component& c = B.components[component];
        return c.hasTranslation && c.hasRotation && c.hasScale;
    };
    auto componentBlockOf = [&](uint32_t component) {
        return component < componentMap.size() ? componentMap[component] : kNotMapped;
    };

    // Components (step 9).
    for (uint64_t i = 0; i < B.components.size(); ++i) {
        if (componentMap[i] < 0) continue;
        const Component& c = B.components[i];
        ComponentBlock& cb = blocks.components[static_cast<size_t>(componentMap[i])];
        // A missing part of the transform is replaced by its neutral value (identity, zero or 1)
        // and held fixed, while a part that is present is free to be adjusted.
        cb.rotation.set(c.hasRotation ? c.rotation : matrix3x3<double>::identity());
        cb.translation = c.hasTranslation ? c.translation : vector3<double>();
        cb.scale = c.hasScale ? c.scale : 1.0;
        cb.rotationFixed = !c.hasRotation;
        cb.translationFixed = !c.hasTranslation;
        cb.scaleFixed = !c.hasScale;
        // The scale is also held, even if the component has one, as soon as one participating
        // image with a depth sensor belongs to it and its camera's station is positioned.
        for (const Image& im : B.images) {
            const Camera& cam = B.cameras[im.cameraIndex];
            if (B.sensors[im.sensorIndex].enabled && B.sensors[im.sensorIndex].hasDepth && cam.aligned &&
                cam.componentIndex == i && B.stations[cam.stationIndex].positioned)
                cb.scaleFixed = 1;
        }
    }

    // Images (step 10).
    double medianDistance = -1.0;
    for (uint64_t i = 0; i < B.images.size(); ++i) {
        if (imageMap[i] < 0) continue;
        const Image& im = B.images[i];
        const Sensor& s = B.sensors[im.sensorIndex];
        if (!finiteCalibration(im.calibration)) invalidRecord("image calibration", i, "values are not finite");
        ImageBlock& ib = blocks.images[static_cast<size_t>(imageMap[i])];
        ib.camera = cameraMap[im.cameraIndex];
        ib.sensor = sensorMap[im.sensorIndex];
        ib.shutterVelocity = im.shutterVelocity;
        ib.shutterRotationBase = im.shutterRotationBase;
        ib.shutterAngularVelocity = im.shutterAngularVelocity;
        ib.shutterMask = s.shutterMask;
        // The image's own flag wins. Otherwise the motion is free exactly when the options ask for
        // rolling shutter estimation.
        ib.angularFixed = im.angularVelocityFixed ? 1 : (opts.estimateRollingShutter ? 0 : 1);
        ib.velocityFixed = im.velocityFixed ? 1 : (opts.estimateRollingShutter ? 0 : 1);
        ib.calibration = im.calibration;
        // The image takes the adjusted parameters that are marked per photo, less those in its own
        // mask, while the sensor later excludes all per-photo ones. With adjust bits 0111, photo
        // bits 0010, sensor fixed bits 0100 and an empty image mask, the image gets 0010 and the
        // sensor 0001 before the restriction by type. No parameter is estimated in both places.
        ib.mask = calibrationMaskForType(ib.calibration, s.adjustMask & s.photoMask & ~im.paramMask);
        if (ib.shutterCount() != 0) {
            if (medianDistance < 0.0) medianDistance = medianSquaredStationDistance();
            ShutterPrior prior;
            prior.image = imageMap[i];
            prior.angularWeight = 1000.0;
            const double f = ib.calibration.f;
            // Without a focal length or without points the velocity weight is undefined (infinite or 0): the
            // velocity components then carry no prior at all.
            if (f > 0.0 && medianDistance > 0.0) prior.velocityWeight = medianDistance / (1e-4 * f);
            shutterPriors.push_back(prior);
        }
    }

    // Cameras (step 11).
    std::vector<uint8_t> antennaLocationRef(B.antennas.size(), 0), antennaRotationRef(B.antennas.size(), 0);
    for (uint64_t i = 0; i < B.cameras.size(); ++i) {
        if (cameraMap[i] < 0) continue;
        const Camera& c = B.cameras[i];
        CameraBlock& cb = blocks.cameras[static_cast<size_t>(cameraMap[i])];
        cb.rotation.set(c.rotation);
        cb.rotationFixed = c.fixed;
        cb.antenna = c.antennaIndex == kNone ? kNotMapped : antennaMap[c.antennaIndex];
        cb.station = stationMap[c.stationIndex];
        cb.component = c.componentIndex == kNone ? kNotMapped : componentMap[c.componentIndex];
        // The camera priors are expressed through a component, so a camera without one gets its
        // block and links but no prior.
        if (c.componentIndex == kNone) continue;
        const Component& comp = B.components[c.componentIndex];
        // A location can be compared with its reference only through the whole transform of the
        // component, whereas the rotation prior below needs just the component's rotation.
        if (c.hasLocationReference && fullyReferenced(c.componentIndex)) {
            if (!finite(c.locationReference)) invalidRecord("camera reference", i, "location is not finite");
            cameraLocationPriors.push_back(
                positionPrior(cameraMap[i], cb.component, c.locationReference, c.locationWeights, c.locationFrame));
            if (c.antennaIndex != kNone) antennaLocationRef[c.antennaIndex] = 1;
        }
        if (c.hasRotationReference && comp.hasRotation) {
            cameraRotationPriors.push_back(rotationPrior(cameraMap[i], cb.component, c));
            if (c.antennaIndex != kNone) antennaRotationRef[c.antennaIndex] = 1;
        }
    }

    // Antennas (step 12).
    bool gaugeCleared = false;
    for (uint64_t i = 0; i < B.antennas.size(); ++i) {
        if (antennaMap[i] < 0) continue;
        const Antenna& a = B.antennas[i];
        AntennaBlock& ab = blocks.antennas[static_cast<size_t>(antennaMap[i])];
        ab.location = a.location;
        ab.boresight.set(a.rotation);
        ab.bias = a.bias;
        // u tells whether a participating camera of this antenna has no component or a fully
        // referenced one, v whether one has no component or a component with rotation. They say
        // which antenna parameters can be related to the reference frame at all.
        bool u = false, v = false;
        for (uint64_t c = 0; c < B.cameras.size(); ++c) {
            if (cameraMap[c] < 0 || B.cameras[c].antennaIndex != i) continue;
            const uint32_t comp = B.cameras[c].componentIndex;
            if (comp == kNone || fullyReferenced(comp)) u = true;
            if (comp == kNone || B.components[comp].hasRotation) v = true;
        }
        const bool Lu = antennaLocationRef[i], Ru = antennaRotationRef[i];
        // The antenna's own flag decides if camera rotation priors exist, or if v holds and the
        // antenna has a rotation reference. Otherwise nothing would determine the rotation and it
        // is held.
        const bool rotationFromReference = Ru ? a.rotationFixed : ((v && a.hasRotationReference) ? a.rotationFixed : true);
        // The branches run from the strongest support to the weakest. With camera location priors
        // the antenna's own flags apply. With u alone, location and bias may move only if they
        // have a reference of their own. Without either, both are held and at most the rotation
        // can be free.
        if (Lu) {
            ab.locationFixed = a.locationFixed;
            ab.rotationFixed = rotationFromReference;
            ab.biasFixed = a.biasFixed;
            // A bias that is fixed or has its own reference settles the common shift between
            // biases, so the gauge step at the end has nothing to hold.
            if ((a.biasFixed || a.hasBiasReference) && u) gaugeCleared = true;
        } else if (u) {
            ab.locationFixed = a.hasLocationReference ? a.locationFixed : 1;
            ab.rotationFixed = rotationFromReference;
            ab.biasFixed = a.hasBiasReference ? a.biasFixed : 1;
        } else if (Ru) {
            ab.locationFixed = 1;
            ab.rotationFixed = a.rotationFixed;
            ab.biasFixed = 1;
        } else {
            ab.locationFixed = 1;
            ab.rotationFixed = (v && a.hasRotationReference) ? a.rotationFixed : 1;
            ab.biasFixed = 1;
        }
        // A prior is needed once at least one free part has a reference. Parts without a reference
        // get zero weights, so their target values have no effect.
        if ((!ab.locationFixed && a.hasLocationReference) || (!ab.rotationFixed && a.hasRotationReference) ||
            (!ab.biasFixed && a.hasBiasReference)) {
            AntennaPrior p;
            p.antenna = static_cast<uint64_t>(antennaMap[i]);
            p.location = a.locationReference;
            p.rotation = a.rotationReference;
            p.locationWeights = a.hasLocationReference ? a.locationWeights : vector3<double>();
            p.rotationWeights = a.hasRotationReference ? a.rotationWeights : vector3<double>();
            p.biasWeights = a.hasBiasReference ? a.biasWeights : vector3<double>();
            antennaPriors.push_back(p);
        }
    }

    // Sensors (step 13).
    for (uint64_t i = 0; i < B.sensors.size(); ++i) {
        if (sensorMap[i] < 0) continue;
        const Sensor& s = B.sensors[i];
        if (!finiteCalibration(s.calibration)) invalidRecord("sensor calibration", i, "values are not finite");
        SensorBlock& sb = blocks.sensors[static_cast<size_t>(sensorMap[i])];
        sb.calibration = s.calibration;
        sb.mask = calibrationMaskForType(sb.calibration, s.adjustMask & ~(s.fixedMask | s.photoMask));
        sb.offsetRotation.set(s.offsetRotation);
        sb.offsetLocation = s.offsetLocation;
        sb.offsetRotationFixed = s.offsetRotationFixed;
        sb.offsetLocationFixed = s.offsetLocationFixed;
        sb.bias = s.bias;
        sb.biasFixed = s.biasFixed;
        sb.hasDepth = s.hasDepth;
        // The first image whose camera has no component or a component with scale.
        bool hasImage = false, mayReference = false;
        int64_t imageComponent = kNotMapped;
        // Stops at the first match, so the priors below are tied to a single component even if the
        // sensor's images are spread over several.
        for (uint64_t k = 0; k < B.images.size() && !hasImage; ++k) {
            if (imageMap[k] < 0 || B.images[k].sensorIndex != i) continue;
            const Camera& c = B.cameras[B.images[k].cameraIndex];
            if (c.componentIndex != kNone && !B.components[c.componentIndex].hasScale) continue;
            hasImage = true;
            // The component already has a scale at this point, so its rotation is the remaining
            // condition for using a bias reference.
            mayReference = c.componentIndex == kNone || B.components[c.componentIndex].hasRotation;
            imageComponent = componentBlockOf(c.componentIndex);
        }
        // Opens all allowed parameters instead of the requested ones, and adds a prior that holds
        // back the newly opened ones. If both masks agree there is nothing to hold and the sensor
        // stays as it is.
        if (opts.adaptiveCalibration && s.enabled) {
            Calibration probe = sb.calibration;
            const uint32_t W = calibrationMaskForType(probe, s.allowedMask & ~(s.fixedMask | s.photoMask));
            if (W != sb.mask) {
                CalibrationPrior p;
                p.sensor = static_cast<uint64_t>(sensorMap[i]);
                p.target = sb.calibration;
                p.weights = Calibration();
                const std::array<double, 18> scales = calibrationParamScales(sb.calibration, s.extent);
                for (int bit = 0; bit < 18; ++bit) {
                    // A parameter that was already adjusted gets a huge sigma and is practically
                    // free, while the others are held tightly. For a scale of 2 this gives sigma
                    // 2e6 and weight 5e-7 in the first case, sigma 0.02 and weight 50 in the
                    // second. Bit 5 gets no pull either way.
                    const double sigma = scales[bit] * ((sb.mask & (1u << bit)) ? 1e6 : 0.01);
                    p.weights.setParam(bit, bit == 5 ? 0.0 : 1.0 / sigma);
                }
                // Must come after the target, the scales and the weights, which are all taken from
                // the previous calibration and mask.
                sb.calibration = probe;
                sb.mask = W;
                calibrationPriors.push_back(p);
            }
        }
        if (hasImage && s.hasLocationReference)
            offsetLocationPriors.push_back(
                positionPrior(sensorMap[i], imageComponent, s.locationReference, s.locationWeights, s.locationFrame));
        // The rotation prior refers to no component, so unlike the location and bias priors it
        // does not require a matching image.
        if (s.hasRotationReference) offsetRotationPriors.push_back(rotationPrior(sensorMap[i], kNotMapped, s));
        if (s.hasBiasReference && hasImage && mayReference)
            biasPriors.push_back(positionPrior(sensorMap[i], imageComponent, s.biasReference, s.biasWeights, s.biasFrame));
    }

    // Stations (step 14).
    for (uint64_t i = 0; i < B.stations.size(); ++i) {
        if (stationMap[i] < 0) continue;
        if (!finite(B.stations[i].position)) invalidRecord("station", i, "position is not finite");
        StationBlock& st = blocks.stations[static_cast<size_t>(stationMap[i])];
        st.position = B.stations[i].position;
        st.fixed = B.stations[i].fixed;
    }

    // Points (step 15); their observations are checked before the solver sees them.
    pointList.clear();
    directionList.clear();
    if (withPoints) {
        for (uint64_t i = 0; i < B.points.size(); ++i) {
            const Point& p = B.points[i];
            // Invalid and frozen points are neither checked nor listed. The two lists hold indices
            // into the input points, and a listed point is in exactly one of them.
            if (!(p.flags & Point::kValid) || (p.flags & Point::kFrozen)) continue;
            if (!finite(p.position())) invalidRecord("point", i, "coordinates are not finite");
            const auto [first, last] = B.trackProjections(p.trackIndex, 5103);
            for (uint64_t k = first; k < last; ++k) {
                const Projection& pr = B.projections[k];
                // The range is tested for every projection of the track, including those in images
                // that do not take part.
                if (pr.imageIndex >= B.images.size()) indexOutOfRange(int32_t(1928374656), pr.imageIndex, B.images.size(), __LINE__);
                if (!std::isfinite(pr.x) || !std::isfinite(pr.y) || !std::isfinite(pr.depth) || !std::isfinite(pr.size))
                    invalidRecord("projection", k, "coordinates are not finite");
            }
            (p.atInfinity ? directionList : pointList).push_back(static_cast<uint32_t>(i));
        }
    }

    // Control points (step 16).
    for (uint64_t i = 0; i < B.controlPoints.size(); ++i) {
        if (controlPointMap[i] < 0) continue;
        const ControlPoint& cp = B.controlPoints[i];
        if (!finite(cp.position)) invalidRecord("control point", i, "position is not finite");
        ControlPointBlock& cb = blocks.controlPoints[static_cast<size_t>(controlPointMap[i])];
        cb.position = cp.position;
        cb.component = componentMap[cp.componentIndex];
        cb.atInfinity = cp.atInfinity;
        const bool referenced = fullyReferenced(cp.componentIndex) && cp.hasReference;
        // A referenced point that is not at infinity is either held (exact reference) or pulled by
        // a prior (inexact one), never both. A point at infinity gets neither.
        cb.fixed = referenced && cp.exactReference && !cp.atInfinity;
        if (referenced && !cp.atInfinity && !cp.exactReference)
            controlPointPriors.push_back(
                positionPrior(controlPointMap[i], cb.component, cp.referencePosition, cp.referenceWeights, cp.referenceFrame));
        for (const ControlObservation& o : cp.observations) {
            if (o.imageIndex >= B.images.size()) indexOutOfRange(int32_t(1928374657), o.imageIndex, B.images.size(), __LINE__);
            if (imageMap[o.imageIndex] < 0) continue;
            const Camera& cam = B.cameras[B.images[o.imageIndex].cameraIndex];
            // A camera without a component works directly in the reference frame, so it can
            // observe the point only if the point's component is fully tied to that frame.
            if (cam.componentIndex == kNone && !fullyReferenced(cp.componentIndex)) continue;
            if (!std::isfinite(o.x) || !std::isfinite(o.y) || !std::isfinite(o.depth) || !std::isfinite(o.weight))
                invalidRecord("control point observation of control point", i, "values are not finite");
            ControlObservationResidual r;
            // This is the index in the input images, while the control point below is given by its
            // block number. The two must not be looked up in the same way.
            r.imageIndex = o.imageIndex;
            r.controlPoint = static_cast<uint64_t>(controlPointMap[i]);
            r.x = static_cast<float>(o.x);
            r.y = static_cast<float>(o.y);
            r.depth = static_cast<float>(o.depth);
            r.weight = o.weight;
            // The twelve transform values are split into a 3x3 matrix from the first nine and an
            // offset from the last three.
            for (int k = 0; k < 9; ++k) r.F.m[k] = o.transform[k];
            r.offset = {o.transform[9], o.transform[10], o.transform[11]};
            controlObservations.push_back(r);
        }
    }

    // Scale bars (step 17).
    for (const Scalebar& bar : B.scalebars) {
        if (bar.componentIndex >= B.components.size() || componentMap[bar.componentIndex] < 0) continue;
        // Turns an end of the bar into a block number. A control point at infinity has no finite
        // distance to anything, so it does not resolve, and neither does an unknown kind. One
        // unresolved end drops the whole bar.
        auto resolve = [&](uint32_t index, uint32_t kind) -> int64_t {
            if (kind == 0) {
                if (index >= B.controlPoints.size() || controlPointMap[index] < 0 || B.controlPoints[index].atInfinity)
                    return kNotMapped;
                return controlPointMap[index];
            }
            if (kind == 1 && index < B.stations.size()) return stationMap[index];
            return kNotMapped;
        };
        const int64_t a = resolve(bar.end0, bar.end0Kind), b = resolve(bar.end1, bar.end1Kind);
        if (a < 0 || b < 0) continue;
        // Checked after the filtering, so a bar that is not used cannot stop the adjustment.
        if (!std::isfinite(bar.distance) || !std::isfinite(bar.weight))
            throw std::runtime_error("Invalid scale bar: values are not finite");
        ScalebarResidual r;
        r.component = static_cast<uint64_t>(componentMap[bar.componentIndex]);
        r.end0 = static_cast<uint32_t>(a);
        r.end1 = static_cast<uint32_t>(b);
        r.end0Kind = bar.end0Kind;
        r.end1Kind = bar.end1Kind;
        r.length = bar.distance;
        r.weight = bar.weight;
        scalebarResiduals.push_back(r);
    }

    // Gauge of the antenna biases (step 18).
    if (controlPointPriors.empty() && !gaugeCleared)
        for (AntennaBlock& a : blocks.antennas)
            if (!a.biasFixed) {
                a.biasFixed = 1;
                break;
            }

    // Stored on success only; after a false return or an exception the previous options remain.
    options = opts;
    return true;
}

// Gives every listed block its place in the parameter order and leaves the rest at kNoBlock. It
// works on the blocks filled by buildProblem, so it has to run after it. Blocks shared by many
// cameras come first, then each station is followed directly by its cameras and images, which
// keeps coupled parameters close together.
void BlockOptimizer::orderParameters() {
    struct Entry {
        uint64_t key;
        uint64_t position;
        std::pair<int32_t, uint64_t> block;
    };
    std::vector<Entry> entries;
    auto add = [&](int32_t kind, uint64_t index, uint64_t key) {
        // The current size is recorded as the position, which numbers the entries in the order
        // they are added.
        entries.push_back({key, entries.size(), {kind, index}});
    };
    // Reset first, so that a block that is no longer listed does not keep its number from an
    // earlier call.
    for (auto& b : blocks.components) b.number = kNoBlock;
    for (auto& b : blocks.antennas) b.number = kNoBlock;
    for (auto& b : blocks.sensors) b.number = kNoBlock;
    for (auto& b : blocks.stations) b.number = kNoBlock;
    for (auto& b : blocks.cameras) b.number = kNoBlock;
    for (auto& b : blocks.images) b.number = kNoBlock;
    for (auto& b : blocks.controlPoints) b.number = kNoBlock;
    const uint64_t stations = blocks.stations.size();
    // Without a station the result is the station count, one past the last valid index, which
    // sorts such cameras and their images behind everything else.
    auto stationOfCamera = [&](int64_t camera) -> uint64_t {
        const int64_t s = camera >= 0 ? blocks.cameras.at(static_cast<size_t>(camera)).station : kNotMapped;
        return s >= 0 ? static_cast<uint64_t>(s) : stations;
    };
    for (uint64_t i = 0; i < blocks.components.size(); ++i)
        if (blocks.components[i].listed()) add(ComponentKind, i, 0);
    for (uint64_t i = 0; i < blocks.antennas.size(); ++i)
        if (blocks.antennas[i].listed()) add(AntennaKind, i, 1);
    for (uint64_t i = 0; i < blocks.sensors.size(); ++i)
        if (blocks.sensors[i].listed()) add(SensorKind, i, 2);
    // Odd keys from 3 on belong to stations, the next even key to the cameras and images of that
    // station. With two stations the keys are 3 and 4, then 5 and 6, followed by 7 for the control
    // points and 8 for cameras without a station.
    for (uint64_t i = 0; i < stations; ++i)
        if (blocks.stations[i].listed()) add(StationKind, i, 2 * i + 3);
    for (uint64_t i = 0; i < blocks.cameras.size(); ++i)
        if (blocks.cameras[i].listed()) add(CameraKind, i, 2 * stationOfCamera(static_cast<int64_t>(i)) + 4);
    for (uint64_t i = 0; i < blocks.images.size(); ++i)
        if (blocks.images[i].listed()) add(ImageKind, i, 2 * stationOfCamera(blocks.images[i].camera) + 4);
    for (uint64_t i = 0; i < blocks.controlPoints.size(); ++i)
        if (blocks.controlPoints[i].listed()) add(ControlPointKind, i, 2 * stations + 3);
    // std::sort is not stable, so equal keys are settled by the position of insertion. This makes
    // the order reproducible and puts the cameras of a station before its images.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.key != b.key ? a.key < b.key : a.position < b.position;
    });
    order.clear();
    for (const Entry& e : entries) {
        // The number is the index in the order list, so the list and the block numbers are inverse
        // to each other and must be changed together.
        const uint64_t number = order.size();
        order.push_back(e.block);
        const uint64_t index = e.block.second;
        switch (e.block.first) {
        case ComponentKind: blocks.components[index].number = number; break;
        case AntennaKind: blocks.antennas[index].number = number; break;
        case SensorKind: blocks.sensors[index].number = number; break;
        case StationKind: blocks.stations[index].number = number; break;
        case CameraKind: blocks.cameras[index].number = number; break;
        case ImageKind: blocks.images[index].number = number; break;
        default: blocks.controlPoints[index].number = number; break;
        }
    }
}

}  // namespace SFM
