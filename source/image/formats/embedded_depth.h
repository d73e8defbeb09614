#pragma once

// Depth maps that phones store inside their photos, read as one-channel float32 images of metres:
// GDepth (the depth image in base64 in the XMP packet), Dynamic Depth 1.0 (a JPEG stream appended to the
// photo, named by the XMP container directory) and auxiliary depth frames (an extra frame whose own XMP
// packet maps its samples onto inverse depths).

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "image/any_image.h"
#include "image/formats/image_info.h"

class ImageReader;

enum DepthUnits : int32_t { DepthMetres = 0, DepthMillimetres = 1, DepthUnknownUnits = 2 };

struct EmbeddedDepthReader {
    typed_image<float> depth;
    // 0 linear, 1 inverse; -1 while the file has named neither, which no conversion accepts.
    int32_t rangeMode = -1;
    double nearValue = 0;
    double farValue = 0;
    int32_t units = DepthUnknownUnits;
    int64_t itemIndex = -1;
    std::string unitsText;
    bool unknownUnits = false;

    // Which scheme the XMP packets declare: 1 GDepth, 2 Dynamic Depth.
    static bool detect(const ImageTagMap& tags, int& kind);
    bool readGDepth(ImageReader& reader);
    // `file` is a fresh binary stream over the whole photo.
    bool readDynamicDepth(ImageReader& reader, std::istream& file);
    // True, with the text, when the units were not recognised (the depths are then taken as metres).
    bool unitsWarning(std::string& text) const;

    void setParams(const std::string& format, const std::string& nearText, const std::string& farText,
                   const std::string& unitsName, const std::string& measureType);
    void convert(const any_image& source);

private:
    bool readGDepthParams(const std::string& packet);
    bool readGDepthData(const std::string& packet);
    bool readDepthMapProps(const std::string& packet, const std::string& other);
    bool findContainerItem(const std::string& packet, const std::string& depthUri, const std::string& semantic);
};

struct AuxiliaryDepthReader {
    typed_image<float> depth;
    double floatMin = 0, floatMax = 0, intMin = 0, intMax = 0;
    std::string accuracy;

    // Looks through the frames after the main image for one that carries the depth parameters.
    bool read(ImageReader& reader);
    bool readParams(const std::string& packet);
    void convert(const any_image& source);
};

struct JpegSpan {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The JPEG streams that follow each other in a file from `position`, the first one first. True when the
// first stream is complete.
bool splitJpegStream(const uint8_t* bytes, uint64_t length, uint64_t& position, std::vector<JpegSpan>& spans);

// Finds the attribute form `name="value"` (or with single quotes) in the packet as plain text.
bool findXmpAttribute(const std::string& packet, const std::string& name, std::string& value);
