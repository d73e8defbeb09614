#pragma once

// The payloads of the scripting classes whose layout the shared converters read (document objects, vectors,
// boxes, versions, the value wrappers of coordinate systems, projections and viewpoints). The classes' own
// methods and properties come with the API classes; until then each class is made with the slot table here,
// which holds only deallocation, documentation, creation and, for vectors, read access to the components.
// An API class that lands fills in its slot table (and adds members below the ones fixed here).

#include "crs/coordinate_system.h"
#include "crs/gl_viewpoint.h"
#include "crs/ortho_projection.h"
#include "python/python_class.h"
#include "python/python_converters.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// Components of a `Vector`, any count.
class PyVector : public PythonClass<PyVector> {
public:
    PyVector() = default;
    explicit PyVector(std::vector<double> values) : values(std::move(values)) {}
    std::vector<double> values;
    static PyType_Slot typeSlots[];
};

// Minimum and maximum corner of a `BBox`, 2 or 3 components each.
class PyBBox : public PythonClass<PyBBox> {
public:
    std::vector<double> min;
    std::vector<double> max;
    static PyType_Slot typeSlots[];
};

// Major, minor, micro, build.
class PyVersion : public PythonClass<PyVersion> {
public:
    std::array<std::int32_t, 4> numbers{-1, -1, -1, -1};
    static PyType_Slot typeSlots[];
};

class PyApplication : public PythonClass<PyApplication> {
public:
    static PyType_Slot typeSlots[];
};

class PyUtils : public PythonClass<PyUtils> {
public:
    static PyType_Slot typeSlots[];
};

// Document objects: the payload begins with the shared pointer to the object the Python object stands for.
class PyCamera : public PythonClass<PyCamera> {
public:
    std::shared_ptr<Camera> camera;
    static PyType_Slot typeSlots[];
};

class PyMarker : public PythonClass<PyMarker> {
public:
    std::shared_ptr<Marker> marker;
    static PyType_Slot typeSlots[];
};

class PyShape : public PythonClass<PyShape> {
public:
    std::shared_ptr<Shape> shape;
    static PyType_Slot typeSlots[];
};

class PyShapeGroup : public PythonClass<PyShapeGroup> {
public:
    std::shared_ptr<ShapeGroup> group;
    static PyType_Slot typeSlots[];
};

class PyComponent : public PythonClass<PyComponent> {
public:
    std::shared_ptr<Component> component;
    static PyType_Slot typeSlots[];
};

// The chunk, its active frame when the object was made, and one flag.
class PyChunk : public PythonClass<PyChunk> {
public:
    std::shared_ptr<Chunk> chunk;
    std::shared_ptr<Frame> frame;
    bool flag = false;
    static PyType_Slot typeSlots[];
};

// Value wrappers of program values that travel through task parameters.
class PyCoordinateSystem : public PythonDataClass<PyCoordinateSystem, CoordinateSystem> {
public:
    using PythonDataClass::PythonDataClass;
    static PyType_Slot typeSlots[];
};

class PyOrthoProjection : public PythonDataClass<PyOrthoProjection, OrthoProjection> {
public:
    using PythonDataClass::PythonDataClass;
    static PyType_Slot typeSlots[];
};

class PyViewpoint : public PythonDataClass<PyViewpoint, GLViewpoint> {
public:
    using PythonDataClass::PythonDataClass;
    static PyType_Slot typeSlots[];
};
