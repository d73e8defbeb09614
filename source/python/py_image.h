#pragma once

// `Corvantis.Image`: an in-memory raster owned by its Python object. The scripting classes hand rendered and
// decoded pictures to scripts through it.

#include "image/any_image.h"
#include "python/python_class.h"

class PyImage : public PythonClass<PyImage> {
public:
    any_image image;
    static PyType_Slot typeSlots[];
    PyObject* repr();
};

// A new Image object that owns the image (the object shares its samples; pass a clone for a copy).
PyObject* wrapImage(any_image image);
