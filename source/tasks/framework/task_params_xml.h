#pragma once

// The XML form of task parameter maps in batch job lists: one child element per parameter, named after it.
// The reader takes each parameter's kind from the defaults its caller gives (the job's command).

#include "core/doc_node.h"
#include "core/param_map.h"

// Appends one child per parameter, in name order.
void encodeTaskParamsXml(DocNode& element, const ParamMap& map);
// Sets the element's text or appends the children of one value.
void variantToXml(DocNode& element, const Variant& value);
// Children without a default, or whose text does not convert to the default's kind, are left out.
ParamMap decodeTaskParamsXml(const DocNode& element, const ParamMap& defaults);
// The value of one element in the kind of the default; invalid when it does not convert.
Variant variantFromXml(const DocNode& element, const Variant& defaultValue);
