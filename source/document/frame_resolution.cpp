// The typical spacing between neighbouring surface samples of a frame's products, in chunk units: from the
// values recorded when the products were built, else from the tie points, the laser scans seen from their
// stations, or the model's mesh seen from the aligned cameras.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "camera/camera_transform.h"
#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "crs/matrix_ops.h"
#include "document/camera.h"
#include "document/mesh.h"
#include "document/point_cloud_store.h"

#include "document/asset_base.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/chunk_services.h"
#include "document/frame.h"
#include "document/mesh_model.h"
#include "document/point_cloud.h"
#include "document/transform.h"

namespace {

// A number greater than 0 ("a/b" fractions and the words true and false accepted), else 0.
double positiveValue(const MetaData& meta, const std::string& key) {
    // A missing key and an unusable value both end as 0, so callers need a single test. For
    // example, "1/4" gives 0.25 and "abc" gives 0.
    if (!meta.contains(key)) return 0.0;
    const std::string text = meta.value(key);
    double value = 0.0;
    if (text == "true")
        value = 1.0;
    else if (text == "false")
        value = 0.0;
    else {
        const auto slash = text.find('/');
        char* end = nullptr;
        if (slash == std::string::npos) {
            value = std::strtod(text.c_str(), &end);
            if (end == text.c_str()) value = 0.0;
        } else {
            // Text that is not a number reads as 0, so a bad denominator takes the same branch as
            // a zero one and no division happens.
            const double a = std::strtod(text.substr(0, slash).c_str(), nullptr);
            const double b = std::strtod(text.substr(slash + 1).c_str(), nullptr);
            value = b != 0.0 ? a / b : 0.0;
        }
    }
    // Infinity, NaN and negative numbers are turned into 0 here, which lets callers divide by a
    // positive result without further checks.
    return std::isfinite(value) && value > 0.0 ? value : 0.0;
}

// Root mean square of the three column lengths. A rotation scaled uniformly by 2 has squares
// summing to 12, and the root of 12 / 3 is 2; with unequal axis scales the result is an average.
double matrixScale(const matrix4x4<double>& m) {
    double sum = 0.0;
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c) sum += m(r, c) * m(r, c);
    return sum > 0.0 ? std::sqrt(sum / 3.0) : 0.0;
}

// Needs both recorded numbers and returns false without touching out if one is missing. With a
// pose scale of 2, a resolution of 0.1 and a downscale of 4 it gives 2 * 0.1 / 4 = 0.05.
bool recordedResolution(const Asset& asset, const char* resolutionKey, double& out) {
    const MetaData meta = asset.meta();
    const double r = positiveValue(meta, resolutionKey);
    const double d = positiveValue(meta, "BuildDepthMaps/downscale");
    if (r <= 0.0 || d <= 0.0) return false;
    out = matrixScale(AssetBase::poseMatrix(asset)) * r / d;
    return out > 0.0;
}

// The enabled models of the chunk's default model group, in frame order.
std::vector<std::shared_ptr<MeshModel>> defaultGroupModels(const Frame& frame) {
    std::vector<std::shared_ptr<MeshModel>> out;
    const auto owner = frame.chunk();
    // No chunk or no default group gives an empty list, which callers treat as having no model to
    // measure.
    if (!owner) return out;
    const auto group = owner->defaultAssetGroup(object_type::MeshModel);
    if (!group) return out;
    for (const auto& model : frame.models(asset_filter::Enabled))
        if (const auto base = model ? model->assetBase() : nullptr)
            if (base->group() == group) out.push_back(model);
    return out;
}

// The size of one image pixel in calibration pixels, from the camera model's image transform.
double imageScale(const CameraTransform& model) {
    const matrix3x3<double>& m = model.pixelTransform();
    // The same averaging as matrixScale, over the 2 by 2 part, so a shift of the image has no
    // effect. A uniform scale of 2 sums to 8, and the root of 8 / 2 is 2.
    const double sum = m(0, 0) * m(0, 0) + m(0, 1) * m(0, 1) + m(1, 0) * m(1, 0) + m(1, 1) * m(1, 1);
    return sum > 0.0 ? std::sqrt(sum / 2.0) : 0.0;
}

// A grid of cells over the mesh vertices, each cell with the box of its own vertices, so whole cells
// out of a camera's view are passed over.
struct VertexIndex {
    struct Cell {
        bbox3<double> box;
        std::vector<std::uint32_t> vertices;
    };
    std::vector<Cell> cells;

    explicit VertexIndex(const std::vector<vector3<double>>& vertices) {
        if (vertices.empty()) return;
        bbox3<double> all;
        for (const auto& v : vertices) all.add(v);
        // About 256 vertices per cell.
        const double wanted = std::max(1.0, std::cbrt(double(vertices.size()) / 256.0));
        // A million vertices give a cube root of about 15.7 and so 16 cells per axis, 4096 in all.
        // The cap of 64 limits the grid to 262144 cells however large the mesh is.
        const int n = std::min(64, std::max(1, int(std::ceil(wanted))));
        const vector3<double> size = all.max - all.min;
        cells.resize(std::size_t(n) * n * n);
        // A flat axis puts everything in cell 0 and avoids dividing by zero. The largest
        // coordinate computes to n, one past the end, and is clamped to n - 1.
        auto cellOf = [&](double value, std::size_t a) {
            if (!(size[a] > 0)) return 0;
            return std::min(n - 1, std::max(0, int((value - all.min[a]) / size[a] * n)));
        };
        for (std::uint32_t i = 0; i < vertices.size(); ++i) {
            const auto& v = vertices[i];
            // x runs fastest, then y, then z: with n = 16, cell (3, 2, 1) is (1 * 16 + 2) * 16 + 3
            // = 291.
            Cell& cell = cells[(std::size_t(cellOf(v.z, 2)) * n + std::size_t(cellOf(v.y, 1))) * n +
                               std::size_t(cellOf(v.x, 0))];
            cell.box.add(v);
            cell.vertices.push_back(i);
        }
        // Empty cells would only cost a visibility test each. After this a position in cells no
        // longer tells where the cell lies in the grid, so use the stored box.
        cells.erase(std::remove_if(cells.begin(), cells.end(), [](const Cell& c) { return c.vertices.empty(); }),
                    cells.end());
    }
};

// The ground size of one pixel at the nearest vertex the camera sees, or the camera's own pixel size for
// orthographic and satellite types, which have no distance.
bool cameraMeshResolution(const CameraTransform& model, const std::vector<vector3<double>>& vertices,
                          const VertexIndex& index, double& out) {
    const Calibration& calibration = model.calibration();
    const double scale = imageScale(model);
    if (calibration.type == 8 || calibration.type == 9) {
        if (!(scale > 0)) return false;
        out = calibration.focalScale() / scale;
        return true;
    }
    // The twelve numbers are three rows of four, each a rotation row followed by its shift.
    const std::array<double, 12> w = model.rigidWorldToCamera();
    double nearest = std::numeric_limits<double>::infinity();
    for (const auto& cell : index.cells) {
        // This only rejects whole cells; vertices in a cell that passes are still tested one by
        // one below.
        if (!model.isVisible(cell.box.min.x, cell.box.min.y, cell.box.min.z, cell.box.max.x, cell.box.max.y,
                             cell.box.max.z))
            continue;
        for (const std::uint32_t i : cell.vertices) {
            const vector3<double>& v = vertices[i];
            const vector3<double> p{w[0] * v.x + w[1] * v.y + w[2] * v.z + w[3], w[4] * v.x + w[5] * v.y + w[6] * v.z + w[7],
                                    w[8] * v.x + w[9] * v.y + w[10] * v.z + w[11]};
            vector2<double> pixel;
            if (!calibration.project(p, pixel)) continue;
            if (!(pixel.x >= 0 && pixel.y >= 0 && pixel.x <= double(calibration.width) &&
                  pixel.y <= double(calibration.height)))
                continue;
            // Squared distances are compared, so one square root at the end is enough.
            nearest = std::min(nearest, p.dot(p));
        }
    }
    if (!std::isfinite(nearest) || !(scale > 0)) return false;
    // With focalScale 0.0005, a squared distance of 400 and a scale of 1 this gives 0.0005 * 20 =
    // 0.01.
    out = calibration.focalScale() * std::sqrt(nearest) / scale;
    return true;
}

// Prefers the values recorded at build time and falls back to the cloud's own resolution. Both are
// multiplied by the cloud's scale to chunk units; false means neither was available.
bool resolutionFromPointCloudMeta(const PointCloud& cloud, double& out) {
    const MetaData meta = cloud.meta();
    const double r = positiveValue(meta, "BuildPointCloud/resolution");
    const double d = positiveValue(meta, "BuildDepthMaps/downscale");
    const double k = matrixScale(cloud.toChunk());
    if (r > 0.0 && d > 0.0) {
        out = k * r / d;
        return true;
    }
    const double own = cloud.resolution();
    if (own > 0.0) {
        out = own * k;
        return true;
    }
    return false;
}

// The mean ground size of a pixel of the scan's stations over a coarse level of its octree.
bool resolutionFromLaserScan(const Frame& frame, const ProgressCallback& progress,
                             const std::shared_ptr<PointCloud>& cloud, double& out) {
    if (!cloud) return false;
    struct Station {
        CameraTransform model;
        matrix4x4<double> toCamera;
        double focal = 0.0;
    };
    std::vector<Station> stations;
    const key_t scanKey = cloud->key();
    for (const auto& camera : frame.cameras(camera_filter::Master | camera_filter::Regular | camera_filter::LaserScan)) {
        const auto base = camera ? camera->cameraBase() : nullptr;
        const auto scan = base ? base->pointCloud() : nullptr;
        // Only cameras attached to this very scan serve as stations, matched by key.
        if (!scan || scan->key() != scanKey) continue;
        Station station;
        station.model = camera->cameraModel();
        // Inverted once per station, since the matrix is applied to each sampled point later.
        station.toCamera = crsmath::inv(station.model.transform());
        const double s = imageScale(station.model);
        station.focal = s > 0.0 ? station.model.calibration().focalScale() / s : 0.0;
        stations.push_back(station);
    }
    const auto reader = PointCloudEditor::open(cloud, true);
    const matrix4x4<double> toChunk = cloud->toChunk();
    const PointCloudIndex& index = reader->index();
    const int levels = index.maxDepth();
    // Without stations or octree levels nothing can be measured, so the recorded values are the
    // only source left.
    if (stations.empty() || levels == 0) return resolutionFromPointCloudMeta(*cloud, out);
    // Samples at depth 3 at most: an octree with 1 level uses the root, one with 10 levels uses
    // depth 3. This bounds the number of nodes read to 512.
    const int level = std::min(levels - 1, 3);
    // Nodes at the sampling depth, in depth-first order.
    std::vector<std::uint32_t> sampled;
    std::vector<std::pair<std::uint32_t, int>> stack{{0u, 0}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        // Guards the array access below against a child number outside the node table.
        if (node >= index.nodes.size()) throw assertion_error("Inconsistent octree walk", "node < node count");
        if (depth == level) {
            sampled.push_back(node);
            continue;
        }
        const auto& children = index.nodes[node].children;
        // Slots are pushed from 7 down to 0 so that slot 0 is popped first. A branch that ends
        // above the sampling depth adds no node.
        for (int slot = 7; slot >= 0; --slot)
            if (children[std::size_t(slot)] != PointCloudIndex::NoNode) stack.push_back({children[std::size_t(slot)], depth + 1});
    }
    const double grid = reader->gridSize();
    double sum = 0.0;
    std::uint64_t count = 0;
    std::size_t done = 0;
    for (const std::uint32_t node : sampled) {
        PointCloudIndex::NodeData data;
        reader->readNode(node, data, true);
        const bbox3<double> box = index.nodeBox(node);
        // An exception must not leave an OpenMP region, so it is captured inside and rethrown
        // after the threads have joined.
        ParallelExceptionHolder failure;
#pragma omp parallel
        {
            // Each thread sums on its own and merges once at the end, which keeps the critical
            // section out of the point loop.
            double ownSum = 0.0;
            std::uint64_t ownCount = 0;
#pragma omp for schedule(dynamic, 4)
            for (std::int64_t i = 0; i < std::int64_t(data.points.size()); ++i) {
                // An OpenMP loop cannot be left with break, so the remaining iterations are
                // skipped one by one after a failure.
                if (failure.failed()) continue;
                try {
                    const PointCloudPoint& p = data.points[std::size_t(i)];
                    // Points with the top bit of classByte set are left out of the mean.
                    if (p.classByte & 0x80) continue;
                    vector3<double> local;
                    // Positions are grid steps within the node's box, and the half moves to the
                    // middle of a step. On an axis 10 wide with a grid of 100, position 0 lies
                    // 0.05 from the minimum.
                    for (std::size_t a = 0; a < 3; ++a)
                        local[a] = box.min[a] + (double(p.position[a]) + 0.5) * (box.max[a] - box.min[a]) / grid;
                    const vector3<double> x = crsmath::apply(toChunk, local);
                    for (const Station& station : stations) {
                        const vector3<double> inCamera = crsmath::apply(station.toCamera, x);
                        vector2<double> pixel;
                        if (!station.model.projectFromCamera(inCamera, pixel)) continue;
                        if (!(pixel.x >= 0 && pixel.y >= 0 && pixel.x < double(station.model.width()) &&
                              pixel.y < double(station.model.height())))
                            continue;
                        // Each pair of point and station that sees it counts once, so a point seen
                        // by two stations has twice the weight.
                        ownSum += inCamera.norm() * station.focal;
                        ++ownCount;
                    }
                } catch (...) {
                    failure.capture(std::current_exception());
                }
            }
#pragma omp critical(laser_scan_resolution)
            {
                sum += ownSum;
                count += ownCount;
            }
        }
        failure.rethrowIfFailed();
        progress.progress(double(++done) * 100.0 / double(sampled.size()));
    }
    // When no station sees a point the result is false, with no fallback to the recorded values on
    // this path.
    if (count == 0) return false;
    out = sum / double(count);
    return true;
}

bool resolutionFromLaserScans(const Frame& frame, const ProgressCallback& progress,
                              const std::vector<std::shared_ptr<PointCloud>>& clouds, double& out) {
    double sum = 0.0;
    int successes = 0;
    const std::size_t n = clouds.size();
    for (std::size_t j = 0; j < n; ++j) {
        if (!clouds[j]) continue;
        // Each cloud gets an equal share of the progress range: with four clouds, the second
        // reports between 25 and 50.
        const ProgressAdaptor part(progress, double(j) * 100.0 / double(n), double(j + 1) * 100.0 / double(n));
        double value = 0.0;
        if (resolutionFromLaserScan(frame, part, clouds[j], value)) {
            sum += value;
            ++successes;
        }
    }
    if (successes == 0) return false;
    // Clouds that gave no value are left out of the divisor, and each of the others counts equally
    // whatever its number of points.
    out = sum / successes;
    return true;
}

// The mean over the aligned cameras of the ground size of a pixel at the nearest mesh vertex they see.
bool resolutionFromMesh(const Frame& frame, const ProgressCallback& progress, const MeshModel& model, double& out) {
    progress.status("Estimating resolution...");
    const auto cameras = frame.cameras(camera_filter::Regular | camera_filter::Aligned);
    if (cameras.empty()) return false;
    const auto mesh = model.data();
    if (!mesh) throw null_mesh();
    std::vector<vector3<double>> vertices;
    vertices.reserve(mesh->vertices.size());
    for (const auto& v : mesh->vertices) vertices.push_back({double(v.coord.x), double(v.coord.y), double(v.coord.z)});
    // Built once before the parallel loop and only read inside it, so the threads share it without
    // locking.
    const VertexIndex index(vertices);
    // Cameras are brought into the mesh's own space, which costs one transform per camera instead
    // of moving all vertices.
    const matrix4x4<double> toModel = crsmath::inv(AssetBase::poseMatrix(model));
    double sum = 0.0;
    int successes = 0;
    std::atomic<std::size_t> processed{0};
    std::mutex progressMutex;
    ParallelExceptionHolder failure;
#pragma omp parallel for schedule(dynamic, 1)
    for (std::int64_t i = 0; i < std::int64_t(cameras.size()); ++i) {
        if (failure.failed()) continue;
        try {
            const CameraTransform inModel(cameras[std::size_t(i)]->cameraModel(), toModel);
            double value = 0.0;
            // The costly search runs outside the critical section; only the two totals are updated
            // inside.
            const bool ok = cameraMeshResolution(inModel, vertices, index, value);
#pragma omp critical(mesh_resolution)
            if (ok) {
                sum += value;
                ++successes;
            }
            // Counts cameras with and without a result, so progress reaches the end either way.
            // The mutex keeps calls to the callback from overlapping.
            const std::size_t now = ++processed;
            std::lock_guard<std::mutex> lock(progressMutex);
            progress.progress(double(now) * 100.0 / double(cameras.size()));
        } catch (...) {
            failure.capture(std::current_exception());
        }
    }
    failure.rethrowIfFailed();
    if (successes == 0) return false;
    out = sum / successes;
    return true;
}

}  // namespace

// Disabled models do not count, because the list behind this is already filtered.
bool Frame::hasModelInDefaultGroup() {
    return !defaultGroupModels(*this).empty();
}

// Tries the sources in turn and returns the first usable one, cheap recorded values before
// measurements. A result of 0 means that no resolution could be determined.
double Frame::estimateResolution(const ProgressCallback& progress, bool skipMeshEstimate) {
    double value = 0.0;
    if (const auto cloud = pointCloud())
        if (resolutionFromPointCloudMeta(*cloud, value)) return value;
    const auto models = defaultGroupModels(*this);
    for (const auto& model : models)
        if (recordedResolution(*model, "BuildModel/resolution", value)) return value;
    const auto owner = chunk();
    if (owner && owner->cameraCount(camera_filter::Regular | camera_filter::Aligned) > 0 && tiePoints()) {
        // Dividing by the chunk scale brings the tie point value to chunk units: 0.5 at scale 10
        // becomes 0.05. A zero scale skips this source.
        const double scale = owner->transform().scale();
        if (scale != 0.0) {
            progress.status("Estimating resolution...");
            value = chunk_services::tiePointResolution(*this, progress) / scale;
            if (value > 0.0 && std::isfinite(value)) return value;
        }
    }
    const auto scans = pointClouds(asset_filter::Enabled | asset_filter::LaserScan);
    if (!scans.empty()) {
        progress.status("Estimating resolution...");
        if (resolutionFromLaserScans(*this, progress, scans, value)) return value;
    }
    if (models.empty() || skipMeshEstimate) return 0.0;
    // Only the first model of the group is measured, even when there are several.
    return resolutionFromMesh(*this, progress, *models.front(), value) ? value : 0.0;
}

// Takes the default model whether or not it is in the default group. Unlike recordedResolution(),
// it does not divide by the downscale; a missing record is replaced by the model's own estimate,
// and either is scaled to chunk units.
double Frame::modelResolution(const ProgressCallback& progress) {
    const auto model = this->model();
    if (!model) return 0.0;
    double r = positiveValue(model->meta(), "BuildModel/resolution");
    if (r == 0.0) {
        progress.status("Estimating resolution...");
        r = model->estimateResolution();
    }
    return r * matrixScale(AssetBase::poseMatrix(*model));
}
