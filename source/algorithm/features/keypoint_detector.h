#pragma once

// The detector that one worker of the keypoint detector pool owns: it runs a photo (or a resampled view of
// one) on its GPU or, on the processor, in tiles small enough for the scale space to stay below 8 GiB.

#include <cstdint>
#include <memory>
#include <string>

#include "algorithm/features/keypoint_detector_settings.h"
#include "gpu/device.h"
#include "image/any_image.h"
#include "image/image_helpers.h"

class Keypoints;
struct KeypointDetectorPrivate;

class KeypointDetector {
public:
    explicit KeypointDetector(const KeypointDetectorSettings& settings);
    ~KeypointDetector();
    // Copies take the settings; the scale-space buffers stay with the original.
    KeypointDetector(const KeypointDetector& other);
    KeypointDetector& operator=(const KeypointDetector& other);

    // Binds the detector to a GPU. No device detector exists in this build, so every device is refused
    // (false) and detection stays on the processor.
    bool useDevice(const gpu::Device& device);
    // Whether any GPU can take detection in this build (no: the pools then list no devices at all).
    static bool deviceDetection() { return false; }
    void setDownscale(int32_t downscale);
    int32_t downscale() const { return downscale_; }

    bool isCPU() const { return true; }
    bool isOpenCL() const { return false; }
    bool isCUDA() const { return false; }

    // set0: the matching keypoints (`limit` by response, 0 = no limit, plus the strong points by size when
    // `guided`); set1: the preselection keypoints (`preselectionLimit` by size). Both sets are cleared first.
    // `mask` is empty or 8-bit single channel of the image's size (0 = excluded; another type is a bad_cast).
    void detect(const any_image& image, const any_image& mask, Keypoints& set0, Keypoints& set1, int32_t limit,
                int32_t preselectionLimit, bool guided);
    // The tile grid nx x ny of the processor path for an image.
    void tileGrid(uint64_t width, uint64_t height, uint64_t& nx, uint64_t& ny) const;
    // The line detectTiled prints for a tiled image: "[CPU] processing WxH image using TWxTH tiles".
    static std::string tilePlanLine(uint64_t width, uint64_t height, uint64_t nx, uint64_t ny);
    // The 4-octave scale-space bytes of a w x h tile at this detector's downscale.
    uint64_t memoryEstimate(uint64_t width, uint64_t height) const;
    void detectTiled(const any_image& image, const any_image& mask, Keypoints& set0, Keypoints& set1, int32_t limit,
                     int32_t preselectionLimit, bool guided, uint64_t nx, uint64_t ny);
    // The whole pipeline on one image region, from grey conversion to described, coloured keypoints.
    void detectTile(const any_image& image, const any_image& mask, Keypoints& set0, Keypoints& set1, int32_t limit,
                    int32_t preselectionLimit, bool guided);

private:
    struct Pipeline;
    // The pipeline of the last tile, kept while the settings stay the same: its scale space keeps its buffers
    // for the next photo of the same size instead of mapping (and clearing) them again.
    std::unique_ptr<Pipeline> pipeline_;

    int32_t downscale_;
    float blobThreshold_;
    int32_t detectorType_;
    bool binaryFeatures_;
    bool filterWeakPoints_;
};

// The grey image the CPU detectors work on: one float channel on the 0..255 scale of 8-bit values whatever the
// photo's element type (integer photos scaled by their range, float photos taken as 0..1), so that one blob
// threshold means the same contrast for every photo.
typed_image<float> detectionGrey(const any_image& image);

