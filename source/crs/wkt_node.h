#pragma once

// A tree of Well-Known Text elements, the layer below the WKT1 and WKT2 dialects: parsing, writing, node
// queries and the authority elements both dialects share. The tree itself knows no keywords.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class WktNode {
public:
    enum Kind : std::uint32_t { Text = 0, Real = 1, Integer = 2 };

    std::uint32_t kind = Text;
    // Written between double quotes.
    bool quoted = false;
    // The keyword of an element or the value of a text leaf.
    std::string text;
    double real = 0.0;
    std::int32_t integer = 0;
    std::vector<WktNode> children;

    WktNode() = default;
    WktNode(const std::string& text, bool quoted);
    explicit WktNode(double value);
    explicit WktNode(int value);

    // Append a leaf.
    void add(double value);
    void add(int value);
    void add(const std::string& value, bool quoted);
    void append(const WktNode& node);
    // Before child `index`; an index equal to the child count appends.
    void insert(std::size_t index, const WktNode& node);

    // Kind text, not quoted, empty text (children are not looked at).
    bool isEmpty() const;
    // The text of a text node, empty for numbers.
    std::string textValue() const;
    bool hasChild(const std::string& keyword) const;
    // The first child with the keyword, else the shared empty node.
    const WktNode& child(const std::string& keyword) const;
    // Writable form for in-place insertions; answers a scratch empty node when nothing matches.
    WktNode& child(const std::string& keyword);
    // A PARAMETER child with a value whose lower-cased name equals `lowerCaseName`.
    bool hasParameter(const std::string& lowerCaseName) const;
    int toInt() const;
    double toDouble() const;
    // "<authority>::<code>" from an AUTHORITY (or ID) child with at least two children; else empty.
    std::string authorityChildText() const;
    std::string idChildText() const;

    // The node's WKT with the stream's own number formatting.
    void write(std::ostream& out) const;

    static const WktNode& emptyNode();
};

// AUTHORITY["<a>","<c>"] from an id text "<a>::<c>" or from a name and a code.
WktNode authorityNode(const std::string& idText);
WktNode authorityNode(const std::string& authorityName, int code);
// ID["<a>",<c>]; the code stays quoted text unless it is a plain number without a leading zero.
WktNode idNode(const std::string& idText);
WktNode idNode(const std::string& authorityName, int code);

// The tree of a WKT text; the empty node for malformed text.
WktNode parseWkt(const std::string& text);
// The text of a tree, numbers with 16 significant digits in the classic locale.
std::string toWktText(const WktNode& node);
