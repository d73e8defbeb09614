// The render methods of `TiePoints`. The four camera renderings share one entry point that differs only in
// which images it asks the rasteriser for and which one it hands back; the scripts see every option on all
// four, whatever their signature lines list.

#include "python/py_tie_points_render.h"

#include "camera/camera_transform.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "python/api_classes.h"
#include "python/enumeration_table.h"
#include "python/py_handler.h"
#include "python/py_image.h"
#include "python/python_matrix.h"
#include "python/script_engine.h"
#include "render/offscreen_frame.h"
#include "render/tie_points_preview.h"

namespace {

// Turns script arguments into a picture of the tie points and hands it back as a Python image. The
// camera renderings pass a RenderKind to renderTiePoints, which parses the options, fills an
// OffscreenFrame, renders into it and picks one of its images. The preview takes its own path: it
// needs no calibration, starts from an optional view matrix and reports progress. Both paths run
// inside pythonGuardObject, so C++ exceptions thrown on the way don't pass through the
// interpreter.
enum class RenderKind { Image = 0, Mask = 1, Depth = 2, NormalMap = 3 };

PyObject* renderTiePoints(PyObject* object, PyObject* args, PyObject* kwargs, RenderKind kind) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"transform",   "calibration", "point_size", "cull_points",
                                               "add_alpha",   "raster_transform", nullptr};
        PyObject* transformObject = nullptr;
        PyObject* calibrationObject = nullptr;
        // The two flags are int and not bool because the i format code writes a whole int through
        // the pointer. They become bool when they are copied into the frame.
        int pointSize = 1, cullPoints = 0, addAlpha = 1;
        PyObject* rasterTransform = nullptr;
        PyTypeObject* rasterTransformType = scriptingEnum("RasterTransformType").type();
        if (!parseArguments(args, kwargs, "OO|iiiO!", keywords, &transformObject, &calibrationObject, &pointSize,
                            &cullPoints, &addAlpha, rasterTransformType, &rasterTransform))
            return nullptr;
        matrix4x4<double> transform;
        fromPython(transformObject, transform);
        // The argument was parsed as a plain object, so its type is checked here: a null payload
        // means it is not a Calibration.
        PyCalibration* calibrationRecord = PyCalibration::payload(calibrationObject);
        if (!calibrationRecord)
            python::throwExpected(PyCalibration::typeObject);
        // Copies the calibration out through access, so that the rendering below works on its own
        // value and not on the script's object.
        const Calibration calibration = calibrationRecord->access(false, [](Calibration& c) { return c; });

        OffscreenFrame frame;
        frame.point_size = pointSize;
        frame.cull_points = cullPoints != 0;
        frame.add_alpha = addAlpha != 0;
        // When the argument is absent, the frame keeps the raster transform it was constructed
        // with.
        if (rasterTransform)
            frame.raster_transform = scriptingEnum("RasterTransformType").toInt(rasterTransform);
        frame.render_color = kind == RenderKind::Image;
        frame.render_mask = kind == RenderKind::Mask;
        // Depth is also requested for the colour image and the normal map, although only the Depth
        // kind returns it. A NormalMap call, for example, sets render_depth and render_normals and
        // leaves colour and mask off.
        frame.render_depth = kind == RenderKind::Image || kind == RenderKind::Depth || kind == RenderKind::NormalMap;
        frame.render_normals = kind == RenderKind::NormalMap;

        const CameraTransform camera(transform, calibration);
        frame.renderTiePoints(python::self<PyTiePoints>(object).tiePoints, camera);

        // Points into the local frame, so it is valid only until this lambda returns. Each choice
        // has to match a flag set above, since an image that was not requested is not what the
        // script asked for.
        const any_image* result = &frame.color;
        if (kind == RenderKind::Mask)
            result = &frame.mask;
        else if (kind == RenderKind::Depth)
            result = &frame.depth;
        else if (kind == RenderKind::NormalMap)
            result = &frame.normals;
        // A zero in any of the four fields counts as no picture and raises an error, so the script
        // does not receive an empty image.
        if (result->width == 0 || result->height == 0 || result->channels == 0 || result->elem_size == 0)
            throw empty_image();
        // The clone detaches the returned image from the frame, which is destroyed on return.
        return wrapImage(result->clone());
    });
}

}  // namespace

PyObject* tiePointsRenderImage(PyObject* object, PyObject* args, PyObject* kwargs) {
    return renderTiePoints(object, args, kwargs, RenderKind::Image);
}

// The one kind that requests no depth image along with its own.
PyObject* tiePointsRenderMask(PyObject* object, PyObject* args, PyObject* kwargs) {
    return renderTiePoints(object, args, kwargs, RenderKind::Mask);
}

PyObject* tiePointsRenderDepth(PyObject* object, PyObject* args, PyObject* kwargs) {
    return renderTiePoints(object, args, kwargs, RenderKind::Depth);
}

PyObject* tiePointsRenderNormalMap(PyObject* object, PyObject* args, PyObject* kwargs) {
    return renderTiePoints(object, args, kwargs, RenderKind::NormalMap);
}

// Every argument is optional, so a bare call renders 2048 by 2048 with point size 1 and an
// identity view.
PyObject* tiePointsRenderPreview(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"width", "height", "transform", "point_size", "progress", nullptr};
        int width = 2048, height = 2048, pointSize = 1;
        PyObject* transformObject = nullptr;
        PyObject* progress = nullptr;
        if (!parseArguments(args, kwargs, "|iiO!iO", keywords, &width, &height, PythonClass<MatrixData>::typeObject,
                            &transformObject, &pointSize, &progress))
            return nullptr;
        matrix4x4<double> view = matrix4x4<double>::identity();
        if (transformObject)
            fromPython(transformObject, view);
        // A copy of the shared pointer keeps the cloud alive while the progress callback runs,
        // even if script code then changes the wrapper.
        const std::shared_ptr<TiePoints> tiePoints = python::self<PyTiePoints>(object).tiePoints;
        // The preview is 8-bit by contract: a rendering of another type fails instead of being reinterpreted.
        typed_image<std::uint8_t> result;
        // The lambda writes to result by reference, and result is read right after the call, so
        // the work has to be finished when runWithPythonProgress returns.
        runWithPythonProgress(
            currentHandler(),
            [&](const ProgressCallback& callback) {
                result = renderTiePointsPreview(tiePoints, width, height, view, pointSize, callback);
            },
            progress);
        return wrapImage(result);
    });
}
