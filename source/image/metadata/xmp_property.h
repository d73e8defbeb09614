#pragma once

// XMP packets as flat lists of simple properties: the property's path (structure names joined by "/"),
// its text (ordered array items joined by ";") and its namespace URI.

#include <string>
#include <vector>

struct XmpProperty {
    std::string path;
    std::string value;
    std::string namespaceUri;
};

// Appends the packet's properties: first every attribute of every rdf:Description (namespace declarations
// and rdf:about included), then the element properties, taken from a last-in first-out work stack (so the
// elements of one level come out in reverse document order). rdf:Seq arrays give one record; rdf:Bag,
// rdf:Alt and structures without rdf:parseType "Resource" give none. False when the packet does not parse
// or has no RDF element.
bool flattenXmpProperties(const std::string& packet, std::vector<XmpProperty>& out);
