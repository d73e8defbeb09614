// The Image class: construction from a size, a channel string and a data type name, its read-only header
// attributes, pixel reads, copies, files and raw bytes.

#include "python/py_image.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "core/exceptions.h"
#include "image/image_format.h"
#include "image/image_io.h"
#include "python/api_classes.h"
#include "python/variant_python.h"

namespace {

// Exposes a raster to Python by wiring C functions into the method, property and slot tables at
// the end, from which the type is made. Each object carries its raster in a PyImage payload:
// imageNew fills a fresh one, wrapImage moves an existing raster into one, and the slot functions
// reach it through python::self. Two lookup tables translate script text to data types and channel
// roles and back, so the constructor and the attributes use the same spelling. The slot functions
// throw only inside a pythonGuard call, because a C++ exception must not pass through the
// interpreter's C code.
struct DataTypeName {
    const char* name;
    DataType type;
};

// Searched in both directions, so each name and each type may appear only once. A type left out
// here cannot be requested by a script and reads back as empty text.
const DataTypeName kDataTypeNames[] = {
    {"I8", DT_INT8},   {"U8", DT_UINT8},   {"I16", DT_INT16}, {"U16", DT_UINT16},
    {"F16", DT_FLOAT16}, {"I32", DT_INT32}, {"U32", DT_UINT32}, {"F32", DT_FLOAT32},
    {"I64", DT_INT64}, {"U64", DT_UINT64}, {"F64", DT_FLOAT64},
};

// The match is exact and case-sensitive: "U8" is found, "u8" gives DT_UNDEFINED, which imageNew
// reports as a value error.
DataType dataTypeFromString(const std::string& text) {
    for (const DataTypeName& entry : kDataTypeNames)
        if (text == entry.name)
            return entry.type;
    return DT_UNDEFINED;
}

std::string dataTypeString(DataType type) {
    for (const DataTypeName& entry : kDataTypeNames)
        if (type == entry.type)
            return entry.name;
    return {};
}

// Indexed by role number, so the order must stay the same as that of the `roles` arrays in
// ChannelLayout and any_image.
const char kRoleLetters[kChannelRoleCount] = {'R', 'G', 'B', 'A', 'N', 'I', 'Z'};

// Each character is one channel and its position is the channel index: "BGR" gives count 3 with R
// at 2, G at 1 and B at 0. An unknown letter still counts as a channel but gets no role, and for a
// repeated letter the last position wins.
ChannelLayout channelLayoutFromString(const std::string& text) {
    ChannelLayout layout;
    layout.count = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Folds ASCII letters only, independent of the locale, so "rgb" and "RGB" give the same
        // layout.
        const char upper = static_cast<char>(text[i] >= 'a' && text[i] <= 'z' ? text[i] - 'a' + 'A' : text[i]);
        for (int r = 0; r < kChannelRoleCount; ++r)
            if (upper == kRoleLetters[r])
                layout.roles[r] = static_cast<std::int64_t>(i);
    }
    return layout;
}

std::string channelLayoutString(const any_image& image) {
    // Starting from spaces keeps the text one character per channel even where no role applies: an
    // image made with "RGX" reads back as "RG" and a space.
    std::string text(image.channels, ' ');
    for (int r = 0; r < kChannelRoleCount; ++r)
        if (image.roles[r] >= 0 && static_cast<std::uint64_t>(image.roles[r]) < image.channels)
            text[static_cast<std::size_t>(image.roles[r])] = kRoleLetters[r];
    return text;
}

// A packed copy with its own samples; the default image stays as it is.
any_image ownCopy(const any_image& image) {
    if (image.empty())
        return any_image();
    return image.clone();
}

PyObject* imageNew(PyTypeObject* type, PyObject* args, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        auto payload = std::make_unique<PyImage>();
        // A call without arguments keeps the default image; otherwise width, height and channels
        // are all required.
        if (PyTuple_Size(args) > 0) {
            Py_ssize_t width = 0, height = 0;
            const char* channels = nullptr;
            const char* dataType = "U8";
            // On a mismatch the parser has already set the Python error, so null is returned
            // without throwing. An omitted data type keeps "U8".
            if (!PyArg_ParseTuple(args, "nns|s", &width, &height, &channels, &dataType))
                return nullptr;
            const ChannelLayout layout = channelLayoutFromString(channels);
            if (layout.count == 0)
                throw python_value_error("invalid channel layout");
            const DataType code = dataTypeFromString(dataType);
            if (code == DT_UNDEFINED)
                throw python_value_error("invalid data type");
            // Must come before the unsigned conversions below, which would turn -1 into a huge
            // size.
            if (width < 0 || height < 0)
                throw std::bad_alloc();
            if (width == 0 || height == 0)
                throw empty_image();
            // The raster is created with a channel count only; the roles are attached by setLayout
            // afterwards.
            payload->image.create(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                                  layout.count, code);
            payload->image.setLayout(layout);
        }
        // Uses the type Python passed in, which is the derived class when a subclass is being
        // instantiated.
        return PythonClass<PyImage>::wrapAs(type, std::move(payload));
    });
}

CORVANTIS_GETTER(getWidth, PyImage, return PyLong_FromUnsignedLongLong(record.image.width);)
CORVANTIS_GETTER(getHeight, PyImage, return PyLong_FromUnsignedLongLong(record.image.height);)
CORVANTIS_GETTER(getChannelCount, PyImage, return PyLong_FromUnsignedLongLong(record.image.channels);)
CORVANTIS_GETTER(getChannels, PyImage, return PyUnicode_FromString(channelLayoutString(record.image).c_str());)
CORVANTIS_GETTER(getDataType, PyImage, return PyUnicode_FromString(dataTypeString(record.image.type).c_str());)

Py_ssize_t imageLength(PyObject* object) {
    // The length is the number of pixels, not rows or samples: a 4 by 3 RGB image gives 12. The -1
    // is how a length slot signals an error.
    return pythonGuard<Py_ssize_t>(-1, [&] {
        const any_image& image = python::self<PyImage>(object).image;
        return static_cast<Py_ssize_t>(image.width * image.height);
    });
}

// A negative or non-integer index is simply out of range.
std::uint64_t indexOf(PyObject* item) {
    if (!PyLong_Check(item))
        return UINT64_MAX;
    const unsigned long long value = PyLong_AsUnsignedLongLong(item);
    // Negative values and values of 2^64 or more raise an OverflowError here. It is cleared so
    // that the caller can raise its own index error. The return value alone cannot tell, since the
    // error result is also a valid number.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return UINT64_MAX;
    }
    return value;
}

// Implements image[x, y], column first; Python passes the two indices as one tuple.
PyObject* imagePixel(PyObject* object, PyObject* key) {
    return pythonGuardObject([&]() -> PyObject* {
        const any_image& image = python::self<PyImage>(object).image;
        if (!PyTuple_Check(key) || PyTuple_Size(key) != 2)
            throw python_type_error("tuple must contain 2 indices");
        const std::uint64_t x = indexOf(PyTuple_GetItem(key, 0));
        const std::uint64_t y = indexOf(PyTuple_GetItem(key, 1));
        // The upper bound is enough because the indices are unsigned, and the UINT64_MAX from
        // indexOf fails it too. For a 4 by 3 image x runs from 0 to 3 and y from 0 to 2.
        if (x >= image.width || y >= image.height)
            throw python_index_error("out of range index");
        return variantArrayToTuple(image.pixelValue(x, y));
    });
}

PyObject* imageCopy(PyObject* object, PyObject*) {
    return pythonGuardObject([&] { return wrapImage(ownCopy(python::self<PyImage>(object).image)); });
}

PyObject* imageSave(PyObject* object, PyObject* args, PyObject* kwargs) {
    return pythonGuardObject([&]() -> PyObject* {
        static const char* const keywords[] = {"path", "compression", nullptr};
        const char* path = nullptr;
        PyObject* compression = nullptr;
        if (!parseArguments(args, kwargs, "s|O", keywords, &path, &compression))
            return nullptr;
        // Writer options come from the compression class, which scripts cannot have yet: refusing keeps a
        // request for, say, a JPEG quality from being dropped silently.
        if (compression)
            throw python_type_error("compression settings are not supported");
        // Taken while the interpreter lock is held: this handle shares the samples and keeps them
        // alive during the write, even if another thread drops the Image object.
        const any_image image = python::self<PyImage>(object).image;
        const std::string target = path;
        // Decided from the extension alone, before saveImage is called for the path.
        if (imageFormatFromExtension(target) == ImageFormatNone)
            throw std::runtime_error("Unknown image format");
        {
            // Lets other Python threads run during the write, so nothing in this block may use the
            // Python API. The block's end takes the lock back, also when saveImage throws, before
            // any Python object or error is touched.
            python::GilRelease release;
            saveImage(target, image);
        }
        Py_RETURN_NONE;
    });
}

// Rows top to bottom, pixels left to right, channels in order, samples in the machine's byte order.
PyObject* imageToString(PyObject* object, PyObject*) {
    return pythonGuardObject([&]() -> PyObject* {
        const any_image& image = python::self<PyImage>(object).image;
        if (image.type == DT_UNDEFINED)
            Py_RETURN_NONE;
        // Bytes of actual samples in a row: 4 pixels of 3 channels at 2 bytes make 24.
        const std::size_t rowBytes = image.width * image.channels * image.elem_size;
        PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rowBytes * image.height));
        if (!bytes)
            return nullptr;
        char* out = PyBytes_AS_STRING(bytes);
        // Copied row by row because rows in memory may lie further apart than rowBytes; the result
        // has no gaps.
        for (std::uint64_t y = 0; y < image.height; ++y)
            std::memcpy(out + y * rowBytes, image.rowAddress(y), rowBytes);
        return bytes;
    });
}

// The memo dictionary is ignored: the raster holds no Python objects that a deep copy would have
// to track.
PyObject* imageDeepCopy(PyObject* object, PyObject*) { return imageCopy(object, nullptr); }

void imageDealloc(PyObject* object) { PythonClass<PyImage>::deallocSlot(object); }

// The cast of imageSave goes through a plain function pointer because its keyword signature
// differs from PyCFunction; METH_KEYWORDS makes Python call it with three arguments.
PyMethodDef imageMethods[] = {
    {"copy", reinterpret_cast<PyCFunction>(&imageCopy), METH_NOARGS,
     "copy()\n\nReturn a copy of the image.\n\n:return: copy of the image\n:rtype: Corvantis.Image\n"},
    {"save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&imageSave)), METH_VARARGS | METH_KEYWORDS,
     "save(path, [compression])\n\nSave image to the file.\n\n:arg path: path to the image file\n:type path: str\n"
     ":arg compression: compression options\n:type compression: Corvantis.ImageCompression\n"},
    {"tostring", reinterpret_cast<PyCFunction>(&imageToString), METH_NOARGS,
     "tostring()\n\nConvert image to byte array.\n\n:return: Raw image data.\n:rtype: str\n"},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(&imageDeepCopy), METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the attributes read-only.
PyGetSetDef imageProperties[] = {
    {"width", getWidth, nullptr, "Image width.\n\n:type: int", nullptr},
    {"height", getHeight, nullptr, "Image height.\n\n:type: int", nullptr},
    {"cn", getChannelCount, nullptr, "Number of color channels.\n\n:type: int", nullptr},
    {"channels", getChannels, nullptr, "Channel mapping for the image.\n\n:type: str", nullptr},
    {"data_type", getDataType, nullptr, "Data type used to store pixel values.\n\n:type: str", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// A 640 by 480 RGB byte image gives <Image '640x480x3U8'>.
PyObject* PyImage::repr() {
    const std::string text = "<Image '" + std::to_string(image.width) + "x" + std::to_string(image.height) + "x" +
                             std::to_string(image.channels) + dataTypeString(image.type) + "'>";
    return PyUnicode_FromString(text.c_str());
}

// Failure arrives as an exception, not as null, so call it inside a guard.
PyObject* wrapImage(any_image image) {
    auto payload = std::make_unique<PyImage>();
    payload->image = std::move(image);
    return python::wrapOrThrow(std::move(payload));
}

// There is no item assignment slot, so scripts can read pixels but not write them. The property
// and method tables must have static lifetime, since the type keeps pointers into them.
PyType_Slot PyImage::typeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&imageDealloc)},
    {Py_tp_doc, const_cast<char*>("Image(width, height, channels, datatype='U8')\n\nn-channel image\n\n"
                                  ":arg width: image width\n:type width: int\n"
                                  ":arg height: image height\n:type height: int\n"
                                  ":arg channels: color channel layout, e.g. 'RGB', 'RGBA', etc.\n:type channels: str\n"
                                  ":arg datatype: pixel data type in ['U8', 'U16', 'U32', 'F16', 'F32', 'F64']\n"
                                  ":type datatype: str\n")},
    {Py_tp_new, reinterpret_cast<void*>(&imageNew)},
    {Py_tp_getset, imageProperties},
    {Py_tp_methods, imageMethods},
    {Py_mp_length, reinterpret_cast<void*>(&imageLength)},
    {Py_mp_subscript, reinterpret_cast<void*>(&imagePixel)},
    {0, nullptr},
};
