// Photo sheets and the texturing and classification parameter groups.

#include "document/depth_maps.h"
#include "document/elevation.h"
#include "document/info_sheets.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <set>

#include "core/data_type.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "core/number_text.h"
#include "core/text_forms.h"
#include "core/variant.h"
#include "crs/display_text.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/mesh_model.h"
#include "document/object_key.h"
#include "document/orthomosaic.h"
#include "document/point_cloud.h"
#include "document/shapes.h"
#include "document/texture.h"
#include "document/tie_points.h"
#include "document/tiled_model.h"
#include "document/masks.h"
#include "document/trajectory.h"
#include "image/channel_layout.h"
#include "image/formats/image_info.h"
#include "image/image_io.h"
#include "document/marker_base.h"
#include "document/photo.h"
#include "document/sensor.h"

namespace {

// Here the context selects the dialog or sheet whose translations apply, so a caption reused from
// a dialog has to be spelled exactly as it is there.
std::string tr(const char* context, const char* text) {
    return translateText(context, text);
}

std::string info(const char* text) {
    return tr("Information", text);
}

// Metadata integers: "true" and "false" count as 1 and 0; a missing key gives the fallback.
int intOf(const MetaData& meta, const std::string& key, int fallback = 0) {
    return meta.contains(key) ? parseIntOrBool(meta.value(key)) : fallback;
}

// A missing key and a stored zero both give 0.0; callers that must tell them apart have to test
// contains first.
double realOf(const MetaData& meta, const std::string& key) {
    return meta.contains(key) ? parseRational(meta.value(key)) : 0.0;
}

// A yes/no row whenever the key is present, whatever its value.
void addPresentFlag(Information::Item& group, const MetaData& meta, const std::string& key,
                    const std::string& label) {
    if (meta.contains(key)) group.addFlag(label, isTrueString(meta.value(key)));
}

// Indexed by the stored mapping mode, so the order is part of the data format and entries must not
// be moved. Codes 1 and 6 both read "Generic".
const char* const kMappingModes[] = {"Keep uv",      "Generic",   "Adaptive orthophoto", "Orthophoto",
                                     "Single camera", "Spherical", "Generic"};
// Indexed by the stored blending mode. Position 5, "Natural", is also tested as a plain number in
// appendTexturingParameters, so the two have to change together.
const char* const kBlendingModes[] = {"Average", "Min intensity", "Max intensity", "Mosaic", "Disabled", "Natural"};

// The table's length is deduced from the array, so the range check follows when a name is added. A
// code outside the table gives no row at all: with the six blending modes, 5 shows "Natural" while
// 6 or -1 is dropped.
template <std::size_t N>
void addEnumRow(Information::Item& group, const MetaData& meta, const std::string& key, const char* label,
                const char* const (&names)[N]) {
    if (!meta.contains(key)) return;
    const int code = parseIntOrBool(meta.value(key));
    if (code < 0 || code >= static_cast<int>(N)) return;
    group.addChild(tr("BuildTextureDialog", label), tr("BuildTextureDialog", names[code]));
}

}  // namespace

std::string toStringUShort(std::uint16_t value) {
    return std::to_string(value);
}

// Appends one group, built from the settings of the UV mapping, the blending and the atlas. Any
// one of the three key groups is enough to get it; with none of them the sheet stays as it was.
// Rows whose keys are missing are mostly left out one by one.
void appendTexturingParameters(const MetaData& meta, Information::Sheet& sheet) {
    if (!meta.hasGroup("BuildUV") && !meta.hasGroup("BuildTexture") && !meta.hasGroup("atlas")) return;
    const char* const dialog = "BuildTextureDialog";
    Information::Item group(info("Texturing parameters"), std::string());

    addEnumRow(group, meta, "BuildUV/mapping_mode", "Mapping mode", kMappingModes);
    addEnumRow(group, meta, "BuildTexture/blending_mode", "Blending mode", kBlendingModes);
    // Clamped before the cast: a negative size turned straight into an unsigned 64-bit number
    // would show as a huge value instead of 0.
    if (meta.contains("BuildTexture/texture_size"))
        group.addChild(tr(dialog, "Texture size"),
                       formatGrouped(static_cast<std::uint64_t>(
                           std::max(0, parseIntOrBool(meta.value("BuildTexture/texture_size"))))));

    // A page count wins over a pixel size: the two are alternative ways of sizing the atlas.
    const int pageCount = intOf(meta, "BuildUV/page_count");
    // Zero stands for "not set" here, so a missing key and a stored 0 both leave the row out.
    const double pixelSize = realOf(meta, "BuildUV/pixel_size");
    if (pageCount != 0)
        group.addChild(tr(dialog, "Page count"), formatGrouped(static_cast<std::uint64_t>(std::max(0, pageCount))));
    else if (pixelSize != 0)
        group.addChild(tr(dialog, "Pixel size (m)"), formatNumber(pixelSize, 'g', 6));

    // Downscale and sharpening only steer the natural blending.
    if (intOf(meta, "BuildTexture/blending_mode", -1) == 5) {
        // Factors below 2 mean no reduction: 4 is shown as "x4", while 1, 0 and a missing key are
        // shown as "None".
        const int downscale = intOf(meta, "BuildTexture/downscale");
        group.addChild(tr(dialog, "Images downscale"), downscale >= 2 ? "x" + toStringInt(downscale) : info("None"));
        const float sharpening = static_cast<float>(realOf(meta, "BuildTexture/sharpening"));
        group.addChild(tr(dialog, "Sharpening strength"), sharpening > 0 ? toStringFloat(sharpening) : info("None"));
    }
    // These flags get a row as soon as their key exists, so a sheet can show that an option was
    // switched off, which differs from a result that never recorded it.
    addPresentFlag(group, meta, "atlas/color_correction", tr(dialog, "Enable color correction"));
    addPresentFlag(group, meta, "BuildTexture/fill_holes", tr(dialog, "Enable hole filling"));
    addPresentFlag(group, meta, "BuildTexture/ghosting_filter", tr(dialog, "Enable ghosting filter"));
    addPresentFlag(group, meta, "BuildTexture/out_of_focus_filter", tr(dialog, "Enable out-of-focus filter"));

    // A single atlas duration replaces the separate UV and blending timings, and the memory rows
    // go with them. Only without it are the two steps listed apart.
    if (meta.contains("atlas/duration")) {
        group.addDuration(info("Processing time"), meta.value("atlas/duration"));
    } else {
        group.addDuration(info("UV mapping time"), meta.value("BuildUV/duration"));
        group.addByteSize(info("UV mapping memory usage"), meta.value("BuildUV/ram_used"));
        group.addDuration(info("Blending time"), meta.value("BuildTexture/duration"));
        group.addByteSize(info("Blending memory usage"), meta.value("BuildTexture/ram_used"));
        group.addByteSize(info("Blending GPU memory usage"), meta.value("BuildTexture/vram_used"));
    }
    sheet.push_back(std::move(group));
}

// The two classifications are independent: metadata holding both key groups gives two groups in
// the sheet, the general one first, and metadata with neither adds nothing.
void appendClassificationParameters(const MetaData& meta, Information::Sheet& sheet) {
    if (meta.hasGroup("ClassifyPoints")) {
        Information::Item group(info("Points classification parameters"), std::string());
        group.addNumber(tr("ClassifyPointsDialog", "Confidence:"), meta.value("ClassifyPoints/confidence"));
        group.addDuration(info("Classification time"), meta.value("ClassifyPoints/duration"));
        group.addByteSize(info("Classification memory usage"), meta.value("ClassifyPoints/ram_used"));
        sheet.push_back(std::move(group));
    }
    if (meta.hasGroup("ClassifyGroundPoints")) {
        const char* const dialog = "ClassifyGroundPointsDialog";
        Information::Item group(info("Ground points classification parameters"), std::string());
        group.addNumber(tr(dialog, "Max angle (deg)"), meta.value("ClassifyGroundPoints/max_angle"));
        group.addNumber(tr(dialog, "Max terrain slope (deg)"), meta.value("ClassifyGroundPoints/max_terrain_slope"));
        group.addNumber(tr(dialog, "Max distance (m)"), meta.value("ClassifyGroundPoints/max_distance"));
        group.addNumber(tr(dialog, "Cell size (m)"), meta.value("ClassifyGroundPoints/cell_size"));
        group.addDuration(info("Classification time"), meta.value("ClassifyGroundPoints/duration"));
        group.addByteSize(info("Classification memory usage"), meta.value("ClassifyGroundPoints/ram_used"));
        sheet.push_back(std::move(group));
    }
}

namespace {

// Adds rows to a group the caller has already begun, taking the values from the photo's Exif keys.
// The original capture time wins over the general date, which is used only when the first key is
// absent; an original time that is present but empty is not replaced by it.
void addExifRows(const MetaData& meta, Information::Item& group) {
    const std::string dateTime =
        meta.contains("Exif/DateTimeOriginal") ? meta.value("Exif/DateTimeOriginal") : meta.value("Exif/DateTime");
    if (!dateTime.empty())
        group.addChild(info("Date & time"), dateTime);
    else if (meta.contains("Exif/Make"))
        group.addChild(info("Make"), meta.value("Exif/Make"));
    if (meta.contains("Exif/Model")) group.addChild(info("Model"), meta.value("Exif/Model"));

    // Gives 0 for a missing key, which the focal plane rows below rely on: they call it without
    // testing for the key and then drop zero results.
    auto real = [&](const char* key) { return meta.contains(key) ? parseRationalFloat(meta.value(key)) : 0.0f; };
    if (meta.contains("Exif/FocalLength")) group.addChild(info("Focal length"), toStringFloat(real("Exif/FocalLength")));
    if (meta.contains("Exif/FNumber")) group.addChild(info("F-stop"), "F/" + toStringFloat(real("Exif/FNumber")));
    if (meta.contains("Exif/ISOSpeedRatings"))
        group.addChild(info("ISO"), toStringInt(parseIntOrBool(meta.value("Exif/ISOSpeedRatings"))));
    if (meta.contains("Exif/ExposureTime")) {
        const float t = real("Exif/ExposureTime");
        // Short exposures are shown as a fraction: 0.5 gives "1/2", while 2 seconds stays "2". The
        // test for t > 0 also keeps a zero exposure away from the division.
        group.addChild(info("Shutter"), t > 0 && t <= 0.6f ? "1/" + toStringFloat(1.0f / t) : toStringFloat(t));
    }
    if (meta.contains("Exif/FocalLengthIn35mmFilm"))
        group.addChild(info("35mm focal"), toStringFloat(real("Exif/FocalLengthIn35mmFilm")));

    // Focal plane resolutions as pixels per millimetre.
    const int unit = intOf(meta, "Exif/FocalPlaneResolutionUnit");
    // Unit 2 is the inch and unit 3 the centimetre in Exif, so the factors are 1/25.4 and 1/10. A
    // resolution of 2540 per inch becomes about 100 per millimetre. With another unit, or none,
    // the number is shown as stored.
    const float factor = unit == 2 ? 0.03937008f : unit == 3 ? 0.1f : 1.0f;
    const float xres = real("Exif/FocalPlaneXResolution") * factor;
    const float yres = real("Exif/FocalPlaneYResolution") * factor;
    if (xres != 0) group.addChild(info("Sensor X res"), toStringFloat(xres));
    if (yres != 0) group.addChild(info("Sensor Y res"), toStringFloat(yres));
}

// Distances between the measured fiducials and where the photo's film transform puts them.
void addFiducialErrors(const Camera& camera, const Sensor& sensor, const Frame& frame, Information::Item& group) {
    // Without a film transform there is nothing to compare the measurements with, so no section is
    // added.
    if (!camera.hasFilmTransform()) return;
    const matrix3x3<double> m = camera.filmTransform();
    Information::Item errors(info("Fiducial Errors"), std::string());
    // The sensor names its fiducials by key and the frame supplies the markers, whose projections
    // belong to that frame. A fiducial counts only when it is measured on this camera and its base
    // has a reference location; the others are passed over silently.
    for (const std::shared_ptr<Marker>& marker : frame.markersByKeys(sensor.fiducialKeys())) {
        if (!marker) continue;
        const std::shared_ptr<MarkerBase> base = marker->markerBase();
        if (!base || !marker->hasProjection(camera)) continue;
        const MarkerBase::Reference reference = base->reference();
        if (!reference.hasLocation) continue;
        const double x = reference.location.x, y = reference.location.y;
        const Marker::Projection measured = marker->projection(camera);
        // The transform is projective, so the reference location is extended by 1, multiplied by
        // the matrix and divided by the third component. With an identity matrix, location (10, 5)
        // gives w = 1 and the point (10, 5); measured at (13, 9), it is off by (3, 4) and the row
        // reads "5.0 pix".
        const double w = m(2, 0) * x + m(2, 1) * y + m(2, 2);
        const double px = (m(0, 0) * x + m(0, 1) * y + m(0, 2)) / w;
        const double py = (m(1, 0) * x + m(1, 1) * y + m(1, 2)) / w;
        const double error = std::hypot(px - measured.x, py - measured.y);
        errors.addChild(base->label(), formatNumber(error, 'f', 1) + " pix");
    }
    // Pushed only with at least one row, so a photo without usable fiducials shows no empty
    // heading.
    if (!errors.children.empty()) group.children.push_back(std::move(errors));
}

}  // namespace

// Adds one group for each frame and plane in which the camera has both a photo and a sensor, frame
// by frame and plane by plane within it. The camera given belongs to the chunk; its planes' keys
// are looked up in each frame to reach the photo stored there. A missing camera, chunk or frame
// list leaves the sheet unchanged.
void cameraInformation(const std::shared_ptr<CameraBase>& camera, Information::Sheet& sheet) {
    if (!camera) return;
    const std::shared_ptr<Chunk> chunk = camera->chunk();
    if (!chunk) return;
    const Chunk::FrameList frames = chunk->frames();
    if (frames.empty()) return;
    std::vector<std::shared_ptr<CameraBase>> planes = camera->planes();
    // A camera that reports no planes is treated as its own single plane, so one loop serves both
    // cases.
    if (planes.empty()) planes.push_back(camera);

    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::shared_ptr<Frame>& frame = frames[i];
        if (!frame) continue;
        for (std::size_t j = 0; j < planes.size(); ++j) {
            if (!planes[j]) continue;
            const std::shared_ptr<Camera> frameCamera = frame->camera(planes[j]->key());
            if (!frameCamera) continue;
            const std::shared_ptr<Photo> photo = frameCamera->photo();
            const std::shared_ptr<CameraBase> base = frameCamera->cameraBase();
            const std::shared_ptr<Sensor> sensor = base ? base->sensor() : nullptr;
            // The rows below read from both objects without further checks, so a camera lacking
            // either is skipped here.
            if (!photo || !sensor) continue;

            // Numbers come from the positions in the lists, so skipped frames or planes leave gaps
            // instead of shifting the rest. One frame and one plane give "Frame 1"; one frame with
            // two planes gives "Plane 1" and "Plane 2"; three frames with two planes end in "Frame
            // 3, Plane 2".
            std::string caption = info("Frame") + " " + std::to_string(i + 1);
            if (planes.size() >= 2) {
                const std::string plane = info("Plane") + " " + std::to_string(j + 1);
                caption = frames.size() == 1 ? plane : caption + ", " + plane;
            }
            Information::Item group(caption, std::string());
            if (!photo->path().empty()) group.addChild(info("Path"), photo->path());
            group.addChild(info("Resolution"),
                           std::to_string(frameCamera->width()) + "x" + std::to_string(frameCamera->height()));
            // Size comes from the camera in the frame, but bands and data type come from the
            // sensor, so this row does not depend on reading the image file.
            group.addChild(info("Colors"), bandsSummary(sensor->bands(), static_cast<DataType>(sensor->dataType())));
            addExifRows(photo->meta(), group);
            addFiducialErrors(*frameCamera, *sensor, *frame, group);
            sheet.push_back(std::move(group));
        }
    }
}

namespace {

// "width x height[ x pages], n bands, type" from the lowest page's encoded header; empty when that header
// cannot be read or has no size. Only the header is decoded, never the pixels.
std::string textureLayout(const MeshModel& model, const std::set<std::uint64_t>& pages) {
    // Guards the dereference of begin() below. The set is ordered, so its first element is the
    // lowest page number.
    if (pages.empty()) return std::string();
    ImageInfo header;
    try {
        header = readImageInfo(model.activeTexturePageData(*pages.begin(), Texture::Diffuse));
    } catch (const std::exception&) {
        return std::string();
    }
    // From here on the first page speaks for the whole texture: its size, bands and type are
    // shown, and the number of pages is added only when there are several.
    if (header.width == 0 || header.height == 0) return std::string();
    std::string text = formatGrouped(header.width) + " x " + formatGrouped(header.height);
    if (pages.size() > 1) text += " x " + formatGrouped(pages.size());
    ChannelLayout layout = header.layout();
    // Alpha is not counted as a band, so an RGBA page is reported with 3 bands. The count is also
    // handed to the translation, which fills in %n.
    layout.removeAlpha();
    return text + ", " + translateText("Information", "%n bands", std::string(), static_cast<int>(layout.count)) +
           ", " + formatDataTypeName(header.type);
}

}  // namespace

// Rows come in a fixed order: geometry, texture, coordinate system, then the processing
// parameters, and the common asset rows last. A null model adds nothing, which lets
// assetInformation pass on the result of its cast unchecked.
void modelInformation(const std::shared_ptr<MeshModel>& model, Information::Sheet& sheet) {
    if (!model) return;
    sheet.emplace_back(info("Faces"), formatGrouped(model->faceCount()));
    sheet.emplace_back(info("Vertices"), formatGrouped(model->vertexCount()));
    sheet.emplace_back(info("Vertex colors"),
                       model->hasVertexColors()
                           ? bandsSummary(model->bands(), static_cast<DataType>(model->dataType()))
                           : info("None"));
    if (model->hasFaceCameras()) sheet.emplace_back(info("Per-face camera assignment"), info("Yes"));

    const std::shared_ptr<Texture> texture = model->activeTexture(Texture::Diffuse);
    // Pages are asked for only when there is an active diffuse texture. The empty set otherwise
    // switches off both the layout row and the texturing parameters.
    const std::set<std::uint64_t> pages =
        texture ? model->activeTexturePageSet(Texture::Diffuse) : std::set<std::uint64_t>();
    const std::string layout = textureLayout(*model, pages);
    if (!layout.empty()) sheet.emplace_back(info("Texture"), layout);
    if (const std::shared_ptr<AssetBase> base = model->assetBase()) {
        const CoordinateSystem crs = base->crs();
        if (crs.isValid()) sheet.emplace_back(info("Coordinate system"), crsDisplayName(crs));
    }

    // The order matters: depth map and point cloud rows are made from the model's own build
    // metadata, and the texture's metadata is merged in only afterwards, for the model and
    // texturing rows.
    MetaData meta = model->buildMeta();
    depthMapsParameterRows(meta, sheet);
    pointCloudParameterRows(meta, sheet);
    if (texture) meta.merge(texture->meta());
    modelParameterRows(meta, sheet);
    // Tested on the pages rather than on the texture, so a texture object without any page does
    // not get a parameter group.
    if (!pages.empty()) appendTexturingParameters(meta, sheet);
    assetCommonInfoRows(*model, sheet);
}

namespace {

using ValueSets = std::map<std::string, std::set<std::string>>;

// Called once per model or texture; equal values collapse in the set, so its size tells how many
// different values a key has been seen with.
void collectValues(const MetaData& meta, ValueSets& values) {
    for (const auto& [key, value] : meta.data()) values[key].insert(value);
}

// The entries on which every holder of the key agrees.
MetaData agreedValues(const ValueSets& values) {
    // Keys that only some holders have still count as agreed, since absence adds no value to the
    // set. Two blocks with "4" and "4" keep the key; "4" and "8" drop it.
    MetaData common;
    for (const auto& [key, seen] : values)
        if (seen.size() == 1) common.setValue(key, *seen.begin());
    return common;
}

}  // namespace

// Describes all models of one group as a single model: counts are summed, while bands, types and
// parameters are shown only where the blocks agree. Blocks are found by walking the frame's models
// and comparing the group of each one's base with the given object, by identity.
void blockModelInformation(const std::shared_ptr<AssetGroup>& group, const std::shared_ptr<Frame>& frame,
                           Information::Sheet& sheet) {
    if (!group || !frame) return;
    std::uint64_t blocks = 0, faces = 0, vertices = 0;
    ValueSets modelValues, textureValues;
    // Sets again stand for agreement: exactly one element means that the blocks contributing a
    // value share it, and two or more suppress the row. Blocks without vertex colors or texture
    // pages add nothing and so do not spoil the agreement.
    std::set<std::vector<std::string>> colorBands, textureBands;
    std::set<int> colorTypes, textureTypes;
    bool textured = false;
    for (const std::shared_ptr<MeshModel>& model : frame->models()) {
        if (!model) continue;
        const std::shared_ptr<AssetBase> base = model->assetBase();
        if (!base || base->group() != group) continue;
        ++blocks;
        faces += model->faceCount();
        vertices += model->vertexCount();
        collectValues(model->buildMeta(), modelValues);
        if (model->hasVertexColors()) {
            colorBands.insert(model->bands());
            colorTypes.insert(model->dataType());
        }
        const std::shared_ptr<Texture> texture = model->activeTexture(Texture::Diffuse);
        // Only textures with pages count, both for the bands shown and for the texturing
        // parameters at the end.
        if (texture && model->activeTexturePageCount(Texture::Diffuse) != 0) {
            textured = true;
            collectValues(texture->meta(), textureValues);
            textureBands.insert(texture->bands());
            textureTypes.insert(texture->dataType());
        }
    }
    sheet.emplace_back(info("Blocks"), formatGrouped(blocks));
    sheet.emplace_back(info("Faces"), formatGrouped(faces));
    sheet.emplace_back(info("Vertices"), formatGrouped(vertices));
    if (colorBands.size() == 1 && colorTypes.size() == 1)
        sheet.emplace_back(info("Vertex colors"),
                           bandsSummary(*colorBands.begin(), static_cast<DataType>(*colorTypes.begin())));
    if (textureBands.size() == 1 && textureTypes.size() == 1)
        sheet.emplace_back(info("Texture"),
                           bandsSummary(*textureBands.begin(), static_cast<DataType>(*textureTypes.begin())));
    // Taken from the group, not from the blocks, so the row appears even when the group has no
    // models in this frame.
    const CoordinateSystem crs = group->crs();
    if (crs.isValid()) sheet.emplace_back(info("Coordinate system"), crsDisplayName(crs));
    // An empty group still shows its zero counts, but has no metadata to derive parameter rows
    // from.
    if (blocks == 0) return;

    MetaData meta = agreedValues(modelValues);
    depthMapsParameterRows(meta, sheet);
    pointCloudParameterRows(meta, sheet);
    // As in modelInformation, texture values join only after the depth map and point cloud rows
    // have been made.
    meta.merge(agreedValues(textureValues));
    modelParameterRows(meta, sheet);
    if (textured) appendTexturingParameters(meta, sheet);
}

namespace {

// The captions stand in for the tie point statistics until those are computed. The length of this
// table is also the number of rows that replacePlaceholders removes.
const char* const kPlaceholderCaptions[] = {"RMS reprojection error", "Max reprojection error", "Mean key point size"};

// The statistics go after the first three rows when the tie points have tracks, otherwise after
// the first. The limit to the row count keeps the insertion inside the list when it is shorter:
// with tracks but two rows, the position is 2.
std::size_t placeholderPosition(TiePoints& tiePoints, const Information::Sheet& rows) {
    return std::min<std::size_t>(tiePoints.tracks() ? 3 : 1, rows.size());
}

void insertPlaceholders(Information::Sheet& rows, std::size_t at) {
    Information::Sheet placeholders;
    for (const char* caption : kPlaceholderCaptions) placeholders.emplace_back(info(caption), info("updating..."));
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), placeholders.begin(), placeholders.end());
}

// Expects the placeholders still at the position where insertPlaceholders put them. The statistics
// may have another number of rows, even none, because removal and insertion are separate steps.
// The begin iterator is fetched anew for the insertion since erase invalidates the earlier one.
void replacePlaceholders(Information::Sheet& rows, std::size_t at, const Information::Sheet& statistics) {
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(at);
    rows.erase(first, first + static_cast<std::ptrdiff_t>(std::size(kPlaceholderCaptions)));
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), statistics.begin(), statistics.end());
}

Information::Item& addSection(Information::Sheet& sheet, const char* title, Information::Sheet rows) {
    sheet.emplace_back(info(title), std::string(), std::move(rows));
    return sheet.back();
}

}  // namespace

// Builds the whole sheet of a frame in two stages. The sections are filled first, over the first
// 10 percent of the progress, with placeholders in the tie point section; the statistics then take
// the remaining 90 and replace them. Unlike the functions for single assets, it throws when the
// frame or its chunk is missing.
void frameInformation(const std::shared_ptr<Frame>& frame, Information::Sheet& sheet,
                      const ProgressCallback& progress) {
    if (!frame) throw null_frame();
    const std::shared_ptr<Chunk> chunk = frame->chunk();
    if (!chunk) throw null_chunk();
    progress.status("Analyzing chunk...");
    ProgressAdaptor quick(progress, 0, 10);

    Information::Sheet general;
    chunkInfoRows(frame, true, general);
    addSection(sheet, "General", std::move(general));

    if (const std::shared_ptr<Shapes> shapes = frame->shapes()) {
        Information::Sheet rows;
        shapesInfoRows(shapes, rows);
        // Shapes get a heading only when there are rows to put under it; the other sections appear
        // whenever their asset exists.
        if (!rows.empty()) addSection(sheet, "Shapes", std::move(rows));
    }
    const std::shared_ptr<TiePoints> tiePoints = frame->tiePoints();
    std::size_t tieSection = 0, at = 0;
    if (tiePoints) {
        Information::Sheet rows;
        tiePointsInfoRows(tiePoints, rows);
        // Worked out before the placeholders go in, because the row count limits it, and kept for
        // the replacement at the end.
        at = placeholderPosition(*tiePoints, rows);
        insertPlaceholders(rows, at);
        // The section is remembered by index, not by reference, as the sections appended later can
        // move the items of the sheet.
        tieSection = sheet.size();
        addSection(sheet, "Tie Points", std::move(rows));
    }
    quick.checkAbort();
    if (const std::shared_ptr<DepthMaps> depthMaps = frame->depthMaps()) {
        Information::Sheet rows;
        depthMapsInfoRows(depthMaps, rows);
        addSection(sheet, "Depth Maps", std::move(rows));
    }
    // Laser scans are described with the cameras that hold them, not as the chunk's point cloud.
    if (const std::shared_ptr<PointCloud> cloud = frame->pointCloud(); cloud && !cloud->isLaserScan()) {
        Information::Sheet rows;
        pointCloudInformation(cloud, rows);
        addSection(sheet, "Point Cloud", std::move(rows));
    }
    // The block model is looked up through the chunk's default group for models, while the single
    // model below comes from the frame; a frame can show both sections.
    if (const std::shared_ptr<AssetGroup> blocks = chunk->defaultAssetGroup(object_type::MeshModel)) {
        Information::Sheet rows;
        blockModelInformation(blocks, frame, rows);
        addSection(sheet, "Block Model", std::move(rows));
    }
    if (const std::shared_ptr<MeshModel> model = frame->model()) {
        Information::Sheet rows;
        modelInformation(model, rows);
        addSection(sheet, "Model", std::move(rows));
    }
    if (const std::shared_ptr<TiledModel> tiled = frame->tiledModel()) {
        Information::Sheet rows;
        tiledModelInfoRows(tiled, rows);
        addSection(sheet, "Tiled Model", std::move(rows));
    }
    if (const std::shared_ptr<Elevation> elevation = frame->elevation()) {
        Information::Sheet rows;
        elevationInfoRows(elevation, rows);
        addSection(sheet, "DEM", std::move(rows));
    }
    if (const std::shared_ptr<Orthomosaic> ortho = frame->orthomosaic()) {
        Information::Sheet rows;
        orthomosaicInfoRows(ortho, rows);
        addSection(sheet, "Orthomosaic", std::move(rows));
    }
    progress.progress(10);

    // The same condition that set the section index and row position above, so both are meaningful
    // here. If the statistics routine throws, the sheet is left with its "updating..." rows.
    if (tiePoints) {
        // Collected apart, so the sheet keeps its placeholders while the routine runs.
        Information::Sheet statistics;
        {
            // Maps the routine's own 0 to 100 onto 10 to 100 of the caller's progress: halfway
            // through it, the caller sees 55. The block ends the adaptor before the rows are
            // exchanged.
            ProgressAdaptor slow(progress, 10, 100);
            tiePointStatisticsRows(tiePoints, statistics, slow);
        }
        replacePlaceholders(sheet[tieSection].children, at, statistics);
    }
    progress.progress(100);
}

// Picks the row builder by the asset's kind and casts to the matching class; a cast that does not
// fit would hand a null pointer to the builder. A null asset adds nothing.
void assetInformation(const std::shared_ptr<Asset>& asset, Information::Sheet& sheet) {
    if (!asset) return;
    switch (asset->kind()) {
    case object_type::Shapes:
        shapesInfoRows(std::dynamic_pointer_cast<Shapes>(asset), sheet);
        break;
    case object_type::MeshModel:
        modelInformation(std::dynamic_pointer_cast<MeshModel>(asset), sheet);
        break;
    case object_type::TiledModel:
        tiledModelInfoRows(std::dynamic_pointer_cast<TiledModel>(asset), sheet);
        break;
    case object_type::Masks:
        masksInfoRows(std::dynamic_pointer_cast<Masks>(asset), sheet);
        break;
    case object_type::Trajectory:
        trajectoryInfoRows(std::dynamic_pointer_cast<Trajectory>(asset), sheet);
        break;
    case object_type::Orthomosaic:
        orthomosaicInfoRows(std::dynamic_pointer_cast<Orthomosaic>(asset), sheet);
        break;
    case object_type::DepthMaps:
        depthMapsInfoRows(std::dynamic_pointer_cast<DepthMaps>(asset), sheet);
        break;
    case object_type::Elevation:
        elevationInfoRows(std::dynamic_pointer_cast<Elevation>(asset), sheet);
        break;
    case object_type::PointCloud:
        pointCloudInformation(std::dynamic_pointer_cast<PointCloud>(asset), sheet);
        break;
    // Kinds without a sheet of their own, Images among them, leave the sheet unchanged rather than
    // raising an error.
    default:
        break;
    }
}
