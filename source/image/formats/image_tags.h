#pragma once

// The one code space of image file items: options given to a reader when it opens, metadata that a reader
// delivers and settings and metadata that a writer receives. A format ignores the codes it does not use.

#include <cstdint>
#include <string>
#include <vector>

#include "core/variant.h"
// ImageTagMap, the ordered map from an ImageTag code to its value, is declared with ImageInfo; it is the
// same type as the GeoTIFF key helpers of the core use.
#include "image/formats/image_info.h"

struct ImageTag {
    enum : int {
        Quality = 2,              // lossy writers, integer (JPEG and JPEG 2000 default 90)
        Grayscale = 3,            // reader option: decode colour as grey (non-zero = yes)
        ScaleDenominator = 4,     // reader option: decode at 1/n scale
        ChannelNames = 5,         // string list in the reader's channel order
        Thumbnail = 6,            // bytes of the JPEG thumbnail of Exif IFD1
        PngCompressionLevel = 7,
        PngCompressionStrategy = 8,
        PngFilter = 9,
        Compression = 10,         // TIFF Compression value, or the OpenEXR compression name
        DocumentName = 11,
        ImageDescription = 12,
        Make = 13,
        Model = 14,
        Orientation = 15,
        XResolution = 16,
        YResolution = 17,
        PageName = 18,
        ResolutionUnit = 19,
        PageNumber = 20,
        Software = 21,
        DateTime = 22,
        Artist = 23,
        Copyright = 24,
        HostComputer = 25,
        Predictor = 26,
        TileWidth = 27,
        TileHeight = 28,
        SMinSampleValue = 29,
        SMaxSampleValue = 30,
        ThumbnailOffset = 31,
        ThumbnailLength = 32,
        Xmp = 33,                 // bytes (UTF-8 XML)
        ExtendedXmp = 34,         // bytes, reassembled from the JPEG extension segments
        ModelPixelScale = 35,
        ModelTransformation = 36,
        ModelTiepoint = 37,
        GeoKeyDirectory = 38,
        GeoDoubleParams = 39,
        GeoAsciiParams = 40,
        GdalMetadata = 41,
        GdalNodata = 42,
        BlackLevel = 43,
        RpcCoefficient = 44,
        ExifIfd = 45,
        GpsIfd = 46,

        // Exif directory, 47 to 114.
        ExposureTime = 47,
        FNumber = 48,
        ExposureProgram = 49,
        SpectralSensitivity = 50,
        ISOSpeedRatings = 51,
        OECF = 52,
        SensitivityType = 53,
        StandardOutputSensitivity = 54,
        RecommendedExposureIndex = 55,
        ISOSpeed = 56,
        ISOSpeedLatitudeyyy = 57,
        ISOSpeedLatitudezzz = 58,
        ExifVersion = 59,
        DateTimeOriginal = 60,
        DateTimeDigitized = 61,
        ComponentsConfiguration = 62,
        CompressedBitsPerPixel = 63,
        ShutterSpeedValue = 64,
        ApertureValue = 65,
        BrightnessValue = 66,
        ExposureBiasValue = 67,
        MaxApertureValue = 68,
        SubjectDistance = 69,
        MeteringMode = 70,
        LightSource = 71,
        Flash = 72,
        FocalLength = 73,
        SubjectArea = 74,
        MakerNote = 75,
        UserComment = 76,
        SubSecTime = 77,
        SubSecTimeOriginal = 78,
        SubSecTimeDigitized = 79,
        FlashpixVersion = 80,
        ColorSpace = 81,
        PixelXDimension = 82,
        PixelYDimension = 83,
        RelatedSoundFile = 84,
        FlashEnergy = 85,
        SpatialFrequencyResponse = 86,
        FocalPlaneXResolution = 87,
        FocalPlaneYResolution = 88,
        FocalPlaneResolutionUnit = 89,
        SubjectLocation = 90,
        ExposureIndex = 91,
        SensingMethod = 92,
        FileSource = 93,
        SceneType = 94,
        CFAPattern = 95,
        CustomRendered = 96,
        ExposureMode = 97,
        WhiteBalance = 98,
        DigitalZoomRatio = 99,
        FocalLengthIn35mmFilm = 100,
        SceneCaptureType = 101,
        GainControl = 102,
        Contrast = 103,
        Saturation = 104,
        Sharpness = 105,
        DeviceSettingDescription = 106,
        SubjectDistanceRange = 107,
        ImageUniqueID = 108,
        CameraOwnerName = 109,
        BodySerialNumber = 110,
        LensSpecification = 111,
        LensMake = 112,
        LensModel = 113,
        LensSerialNumber = 114,

        // GPS directory, 115 to 148; 147 and 148 are the system's own attitude tags.
        GPSVersionID = 115,
        GPSLatitudeRef = 116,
        GPSLatitude = 117,
        GPSLongitudeRef = 118,
        GPSLongitude = 119,
        GPSAltitudeRef = 120,
        GPSAltitude = 121,
        GPSTimeStamp = 122,
        GPSSatellites = 123,
        GPSStatus = 124,
        GPSMeasureMode = 125,
        GPSDOP = 126,
        GPSSpeedRef = 127,
        GPSSpeed = 128,
        GPSTrackRef = 129,
        GPSTrack = 130,
        GPSImgDirectionRef = 131,
        GPSImgDirection = 132,
        GPSMapDatum = 133,
        GPSDestLatitudeRef = 134,
        GPSDestLatitude = 135,
        GPSDestLongitudeRef = 136,
        GPSDestLongitude = 137,
        GPSDestBearingRef = 138,
        GPSDestBearing = 139,
        GPSDestDistanceRef = 140,
        GPSDestDistance = 141,
        GPSProcessingMethod = 142,
        GPSAreaInformation = 143,
        GPSDateStamp = 144,
        GPSDifferential = 145,
        GPSHPositioningError = 146,
        GPSPitch = 147,
        GPSRoll = 148,

        // Multi-picture format, 149 to 165.
        MPFVersion = 149,
        MPNumberOfImages = 150,
        MPEntry = 151,
        MPIndividualNum = 152,
        MPConvergenceAngle = 157,
        MPBaselineLength = 158,
        MPVerticalDivergence = 159,
        MPAxisDistanceX = 160,
        MPAxisDistanceY = 161,
        MPAxisDistanceZ = 162,
        MPYawAngle = 163,
        MPPitchAngle = 164,
        MPRollAngle = 165,

        SonyInternalSerialNumber = 166,
    };
};

// The bytes of an item: a text's characters (without its terminating zero) or an array's elements in
// order; empty for an invalid value or another kind.
std::string tagBytes(const Variant& value);
// A byte-array item holding a copy of the bytes.
Variant bytesTag(const void* data, size_t size);
Variant bytesTag(const std::string& bytes);
