#include "camera/calibration_files.h"

#include "camera/calibration.h"
#include "camera/calibration_xml.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "core/utf8_fstream.h"

#include <cmath>
#include <ostream>
#include <sys/stat.h>

namespace {

const std::vector<CalibrationFormatInfo> kFormats = {
    {CalibrationFormatXML, "CalibrationFormatXML", "Tavisol Camera Calibration (*.xml)", true, true},
    {CalibrationFormatAustralis, "CalibrationFormatAustralis", "Australis Camera Parameters (*.txt)", false, false},
    {CalibrationFormatAustralisV7, "CalibrationFormatAustralisV7", "Australis v7 Camera Parameters (*.txt)", false,
     false},
    {CalibrationFormatPhotoModeler, "CalibrationFormatPhotoModeler", "PhotoModeler Camera Calibration (*.ini)", false,
     false},
    {CalibrationFormatCalibCam, "CalibrationFormatCalibCam", "3DM CalibCam Camera Parameters (*.txt)", false, false},
    {CalibrationFormatCalCam, "CalibrationFormatCalCam", "CalCam Camera Calibration (*.cal)", false, false},
    {CalibrationFormatInpho, "CalibrationFormatInpho", "Inpho Camera Calibration (*.txt)", false, false},
    {CalibrationFormatUSGS, "CalibrationFormatUSGS", "USGS Camera Calibration (*.txt)", false, false},
    {CalibrationFormatPix4D, "CalibrationFormatPix4D", "Pix4D Camera Calibration (*.cam)", false, false},
    {CalibrationFormatOpenCV, "CalibrationFormatOpenCV", "OpenCV Camera Calibration (*.xml)", false, false},
    {CalibrationFormatPhotomod, "CalibrationFormatPhotomod", "Photomod Camera Calibration (*.x-cam)", false, false},
    {CalibrationFormatGrid, "CalibrationFormatGrid", "Z/I Distortion Grid (*.dat)", false, false},
    {CalibrationFormatSTMap, "CalibrationFormatSTMap", "STMap (*.tif *.exr)", false, false},
};

// The writer of one stream-based format code; false for a code this build does not write.
bool writeFormat(std::ostream& out, int code, const Calibration& calibration, const CalibrationFileInputs& inputs) {
    switch (code) {
        case CalibrationFormatXML:
            // The own format carries pixels only.
            (void)inputs;
            return writeCalibrationXml(out, calibration);
        default:
            return false;
    }
}

// Permissions for a new file: those of the file it replaces, else read-write for the user and readable by
// others, as a plain file created by the user would be.
mode_t targetMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return 0644;
}

}  // namespace

const std::vector<CalibrationFormatInfo>& calibrationFormats() { return kFormats; }

const CalibrationFormatInfo* calibrationFormatInfo(int code) {
    for (const CalibrationFormatInfo& info : kFormats)
        if (info.code == code) return &info;
    return nullptr;
}

CalibrationFileInputs calibrationFileInputs(const Calibration& c, const vector2<double>& pixelSize,
                                            const vector2<double>& filmSize) {
    CalibrationFileInputs inputs;
    const double W = static_cast<double>(c.width);
    const double H = static_cast<double>(c.height);
    inputs.extent = bbox2<double>(0.0, 0.0, W, H);
    inputs.pixelSize = pixelSize;
    if ((c.width != 0 || c.height != 0) && (pixelSize.x == 0.0 || pixelSize.y == 0.0)) {
        // The image diagonal taken as that of a 36 x 24 mm frame.
        const double s = std::sqrt(1872.0 / (W * W + H * H));
        inputs.pixelSize = {s, s};
    }
    if (c.width == 0 && c.height == 0) {
        inputs.extent = bbox2<double>(-filmSize.x / 2.0, -filmSize.y / 2.0, filmSize.x / 2.0, filmSize.y / 2.0);
        inputs.pixelSize = {1.0, 1.0};
    }
    return inputs;
}

bool Calibration::saveToStream(std::ostream& out, int format, const Calibration& calibration,
                               const std::string& /*label*/, const vector2<double>& pixelSize,
                               const vector2<double>& filmSize, double /*focalLength*/, double /*gridCx*/,
                               double /*gridCy*/, const Covariance& /*covariance*/) {
    if (format < CalibrationFormatXML || format > CalibrationFormatGrid) return false;
    return writeFormat(out, format, calibration, calibrationFileInputs(calibration, pixelSize, filmSize));
}

bool Calibration::save(const std::string& path, int format, const Calibration& calibration, const std::string& label,
                       const vector2<double>& pixelSize, const vector2<double>& filmSize, double focalLength,
                       double gridCx, double gridCy, const Covariance& covariance, ProgressCallback* /*progress*/) {
    const CalibrationFormatInfo* info = calibrationFormatInfo(format);
    if (!info || !info->canSave || format == CalibrationFormatSTMap) return false;

    // Written beside the target under a temporary name and moved over it once complete, so that a failed
    // save leaves an existing file as it was. A file that cannot be created is a failed save; errors while
    // writing pass on to the caller.
    const std::string parent = filesystem::parentPath(path);
    const std::string folder = parent.empty() ? std::string(1, '.') : parent;
    std::string prefix = filesystem::fileName(path);
    prefix.push_back('.');
    std::string temporary;
    utf8::ofstream out;
    try {
        temporary = filesystem::tempFileName(folder, prefix);
        out.open(temporary, std::ios_base::out | std::ios_base::trunc);
    } catch (const file_io_error&) {
        if (!temporary.empty()) filesystem::removeFile(temporary);
        return false;
    }
    bool written = false;
    try {
        if (saveToStream(out, format, calibration, label, pixelSize, filmSize, focalLength, gridCx, gridCy,
                         covariance)) {
            out.close();
            written = true;
        }
    } catch (...) {
        filesystem::removeFile(temporary);
        throw;
    }
    if (!written) {
        filesystem::removeFile(temporary);
        return false;
    }
    ::chmod(temporary.c_str(), targetMode(path));
    filesystem::replace(path, temporary);
    return true;
}

bool Calibration::load(const std::string& path, int format, Calibration& calibration, std::uint64_t /*width*/,
                       std::uint64_t /*height*/, const vector2<double>& /*pixelSize*/, double /*focalLength*/,
                       double /*gridCx*/, double /*gridCy*/) {
    const CalibrationFormatInfo* info = calibrationFormatInfo(format);
    if (!info || !info->canLoad) return false;
    switch (format) {
        case CalibrationFormatXML: {
            utf8::ifstream in;
            try {
                in.open(path, std::ios_base::in | std::ios_base::binary);
            } catch (const file_io_error&) {
                return false;
            }
            return readCalibrationXml(in, calibration);
        }
        default:
            return false;
    }
}

std::map<std::string, double> Calibration::toDict(int /*format*/, const Calibration& /*calibration*/,
                                                  const vector2<double>& /*pixelSize*/,
                                                  const vector2<double>& /*filmSize*/,
                                                  const Covariance& /*covariance*/,
                                                  const std::set<std::string>& /*parameterSelection*/) {
    // The name and value tables belong to the foreign formats; none of the formats this build reads and writes
    // has one.
    return {};
}
