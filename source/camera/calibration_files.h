#pragma once

// Calibration files by format code. Calibration::load, save, saveToStream and toDict (declared with
// Calibration) dispatch on these codes; the scripting enumeration "CalibrationFormat" uses the same values.
// Foreign formats convert by fitting: saving fits the format's model to the calibration, loading fits a
// calibration to the model read.

#include "geom/bbox.h"
#include "geom/vector.h"

#include <vector>

class Calibration;

enum CalibrationFormat : int {
    CalibrationFormatXML = 1,
    CalibrationFormatAustralis = 2,
    CalibrationFormatAustralisV7 = 3,
    CalibrationFormatPhotoModeler = 4,
    CalibrationFormatCalibCam = 5,
    CalibrationFormatCalCam = 6,
    CalibrationFormatInpho = 7,
    CalibrationFormatUSGS = 8,
    CalibrationFormatPix4D = 9,
    CalibrationFormatOpenCV = 10,
    CalibrationFormatPhotomod = 11,
    CalibrationFormatGrid = 12,
    CalibrationFormatSTMap = 13,
};

struct CalibrationFormatInfo {
    int code;
    const char* scriptingName;  // "CalibrationFormatXML", ...
    const char* label;          // the file-type label of the calibration dialog
    bool canLoad;               // this build reads the format
    bool canSave;               // this build writes the format
};

// Every format code, in code order.
const std::vector<CalibrationFormatInfo>& calibrationFormats();
// Null for a code outside 1..13.
const CalibrationFormatInfo* calibrationFormatInfo(int code);

// What the writers of the foreign formats receive besides the calibration.
struct CalibrationFileInputs {
    // The image in pixels, or for a film camera (no image size) the film rectangle centred on the origin.
    bbox2<double> extent;
    // Millimetres per pixel: as given, the 36 x 24 mm diagonal rule when a component is 0, (1, 1) for film.
    vector2<double> pixelSize;
};

CalibrationFileInputs calibrationFileInputs(const Calibration& calibration, const vector2<double>& pixelSize,
                                            const vector2<double>& filmSize);
