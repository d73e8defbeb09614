#pragma once

// The offscreen render methods of `TiePoints`: pictures of the cloud as a given camera sees it, and the
// overview preview.

#include "python/python_type.h"

PyObject* tiePointsRenderImage(PyObject* object, PyObject* args, PyObject* kwargs);
PyObject* tiePointsRenderMask(PyObject* object, PyObject* args, PyObject* kwargs);
PyObject* tiePointsRenderDepth(PyObject* object, PyObject* args, PyObject* kwargs);
PyObject* tiePointsRenderNormalMap(PyObject* object, PyObject* args, PyObject* kwargs);
PyObject* tiePointsRenderPreview(PyObject* object, PyObject* args, PyObject* kwargs);

// The argument lines that the four camera renderings share.
#define RENDER_VIEW_ARGS_DOC                                                                                    \
    ":arg transform: Camera location.\n:type transform: Corvantis.Matrix\n"                                    \
    ":arg calibration: Camera calibration.\n:type calibration: Corvantis.Calibration\n"                        \
    ":arg point_size: Point size.\n:type point_size: int\n"                                                    \
    ":arg cull_points: Enable normal based culling.\n:type cull_points: bool\n"
#define RENDER_ALPHA_ARG_DOC ":arg add_alpha: Generate image with alpha channel.\n:type add_alpha: bool\n"
#define RENDER_RETURN_DOC ":return: Rendered image.\n:rtype: Corvantis.Image\n"
