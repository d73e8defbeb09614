// Forgetting an earlier alignment: camera poses and components, adjusted sensor values, laser scan placement
// and the tie point data that referred to them.

#include "document/antenna.h"
#include "document/asset_base.h"
#include "document/asset_container.h"
#include "document/asset_group.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/sensor.h"
#include "document/tie_points.h"

namespace {

// Clears the flags and leaves the stored numbers as they are. It changes the caller's copy, which
// has to be written back to take effect. Trajectories give up the bias estimate too, sensors keep
// it.
void forgetEstimates(Antenna& antenna, bool bias) {
    antenna.location.hasEstimate = false;
    antenna.rotation.hasEstimate = false;
    if (bias) antenna.bias.hasEstimate = false;
}

void resetLaserScan(AssetBase& scan) {
    scan.setComponent(nullptr);
    if (const auto trajectory = scan.trajectoryBase()) {
        Antenna antenna = trajectory->antenna();
        forgetEstimates(antenna, true);
        trajectory->setAntennaRecord(antenna);
    }
    // In a fixed group the group holds the alignment, so the scan's own is left alone. Outside
    // one, a scan with a valid coordinate system also keeps its transform, since that does not
    // come from the alignment.
    const auto group = scan.group();
    if (group && group->isFixed()) return;
    if (!scan.crs().isValid()) scan.resetAlignment();
}

// Touches fixed groups without a valid reference system; a referenced group keeps its placement.
void clearUnreferencedFixedGroup(AssetGroup& group) {
    if (group.isFixed() && !group.referenceCrs().isValid()) group.clearAligned();
}

}  // namespace

// Resets poses but does not cut the link to the component, which removeComponents does before
// calling this. Cameras with a point cloud are skipped, as their placement belongs to the scan.
void Chunk::resetCameras(const KeySet& keys, const ProgressCallback& progress) {
    if (keys.empty()) return;
    for (const auto& camera : cameras(0))
        if (keys.count(camera->key()) && !camera->hasPointCloud()) camera->resetTransform();
    // Comes after the poses are reset and before the tie points are updated, so that the update
    // works on the components that remain.
    removeComponents(unusedComponentKeys(), quietProgress());
    const FrameList list = frames();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (const auto points = list[i]->tiePoints()) {
            // Progress covers the tie point updates alone, one equal slice per frame; a frame
            // without tie points leaves its slice unreported.
            ProgressAdaptor part(progress, double(i) * 100.0 / double(list.size()),
                                 double(i + 1) * 100.0 / double(list.size()));
            points->update(part);
        }
}

void Chunk::resetPhotoAlignment() {
    for (const auto& sensor : sensorList(0)) {
        sensor->resetCalibration();
        // A plane offset marked as fixed was given rather than estimated, so it survives the
        // reset.
        if (!sensor->fixedRotation()) sensor->resetPlaneRotation();
        if (!sensor->fixedLocation()) sensor->resetPlaneLocation();
        Antenna antenna = sensor->antenna();
        forgetEstimates(antenna, false);
        sensor->setAntenna(antenna);
    }
    for (const auto& camera : cameras(camera_filter::Regular)) {
        camera->setComponent(nullptr);
        // A camera with a scan is reset through the scan and its group; other cameras drop their
        // own transform.
        if (const auto scan = camera->pointCloud()) {
            resetLaserScan(*scan);
            if (const auto group = scan->group()) clearUnreferencedFixedGroup(*group);
        } else {
            camera->resetTransform();
        }
    }
    // Has to wait until the loop has unlinked the cameras and scans, because a component still
    // linked would not count as unused.
    removeComponents(unusedComponentKeys(), quietProgress());
    updateTiePoints(frames());
}

void Chunk::resetLaserScanAlignment() {
    for (const auto& scan : assetBases(object_type::PointCloud, asset_filter::LaserScan)) resetLaserScan(*scan);
    for (const auto& group : assetGroups(object_type::PointCloud)) clearUnreferencedFixedGroup(*group);
    // Photo cameras keep their component here, so a component that photos still use is not dropped
    // with the scans.
    for (const auto& camera : cameras(camera_filter::Regular))
        if (camera->hasPointCloud()) camera->setComponent(nullptr);
    removeComponents(unusedComponentKeys(), quietProgress());
    updateTiePoints(frames());
}
