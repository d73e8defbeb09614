/*
 * Routes change notifications from the document model's signals to the application's own typed
 * signals. Workspace signals are mapped straight through; chunk and frame objects go to handlers
 * that read the object's kind, cast it and post a closure through the mapper. The mapper's filter,
 * accept, ties a target back to a document by way of its owning chunk. A new kind needs its own
 * branch in each handler that is to report it, since unlisted kinds are dropped without a word.
 */
#include "gui/application_fan_out.h"

#include "crs/coordinate_operation_context.h"
#include "document/asset_base.h"
#include "document/camera_base.h"
#include "document/camera_track.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/elevation.h"
#include "document/frame.h"
#include "document/frame_object.h"
#include "document/group.h"
#include "document/marker_base.h"
#include "document/mesh_model.h"
#include "document/object_key.h"
#include "document/orthomosaic.h"
#include "document/point_cloud.h"
#include "document/scalebar_base.h"
#include "document/sensor.h"
#include "document/shape.h"
#include "document/shape_group.h"
#include "document/shapes.h"
#include "document/tie_points.h"
#include "document/tiled_model.h"
#include "document/trajectory.h"
#include "document/workspace.h"

namespace {

// A true result makes the handlers static_cast the object to Group, so a kind may be listed here
// only if its class derives from Group. The modified, enabled and selected handlers share this
// test.
bool isGroupKind(int kind) {
    return kind == 5 || kind == object_type::CameraGroup || kind == object_type::MarkerGroup ||
           kind == object_type::ScalebarGroup || kind == object_type::ShapeGroup || kind == object_type::AssetGroup;
}

// Gives null as soon as one link is absent, for example for a shape without a group.
std::shared_ptr<Chunk> shapesChunk(const std::shared_ptr<ShapeGroup>& group) {
    const std::shared_ptr<Shapes> shapes = group ? group->shapes() : nullptr;
    return shapes ? shapes->chunk() : nullptr;
}

// The chunk a document object belongs to, or null.
std::shared_ptr<Chunk> owningChunk(Object& object) {
    // Chunks and the two shape kinds are settled before the casts below. Chunk derives from
    // ChunkObject, so without its case it would reach the first cast and answer with chunk()
    // instead of itself; shapes find their chunk through the group and its Shapes container.
    switch (object.kind()) {
        case object_type::Chunk:
            return std::static_pointer_cast<Chunk>(object.shared_from_this());
        case object_type::Shape:
            return shapesChunk(static_cast<Shape&>(object).group());
        case object_type::ShapeGroup:
            return shapesChunk(std::static_pointer_cast<ShapeGroup>(object.shared_from_this()));
        default:
            break;
    }
    if (auto* chunkObject = dynamic_cast<ChunkObject*>(&object)) return chunkObject->chunk();
    if (auto* frameObject = dynamic_cast<FrameObject*>(&object)) return frameObject->chunk();
    return nullptr;
}

}  // namespace

// Without a current document everything is rejected, even a null target; with one, a null target
// passes. Kinds outside the handled range are then rejected, a workspace must be the current one
// itself, and any other object needs a chunk whose document is the current one, so an object
// detached from its chunk is rejected.
bool Application::SignalMapper::accept(const std::shared_ptr<Object>& target) {
    // Held for the whole call, so the document cannot be destroyed between this read and the
    // comparisons below.
    const std::shared_ptr<Workspace> current = Application::document();
    if (!current) return false;
    if (!target) return true;
    const int kind = target->kind();
    if (kind <= 1 || kind == object_type::Images || kind > object_type::Chessboard) return false;
    if (kind == object_type::Workspace) return target.get() == current.get();
    const std::shared_ptr<Chunk> chunk = owningChunk(*target);
    if (!chunk) return false;
    return chunk->document() == current;
}

// Each workspace signal has one fixed destination and is mapped directly. Each object signal
// covers many kinds, so it first reaches a handler of this class, which forwards to the
// application to pick the typed signal.
Application::DocumentConnections::DocumentConnections(Application& application, Application::SignalMapper& mapper)
    : application_(application) {
    mapper.map(Workspace::loadedSignal, &application, &Application::workspaceLoaded);
    mapper.map(Workspace::saved, &application, &Application::workspaceSaved);
    mapper.map(Workspace::changed, &application, &Application::workspaceModified);
    ChunkObject::selectionChanged.connect(this, &DocumentConnections::onChunkObjectSelected);
    ChunkObject::enabledChanged.connect(this, &DocumentConnections::onChunkObjectEnabled);
    ChunkObject::changed.connect(this, &DocumentConnections::onChunkObjectModified);
    FrameObject::changed.connect(this, &DocumentConnections::onFrameObjectModified);
}

// The signals are class-wide and do not end with this object, so the connections are cut here,
// while application_ can still be reached.
Application::DocumentConnections::~DocumentConnections() {
    disconnect_all();
}

// Each handler binds the matching signal with the object and posts it: the mapper keeps the object alive
// until the main thread has emitted the signal or dropped it.

void Application::onChunkObjectModified(ChunkObject* object, int flags) {
    if (!object) return;
    const int kind = object->kind();
    // The outer lambda may capture by reference because it is called before the handler returns.
    // The inner one must copy signal, typed and flags, because it can run after they are gone. The
    // object goes along as the target that the mapper holds and filters by.
    auto post = [&](auto signal, auto* typed) {
        mapper_->post([this, signal, typed, flags]() { (this->*signal)(typed, flags); }, object);
    };
    if (kind == object_type::Chunk)
        post(&Application::chunkModified, static_cast<Chunk*>(object));
    else if (kind == object_type::Frame)
        post(&Application::frameModified, static_cast<Frame*>(object));
    else if (isGroupKind(kind))
        post(&Application::groupModified, static_cast<Group*>(object));
    else if (kind == object_type::CameraBase)
        post(&Application::cameraModified, static_cast<CameraBase*>(object));
    else if (kind == object_type::CameraTrack)
        post(&Application::cameraTrackModified, static_cast<CameraTrack*>(object));
    else if (kind == object_type::Component)
        post(&Application::componentModified, static_cast<Component*>(object));
    else if (kind == object_type::MarkerBase)
        post(&Application::markerModified, static_cast<MarkerBase*>(object));
    else if (kind == object_type::ScalebarBase)
        post(&Application::scalebarModified, static_cast<ScalebarBase*>(object));
    else if (kind == object_type::Sensor)
        post(&Application::sensorModified, static_cast<Sensor*>(object));
    else if (kind == object_type::AssetBase)
        post(&Application::assetModified, static_cast<AssetBase*>(object));
}

// A Camera whose base is a CameraBase goes on to onChunkObjectModified and comes out as
// cameraModified with the same flags; if base() is null, nothing is posted.
void Application::onFrameObjectModified(FrameObject* object, int flags) {
    if (!object) return;
    const int kind = object->kind();
    if (kind == object_type::Camera || kind == object_type::Marker || kind == object_type::Scalebar) {
        // Frame-level cameras, markers and scale bars are shown through their chunk-level counterparts.
        if (const std::shared_ptr<ChunkObject> base = object->base()) onChunkObjectModified(base.get(), flags);
        return;
    }
    auto withFlags = [&](auto signal, auto* typed) {
        mapper_->post([this, signal, typed, flags]() { (this->*signal)(typed, flags); }, object);
    };
    // For signals that take only the object: the flags are dropped, so receivers of shapes, tie
    // point, point cloud and trajectory changes cannot tell what sort of change it was.
    auto withoutFlags = [&](auto signal, auto* typed) {
        mapper_->post([this, signal, typed]() { (this->*signal)(typed); }, object);
    };
    switch (kind) {
        case object_type::Shapes:
            withoutFlags(&Application::shapesModified, static_cast<Shapes*>(object));
            break;
        case object_type::TiePoints:
            withoutFlags(&Application::tiePointsModified, static_cast<TiePoints*>(object));
            break;
        case object_type::PointCloud:
            withoutFlags(&Application::pointCloudModified, static_cast<PointCloud*>(object));
            break;
        case object_type::MeshModel:
            withFlags(&Application::modelModified, static_cast<MeshModel*>(object));
            break;
        case object_type::TiledModel:
            withFlags(&Application::tiledModelModified, static_cast<TiledModel*>(object));
            break;
        case object_type::Elevation:
            withFlags(&Application::elevationModified, static_cast<Elevation*>(object));
            break;
        case object_type::Orthomosaic:
            withFlags(&Application::orthomosaicModified, static_cast<Orthomosaic*>(object));
            break;
        case object_type::Trajectory:
            withoutFlags(&Application::trajectoryModified, static_cast<Trajectory*>(object));
            break;
        default:
            break;
    }
}

// Covers fewer kinds than the modified handler: frames, components, sensors, camera tracks and
// single scale bars are ignored, though a scale bar group is still reported as a group.
void Application::onChunkObjectEnabled(ChunkObject* object) {
    if (!object) return;
    const int kind = object->kind();
    auto post = [&](auto signal, auto* typed) {
        mapper_->post([this, signal, typed]() { (this->*signal)(typed); }, object);
    };
    if (kind == object_type::Chunk)
        post(&Application::chunkEnabled, static_cast<Chunk*>(object));
    else if (isGroupKind(kind))
        post(&Application::groupEnabled, static_cast<Group*>(object));
    else if (kind == object_type::CameraBase)
        post(&Application::cameraEnabled, static_cast<CameraBase*>(object));
    else if (kind == object_type::MarkerBase)
        post(&Application::markerEnabled, static_cast<MarkerBase*>(object));
    else if (kind == object_type::AssetBase)
        post(&Application::assetEnabled, static_cast<AssetBase*>(object));
}

// Works like onChunkObjectEnabled, with components and scale bars reported too.
void Application::onChunkObjectSelected(ChunkObject* object) {
    if (!object) return;
    const int kind = object->kind();
    auto post = [&](auto signal, auto* typed) {
        mapper_->post([this, signal, typed]() { (this->*signal)(typed); }, object);
    };
    if (kind == object_type::Chunk)
        post(&Application::chunkSelected, static_cast<Chunk*>(object));
    else if (isGroupKind(kind))
        post(&Application::groupSelected, static_cast<Group*>(object));
    else if (kind == object_type::CameraBase)
        post(&Application::cameraSelected, static_cast<CameraBase*>(object));
    else if (kind == object_type::Component)
        post(&Application::componentSelected, static_cast<Component*>(object));
    else if (kind == object_type::MarkerBase)
        post(&Application::markerSelected, static_cast<MarkerBase*>(object));
    else if (kind == object_type::ScalebarBase)
        post(&Application::scalebarSelected, static_cast<ScalebarBase*>(object));
    else if (kind == object_type::AssetBase)
        post(&Application::assetSelected, static_cast<AssetBase*>(object));
}

// Reads the current document once, at the time of the call, so it has to run again after another
// document becomes current. Without a document it passes null.
void Application::updateCoordinateContext() {
    const std::shared_ptr<Workspace> current = document();
    setPrimaryGeoidContext(current ? current->geoids() : nullptr);
}
