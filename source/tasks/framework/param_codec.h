#pragma once

// One pass of a parameter set's exchange with a ParamMap. A parameter set's serializeParams makes a codec over
// the map and the options and declares each parameter once, in a fixed order, with its name, its field, its
// default (the field of a default-constructed instance) and its description (null: hidden). The codec does
// what the options ask: read the map into the fields, or write values, descriptions or declaration positions.

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/param_map.h"
#include "core/variant.h"
#include "tasks/framework/abstract_task_params.h"

// Index pairs (source and target keys, image pairs) travel as this custom payload.
using KeyPairList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

namespace param_codec_detail {

template <class T>
struct is_std_set : std::false_type {};
template <class T>
struct is_std_set<std::set<T>> : std::true_type {};
template <class T>
struct is_std_vector : std::false_type {};
template <class T>
struct is_std_vector<std::vector<T>> : std::true_type {};

// How a field kind travels as a Variant and compares with its default.
template <class T, class Enable = void>
struct Traits {
    // Program types (coordinate systems, boxes, matrices, records) travel as their custom payload and are read
    // back only from a payload of the same type.
    static Variant toVariant(const T& value) { return Variant::fromValue(value); }
    static bool fromVariant(const Variant& v, T& out) {
        if (!v.isType(Variant::typeTag<T>())) return false;
        out = v.value<T>();
        return true;
    }
    static bool equal(const T& a, const T& b) { return a == b; }
};

// Whether a text reads as a value of the scalar kind as a whole ("12", "0.5", "true"); the general conversion
// would take any text, "many" included, as a number.
bool textIsScalar(const std::string& text, Variant::Type kind);

template <class T>
struct Traits<T, std::enable_if_t<variant_detail::is_scalar_kind<T> || std::is_same_v<T, std::string>>> {
    static Variant toVariant(const T& value) { return Variant(value); }
    static bool fromVariant(const Variant& v, T& out) {
        if constexpr (!std::is_same_v<T, std::string>)
            if (v.isType(Variant::String) && !textIsScalar(v.toString(), Variant::Type(Variant::typeTag<T>())))
                return false;
        Variant copy = v;
        if (v.isCustom() || !copy.convertInPlace(Variant::Type(Variant::typeTag<T>()))) return false;
        out = copy.value<T>();
        return true;
    }
    // A NaN never equals its default, so that it is always written.
    static bool equal(const T& a, const T& b) { return a == b; }
};

// Enumerations travel as their own payload; a plain number is taken as the enumeration's value too, as batch
// files and older records store them.
template <class T>
struct Traits<T, std::enable_if_t<std::is_enum_v<T>>> {
    static_assert(sizeof(T) == 4, "task enumerations are 32-bit");
    static Variant toVariant(const T& value) { return Variant::fromValue(value); }
    static bool fromVariant(const Variant& v, T& out) {
        if (v.isType(Variant::typeTag<T>())) {
            out = v.value<T>();
            return true;
        }
        if (v.isCustom() || v.count() != 1 || v.type() > Variant::Double) return false;
        Variant copy = v;
        if (!copy.convertInPlace(Variant::Int32)) return false;
        out = static_cast<T>(copy.toInt32());
        return true;
    }
    static bool equal(const T& a, const T& b) { return a == b; }
};

// Key sets travel as ascending int32 arrays; duplicates collapse on reading.
template <class E>
struct Traits<std::set<E>, std::enable_if_t<std::is_integral_v<E>>> {
    static Variant toVariant(const std::set<E>& value) {
        std::vector<std::int32_t> items(value.begin(), value.end());
        return Variant(items);
    }
    static bool fromVariant(const Variant& v, std::set<E>& out) {
        Variant copy = v;
        if (v.isCustom() || !copy.convertInPlace(Variant::Int32Array)) return false;
        out.clear();
        for (std::int32_t item : copy.toVector<std::int32_t>()) out.insert(static_cast<E>(item));
        return true;
    }
    static bool equal(const std::set<E>& a, const std::set<E>& b) { return a == b; }
};

template <class E>
struct Traits<std::vector<E>, std::enable_if_t<variant_detail::is_scalar_kind<E>>> {
    static Variant toVariant(const std::vector<E>& value) { return Variant(value); }
    static bool fromVariant(const Variant& v, std::vector<E>& out) {
        Variant copy = v;
        if (v.isCustom() || !copy.convertInPlace(Variant::Type(Variant::typeTag<std::vector<E>>()))) return false;
        out = copy.toVector<E>();
        return true;
    }
    static bool equal(const std::vector<E>& a, const std::vector<E>& b) { return a == b; }
};

template <>
struct Traits<std::vector<std::string>> {
    static Variant toVariant(const std::vector<std::string>& value) { return Variant(value); }
    static bool fromVariant(const Variant& v, std::vector<std::string>& out) {
        if (v.isType(Variant::StringList) || v.isType(Variant::String)) {
            out = v.toStringList();
            return true;
        }
        return false;
    }
    static bool equal(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }
};

// A key map travels as its list of (key, value) pairs.
template <>
struct Traits<std::map<std::int32_t, std::int32_t>> {
    static Variant toVariant(const std::map<std::int32_t, std::int32_t>& value) {
        KeyPairList pairs;
        for (const auto& [key, target] : value)
            pairs.emplace_back(static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(target));
        return Variant::fromValue(pairs);
    }
    static bool fromVariant(const Variant& v, std::map<std::int32_t, std::int32_t>& out) {
        if (!v.isType(Variant::typeTag<KeyPairList>())) return false;
        out.clear();
        for (const auto& [key, target] : v.value<KeyPairList>())
            out[static_cast<std::int32_t>(key)] = static_cast<std::int32_t>(target);
        return true;
    }
    static bool equal(const std::map<std::int32_t, std::int32_t>& a, const std::map<std::int32_t, std::int32_t>& b) {
        return a == b;
    }
};

}  // namespace param_codec_detail

class ParamCodec {
public:
    ParamCodec(ParamMap& map, const ParamCodecOptions& options);

    template <class T>
    void param(const char* name, T& field, const T& defaultValue, const char* description, unsigned flags = 0) {
        using Traits = param_codec_detail::Traits<T>;
        if (!options_.write) {
            const auto entry = map_.find(name);
            if (entry != map_.end()) {
                T value = field;
                if (Traits::fromVariant(entry->second, value)) field = std::move(value);
            }
            return;
        }
        if (!declare(name, description, flags, nullptr)) return;
        if (options_.includeDefaults || !Traits::equal(field, defaultValue)) map_[name] = Traits::toVariant(field);
    }

    // A path: portable against the network storage root when the options ask for it.
    void path(const char* name, std::string& field, const std::string& defaultValue, const char* description,
              unsigned flags = 0);
    void paths(const char* name, std::vector<std::string>& field, const std::vector<std::string>& defaultValue,
               const char* description, unsigned flags = 0);
    // The current stage, exchanged as the hidden "subtask" entry holding the stage's name; id 0 is never
    // written. Reading a name that is not in the table throws.
    void subtask(const AbstractTaskParams& params, std::int32_t& id);

    const ParamCodecOptions& options() const { return options_; }

private:
    // Handles the description and order modes and records the parameter for parameterInfo; true when the
    // value itself is to be written.
    bool declare(const char* name, const char* description, unsigned flags, const std::vector<std::string>* paths);

    ParamMap& map_;
    ParamCodecOptions options_;
};

// Collects ParamInfo records from the codecs that run on this thread while it lives.
class ParamInfoCollector {
public:
    ParamInfoCollector();
    ~ParamInfoCollector();
    ParamInfoCollector(const ParamInfoCollector&) = delete;
    ParamInfoCollector& operator=(const ParamInfoCollector&) = delete;

    std::vector<ParamInfo> items;

    static ParamInfoCollector* current();

private:
    ParamInfoCollector* previous_;
};
