#pragma once

// Metadata as a complete XMP packet: one rdf:Description per group of the XMP vocabulary that has keys,
// the middle components of a key as nested structures and the last one as a simple property holding the
// value. Reading the packet back (applyXmpPacket) gives the same keys.
//
// The packet is well-formed XML for any metadata: a key whose components are not valid XML names is left
// out, and values are escaped, with characters that XML cannot carry dropped.

#include <string>

#include "image/metadata/meta_data.h"

// The packet's bytes (UTF-8), without padding and without a final line feed.
std::string makeXmpPacket(const MetaData& meta);
// Element content: "&", "<" and ">" as entities; control characters that XML 1.0 does not allow are dropped
// and bytes that are not UTF-8 become U+FFFD. Quotes stay as they are.
std::string escapeXmlText(const std::string& text);
// Whether the text is an XML name without a colon (an NCName).
bool isXmlNcName(const std::string& text);
