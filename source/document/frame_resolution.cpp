// The typical spacing between neighbouring surface samples of a frame's products, in chunk units: from the
// values recorded when the products were built, else from the tie points.

#include <cmath>
#include <cstdlib>
#include <string>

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
            const double a = std::strtod(text.substr(0, slash).c_str(), nullptr);
            const double b = std::strtod(text.substr(slash + 1).c_str(), nullptr);
            value = b != 0.0 ? a / b : 0.0;
        }
    }
    return std::isfinite(value) && value > 0.0 ? value : 0.0;
}

double matrixScale(const matrix4x4<double>& m) {
    double sum = 0.0;
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c) sum += m(r, c) * m(r, c);
    return sum > 0.0 ? std::sqrt(sum / 3.0) : 0.0;
}

bool recordedResolution(const Asset& asset, const char* resolutionKey, double& out) {
    const MetaData meta = asset.meta();
    const double r = positiveValue(meta, resolutionKey);
    const double d = positiveValue(meta, "BuildDepthMaps/downscale");
    if (r <= 0.0 || d <= 0.0) return false;
    out = matrixScale(AssetBase::poseMatrix(asset)) * r / d;
    return out > 0.0;
}

}  // namespace

bool Frame::hasModelInDefaultGroup() {
    return !models(asset_filter::Enabled).empty();
}

double Frame::estimateResolution(const ProgressCallback& progress, bool) {
    double value = 0.0;
    if (const auto cloud = pointCloud())
        if (recordedResolution(*cloud, "BuildPointCloud/resolution", value)) return value;
    for (const auto& model : models(asset_filter::Enabled))
        if (recordedResolution(*model, "BuildModel/resolution", value)) return value;
    const auto owner = chunk();
    if (owner && owner->cameraCount(camera_filter::Regular | camera_filter::Aligned) > 0 && tiePoints()) {
        const double scale = owner->transform().scale();
        if (scale != 0.0) {
            progress.status("Estimating resolution...");
            value = chunk_services::tiePointResolution(*this, progress) / scale;
            if (value > 0.0 && std::isfinite(value)) return value;
        }
    }
    return 0.0;
}

double Frame::modelResolution(const ProgressCallback&) {
    const auto model = this->model();
    if (!model) return 0.0;
    return positiveValue(model->meta(), "BuildModel/resolution") * matrixScale(AssetBase::poseMatrix(*model));
}
