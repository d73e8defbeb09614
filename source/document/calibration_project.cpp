/*
 * Reads a zipped XML calibration project into a new chunk and then makes that chunk the sole
 * content of the workspace. Each group becomes a sensor and each of its photos a camera, with a
 * Photo in the frame and its corners in one chessboard shared by all groups. Image sizes are
 * settled before calibrations are read, because a calibration without a size borrows the sensor's.
 * A sensor is labelled once its photos are complete, since the label depends on what they have in
 * common.
 */
#include "document/calibration_project.h"

#include <algorithm>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "camera/calibration.h"
#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/exceptions.h"
#include "core/path_names.h"
#include "core/text_forms.h"
#include "core/zip_reader.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chessboard.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/legacy_photo_meta.h"
#include "document/photo.h"
#include "document/project_archive_elements.h"
#include "document/sensor.h"
#include "document/workspace.h"
#include "image/metadata/photo_tags.h"

namespace {

// A width or height of 0 means that the project gives none; the reader then waits for a later
// photo of the group to supply the sensor size.
struct PhotoProperties {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    MetaData meta;
};

// The tool writes camera properties by short names; they become the photo metadata keys the rest of the
// system reads.
PhotoProperties readProperties(const DocNode& photo) {
    ImageTagMap fields;
    readLegacyPhotoMeta(photo, fields);
    PhotoProperties result;
    // A missing field gives 0, and a negative value is raised to 0 before the cast, which would
    // otherwise turn it into a huge unsigned size.
    const auto size = [&](int field) -> std::uint64_t {
        const auto it = fields.find(field);
        return it == fields.end() ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->second.toInt64()));
    };
    result.width = size(0);
    result.height = size(1);
    // No resolution unit is given: it counts as inch, and the keys keep pixels per millimetre.
    applyImageTags(result.meta, fields, false);
    return result;
}

// Joins what the photos of one sensor share. Model X with focal length 35 gives "X (35 mm)", the
// focal length alone "35 mm", and neither "unknown", which is also the result for a group without
// photos.
std::string sensorLabel(const std::vector<std::shared_ptr<Photo>>& photos) {
    std::string model;
    bool modelSet = false, modelCommon = true;
    for (const auto& photo : photos) {
        const std::string value = photo->meta().value("Exif/Model");
        if (!modelSet) {
            // Photos without a model are skipped only until the first model is found. After that
            // an empty value counts as a difference and clears the model.
            if (value.empty()) continue;
            model = value;
            modelSet = true;
        } else if (value != model) {
            modelCommon = false;
        }
    }
    if (!modelCommon) model.clear();
    long long layer = -1;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        const long long value = static_cast<long long>(photos[i]->layer());
        if (i == 0)
            layer = value;
        else if (value != layer) {
            // The layer counts only when every photo has the same one; with -1 neither half's
            // suffix is added below.
            layer = -1;
            break;
        }
    }
    double focal = 0;
    bool focalSet = false;
    for (const auto& photo : photos) {
        const double value = photo->focalLength();
        if (!focalSet) {
            // Zero means unknown and is skipped at the start, so 0, 35, 35 gives 35. After a value
            // is set, any other one, 0 included, drops the focal length from the label.
            if (value == 0) continue;
            focal = value;
            focalSet = true;
        } else if (value != focal) {
            focal = 0;
            break;
        }
    }
    std::string label = model;
    // Twin-lens cameras store both images in one file: each half gets its own sensor label.
    if (model == "FinePix REAL 3D W1" || model == "FinePix REAL 3D W3") {
        if (layer == 0) label += " L";
        if (layer == 1) label += " R";
    }
    if (focal != 0) {
        std::ostringstream out;
        // The classic locale keeps the decimal point whatever the global locale is, so labels do
        // not vary between machines.
        out.imbue(std::locale::classic());
        out << focal << " mm";
        label = label.empty() ? out.str() : label + " (" + out.str() + ")";
    }
    return label.empty() ? "unknown" : label;
}

}  // namespace

CalibrationProjectReader::CalibrationProjectReader(std::shared_ptr<Workspace> document)
    : document_(std::move(document)) {}

CalibrationProjectReader::~CalibrationProjectReader() = default;

// The path names the archive and is also the base against which relative photo paths are resolved.
void CalibrationProjectReader::read(const std::string& path) {
    if (!document_) throw null_document();
    std::unique_ptr<DocNode> root;
    {
        // The reader and the text end with this block; only the parsed tree is used afterwards.
        ZipReader zip;
        zip.open(path);
        std::string text;
        zip.readMember("doc.xml", text);
        root = parseXml(text);
    }
    if (root->name() != "document") throw std::runtime_error("Invalid document");
    VersionNumber version;
    parseVersion(root->attribute("version"), version);
    requireSupportedVersion(version);

    // Everything is read into a chunk of its own; the document takes it only when the whole file was read.
    const auto chunk = Chunk::create(document_, 0);
    chunk->setLabel("Chunk 1");
    // The frame is made before any camera, since the loop looks up each new camera in it by the
    // key of its base.
    const auto frame = chunk->addFrame();
    auto chessboard = std::make_shared<Chessboard>();
    std::vector<std::pair<std::shared_ptr<Camera>, std::shared_ptr<Photo>>> attached;
    for (const DocNode* group : root->findChildren("group")) {
        const auto sensor = chunk->addSensor(nullptr);
        std::vector<std::shared_ptr<Photo>> photos;
        for (const DocNode* node : group->findChildren("photo")) {
            const PhotoProperties properties = readProperties(*node);
            // The first photo with a full size decides; once both sides are non-zero, later photos
            // of the group leave the size alone.
            if (sensor->width() == 0 || sensor->height() == 0) sensor->setSize(properties.width, properties.height);
            const auto base = chunk->addCamera(nullptr);
            const auto camera = frame->camera(base->key());
            if (!camera) throw null_camera();
            std::string photoPath;
            long long layer = 0;
            for (const DocNode* child : node->children()) {
                if (child->name() == "location") {
                    if (child->hasAttribute("path")) photoPath = child->attribute("path");
                    if (child->hasAttribute("layer")) layer = std::strtoll(child->attribute("layer").c_str(), nullptr, 10);
                } else if (child->name() == "transform") {
                    matrix4x4<double> matrix;
                    // Cleared first because reading stops at the first entry that is not a number:
                    // the text "1 0 0" sets three entries and leaves the others 0.
                    for (double& v : matrix.m) v = 0;
                    std::istringstream in(child->text());
                    in.imbue(std::locale::classic());
                    for (double& v : matrix.m)
                        if (!(in >> v)) break;
                    base->setTransform(matrix);
                } else if (child->name() == "calibration") {
                    Calibration calibration = archive::readCalibrationElement(*child, sensor->type());
                    // Without an image size the principal point is measured from the top-left corner.
                    if (calibration.width == 0 && calibration.height == 0) {
                        calibration.width = sensor->width();
                        calibration.height = sensor->height();
                        // Moves the principal point to an offset from the image centre: with a
                        // width of 4000, a cx of 2010 becomes 10. A calibration that gives either
                        // side of its size is taken as it is.
                        calibration.cx -= static_cast<double>(sensor->width()) / 2;
                        calibration.cy -= static_cast<double>(sensor->height()) / 2;
                    }
                    // Photos of a group share the sensor, so the last calibration read replaces
                    // the earlier ones.
                    sensor->setCalibration(calibration);
                }
            }
            // Done before the path is tested and resolved, so that paths written with backslashes
            // take the same route as the others.
            std::replace(photoPath.begin(), photoPath.end(), '\\', '/');
            if (!photoPath.empty() && !filesystem::isHttpUrl(photoPath) && filesystem::isRelative(photoPath))
                photoPath = filesystem::absolutePath(photoPath, path, false);
            auto photo = std::make_shared<Photo>(photoPath, static_cast<std::uint64_t>(std::max(0ll, layer)));
            photo->setMeta(properties.meta);
            std::vector<Chessboard::Projection> corners;
            for (const DocNode* corner : node->findChildren("corner")) {
                Chessboard::Projection projection;
                // A missing attribute counts as 0.
                const auto number = [&](const char* name) {
                    double value = 0;
                    if (corner->hasAttribute(name)) parseDoubles(corner->attribute(name), &value, 1);
                    return value;
                };
                // The board is flat, so its corners have only x and y in the file and lie in the
                // plane z = 0.
                projection.objectPoint = vector3<double>{number("obj_x"), number("obj_y"), 0};
                projection.imagePoint = vector2<double>{number("img_x"), number("img_y")};
                // A corner without the attribute is valid. The comparison is case-sensitive, so
                // "True" marks the corner as not valid.
                const std::string valid = corner->attribute("valid", "true");
                projection.valid = valid == "true" || valid == "1" || valid == "yes";
                corners.push_back(projection);
            }
            // Stored under the camera's key even when the photo has no corners, so each camera
            // read has an entry.
            chessboard->setProjections(base->key(), std::make_shared<Chessboard::Projections>(std::move(corners)));
            base->setLabel(photo->label());
            camera->setPhoto(photo);
            base->setSensor(sensor);
            photos.push_back(photo);
        }
        sensor->setLabel(sensorLabel(photos));
    }

    frame->setChessboard(chessboard);
    // The old content is cleared before the insertion, as clearing afterwards would take the new
    // chunk with it. The notification at the end comes after the active chunk and the read-only
    // state are set, so listeners find the document complete.
    document_->clear();
    document_->insertChunk(chunk);
    document_->setNextChunkKey(1);
    document_->setActiveChunkKey(chunk->key());
    // A calibration tool project cannot be written back.
    document_->setReadOnly(true);
    document_->notifyChanged(workspace_flags::Chunks);
}
