/*
 * Holds WKT as a tree in which a node is a text, an integer or a real and may have children, and
 * converts that tree from and to text. parseWkt first normalises the text and then splits it
 * recursively at brackets and commas; toWktText sets up a stream and lets each node write itself
 * and its children. Lookups by keyword return an empty node when nothing matches, so callers can
 * chain them without null checks.
 */
#include "crs/wkt_node.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <locale>
#include <ostream>
#include <sstream>

#include "core/text_utils.h"

WktNode::WktNode(const std::string& value, bool isQuoted) : quoted(isQuoted), text(value) {}

WktNode::WktNode(double value) : kind(Real), real(value) {}

WktNode::WktNode(int value) : kind(Integer), integer(value) {}

void WktNode::add(double value) { children.emplace_back(value); }

void WktNode::add(int value) { children.emplace_back(value); }

void WktNode::add(const std::string& value, bool isQuoted) { children.emplace_back(value, isQuoted); }

void WktNode::append(const WktNode& node) { children.push_back(node); }

// An index at or past the end appends, so a caller may pass a position the node does not have yet.
void WktNode::insert(std::size_t index, const WktNode& node) {
    if (index >= children.size()) {
        children.push_back(node);
    } else {
        children.insert(children.begin() + static_cast<std::ptrdiff_t>(index), node);
    }
}

// A quoted empty string counts as a value, not as empty. The children are not looked at.
bool WktNode::isEmpty() const {
    return kind == Text && !quoted && text.empty();
}

// Numeric nodes give an empty string instead of their digits.
std::string WktNode::textValue() const {
    return kind == Text ? text : std::string();
}

// The comparison is case-sensitive; it suits parsed trees because parseWkt puts keywords in upper
// case.
bool WktNode::hasChild(const std::string& keyword) const {
    for (const WktNode& c : children) {
        if (c.text == keyword) return true;
    }
    return false;
}

const WktNode& WktNode::emptyNode() {
    static const WktNode empty;
    return empty;
}

// Returns the first match. The node returned for a miss has static lifetime, so the reference
// stays valid and its own lookups come back empty too.
const WktNode& WktNode::child(const std::string& keyword) const {
    for (const WktNode& c : children) {
        if (c.text == keyword) return c;
    }
    return emptyNode();
}

WktNode& WktNode::child(const std::string& keyword) {
    for (WktNode& c : children) {
        if (c.text == keyword) return c;
    }
    // The shared empty node must never be written; callers that change a missing child change this one.
    thread_local WktNode scratch;
    // Each miss clears what an earlier miss on this thread left behind, so a reference obtained
    // from one must not be kept across the next.
    scratch = WktNode();
    return scratch;
}

// Only the node's name is lowered, so the argument must already be in lower case.
bool WktNode::hasParameter(const std::string& lowerCaseName) const {
    for (const WktNode& c : children) {
        if (c.text == "PARAMETER" && c.children.size() >= 2 && toLower(c.children[0].textValue()) == lowerCaseName) {
            return true;
        }
    }
    return false;
}

int WktNode::toInt() const {
    if (kind == Real) {
        // Truncation toward zero; values an int cannot hold give 0 rather than an undefined conversion.
        if (!(std::fabs(real) < 2147483648.0)) return 0;
        return static_cast<int>(real);
    }
    if (kind == Integer) return integer;
    // Parsed numbers are still text and are converted here, in the classic locale so that the
    // user's settings do not matter. Reading stops at the first unsuitable character, so "6.9"
    // gives 6; text that is no number or overflows gives 0.
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    int value = 0;
    if (!(in >> value)) return 0;
    return value;
}

double WktNode::toDouble() const {
    if (kind == Real) return real;
    if (kind == Integer) return integer;
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0.0;
    if (!(in >> value)) return 0.0;
    return value;
}

namespace {

// Makes "EPSG::4326" out of ID["EPSG",4326]. An element with fewer than two children, as when it
// is missing, gives an empty string, which callers read as no ID.
std::string joinedChildText(const WktNode& element) {
    if (element.children.size() < 2) return std::string();
    return element.children[0].textValue() + "::" + element.children[1].textValue();
}

// Undoes that joining: in "EPSG::4326" the separator is at 4, so the code starts at 6. Without a
// separator the whole text is the authority.
void splitIdText(const std::string& idText, std::string& authority, std::string& code) {
    std::size_t pos = idText.find("::");
    if (pos == std::string::npos) {
        authority = idText;
        code.clear();
    } else {
        authority = idText.substr(0, pos);
        code = idText.substr(pos + 2);
    }
}

}  // namespace

std::string WktNode::authorityChildText() const {
    return joinedChildText(child("AUTHORITY"));
}

std::string WktNode::idChildText() const {
    return joinedChildText(child("ID"));
}

// Numbers follow the locale and precision of the stream, so the caller must set both, as toWktText
// does.
void WktNode::write(std::ostream& out) const {
    if (quoted) out << '"';
    switch (kind) {
        case Real: out << real; break;
        case Integer: out << integer; break;
        default: out << text; break;
    }
    if (quoted) out << '"';
    if (!children.empty()) {
        out << '[';
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (i != 0) out << ',';
            children[i].write(out);
        }
        out << ']';
    }
}

WktNode authorityNode(const std::string& idText) {
    std::string authority, code;
    splitIdText(idText, authority, code);
    WktNode node("AUTHORITY", false);
    node.add(authority, true);
    node.add(code, true);
    return node;
}

WktNode authorityNode(const std::string& authorityName, int code) {
    WktNode node("AUTHORITY", false);
    node.add(authorityName, true);
    node.add(std::to_string(code), true);
    return node;
}

WktNode idNode(const std::string& idText) {
    std::string authority, code;
    splitIdText(idText, authority, code);
    // A code goes out as a bare number only if it is all digits without a leading zero: 4326 is
    // unquoted, while "0123" and "1.2" keep their quotes so that no reader alters them as numbers.
    bool plainNumber = !code.empty() && code[0] != '0';
    for (char c : code) {
        if (c < '0' || c > '9') plainNumber = false;
    }
    WktNode node("ID", false);
    node.add(authority, true);
    node.add(code, !plainNumber);
    return node;
}

WktNode idNode(const std::string& authorityName, int code) {
    WktNode node("ID", false);
    node.add(authorityName, true);
    node.add(code);
    return node;
}

namespace {

// Nesting beyond any real definition is refused, so that hostile text cannot exhaust the stack.
const int maxWktNesting = 100;

// Brings the accepted spellings to one form outside quotes: Unit ("US foot", 0.3) becomes UNIT["US
// foot",0.3]. A doubled quote inside a string switches the flag twice, so the string continues.
std::string normalise(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (char ch : text) {
        // isspace and toupper are undefined for negative values, which a plain char can have for
        // non-ASCII bytes.
        unsigned char c = static_cast<unsigned char>(ch);
        if (ch == '"') {
            inString = !inString;
            out += ch;
        } else if (inString) {
            out += ch;
        } else if (std::isspace(c)) {
            continue;
        } else if (ch == '(') {
            out += '[';
        } else if (ch == ')') {
            out += ']';
        } else {
            out += static_cast<char>(std::toupper(c));
        }
    }
    return out;
}

// Splits one level and recurses into the pieces: A[B[1],2] gives the keyword A and the arguments
// B[1] and 2, because the inner brackets raise the depth to 2 and only commas at depth 1 separate.
// Text after the matching closing bracket is ignored.
WktNode parseNormalised(const std::string& n, int nesting, bool& tooDeep) {
    if (nesting > maxWktNesting) {
        tooDeep = true;
        return WktNode();
    }
    int depth = 0;
    bool inString = false;
    bool opened = false;
    bool closed = false;
    std::string keyword;
    std::vector<std::string> arguments;
    std::size_t argumentStart = 0;
    for (std::size_t i = 0; i < n.size() && !closed; ++i) {
        char c = n[i];
        if (c == '"') {
            inString = !inString;
            continue;
        }
        // Brackets and commas inside a quoted name are part of the name, not structure.
        if (inString) continue;
        if (c == '[') {
            if (depth == 0) {
                keyword = n.substr(0, i);
                opened = true;
                argumentStart = i + 1;
                depth = 1;
            } else {
                ++depth;
            }
        } else if (c == ']') {
            if (depth == 1) {
                // Empty brackets still give one argument, so A[] has a single empty child.
                arguments.push_back(n.substr(argumentStart, i - argumentStart));
                closed = true;
            } else {
                --depth;
            }
        } else if (c == ',' && depth == 1) {
            arguments.push_back(n.substr(argumentStart, i - argumentStart));
            argumentStart = i + 1;
        }
    }
    // An element that is never closed, or a closing bracket before any opening one, gives the
    // empty node.
    if (!closed && depth != 0) return WktNode();
    if (!opened) {
        if (n.size() >= 2 && n[0] == '"') return WktNode(n.substr(1, n.size() - 2), true);
        return WktNode(n, false);
    }
    WktNode node(keyword, false);
    node.children.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        node.children.push_back(parseNormalised(argument, nesting + 1, tooDeep));
        // The flag is shared by all levels, so one branch that is too deep discards the whole tree
        // and not just that branch.
        if (tooDeep) return WktNode();
    }
    return node;
}

}  // namespace

// Gives the empty node for empty, unclosed or too deeply nested text; callers can test for it with
// isEmpty.
WktNode parseWkt(const std::string& text) {
    bool tooDeep = false;
    WktNode tree = parseNormalised(normalise(text), 0, tooDeep);
    return tooDeep ? WktNode() : tree;
}

std::string toWktText(const WktNode& node) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // The stream default of 6 digits would write a real 6378137 as 6.37814e+06 and lose metres.
    out.precision(16);
    node.write(out);
    return out.str();
}
