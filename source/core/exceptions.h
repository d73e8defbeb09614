#pragma once

// The shared failure classes of the whole system and the helpers that compose and print their messages.
// Catch sites tell kinds of failure apart by class, never by parsing messages.

#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

// The operation cannot succeed with this input or document state; repeating it will not help.
class permanent_error : public std::runtime_error {
public:
    explicit permanent_error(const std::string& message) : std::runtime_error(message) {}
    explicit permanent_error(const char* message) : std::runtime_error(message) {}
};

// A task parameter is out of range; messages begin "Invalid parameter: ".
class invalid_parameter : public permanent_error {
public:
    using permanent_error::permanent_error;
};

// One class per missing document object; each carries its fixed message unless the thrower passes another.
#define CORVANTIS_NULL_OBJECT_ERROR(class_name, text)                                   \
    class class_name : public permanent_error {                                          \
    public:                                                                              \
        class_name() : permanent_error(text) {}                                          \
        explicit class_name(const std::string& message) : permanent_error(message) {}    \
        explicit class_name(const char* message) : permanent_error(message) {}           \
    };

CORVANTIS_NULL_OBJECT_ERROR(null_document, "Null document")
CORVANTIS_NULL_OBJECT_ERROR(null_chunk, "Null chunk")
CORVANTIS_NULL_OBJECT_ERROR(null_frame, "Null frame")
CORVANTIS_NULL_OBJECT_ERROR(null_sensor, "Null sensor")
CORVANTIS_NULL_OBJECT_ERROR(null_camera, "Null camera")
CORVANTIS_NULL_OBJECT_ERROR(null_camera_track, "Null camera track")
CORVANTIS_NULL_OBJECT_ERROR(null_photo, "Null photo")
CORVANTIS_NULL_OBJECT_ERROR(null_marker, "Null marker")
CORVANTIS_NULL_OBJECT_ERROR(null_component, "Null component")
CORVANTIS_NULL_OBJECT_ERROR(null_asset, "Null asset")
CORVANTIS_NULL_OBJECT_ERROR(null_asset_group, "Null asset group")
CORVANTIS_NULL_OBJECT_ERROR(null_tie_points, "Null tie points")
CORVANTIS_NULL_OBJECT_ERROR(null_tie_point_points, "Null tie point points")
CORVANTIS_NULL_OBJECT_ERROR(null_tie_point_projections, "Null tie point projections")
CORVANTIS_NULL_OBJECT_ERROR(null_tie_point_tracks, "Null tie point tracks")
CORVANTIS_NULL_OBJECT_ERROR(null_depth_map, "Null depth map")
CORVANTIS_NULL_OBJECT_ERROR(null_depth_maps, "Null depth maps")
CORVANTIS_NULL_OBJECT_ERROR(null_point_cloud, "Null point cloud")
CORVANTIS_NULL_OBJECT_ERROR(null_point_cloud_selection, "Null point cloud selection")
CORVANTIS_NULL_OBJECT_ERROR(null_model, "Null model")
CORVANTIS_NULL_OBJECT_ERROR(null_mesh, "Null mesh")
CORVANTIS_NULL_OBJECT_ERROR(null_texture, "Null texture")
CORVANTIS_NULL_OBJECT_ERROR(null_tiled_model, "Null tiled model")
CORVANTIS_NULL_OBJECT_ERROR(null_elevation, "Null elevation")
CORVANTIS_NULL_OBJECT_ERROR(null_orthomosaic, "Null orthomosaic")
CORVANTIS_NULL_OBJECT_ERROR(null_color_transform, "Null color transform")
CORVANTIS_NULL_OBJECT_ERROR(null_masks, "Null masks")
CORVANTIS_NULL_OBJECT_ERROR(null_shapes, "Null shapes")
CORVANTIS_NULL_OBJECT_ERROR(null_shape, "Null shape")
CORVANTIS_NULL_OBJECT_ERROR(null_shape_group, "Null shape group")
CORVANTIS_NULL_OBJECT_ERROR(null_trajectory, "Null trajectory")
CORVANTIS_NULL_OBJECT_ERROR(null_trajectory_points, "Null trajectory points")

#undef CORVANTIS_NULL_OBJECT_ERROR

// An internal invariant does not hold. `subject` is the condition alone, without the composed message.
class assertion_error : public std::runtime_error {
public:
    assertion_error(const std::string& message, const std::string& subject)
        : std::runtime_error(message), subject(subject) {}
    std::string subject;
};

// An invariant of in-memory data (buffer sizes, indices) does not hold.
class memory_failure : public assertion_error {
public:
    using assertion_error::assertion_error;
};

// An invariant of an on-disk working storage does not hold.
class storage_failure : public assertion_error {
public:
    using assertion_error::assertion_error;
};

// A GPU computation produced an inconsistent state.
class gpu_failure : public assertion_error {
public:
    using assertion_error::assertion_error;
};

// A file-system or file-content operation failed. `code` is an errno value, 0 when none applies.
class file_io_error : public std::runtime_error {
public:
    explicit file_io_error(const std::string& message)
        : std::runtime_error(message), code(0), category_(&std::system_category()) {}
    explicit file_io_error(const char* message)
        : std::runtime_error(message), code(0), category_(&std::system_category()) {}
    file_io_error(const std::string& message, int code, const std::error_category& category)
        : std::runtime_error(message), code(code), category_(&category) {}

    const std::error_category& category() const { return *category_; }

    int code;

private:
    const std::error_category* category_;
};

// Reading or writing a project container failed.
class project_io_error : public file_io_error {
public:
    using file_io_error::file_io_error;
};

// The user or a controlling process cancelled the operation.
class aborted : public std::runtime_error {
public:
    aborted() : std::runtime_error("Aborted by user") {}
    explicit aborted(const std::string& message) : std::runtime_error(message) {}
    explicit aborted(const char* message) : std::runtime_error(message) {}
};

class empty_image : public std::runtime_error {
public:
    empty_image() : std::runtime_error("Empty image") {}
    explicit empty_image(const std::string& message) : std::runtime_error(message) {}
    explicit empty_image(const char* message) : std::runtime_error(message) {}
};

class image_size_mismatch : public std::runtime_error {
public:
    image_size_mismatch() : std::runtime_error("Image size mismatch") {}
    explicit image_size_mismatch(const std::string& message) : std::runtime_error(message) {}
    explicit image_size_mismatch(const char* message) : std::runtime_error(message) {}
};

// An HTTP transfer failed. `status` is the HTTP status of a reply outside 200-299, or 0 when the transfer
// itself failed.
class network_error : public std::runtime_error {
public:
    network_error(const std::string& message, int status) : std::runtime_error(message), status(status) {}
    int status;
};

class opencl_not_found : public std::runtime_error {
public:
    explicit opencl_not_found(const std::string& message) : std::runtime_error(message) {}
    explicit opencl_not_found(const char* message) : std::runtime_error(message) {}
};

// Throws a file_io_error whose message is "message: <system text> (<code>): path", or "message: path" when
// code is 0. The exception carries the code and the system category.
[[noreturn]] void throwFileError(const std::string& message, int code, const std::string& path);

namespace detail {

template <class Value>
void appendAssertionValue(std::ostringstream& out, const Value& value) {
    out << ' ' << value;
}

}  // namespace detail

// Throws an assertion_error (or the subclass given as the first template argument) with the message
// Assertion "subject v1 v2..." failed at line N. The subject is a text or a numeric condition id.
template <class Error = assertion_error, class Subject, class... Values>
[[noreturn]] void throwAssertionError(const Subject& subject, int line, const Values&... values) {
    std::ostringstream subjectText;
    subjectText << subject;
    std::ostringstream message;
    message << "Assertion \"" << subjectText.str();
    (detail::appendAssertionValue(message, values), ...);
    message << "\" failed at line " << (line < 0 ? 0 : line);
    throw Error(message.str(), subjectText.str());
}

// Printers for failures that are swallowed: each writes one "Error: " line to the standard error stream and
// never throws on its own account.
void printErrorLine(const std::string& text) noexcept;
void printError(const std::string& text) noexcept;
void printException(const std::exception& e) noexcept;
void printErrorOnce(const std::string& text) noexcept;
void printExceptionOnce(const std::exception& e) noexcept;
