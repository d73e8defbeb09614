#include "core/doc_node.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <json/json.h>
#include <libxml/parser.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlsave.h>
#include <libxml/tree.h>

#include "core/utf8_fstream.h"

// ---- the tree ----

DocNode::DocNode(const std::string& name, const std::string& text, const std::string& namespaceUri)
    : name_(name), text_(text), namespaceUri_(namespaceUri) {}

DocNode::DocNode(const char* name, const char* text, const char* namespaceUri)
    : name_(name ? name : ""), text_(text ? text : ""), namespaceUri_(namespaceUri ? namespaceUri : "") {}

DocNode::~DocNode() {
    // Detach the descendants level by level and destroy each one childless.
    try {
        std::vector<std::unique_ptr<DocNode>> pending = std::move(children_);
        while (!pending.empty()) {
            std::unique_ptr<DocNode> node = std::move(pending.back());
            pending.pop_back();
            for (auto& child : node->children_)
                pending.push_back(std::move(child));
            node->children_.clear();
        }
    } catch (...) {
        // Out of memory for the work list: whatever is left is destroyed the ordinary way.
    }
}

DocNode* DocNode::addChild(const std::string& name, const Variant& value) {
    children_.push_back(std::make_unique<DocNode>(name, value.toString()));
    return children_.back().get();
}

void DocNode::addChild(std::unique_ptr<DocNode> child) {
    if (child)
        children_.push_back(std::move(child));
}

DocNode* DocNode::child(size_t index) const {
    return index < children_.size() ? children_[index].get() : nullptr;
}

std::vector<DocNode*> DocNode::children() const {
    std::vector<DocNode*> result;
    result.reserve(children_.size());
    for (const auto& child : children_)
        result.push_back(child.get());
    return result;
}

DocNode* DocNode::findChild(const std::string& name) const {
    for (const auto& child : children_)
        if (child->name_ == name)
            return child.get();
    return nullptr;
}

std::vector<DocNode*> DocNode::findChildren(const std::string& name) const {
    std::vector<DocNode*> result;
    for (const auto& child : children_)
        if (child->name_ == name)
            result.push_back(child.get());
    return result;
}

bool DocNode::hasAttribute(const std::string& name) const {
    return std::any_of(attributes_.begin(), attributes_.end(), [&](const DocAttribute& a) { return a.name == name; });
}

std::string DocNode::attribute(const std::string& name, const std::string& defaultValue) const {
    for (const DocAttribute& a : attributes_)
        if (a.name == name)
            return a.value;
    return defaultValue;
}

Variant DocNode::attributeVariant(const std::string& name, const Variant& defaultValue) const {
    for (const DocAttribute& a : attributes_)
        if (a.name == name)
            return Variant(a.value);
    return defaultValue;
}

void DocNode::setAttribute(const std::string& name, const std::string& value, const std::string& namespaceUri) {
    for (DocAttribute& a : attributes_)
        if (a.name == name) {
            a.value = value;
            return;
        }
    attributes_.push_back(DocAttribute{name, value, namespaceUri});
}

void DocNode::setAttribute(const std::string& name, const char* value, const std::string& namespaceUri) {
    setAttribute(name, std::string(value ? value : ""), namespaceUri);
}

void DocNode::setAttribute(const std::string& name, const Variant& value, const std::string& namespaceUri) {
    setAttribute(name, value.toString(), namespaceUri);
}

void DocNode::removeAttribute(const std::string& name) {
    attributes_.erase(std::remove_if(attributes_.begin(), attributes_.end(),
                                     [&](const DocAttribute& a) { return a.name == name; }),
                      attributes_.end());
}

std::unique_ptr<DocNode> makeDocNode(const std::string& name) {
    return std::make_unique<DocNode>(name);
}

void deleteDocNode(std::unique_ptr<DocNode>& node) {
    node.reset();
}

// ---- XML ----

namespace {

// libxml2's error handler and parser state are process-wide; every parse and write holds this lock.
std::mutex& xmlLock() {
    static std::mutex lock;
    return lock;
}

void initXmlLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

void logToStderr(void*, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    std::fputs(buffer, stderr);
}

void ignoreXmlMessage(void*, const char*, ...) {}

struct MemoryInput {
    const char* data;
    size_t size;
    size_t position = 0;
};

int readFromMemory(void* context, char* buffer, int length) {
    MemoryInput* input = static_cast<MemoryInput*>(context);
    if (length <= 0)
        return 0;
    const size_t n = std::min(static_cast<size_t>(length), input->size - input->position);
    std::memcpy(buffer, input->data + input->position, n);
    input->position += n;
    return static_cast<int>(n);
}

int closeInput(void*) { return 0; }

std::string fromXmlText(const xmlChar* text) {
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

struct ReaderDeleter {
    void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

struct DocDeleter {
    void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};

// Length of the well-formed UTF-8 sequence at text[i] that XML may carry, 0 when there is none: overlong
// forms, surrogates, code points past U+10FFFF and the non-characters U+FFFE and U+FFFF are refused.
size_t xmlCharLength(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    uint32_t code;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
        code == 0xFFFF)
        return 0;
    return length;
}

// The control bytes that XML 1.0 cannot carry become '?'; tab, line feed and carriage return stay. A byte
// that does not start a valid UTF-8 character (a Latin-1 label, say) becomes U+FFFD, so that what is written
// is always a document the reader accepts.
std::string cleanXmlText(const std::string& text) {
    const std::string raw(text.c_str());  // up to the first zero byte
    std::string cleaned;
    cleaned.reserve(raw.size());
    for (size_t i = 0; i < raw.size();) {
        const unsigned char b = static_cast<unsigned char>(raw[i]);
        if (b < 32 && b != 9 && b != 10 && b != 13) {
            cleaned += '?';
            ++i;
            continue;
        }
        const size_t length = xmlCharLength(raw, i);
        if (length == 0) {
            cleaned += "\xEF\xBF\xBD";
            ++i;
        } else {
            cleaned.append(raw, i, length);
            i += length;
        }
    }
    return cleaned;
}

// Element and attribute names are written as given, so one that is not an XML name is refused outright.
void checkXmlName(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos || cleanXmlText(name) != name ||
        xmlValidateName(reinterpret_cast<const xmlChar*>(name.c_str()), 0) != 0)
        throw std::runtime_error("Invalid XML name: " + cleanXmlText(name));
}

// Entity declarations are refused before parsing, in UTF-8 and in either UTF-16 order, so that expansion
// stays bounded once the parser's size limits are lifted.
bool declaresEntities(const char* data, size_t length) {
    static const char keyword[] = "<!ENTITY";
    const std::string_view text(data, length);
    if (text.find(keyword) != std::string_view::npos) return true;
    std::string wide[2];
    for (const char c : std::string_view(keyword)) {
        wide[0] += c;
        wide[0] += '\0';
        wide[1] += '\0';
        wide[1] += c;
    }
    return text.find(wide[0]) != std::string_view::npos || text.find(wide[1]) != std::string_view::npos;
}

const xmlChar* xmlText(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

int appendToString(void* context, const char* buffer, int length) {
    try {
        static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(length));
    } catch (...) {
        return -1;
    }
    return length;
}

int closeOutput(void*) { return 0; }

}  // namespace

std::unique_ptr<DocNode> parseXml(const std::string& text, bool reportErrors) {
    if (text.empty())
        throw std::runtime_error("Empty XML data");
    size_t length = text.size();
    // Trailing zero bytes are padding only in a byte-oriented encoding: in UTF-16 they are half a character.
    const bool wide = text.size() >= 2 && (text[0] == '\0' || text[1] == '\0' ||
                                           (static_cast<unsigned char>(text[0]) == 0xFF &&
                                            static_cast<unsigned char>(text[1]) == 0xFE) ||
                                           (static_cast<unsigned char>(text[0]) == 0xFE &&
                                            static_cast<unsigned char>(text[1]) == 0xFF));
    while (!wide && length > 0 && text[length - 1] == '\0')
        --length;
    if (declaresEntities(text.data(), length))
        throw std::runtime_error("XML syntax error");

    initXmlLibrary();
    std::lock_guard<std::mutex> guard(xmlLock());
    xmlSetGenericErrorFunc(nullptr, reportErrors ? logToStderr : ignoreXmlMessage);

    MemoryInput input{text.data(), length};
    // XML_PARSE_NONET: a document never makes the parser fetch anything. Entity substitution and DTD loading
    // are not asked for. XML_PARSE_HUGE lifts the size and depth limits, so that large point lists and deep
    // trees the writer produced read back; entity declarations were refused above, which keeps that safe.
    std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
        xmlReaderForIO(readFromMemory, closeInput, &input, nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_HUGE));
    if (!reader)
        throw std::runtime_error("XML syntax error");

    std::unique_ptr<DocNode> root;
    std::vector<DocNode*> open;  // open elements by depth
    int status = 0;
    bool broken = false;
    while ((status = xmlTextReaderRead(reader.get())) == 1) {
        int moved = 1;
        do {
            const int type = xmlTextReaderNodeType(reader.get());
            const int depth = xmlTextReaderDepth(reader.get());
            if (depth < 0)
                break;
            const size_t d = static_cast<size_t>(depth);
            DocNode* parent = d > 0 && d <= open.size() ? open[d - 1] : nullptr;
            if (type == XML_READER_TYPE_ELEMENT) {
                auto node = std::make_unique<DocNode>(fromXmlText(xmlTextReaderConstLocalName(reader.get())),
                                                      std::string(),
                                                      fromXmlText(xmlTextReaderConstNamespaceUri(reader.get())));
                DocNode* raw = node.get();
                if (d == 0) {
                    if (root) {
                        broken = true;
                        break;
                    }
                    root = std::move(node);
                } else if (parent) {
                    parent->addChild(std::move(node));
                } else {
                    broken = true;
                    break;
                }
                if (open.size() <= d)
                    open.resize(d + 1, nullptr);
                open[d] = raw;
            } else if (type == XML_READER_TYPE_ATTRIBUTE) {
                if (parent)
                    parent->attributes_.push_back(DocAttribute{
                        fromXmlText(xmlTextReaderConstLocalName(reader.get())),
                        fromXmlText(xmlTextReaderConstValue(reader.get())),
                        fromXmlText(xmlTextReaderConstNamespaceUri(reader.get()))});
            } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
                if (parent)
                    parent->text_ = fromXmlText(xmlTextReaderConstValue(reader.get()));
            }
            // Attributes belong to the start of an element; the reader would list them again at its end.
            if (type != XML_READER_TYPE_ELEMENT && type != XML_READER_TYPE_ATTRIBUTE)
                break;
            moved = xmlTextReaderMoveToNextAttribute(reader.get());
        } while (moved == 1);
        if (broken || moved < 0) {
            status = -1;
            break;
        }
    }
    if (status != 0 || !root)
        throw std::runtime_error("XML syntax error");
    return root;
}

std::string writeXml(const DocNode& root) {
    initXmlLibrary();
    std::lock_guard<std::mutex> guard(xmlLock());

    std::unique_ptr<xmlDoc, DocDeleter> doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    if (!doc)
        throw std::bad_alloc();

    // Built with an explicit work list: the depth of a tree must not decide how deep the stack grows.
    std::vector<std::pair<const DocNode*, xmlNodePtr>> pending{{&root, nullptr}};
    while (!pending.empty()) {
        const auto [node, parent] = pending.back();
        pending.pop_back();
        checkXmlName(node->name());
        const std::string text = cleanXmlText(node->text());
        xmlNodePtr element = xmlNewDocRawNode(doc.get(), nullptr, xmlText(node->name()),
                                              text.empty() ? nullptr : xmlText(text));
        if (!element)
            throw std::bad_alloc();
        if (parent)
            xmlAddChild(parent, element);
        else
            xmlDocSetRootElement(doc.get(), element);
        // Namespace declarations read as attributes are written as declarations again, before the attributes
        // that use them: written as plain attributes, each save and open would add one more.
        static const std::string kXmlnsUri = "http://www.w3.org/2000/xmlns/";
        for (const DocAttribute& attribute : node->attributes()) {
            if (attribute.namespaceUri != kXmlnsUri)
                continue;
            checkXmlName(attribute.name);
            const bool isDefault = attribute.name == "xmlns";
            const std::string uri = cleanXmlText(attribute.value);
            if (!uri.empty())
                xmlNewNs(element, xmlText(uri), isDefault ? nullptr : xmlText(attribute.name));
        }
        // A prefix for the URI in scope at the element, or a new one (attributes cannot use a default one).
        auto namespaceFor = [&](const std::string& uriText) {
            const xmlChar* uri = xmlText(uriText);
            xmlNsPtr ns = xmlSearchNsByHref(doc.get(), element, uri);
            if (ns && !ns->prefix)
                ns = nullptr;
            for (int k = 0; !ns; ++k) {
                const std::string prefix = "ns" + std::to_string(k);
                if (!xmlSearchNs(doc.get(), element, xmlText(prefix)))
                    ns = xmlNewNs(element, uri, xmlText(prefix));
            }
            return ns;
        };
        for (const DocAttribute& attribute : node->attributes()) {
            if (attribute.namespaceUri == kXmlnsUri)
                continue;
            checkXmlName(attribute.name);
            // An attribute read under a namespace keeps it, so that xml:lang and lang stay two attributes.
            xmlNsPtr ns = attribute.namespaceUri.empty() ? nullptr
                                                         : namespaceFor(cleanXmlText(attribute.namespaceUri));
            if (!xmlNewNsProp(element, ns, xmlText(attribute.name), xmlText(cleanXmlText(attribute.value))))
                throw std::bad_alloc();
        }
        const std::vector<DocNode*> children = node->children();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            pending.emplace_back(*it, element);
    }

    std::string output;
    xmlOutputBufferPtr buffer = xmlOutputBufferCreateIO(appendToString, closeOutput, &output, nullptr);
    if (!buffer)
        throw std::bad_alloc();
    xmlResetLastError();
    // Takes over the buffer and closes it.
    const int written = xmlSaveFormatFileTo(buffer, doc.get(), "UTF-8", 1);
    if (written == -1) {
        // Also without a message from the library: half a document is never handed back as a result.
        const xmlError* error = xmlGetLastError();
        const std::string message = error && error->message ? error->message : "";
        throw std::runtime_error(message.empty() ? "XML encoder error" : message);
    }
    return output;
}

std::unique_ptr<DocNode> parseXmlFile(const std::string& path) {
    return parseXml(readFileToString(path), true);
}

void writeXmlFile(const DocNode& root, const std::string& path) {
    writeStringToFile(path, writeXml(root));
}

// ---- JSON form ----

Json::Value docNodeToJson(const DocNode& node) {
    Json::Value result;
    std::vector<std::pair<const DocNode*, Json::Value*>> pending{{&node, &result}};
    while (!pending.empty()) {
        const auto [current, target] = pending.back();
        pending.pop_back();
        const std::string text(current->text().c_str());
        if (!text.empty())
            (*target)["#text"] = text;
        for (const DocAttribute& attribute : current->attributes())
            (*target)["@" + attribute.name] = attribute.value;

        std::map<std::string, std::vector<const DocNode*>> byName;
        for (const DocNode* child : current->children())
            byName[child->name()].push_back(child);
        // Members of a jsoncpp object live in a map, so references to them stay valid while others are added.
        for (const auto& [name, group] : byName) {
            if (group.size() == 1) {
                pending.emplace_back(group.front(), &(*target)[name]);
            } else {
                Json::Value& array = (*target)[name];
                array = Json::Value(Json::arrayValue);
                for (const DocNode* child : group)
                    pending.emplace_back(child, &array.append(Json::Value()));
            }
        }
    }
    return result;
}

std::unique_ptr<DocNode> docNodeFromJson(const Json::Value& value) {
    auto root = std::make_unique<DocNode>();
    std::vector<std::pair<const Json::Value*, DocNode*>> pending{{&value, root.get()}};
    while (!pending.empty()) {
        const auto [json, node] = pending.back();
        pending.pop_back();
        for (const std::string& name : json->getMemberNames()) {
            const Json::Value& member = (*json)[name];
            if (name == "#text") {
                node->setText(member.asString());
            } else if (!name.empty() && name[0] == '@') {
                node->setAttribute(name.substr(1), member.asString());
            } else if (member.isArray()) {
                for (const Json::Value& element : member) {
                    auto child = std::make_unique<DocNode>(name);
                    DocNode* raw = child.get();
                    node->addChild(std::move(child));
                    pending.emplace_back(&element, raw);
                }
            } else {
                auto child = std::make_unique<DocNode>(name);
                DocNode* raw = child.get();
                node->addChild(std::move(child));
                pending.emplace_back(&member, raw);
            }
        }
    }
    return root;
}

std::string writeJsonTree(const DocNode& root) {
    // jsoncpp builds, writes and frees values recursively and its reader refuses more than 1000 levels: a
    // deeper tree is refused before any of that, counting a level for each node and each array of siblings.
    constexpr size_t kMaxJsonDepth = 1000;
    std::vector<std::pair<const DocNode*, size_t>> levels{{&root, 2}};
    while (!levels.empty()) {
        const auto [node, depth] = levels.back();
        levels.pop_back();
        if (depth > kMaxJsonDepth)
            throw std::runtime_error("Document too deeply nested for JSON");
        std::map<std::string, size_t> counts;
        for (const DocNode* child : node->children())
            ++counts[child->name()];
        for (const DocNode* child : node->children())
            levels.emplace_back(child, depth + (counts[child->name()] > 1 ? 2 : 1));
    }
    Json::Value document(Json::objectValue);
    document[root.name()] = docNodeToJson(root);
    return writeJson(document);
}

std::unique_ptr<DocNode> parseJsonTree(const std::string& text) {
    Json::Value value;
    std::string errors;
    if (!parseJson(text, value, errors))
        throw std::runtime_error(errors);
    const std::vector<std::string> names = value.getMemberNames();
    if (names.size() != 1)
        throw std::runtime_error("Invalid syntax");
    std::unique_ptr<DocNode> root = docNodeFromJson(value[names.front()]);
    root->setName(names.front());
    return root;
}
