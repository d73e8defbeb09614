#pragma once

// Task parameters as people and stored data see them: one display text per value, the one-line parameter
// text of a task (commands, network records, the job header line), the ordered parameter names, the
// metadata entries that results carry, and the conversion of task enumerations to and from plain numbers.

#include <cstdint>
#include <string>
#include <vector>

#include "core/variant.h"
#include "image/metadata/meta_data.h"
#include "tasks/framework/abstract_task_params.h"

// "on"/"off", enumeration names, numbers and texts, and "[a, b]" for arrays of 2 to 5 elements; empty for
// kinds that have no text form.
std::string formatParamValue(const Variant& value);

// "name = value" for each exported parameter with a text, in declaration order, joined by ", ". Secret
// parameters are never shown.
std::string formatTaskParams(const AbstractTaskParams& params);

// The parameter names in declaration order; with documentedOnly, those that have a description.
std::vector<std::string> listTaskParams(const AbstractTaskParams& params, bool documentedOnly);

// "<task>/<parameter>" to the value's text: every documented single value, hidden ones only when changed,
// enumerations as their numbers. Secret parameters are never recorded.
MetaData makeTaskMeta(const AbstractTaskParams& params);

// A Variant of the task enumeration whose type tag is typeId, holding the value; invalid for other tags.
Variant enumVariant(std::int32_t value, std::uint32_t typeId);
// The number held by a task enumeration Variant; false (out unchanged) for any other Variant.
bool enumVariantValue(const Variant& value, std::int32_t& out);
