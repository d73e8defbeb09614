/*
 * Moves calibrations between the program's own model and the file formats of other photogrammetry
 * tools, choosing the code path by numeric format code. Saving derives pixel size and extent, fits
 * the target format's record to the calibration and writes it to a temporary file, which replaces
 * the destination only once complete. Loading goes the other way: read the record, fit a
 * calibration to it, check the result, then hand it to the caller. The program's own XML skips the
 * fitting in both directions, and the distortion map pair has its own save route with progress.
 * The dictionary form runs the same fits but returns numbers instead of writing.
 */
#include "camera/calibration_files.h"

#include "camera/calibration.h"
#include "camera/calibration_xml.h"
#include "camera/formats/australis_calibration.h"
#include "camera/formats/calcam_calibration.h"
#include "camera/formats/calibcam_calibration.h"
#include "camera/formats/deformation_grid.h"
#include "camera/formats/inpho_calibration.h"
#include "camera/formats/opencv_calibration.h"
#include "camera/formats/photomod_calibration.h"
#include "camera/formats/photomodeler_calibration.h"
#include "camera/formats/pix4d_calibration.h"
#include "camera/formats/stmap.h"
#include "camera/formats/usgs_calibration.h"
#include "core/progress_callback.h"
#include "image/image_format.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "core/utf8_fstream.h"

#include <cmath>
#include <functional>
#include <ostream>
#include <sys/stat.h>

namespace {

// One row per format code, in ascending order. save and load consult the two flags (load first,
// save second) before touching a file, so the STMap row, with false for loading, makes load refuse
// code 13 without opening anything.
const std::vector<CalibrationFormatInfo> kFormats = {
    {CalibrationFormatXML, "CalibrationFormatXML", "Tavisol Camera Calibration (*.xml)", true, true},
    {CalibrationFormatAustralis, "CalibrationFormatAustralis", "Australis Camera Parameters (*.txt)", true, true},
    {CalibrationFormatAustralisV7, "CalibrationFormatAustralisV7", "Australis v7 Camera Parameters (*.txt)", true, true},
    {CalibrationFormatPhotoModeler, "CalibrationFormatPhotoModeler", "PhotoModeler Camera Calibration (*.ini)", true, true},
    {CalibrationFormatCalibCam, "CalibrationFormatCalibCam", "3DM CalibCam Camera Parameters (*.txt)", true, true},
    {CalibrationFormatCalCam, "CalibrationFormatCalCam", "CalCam Camera Calibration (*.cal)", true, true},
    {CalibrationFormatInpho, "CalibrationFormatInpho", "Inpho Camera Calibration (*.txt)", true, true},
    {CalibrationFormatUSGS, "CalibrationFormatUSGS", "USGS Camera Calibration (*.txt)", true, true},
    {CalibrationFormatPix4D, "CalibrationFormatPix4D", "Pix4D Camera Calibration (*.cam)", true, true},
    {CalibrationFormatOpenCV, "CalibrationFormatOpenCV", "OpenCV Camera Calibration (*.xml)", true, true},
    {CalibrationFormatPhotomod, "CalibrationFormatPhotomod", "Photomod Camera Calibration (*.x-cam)", true, true},
    {CalibrationFormatGrid, "CalibrationFormatGrid", "Z/I Distortion Grid (*.dat)", true, true},
    {CalibrationFormatSTMap, "CalibrationFormatSTMap", "STMap (*.tif *.exr)", false, true},
};

// The "to" fit of a format code followed by its writer. A fit that fails writes nothing: the format's start
// values are not the calibration.
bool writeFormat(std::ostream& out, int code, const Calibration& c, const std::string& label,
                 const CalibrationFileInputs& in, double gridFocalLength, double gridCx, double gridCy,
                 const Calibration::Covariance& covariance) {
    // Each case builds a fresh record, fits it, and relies on && or an early return so that the
    // writer runs only after a successful fit. The label reaches only those writers that take one;
    // XML, PhotoModeler, Pix4D and OpenCV ignore it. STMap has no case here because it needs two
    // output files.
    switch (code) {
        case CalibrationFormatXML:
            return writeCalibrationXml(out, c);
        case CalibrationFormatAustralis:
        case CalibrationFormatAustralisV7: {
            AustralisCalibration a;
            // Of the fits here, only this one also takes the covariance of the calibration's
            // parameters.
            if (!a.fitToCalibration(c, in.pixelSize, covariance)) return false;
            // Both Australis codes share one fitted record and differ only in the writer that lays
            // it out.
            return code == CalibrationFormatAustralis ? a.write(out, label) : a.writeV7(out, label);
        }
        case CalibrationFormatPhotoModeler: {
            PhotoModelerCalibration m;
            return m.fitToCalibration(c, in.pixelSize) && m.write(out);
        }
        case CalibrationFormatCalibCam: {
            CalibCamCalibration m;
            return m.fitToCalibration(c, in.pixelSize) && m.write(out, label);
        }
        case CalibrationFormatCalCam: {
            CalCamCalibration m;
            return m.fitToCalibration(c, in.pixelSize) && m.write(out, label);
        }
        case CalibrationFormatInpho: {
            InphoCalibration m;
            // This fit and the USGS one below also need the extent, the area over which the models
            // are to agree, so a wrong image size changes the fitted coefficients and not just a
            // header value.
            return m.fitToCalibration(c, in.pixelSize, in.extent) && m.write(out, label);
        }
        case CalibrationFormatUSGS: {
            UsgsCalibration m;
            // A saved file uses the full parameter set, whereas toDict passes the caller's
            // selection to the same fit, so the two can give different numbers.
            return m.fitToCalibration(c, in.pixelSize, in.extent, UsgsCalibration::kAllParams) && m.write(out, label);
        }
        case CalibrationFormatPix4D: {
            Pix4DCalibration m;
            // The writer takes a single pixel size, so the two components are averaged: 0.004 and
            // 0.006 mm give 0.005 mm.
            return m.fitToCalibration(c) && m.write(out, (in.pixelSize.x + in.pixelSize.y) / 2.0);
        }
        case CalibrationFormatOpenCV: {
            OpenCVCalibration m;
            return m.fitToCalibration(c) && m.write(out);
        }
        case CalibrationFormatPhotomod: {
            PhotomodCalibration m;
            return m.fitToCalibration(c, in.pixelSize) && m.write(out, label);
        }
        case CalibrationFormatGrid: {
            DeformationGrid grid;
            // The grid is computed for the focal length and principal point passed in by the
            // caller, not for values derived from the calibration here. The same three values are
            // arguments of load, which needs them to turn the grid back into a calibration.
            return grid.fromCalibration(c, in.pixelSize, gridFocalLength, gridCx, gridCy) && grid.write(out, label);
        }
        default:
            return false;
    }
}

// The model a format file describes, as a Calibration; false when the reader or the fit fails.
bool readFormat(std::istream& in, int code, Calibration& out, std::uint64_t width, std::uint64_t height,
                const vector2<double>& pixelSize, double focalLength, double gridCx, double gridCy) {
    // Receives the covariance that each fit produces; it is dropped on return, since load has no
    // output for it.
    Calibration::Covariance covariance;
    // XML has no case and would end in the default; load handles it before calling this function.
    // A new readable format needs a case here as well as a row in the table.
    switch (code) {
        case CalibrationFormatAustralis:
        case CalibrationFormatAustralisV7: {
            AustralisCalibration m;
            // The two Australis layouts need different readers but fill the same record, so the
            // fit below is shared.
            if (!(code == CalibrationFormatAustralis ? m.read(in) : m.readV7(in))) return false;
            return m.fitCalibration(out, covariance);
        }
        case CalibrationFormatPhotoModeler: {
            PhotoModelerCalibration m;
            return m.read(in) && m.fitCalibration(out, covariance);
        }
        case CalibrationFormatCalibCam: {
            CalibCamCalibration m;
            return m.read(in) && m.fitCalibration(out, covariance);
        }
        case CalibrationFormatCalCam: {
            CalCamCalibration m;
            return m.read(in) && m.fitCalibration(out, covariance);
        }
        case CalibrationFormatInpho: {
            InphoCalibration m;
            // The order matters: columns and rows are used for the fitting area only after read
            // has succeeded, which && guarantees. The area runs from the origin to the image size
            // held by the record, not the size passed to load.
            return m.read(in) &&
                   m.fitCalibration(out, covariance,
                                    bbox2<double>(0.0, 0.0, static_cast<double>(m.columns), static_cast<double>(m.rows)));
        }
        case CalibrationFormatUSGS: {
            UsgsCalibration m;
            return m.read(in) &&
                   m.fitCalibration(out, covariance,
                                    bbox2<double>(0.0, 0.0, static_cast<double>(m.width), static_cast<double>(m.height)));
        }
        case CalibrationFormatPix4D: {
            Pix4DCalibration m;
            // The image size comes from the caller here; apart from the grid, no other reader uses
            // the width and height arguments.
            return m.read(in, width, height) && m.fitCalibration(out, covariance);
        }
        case CalibrationFormatOpenCV: {
            OpenCVCalibration m;
            return m.read(in) && m.fitCalibration(out, covariance, 4063);
        }
        case CalibrationFormatPhotomod: {
            PhotomodCalibration m;
            return m.read(in) && m.fitCalibration(out, covariance);
        }
        case CalibrationFormatGrid: {
            DeformationGrid grid;
            // The grid's geometry is set from the caller's arguments before read, so size, pixel
            // size, focal length and principal point must all be in place when parsing starts.
            grid.width = width;
            grid.height = height;
            grid.pixelSizeX = pixelSize.x;
            grid.pixelSizeY = pixelSize.y;
            grid.focalLength = focalLength;
            grid.cx = gridCx;
            grid.cy = gridCy;
            return grid.read(in) && grid.toCalibration(out, covariance);
        }
        default:
            return false;
    }
}

// A calibration that any engine can use: a positive focal length and no parameter that is not a number.
bool usableCalibration(const Calibration& c) {
    // The focal length has its own test because zero and negative values are finite and would pass
    // the loop below. Writing it as a negated conjunction also rejects NaN.
    if (!(std::isfinite(c.f) && c.f > 0.0)) return false;
    for (int i = 0; i < Calibration::ParamCount; ++i)
        if (!std::isfinite(c.param(i))) return false;
    return true;
}

// Permissions for a new file: those of the file it replaces, else read-write for the user and readable by
// others, as a plain file created by the user would be.
mode_t targetMode(const std::string& path) {
    // The mask keeps the permission bits plus set-id and sticky bits and drops the file type. A
    // path that is missing, or is not a regular file, gets 0644. writeTemporary applies the result
    // before the replacement, so an existing file with mode 0600 is not opened up to others by a
    // save.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    return 0644;
}

}  // namespace

// Returns a reference to the shared constant table, so callers get no copy and cannot change it.
const std::vector<CalibrationFormatInfo>& calibrationFormats() { return kFormats; }

const CalibrationFormatInfo* calibrationFormatInfo(int code) {
    // Searches by code rather than indexing, so the row order does not matter here. The returned
    // pointer refers to the constant table; callers must not delete it.
    for (const CalibrationFormatInfo& info : kFormats)
        if (info.code == code) return &info;
    return nullptr;
}

// Used by both saveToStream and toDict, so a table shown to the user and a saved file start from
// the same pixel size and extent.
CalibrationFileInputs calibrationFileInputs(const Calibration& c, const vector2<double>& pixelSize,
                                            const vector2<double>& filmSize) {
    CalibrationFileInputs inputs;
    const double W = static_cast<double>(c.width);
    const double H = static_cast<double>(c.height);
    inputs.extent = bbox2<double>(0.0, 0.0, W, H);
    inputs.pixelSize = pixelSize;
    // One zero component is enough to replace both, giving square pixels. For 6000 x 4000 pixels
    // the sum of squares is 52,000,000, and sqrt(1872 / 52,000,000) is 0.006 mm; 1872 is 36² +
    // 24². The size test keeps the division away from a zero diagonal.
    if ((c.width != 0 || c.height != 0) && (pixelSize.x == 0.0 || pixelSize.y == 0.0)) {
        // The image diagonal taken as that of a 36 x 24 mm frame.
        const double s = std::sqrt(1872.0 / (W * W + H * H));
        inputs.pixelSize = {s, s};
    }
    // Without an image size the unit is already the millimetre, so the pixel size becomes 1
    // whatever was passed in. A film of 230 x 230 gives an extent from -115 to 115 on both axes.
    if (c.width == 0 && c.height == 0) {
        inputs.extent = bbox2<double>(-filmSize.x / 2.0, -filmSize.y / 2.0, filmSize.x / 2.0, filmSize.y / 2.0);
        inputs.pixelSize = {1.0, 1.0};
    }
    return inputs;
}

bool Calibration::saveToStream(std::ostream& out, int format, const Calibration& calibration,
                               const std::string& label, const vector2<double>& pixelSize,
                               const vector2<double>& filmSize, double focalLength, double gridCx, double gridCy,
                               const Covariance& covariance) {
    // Accepts codes 1 to 12. The range test relies on the codes being consecutive, and it excludes
    // STMap, whose two maps cannot go into one stream.
    if (format < CalibrationFormatXML || format > CalibrationFormatGrid) return false;
    return writeFormat(out, format, calibration, label, calibrationFileInputs(calibration, pixelSize, filmSize),
                       focalLength, gridCx, gridCy, covariance);
}

namespace {

// Writes through `write` into a temporary file beside `path`, so that a failed save leaves an existing file as
// it was. Returns the temporary's name, or "" (nothing left behind) when the file cannot be created or the
// writer fails; errors thrown while writing pass on after the temporary is removed.
std::string writeTemporary(const std::string& path, const std::function<bool(std::ostream&)>& write) {
    const std::string parent = filesystem::parentPath(path);
    // A bare file name has no parent, so the current directory is named explicitly. Staying in the
    // destination's folder means that the later replacement need not cross file systems. For
    // "cam.txt" the folder is "." and the prefix "cam.txt.".
    const std::string folder = parent.empty() ? std::string(1, '.') : parent;
    std::string prefix = filesystem::fileName(path);
    prefix.push_back('.');
    std::string temporary;
    utf8::ofstream out;
    try {
        temporary = filesystem::tempFileName(folder, prefix);
        out.open(temporary, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
    } catch (const file_io_error&) {
        // Either call in the try block can throw. The name is still empty if obtaining it failed,
        // and then there is nothing to remove.
        if (!temporary.empty()) filesystem::removeFile(temporary);
        return std::string();
    }
    bool written = false;
    try {
        if (write(out)) {
            // Closing flushes the buffered data, so a full disk may show up only at this point.
            // The stream state is therefore tested after the close, and a writer that returned
            // true can still end in a failed save.
            out.close();
            written = out.good();
        }
    } catch (...) {
        filesystem::removeFile(temporary);
        throw;
    }
    if (!written) {
        filesystem::removeFile(temporary);
        return std::string();
    }
    ::chmod(temporary.c_str(), targetMode(path));
    return temporary;
}

// The undistortion map at the path (EXR for ".exr" in any case, TIFF otherwise), the redistortion map beside
// it with "_redistort" before the extension; the second is written only after the first succeeded, and
// neither replaces a file unless both were written.
bool saveSTMap(const std::string& path, const Calibration& calibration, const ProgressCallback& progress) {
    // Building the maps takes the first half of the progress range and each file a quarter, so the
    // three adaptors together cover 0 to 100 without a jump back.
    progress.status("Exporting calibration...");
    const ProgressAdaptor building(progress, 0.0, 50.0), first(progress, 50.0, 75.0), second(progress, 75.0, 100.0);
    STMap map;
    if (!map.build(calibration, building)) return false;
    // The extension selects only the encoding. A path with some other extension keeps its name but
    // receives TIFF data.
    const int format = imageFormatFromExtension(path) == ImageFormatEXR ? ImageFormatEXR : ImageFormatTIFF;
    const std::string redistortPath =
        filesystem::replaceExtension(path, std::string()) + "_redistort" + filesystem::extension(path);
    const std::string undistorted =
        writeTemporary(path, [&](std::ostream& out) { return map.write(out, true, format, first); });
    if (undistorted.empty()) return false;
    std::string redistorted;
    try {
        // writeTemporary clears up its own file on failure but knows nothing of the first map, so
        // both the exception path and the empty result below must remove that one here.
        redistorted = writeTemporary(redistortPath,
                                     [&](std::ostream& out) { return map.write(out, false, format, second); });
    } catch (...) {
        filesystem::removeFile(undistorted);
        throw;
    }
    if (redistorted.empty()) {
        filesystem::removeFile(undistorted);
        return false;
    }
    // Both temporaries are complete by now; up to this point the existing files at the two paths
    // are untouched.
    filesystem::replace(path, undistorted);
    filesystem::replace(redistortPath, redistorted);
    return true;
}

}  // namespace

bool Calibration::save(const std::string& path, int format, const Calibration& calibration, const std::string& label,
                       const vector2<double>& pixelSize, const vector2<double>& filmSize, double focalLength,
                       double gridCx, double gridCy, const Covariance& covariance, ProgressCallback* progress) {
    const CalibrationFormatInfo* info = calibrationFormatInfo(format);
    // Unknown codes and formats that cannot be written are turned away before a temporary file is
    // created.
    if (!info || !info->canSave) return false;
    if (format == CalibrationFormatSTMap) {
        // Stands in when the caller passes no callback, so that saveSTMap can take a reference.
        // The other formats report no progress.
        const ProgressCallback silent;
        return saveSTMap(path, calibration, progress ? *progress : silent);
    }
    const std::string temporary = writeTemporary(path, [&](std::ostream& out) {
        return saveToStream(out, format, calibration, label, pixelSize, filmSize, focalLength, gridCx, gridCy,
                            covariance);
    });
    if (temporary.empty()) return false;
    // Reached only with a fully written and closed temporary. If the fit or writer fails, the name
    // is empty and the existing file stays as it was.
    filesystem::replace(path, temporary);
    return true;
}

bool Calibration::load(const std::string& path, int format, Calibration& calibration, std::uint64_t width,
                       std::uint64_t height, const vector2<double>& pixelSize, double focalLength, double gridCx,
                       double gridCy) {
    const CalibrationFormatInfo* info = calibrationFormatInfo(format);
    if (!info || !info->canLoad) return false;
    utf8::ifstream in;
    try {
        in.open(path, std::ios_base::in | std::ios_base::binary);
    } catch (const file_io_error&) {
        return false;
    }
    // A failed open may be reported by an exception or only by the stream's state, so both are
    // checked.
    if (!in.is_open()) return false;
    // XML is read directly into the caller's calibration, without the fit, the separate copy and
    // the usability check that the other formats go through.
    if (format == CalibrationFormatXML) return readCalibrationXml(in, calibration);
    // Read and fitted apart from the caller's calibration, which takes the result only when it is usable.
    Calibration loaded;
    if (!readFormat(in, format, loaded, width, height, pixelSize, focalLength, gridCx, gridCy)) return false;
    // A fit can report success and still yield a zero focal length or an infinite coefficient;
    // this keeps such a result from replacing the caller's calibration.
    if (!usableCalibration(loaded)) return false;
    calibration = std::move(loaded);
    return true;
}

std::map<std::string, double> Calibration::toDict(int format, const Calibration& calibration,
                                                  const vector2<double>& pixelSize, const vector2<double>& filmSize,
                                                  const Covariance& covariance,
                                                  const std::set<std::string>& parameterSelection) {
    // The values are in the target format's own terms, so the pixel size matters here just as it
    // does for saving.
    const CalibrationFileInputs in = calibrationFileInputs(calibration, pixelSize, filmSize);
    CalibrationDict dict;
    // A failed fit leaves each record at its start values, which the table then shows.
    switch (format) {
        case CalibrationFormatAustralis:
        case CalibrationFormatAustralisV7: {
            AustralisCalibration m;
            m.fitToCalibration(calibration, in.pixelSize, covariance);
            m.todict(dict);
            break;
        }
        case CalibrationFormatPhotoModeler: {
            PhotoModelerCalibration m;
            m.fitToCalibration(calibration, in.pixelSize);
            m.todict(dict);
            break;
        }
        case CalibrationFormatCalibCam: {
            CalibCamCalibration m;
            m.fitToCalibration(calibration, in.pixelSize);
            m.todict(dict);
            break;
        }
        case CalibrationFormatCalCam: {
            CalCamCalibration m;
            m.fitToCalibration(calibration, in.pixelSize);
            m.todict(dict);
            break;
        }
        case CalibrationFormatInpho: {
            InphoCalibration m;
            m.fitToCalibration(calibration, in.pixelSize, in.extent);
            m.todict(dict);
            break;
        }
        case CalibrationFormatUSGS: {
            UsgsCalibration m;
            // The only format whose fit honours the parameter selection; the others ignore it.
            m.fitToCalibration(calibration, in.pixelSize, in.extent, parameterSelection);
            m.todict(dict);
            break;
        }
        case CalibrationFormatPix4D: {
            Pix4DCalibration m;
            m.fitToCalibration(calibration);
            m.todict(dict, (in.pixelSize.x + in.pixelSize.y) / 2.0);
            break;
        }
        case CalibrationFormatOpenCV: {
            OpenCVCalibration m;
            m.fitToCalibration(calibration);
            m.todict(dict);
            break;
        }
        case CalibrationFormatPhotomod: {
            PhotomodCalibration m;
            m.fitToCalibration(calibration, in.pixelSize);
            m.todict(dict);
            break;
        }
        // XML, the grid, STMap and unknown codes have no table, so the result is an empty map
        // rather than an error.
        default:
            break;
    }
    std::map<std::string, double> values;
    // Every entry is converted to a double, so callers get plain numbers whatever form the record
    // stored them in.
    for (const auto& [key, value] : dict) values[key] = value.toDouble();
    return values;
}
