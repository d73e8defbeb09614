#pragma once

// The offscreen render methods of `TiePoints`: pictures of the cloud as a given camera sees it, and the
// overview preview.

#include "python/python_type.h"

PyObject* tiePointsRenderImage(PyObject* object, PyObject* args, PyObject* kwargs);
PyObject* tiePointsRenderMask(PyObject* object, PyObject* args, PyObject* kwargs);
PyObject* tiePointsRenderDepth(PyObject* object, PyObject* args, PyObject* kwargs);
PyObject* tiePointsRenderNormalMap(PyObject* object, PyObject* args, PyObject* kwargs);
PyObject* tiePointsRenderPreview(PyObject* object, PyObject* args, PyObject* kwargs);
