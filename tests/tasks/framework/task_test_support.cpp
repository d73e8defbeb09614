/*
 * Gives the tests a JSON form of parameter maps and a helper that splits text into lines. Writing
 * goes by the type each Variant carries, but JSON loses part of it, so reading first builds the
 * task's default parameters and uses them as a table of types. Values that fit no supported type
 * are dropped from the map in both directions rather than reported. The codec takes effect once
 * installJsonCodec has registered it.
 */
#include "task_test_support.h"

#include <mutex>

#include "tasks/framework/param_codec.h"
#include "tasks/framework/task_params_text.h"

namespace task_test {

namespace {

// The parameter kinds of a task, as its defaults say.
ParamMap kindsOf(const std::string& taskName) {
    // Parameter sets are looked up first and task classes second. A name unknown to both gives an
    // empty map, and fromJson then keeps nothing but "subtask".
    ParamMap kinds;
    if (auto params = createTaskParams(taskName))
        params->encodeParams(kinds, false, true);
    else if (auto task = AbstractTask::createTask(taskName))
        task->params().encodeParams(kinds, false, true);
    return kinds;
}

// A null result means that the type has no JSON form here; toJson leaves such entries out.
Json::Value valueToJson(const Variant& value) {
    std::int32_t number = 0;
    // Enumerations become plain numbers. Their type is lost in the JSON and comes back from the
    // task's defaults in valueFromJson.
    if (enumVariantValue(value, number)) return number;
    if (value.isType(Variant::typeTag<KeyPairList>())) {
        Json::Value pairs(Json::arrayValue);
        for (const auto& [a, b] : value.value<KeyPairList>()) {
            Json::Value pair(Json::arrayValue);
            pair.append(a);
            pair.append(b);
            pairs.append(pair);
        }
        return pairs;
    }
    switch (value.type()) {
        case Variant::Bool:
            return value.toBool();
        case Variant::Int32:
            return value.toInt32();
        case Variant::UInt32:
            return value.toUInt32();
        case Variant::UInt64:
            // Json::Value has separate constructors for several integer types; naming its own
            // 64-bit type avoids an ambiguous call where std::uint64_t is a different one.
            return Json::UInt64(value.toUInt64());
        case Variant::Float:
        case Variant::Double:
            return value.toDouble();
        case Variant::String:
            return value.toString();
        case Variant::Int32Array: {
            Json::Value items(Json::arrayValue);
            for (std::int32_t item : value.toVector<std::int32_t>()) items.append(item);
            return items;
        }
        case Variant::StringList: {
            Json::Value items(Json::arrayValue);
            for (const std::string& item : value.toStringList()) items.append(item);
            return items;
        }
        default:
            return Json::Value();
    }
}

// Only the type of kind matters, not its value. A scalar that does not fit gives an invalid
// Variant, which fromJson drops: 2.5 or "5" for an Int32 parameter, for example.
Variant valueFromJson(const Json::Value& json, const Variant& kind) {
    // Pair lists are taken out first, because the isCustom branch below treats whatever reaches it
    // as an enumeration.
    if (kind.isType(Variant::typeTag<KeyPairList>())) {
        KeyPairList pairs;
        for (const Json::Value& pair : json) pairs.emplace_back(pair[0].asUInt(), pair[1].asUInt());
        return Variant::fromValue(pairs);
    }
    if (kind.isCustom()) return json.isIntegral() ? enumVariant(json.asInt(), kind.type()) : Variant();
    switch (kind.type()) {
        case Variant::Bool:
            return json.isBool() ? Variant(json.asBool()) : Variant();
        case Variant::Int32:
            return json.isIntegral() ? Variant(json.asInt()) : Variant();
        case Variant::UInt32:
            return json.isIntegral() ? Variant(json.asUInt()) : Variant();
        case Variant::UInt64:
            return json.isIntegral() ? Variant(std::uint64_t(json.asUInt64())) : Variant();
        case Variant::Float:
            return json.isNumeric() ? Variant(json.asFloat()) : Variant();
        case Variant::Double:
            return json.isNumeric() ? Variant(json.asDouble()) : Variant();
        case Variant::String:
            return json.isString() ? Variant(json.asString()) : Variant();
        case Variant::Int32Array: {
            std::vector<std::int32_t> items;
            for (const Json::Value& item : json) items.push_back(item.asInt());
            return Variant(items);
        }
        case Variant::StringList: {
            std::vector<std::string> items;
            for (const Json::Value& item : json) items.push_back(item.asString());
            return Variant(items);
        }
        default:
            return Variant();
    }
}

class TestCodec : public TaskParamsJsonCodec {
public:
    Json::Value toJson(const std::string&, const ParamMap& map) const override {
        Json::Value json(Json::objectValue);
        for (const auto& [name, value] : map) {
            Json::Value item = valueToJson(value);
            if (!item.isNull()) json[name] = item;
        }
        return json;
    }
    ParamMap fromJson(const std::string& taskName, const Json::Value& json) const override {
        ParamMap map;
        // Must come before getMemberNames, which jsoncpp allows only on objects and null.
        if (!json.isObject()) return map;
        const ParamMap kinds = kindsOf(taskName);
        for (const std::string& name : json.getMemberNames()) {
            const auto kind = kinds.find(name);
            // "subtask" is kept as text whatever the defaults say, since a record may name the
            // stage instead of numbering it. Other names missing from the defaults give an invalid
            // value and are skipped.
            Variant value = name == "subtask"     ? Variant(json[name].asString())
                            : kind == kinds.end() ? Variant()
                                                  : valueFromJson(json[name], kind->second);
            if (value.isValid()) map[name] = value;
        }
        return map;
    }
};

}  // namespace

void installJsonCodec() {
    static std::once_flag once;
    // Concurrent callers wait until the first one has finished, so the codec is in place when any
    // call returns.
    std::call_once(once, [] { setTaskParamsJsonCodec(std::make_shared<TestCodec>()); });
}

// A final line break adds no empty line: "a\nb\n" gives two entries. Blank lines in between are
// kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

}  // namespace task_test
