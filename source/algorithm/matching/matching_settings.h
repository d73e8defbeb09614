#pragma once

// The settings of one matching run, read by every stage from detection to tie point colours. The photo
// matching task fills the parameter fields; `prepare` completes the derived ones from the frame. In network
// processing the planning step saves the derived fields as "matching.dat" in the task's data folder and every
// work item loads them, so that all work items agree on them.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/data_type.h"
#include "image/channel_layout.h"
#include "image/metadata/meta_data.h"

class Frame;
class TiePoints;

// Four components; a missing one is -1.
struct DescriptorVersion {
    std::array<int32_t, 4> parts{{-1, -1, -1, -1}};

    friend bool operator==(const DescriptorVersion& a, const DescriptorVersion& b) { return a.parts == b.parts; }
    friend bool operator!=(const DescriptorVersion& a, const DescriptorVersion& b) { return !(a == b); }
};

// "1.2" -> 1, 2, -1, -1; an empty text gives all -1.
DescriptorVersion parseDescriptorVersion(const std::string& text);
// At most three components, stopping before the first negative one.
std::string formatDescriptorVersion(const DescriptorVersion& version);

// The descriptor stamp of a tie point asset ("MatchPhotos/descriptor_type" and
// "MatchPhotos/descriptor_version"), with the defaults "binary" and "1.0.0" for missing keys.
std::string descriptorType(const TiePoints& tiePoints);
DescriptorVersion descriptorVersion(const TiePoints& tiePoints);
void setDescriptorType(TiePoints& tiePoints, const std::string& type);
void setDescriptorVersion(TiePoints& tiePoints, const DescriptorVersion& version);

class MatchingSettings {
public:
    MatchingSettings();

    // "filter_mask" and "mask_tiepoints": masks act at detection only when the tie points are not masked
    // afterwards, and reduced preselection sets would hide masked keypoints from the later filter.
    void setMaskOptions(bool filterMask, bool maskTiepoints, bool preselectionReduce);
    // "match_laser_scans": also decides the keypoint kind of the run.
    void setMatchLaserScans(bool match);

    // Completes colour layout, band names, colour type, largest image area and the laser scan resolution.
    void prepare(const Frame& frame);

    // The "matching.dat" body: 15 int32 (channel count, roles, overrides), uint64 N, N x (uint64 L, L bytes),
    // int32 colour type, float64 largest area, float64 laser scan resolution; host byte order.
    void write(std::ostream& out) const;
    // False for a stream that failed or ended early. Counts and lengths are checked against what is left of
    // the stream before anything is sized from them; nothing is changed on failure.
    bool read(std::istream& in);
    bool readIfGood(std::istream& in);
    // file_io_error "Can't create file: " / "Can't save matching data: " + path.
    void save(const std::string& path) const;
    // file_io_error "Can't load matching data: " + path.
    void load(const std::string& path);

    // A new empty asset with the task's metadata, band names, colour type and the descriptor stamp.
    std::shared_ptr<TiePoints> createTiePoints() const;
    // Whether existing keypoints were made with another descriptor type or version.
    bool incompatibleKeypoints(const std::shared_ptr<TiePoints>& existing) const;

    int32_t downscale = 1;
    int32_t downscale3d = 1;
    float blobThreshold = 4.0f;
    bool genericPreselection = false;
    int32_t genericPreselectionLimit = 2048;
    int32_t genericPreselectionLevel = 10;
    bool genericPreselectionReduce = true;
    int32_t ntrees = 0;
    int32_t neighbourChecks = 200;
    bool maskKeypoints = false;
    int32_t keypointLimit = 0;
    int32_t keypointLimit3d = 0;
    int32_t keypointLimitDepthMaps = 0;
    int32_t keypointLimitPerMpx = 0;
    int32_t tiepointLimit = 0;
    int32_t detectorOption = 1;
    bool filterMatches = false;
    bool guidedMatching = false;
    int32_t guidedMatchingNeighbors = 512;
    bool binaryFeatures = false;
    bool buildTracks = true;
    bool essentialMatrixFilter = false;
    bool excludeCorners = false;
    bool filterWeakPoints = false;
    bool filterStationaryPoints = false;
    int32_t laserScansVerticalAxis = 0;
    bool laserScansUseInitialOrientation = false;
    double laserScansResolution = 0;
    bool matchLaserScans = false;
    bool matchDepthMaps = false;
    int32_t kind = 1;
    ChannelLayout colorLayout;
    std::vector<std::string> bandNames;
    int32_t colorDataType = DT_UINT8;
    double maxImageArea = 0;
    MetaData taskMeta;
};
