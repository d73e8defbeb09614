/*
 * Converts task parameter maps and metadata to JSON and back. Encoding needs only the type each
 * Variant carries, but JSON loses most of that type, so decoding builds a default parameter set of
 * the named task and uses the types of its values as the guide. Each member then passes through
 * memberFromJson, and plain values are converted to the default's type afterwards. Integer arrays
 * are packed into ranges by runs and unpacked by appendRuns, so those two must change together, as
 * must the member names in variantToJson and memberFromJson. The shared state is the installed
 * codec, which a mutex guards.
 */
#include "tasks/framework/task_params_json.h"

#include <iostream>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "crs/coordinate_system.h"
#include "crs/gl_viewpoint.h"
#include "crs/ortho_projection.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"
#include "tasks/framework/abstract_task_params.h"
#include "tasks/framework/param_codec.h"
#include "tasks/framework/task_enums.h"
#include "tasks/framework/task_param_sets.h"
#include "tasks/framework/task_params_text.h"

namespace {

// A count of zero gives an empty array and never reads the pointer, so the data() of an empty
// vector may be passed.
Json::Value doubles(const double* values, std::size_t count) {
    Json::Value out(Json::arrayValue);
    for (std::size_t i = 0; i < count; ++i) out.append(values[i]);
    return out;
}

// Consecutive values (each one above the one before) travel as [first, last]; single values as themselves.
template <class T>
Json::Value runs(const std::vector<T>& values) {
    Json::Value out(Json::arrayValue);
    std::size_t i = 0;
    while (i < values.size()) {
        // j moves to the last value of the run that starts at i. For 1, 2, 3, 7 it stops at index
        // 2, which gives [1, 3], and the next round writes 7 alone. The test against the maximum
        // comes before the + 1 because that sum would overflow for signed types and wrap to 0 for
        // unsigned ones.
        std::size_t j = i;
        while (j + 1 < values.size() && values[j] != std::numeric_limits<T>::max() && values[j + 1] == values[j] + 1) ++j;
        if (j == i) {
            out.append(Json::Value(values[i]));
        } else {
            Json::Value run(Json::arrayValue);
            run.append(Json::Value(values[i]));
            run.append(Json::Value(values[j]));
            out.append(run);
        }
        i = j + 1;
    }
    return out;
}

template <class T>
std::vector<T> payloadVector(const Variant& value) {
    return value.toVector<T>();
}

// Compares type tags only, so it also holds for a Variant that has the type but no data; payload
// deals with that case.
template <class T>
bool isCustom(const Variant& value) {
    return value.type() == Variant::typeTag<T>();
}

// The fallback stands in when the Variant carries a type but no data, so the encoder still writes
// a complete value.
template <class T>
T payload(const Variant& value, const T& fallback) {
    if (!value.data()) return fallback;
    return value.value<T>();
}

// An inverted box, with the largest double in the first two places and its negative in the last
// two, so that it contains no point. Encoder and decoder share it, so a box without data survives
// the round trip as empty.
bbox2<double> emptyBox() {
    return bbox2<double>(std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                         -std::numeric_limits<double>::max(), -std::numeric_limits<double>::max());
}

// Used when encoding a compression Variant without data. These values differ from the zeros in the
// struct's own initialisers, which are what the decoder falls back to for missing members.
ImageCompression defaultCompression() {
    ImageCompression c;
    c.tiff_compression = 5;
    c.jpeg_quality = 90;
    return c;
}

std::string crsText(const CoordinateSystem& crs) { return crs.wkt(crs.fixedGeoidHeightSet); }

// The interior flag is written only when set; the decoder reads its absence as false.
Json::Value projectionToJson(const OrthoProjection& p) {
    Json::Value out(Json::objectValue);
    out["crs"] = crsText(p.crs);
    out["transform"] = doubles(p.matrix.m, 16);
    out["surface"] = p.type;
    out["radius"] = p.radius;
    if (p.interior) out["interior"] = true;
    return out;
}

// On a wrong type or length it returns false and leaves out untouched, so whatever the caller put
// there beforehand is the fallback. An element that cannot be read as a number makes asDouble
// throw.
bool fixedArray(const Json::Value& json, double* out, std::size_t count) {
    if (!json.isArray() || json.size() != count) return false;
    for (Json::ArrayIndex i = 0; i < count; ++i) out[i] = json[i].asDouble();
    return true;
}

vector3<double> vector3FromJson(const Json::Value& json) {
    double v[3] = {0, 0, 0};
    fixedArray(json, v, 3);
    return vector3<double>(v[0], v[1], v[2]);
}

// A missing or misshapen matrix becomes the identity, not zeros, and so acts as no transformation.
matrix3x3<double> matrix3x3FromJson(const Json::Value& json) {
    matrix3x3<double> m;
    if (!fixedArray(json, m.m, 9)) m = matrix3x3<double>::identity();
    return m;
}

matrix4x4<double> matrix4x4FromJson(const Json::Value& json) {
    matrix4x4<double> m;
    if (!fixedArray(json, m.m, 16)) m = matrix4x4<double>::identity();
    return m;
}

// The common kind of an array's elements, nested arrays included: string over real over signed over unsigned.
enum class ArrayKind { Unsigned, Signed, Real, String };

// The kind is only ever raised, so one text element makes the whole array text. JsonCpp's isDouble
// is also true for integers, hence the extra isIntegral test. A real with a whole value counts as
// integral: [1.0, 2.0] stays Unsigned, while [1.5, 2] becomes Real.
void widen(const Json::Value& json, ArrayKind& kind) {
    for (const auto& element : json) {
        if (element.isArray()) widen(element, kind);
        else if (element.isString()) kind = ArrayKind::String;
        else if (element.isDouble() && !element.isIntegral()) kind = std::max(kind, ArrayKind::Real);
        else if (element.isInt64() && element.asInt64() < 0) kind = std::max(kind, ArrayKind::Signed);
    }
}

// Reverses runs: [[1, 3], 7] gives 1, 2, 3, 7. A nested array is read as first and last, both
// included; if first is above last, nothing is added.
template <class T>
void appendRuns(const Json::Value& json, std::vector<T>& out, T (*read)(const Json::Value&)) {
    for (const auto& element : json) {
        if (element.isArray()) {
            const T first = read(element[0]);
            const T last = read(element[1]);
            for (T v = first; v <= last; ++v) {
                // Leaving here, before ++v, is what ends a run that reaches the largest value of
                // T, where v <= last could never become false.
                out.push_back(v);
                if (v == last) break;
            }
        } else {
            out.push_back(read(element));
        }
    }
}

// Integers keep their full width: a value from 2^31 (unsigned) or outside 32 bits reads as 64 bits.
std::int64_t readSigned(const Json::Value& v) { return v.asInt64(); }
std::uint64_t readUnsigned(const Json::Value& v) { return v.asUInt64(); }

// Chooses the type from the value alone, for members without a custom default. The integral test
// must precede the double test, because JsonCpp reports integers as doubles too. Going through the
// steps, 5 becomes an int, 3000000000 an unsigned int, -3000000000 a long long and 2^63 an
// unsigned long long. Null, objects and empty arrays give an invalid Variant.
Variant genericFromJson(const Json::Value& json) {
    if (json.isBool()) return Variant(json.asBool());
    if (json.isIntegral()) {
        if (json.isInt()) return Variant(json.asInt());
        if (json.isUInt()) return Variant(json.asUInt());
        if (json.isInt64()) return Variant(static_cast<long long>(json.asInt64()));
        return Variant(static_cast<unsigned long long>(json.asUInt64()));
    }
    if (json.isDouble()) return Variant(json.asDouble());
    if (json.isString()) return Variant(json.asString());
    if (!json.isArray() || json.empty()) return Variant();
    ArrayKind kind = ArrayKind::Unsigned;
    widen(json, kind);
    switch (kind) {
        case ArrayKind::String: {
            std::vector<std::string> texts;
            for (const auto& element : json) texts.push_back(element.asString());
            return Variant(texts);
        }
        case ArrayKind::Real: {
            std::vector<double> values;
            for (const auto& element : json) values.push_back(element.asDouble());
            return Variant(values);
        }
        case ArrayKind::Signed: {
            std::vector<std::int64_t> wide;
            appendRuns<std::int64_t>(json, wide, readSigned);
            // One value outside the 32-bit range makes the whole array 64 bits wide, since a
            // Variant array has a single element type. For [-1, 3000000000] the second value
            // exceeds 2147483647, so both travel as long long.
            bool fits = true;
            for (auto v : wide) fits = fits && v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
            if (!fits) {
                std::vector<long long> out(wide.begin(), wide.end());
                return Variant(out);
            }
            std::vector<std::int32_t> out(wide.begin(), wide.end());
            return Variant(out);
        }
        // Arrays without a negative number arrive here even when the parameter is a signed array;
        // decodeTaskParamsJson converts the result to the default's type afterwards. The limit for
        // 32 bits is 4294967295.
        case ArrayKind::Unsigned: {
            std::vector<std::uint64_t> wide;
            appendRuns<std::uint64_t>(json, wide, readUnsigned);
            bool fits = true;
            for (auto v : wide) fits = fits && v <= std::numeric_limits<std::uint32_t>::max();
            if (!fits) {
                std::vector<unsigned long long> out(wide.begin(), wide.end());
                return Variant(out);
            }
            std::vector<std::uint32_t> out(wide.begin(), wide.end());
            return Variant(out);
        }
    }
    return Variant();
}

// A member read by the kind of its default; invalid when it does not fit.
Variant memberFromJson(const Json::Value& json, const Variant& defaultValue) {
    // An empty list stays an empty list of the parameter's kind.
    if (json.isArray() && json.empty() && defaultValue.isValid() &&
        (Variant::isArrayTag(defaultValue.type()) || defaultValue.type() == Variant::StringList))
        return defaultValue.type() == Variant::StringList ? Variant(std::vector<std::string>())
                                                          : Variant(defaultValue.type(), 0);
    // Plain kinds, and names without a default, are read by value alone; matching them to the
    // default's type is left to the caller.
    if (!defaultValue.isValid() || !defaultValue.isCustom()) return genericFromJson(json);
    // The result for a vector of the wrong shape is zeros in a valid Variant. Such a member is
    // therefore stored in the decoded map and not skipped.
    if (isCustom<vector2<double>>(defaultValue)) {
        double v[2] = {0, 0};
        fixedArray(json, v, 2);
        return Variant::fromValue(vector2<double>(v[0], v[1]));
    }
    if (isCustom<vector3<double>>(defaultValue)) return Variant::fromValue(vector3FromJson(json));
    if (isCustom<vector4<double>>(defaultValue)) {
        double v[4] = {0, 0, 0, 0};
        fixedArray(json, v, 4);
        return Variant::fromValue(vector4<double>(v[0], v[1], v[2], v[3]));
    }
    if (isCustom<matrix3x3<double>>(defaultValue)) return Variant::fromValue(matrix3x3FromJson(json));
    if (isCustom<matrix4x4<double>>(defaultValue)) return Variant::fromValue(matrix4x4FromJson(json));
    // Anything but an array of four numbers reads as the empty box, in the order x0, y0, x1, y1
    // that the encoder writes.
    if (isCustom<bbox2<double>>(defaultValue)) {
        double v[4];
        bbox2<double> box = emptyBox();
        if (fixedArray(json, v, 4)) box = bbox2<double>(v[0], v[1], v[2], v[3]);
        return Variant::fromValue(box);
    }
    if (isCustom<CoordinateSystem>(defaultValue)) {
        // An invalid Variant makes the decoder report the member and leave it out, so a number or
        // object here never turns into a coordinate system.
        if (!json.isString() && !json.isNull()) return Variant();
        return Variant::fromValue(CoordinateSystem(json.asString()));
    }
    if (isCustom<OrthoProjection>(defaultValue)) {
        OrthoProjection p;
        // JSON that is not an object leaves a default projection. Within an object each member has
        // its own fallback: zero for surface and radius, the identity for the transform.
        if (json.isObject()) {
            p.setCrs(CoordinateSystem(json["crs"].isString() ? json["crs"].asString() : std::string()));
            p.setMatrix(matrix4x4FromJson(json["transform"]));
            p.setType(json["surface"].isNumeric() ? json["surface"].asInt() : 0);
            p.setRadius(json["radius"].isNumeric() ? json["radius"].asDouble() : 0.0);
            p.setInterior(json["interior"].isBool() && json["interior"].asBool());
        }
        return Variant::fromValue(p);
    }
    if (isCustom<ImageCompression>(defaultValue)) {
        ImageCompression c;
        if (json.isObject()) {
            c.tiff_big = json["tiff_big"].asBool();
            c.tiff_tiled = json["tiff_tiled"].asBool();
            c.tiff_planar = json["tiff_planar"].asBool();
            c.tiff_overviews = json["tiff_overviews"].asBool();
            // The type is checked before reading because asInt throws on text. A missing number
            // becomes 0 here, not the values of defaultCompression.
            c.tiff_compression = json["tiff_compression"].isNumeric() ? json["tiff_compression"].asInt() : 0;
            c.jpeg_quality = json["jpeg_quality"].isNumeric() ? json["jpeg_quality"].asInt() : 0;
        }
        return Variant::fromValue(c);
    }
    if (isCustom<GLViewpoint>(defaultValue)) {
        // Each member falls back separately: sizes, centre, scale and angle to zero, the rotation
        // to the identity.
        GLViewpoint v;
        v.width = json.isObject() && json["cx"].isNumeric() ? json["cx"].asInt() : 0;
        v.height = json.isObject() && json["cy"].isNumeric() ? json["cy"].asInt() : 0;
        v.coo = json.isObject() ? vector3FromJson(json["O"]) : vector3<double>();
        v.rot = json.isObject() ? matrix3x3FromJson(json["R"]) : matrix3x3<double>::identity();
        v.mag = json.isObject() && json["scale"].isNumeric() ? json["scale"].asDouble() : 0.0;
        v.fov = json.isObject() && json["angle"].isNumeric() ? json["angle"].asDouble() : 0.0;
        return Variant::fromValue(v);
    }
    if (isCustom<KeyPairList>(defaultValue)) {
        // Pairs lie flat in one array: [3, 8, 4, 9] reads as (3, 8) and (4, 9). The step of two
        // with the i + 1 bound drops an unpaired last element, and a pair is left out if either
        // number is not an unsigned 32-bit integer.
        KeyPairList pairs;
        if (json.isArray())
            for (Json::ArrayIndex i = 0; i + 1 < json.size(); i += 2)
                if (json[i].isUInt() && json[i + 1].isUInt()) pairs.emplace_back(json[i].asUInt(), json[i + 1].asUInt());
        return Variant::fromValue(pairs);
    }
    // Task enumerations take any integer in the 32-bit range.
    if (json.isInt()) {
        Variant value = enumVariant(json.asInt(), defaultValue.type());
        if (value.isValid()) return value;
    }
    return Variant();
}

// The codec used when none is installed. Encoding ignores the task name because the Variants carry
// their types; decoding needs it to find the defaults.
class BuiltinCodec : public TaskParamsJsonCodec {
public:
    Json::Value toJson(const std::string&, const ParamMap& map) const override { return encodeTaskParamsJson(map); }
    ParamMap fromJson(const std::string& taskName, const Json::Value& json) const override {
        return decodeTaskParamsJson(taskName, json);
    }
};

std::mutex codecMutex;
// Read and replaced only with codecMutex held; null means that the built-in codec is to be created
// on the next request.
std::shared_ptr<const TaskParamsJsonCodec> installedCodec;

}  // namespace

// Custom payloads are tested by type first, then enumerations are written as their numbers, and
// the remaining kinds go through the switch. A type that none of these branches knows becomes JSON
// null.
Json::Value variantToJson(const Variant& value) {
    const std::uint32_t tag = value.type();
    if (value.isCustom()) {
        if (isCustom<vector2<double>>(value)) {
            const auto v = payload(value, vector2<double>());
            const double d[2] = {v.x, v.y};
            return doubles(d, 2);
        }
        if (isCustom<vector3<double>>(value)) {
            const auto v = payload(value, vector3<double>());
            const double d[3] = {v.x, v.y, v.z};
            return doubles(d, 3);
        }
        if (isCustom<vector4<double>>(value)) {
            const auto v = payload(value, vector4<double>());
            const double d[4] = {v.x, v.y, v.z, v.w};
            return doubles(d, 4);
        }
        if (isCustom<matrix3x3<double>>(value)) return doubles(payload(value, matrix3x3<double>()).m, 9);
        if (isCustom<matrix4x4<double>>(value)) return doubles(payload(value, matrix4x4<double>()).m, 16);
        if (isCustom<bbox2<double>>(value)) {
            const auto box = payload(value, emptyBox());
            const double d[4] = {box.x0, box.y0, box.x1, box.y1};
            return doubles(d, 4);
        }
        if (isCustom<CoordinateSystem>(value)) return Json::Value(crsText(payload(value, CoordinateSystem())));
        if (isCustom<OrthoProjection>(value)) return projectionToJson(payload(value, OrthoProjection()));
        if (isCustom<ImageCompression>(value)) {
            const auto c = payload(value, defaultCompression());
            Json::Value out(Json::objectValue);
            out["tiff_big"] = c.tiff_big;
            out["tiff_tiled"] = c.tiff_tiled;
            out["tiff_planar"] = c.tiff_planar;
            out["tiff_overviews"] = c.tiff_overviews;
            out["tiff_compression"] = c.tiff_compression;
            out["jpeg_quality"] = c.jpeg_quality;
            return out;
        }
        if (isCustom<GLViewpoint>(value)) {
            const auto v = payload(value, GLViewpoint());
            Json::Value out(Json::objectValue);
            out["cx"] = v.width;
            out["cy"] = v.height;
            const double o[3] = {v.coo.x, v.coo.y, v.coo.z};
            out["O"] = doubles(o, 3);
            out["R"] = doubles(v.rot.m, 9);
            out["scale"] = v.mag;
            out["angle"] = v.fov;
            return out;
        }
        if (isCustom<KeyPairList>(value)) {
            // The pairs are written flat and not through runs, which would merge a pair such as
            // (3, 4) into a range and break the reading by twos.
            Json::Value out(Json::arrayValue);
            for (const auto& [first, second] : payload(value, KeyPairList())) {
                out.append(first);
                out.append(second);
            }
            return out;
        }
        std::int32_t number = 0;
        if (enumVariantValue(value, number)) return Json::Value(number);
        return Json::Value();
    }
    switch (tag) {
        case Variant::Bool: return Json::Value(value.toBool());
        case Variant::Int32: return Json::Value(value.toInt32());
        case Variant::UInt32: return Json::Value(value.toUInt32());
        // Both widths of 64-bit integers reach workers (memory multipliers, all-ones keys).
        case Variant::Int64:
        case Variant::LongLong: return Json::Value(static_cast<Json::Int64>(value.toInt64()));
        case Variant::UInt64:
        case Variant::ULongLong: return Json::Value(static_cast<Json::UInt64>(value.toUInt64()));
        case Variant::Float:
        case Variant::Double: return Json::Value(value.toDouble());
        case Variant::String: return Json::Value(value.toString());
        case Variant::Int32Array: return runs(value.toVector<std::int32_t>());
        case Variant::UInt32Array: return runs(value.toVector<std::uint32_t>());
        case Variant::Int64Array:
        case Variant::LongLongArray: {
            const auto v = value.toVector<std::int64_t>();
            // Both 64-bit tags are read as one type and then copied to JsonCpp's own Int64, for
            // which Json::Value has a constructor.
            return runs(std::vector<Json::Int64>(v.begin(), v.end()));
        }
        case Variant::UInt64Array:
        case Variant::ULongLongArray: {
            const auto v = value.toVector<std::uint64_t>();
            return runs(std::vector<Json::UInt64>(v.begin(), v.end()));
        }
        case Variant::FloatArray:
        case Variant::DoubleArray: {
            const auto v = value.toVector<double>();
            return doubles(v.data(), v.size());
        }
        case Variant::StringList: {
            Json::Value out(Json::arrayValue);
            for (const auto& text : value.toStringList()) out.append(text);
            return out;
        }
        default: return Json::Value();
    }
}

// An empty map yields JSON null, not an empty object; decodeTaskParamsJson accepts null and
// returns an empty map again.
Json::Value encodeTaskParamsJson(const ParamMap& map) {
    Json::Value out;
    for (const auto& [name, value] : map) out[name] = variantToJson(value);
    return out;
}

ParamMap decodeTaskParamsJson(const std::string& taskName, const Json::Value& json) {
    ParamMap result;
    if (json.isNull()) return result;
    if (!json.isObject()) throw std::runtime_error("Task parameters are not a JSON object");
    // A fresh parameter set is serialised with its defaults just to learn the type of each
    // parameter. For an unknown task name the map stays empty, and members are typed by their JSON
    // values alone.
    ParamMap defaults;
    if (const auto params = createTaskParams(taskName)) {
        ParamCodecOptions options;
        options.write = true;
        options.includeDefaults = true;
        params->serializeParams(defaults, options);
    }
    for (const std::string& name : json.getMemberNames()) {
        const auto found = defaults.find(name);
        const Variant defaultValue = found == defaults.end() ? Variant() : found->second;
        Variant value = memberFromJson(json[name], defaultValue);
        // JSON does not keep the exact number type: for a default of type double, the JSON number
        // 2 arrives as an int and is converted here. If the conversion fails, the value is made
        // invalid, so the member is reported and left out while the others are still decoded.
        if (value.isValid() && defaultValue.isValid() && value.type() != defaultValue.type())
            if (!value.convertInPlace(defaultValue.type())) value = Variant();
        if (value.isValid()) result[name] = value;
        else std::cout << "skipping json param " << name << std::endl;
    }
    return result;
}

Json::Value metaToJson(const MetaData& meta) {
    Json::Value out;
    for (const auto& [key, value] : meta.data()) out[key] = value;
    return out;
}

// Anything but an object, including the null that metaToJson gives for empty metadata, reads as
// empty. Numbers and booleans become text through asString, which throws for nested arrays and
// objects.
MetaData metaFromJson(const Json::Value& json) {
    MetaData meta;
    if (!json.isObject()) return meta;
    for (const std::string& name : json.getMemberNames()) meta.setValue(name, json[name].asString());
    return meta;
}

// Creates the built-in codec on first use, under the lock so that concurrent first calls share one
// instance. The returned pointer shares ownership, so a caller can finish with its codec after
// another has been installed.
std::shared_ptr<const TaskParamsJsonCodec> taskParamsJsonCodec() {
    std::lock_guard<std::mutex> lock(codecMutex);
    if (!installedCodec) installedCodec = std::make_shared<BuiltinCodec>();
    return installedCodec;
}

// Passing null brings the built-in codec back on the next call of taskParamsJsonCodec.
void setTaskParamsJsonCodec(std::shared_ptr<const TaskParamsJsonCodec> codec) {
    std::lock_guard<std::mutex> lock(codecMutex);
    installedCodec = std::move(codec);
}
