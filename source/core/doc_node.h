#pragma once

// The element tree through which every XML and JSON document of the system is read and written: project
// files, each doc.xml, batch lists, calibration files and many exchange formats. XML goes through libxml2,
// JSON through jsoncpp; this file fixes how a tree maps onto both.

#include <memory>
#include <string>
#include <vector>

#include "core/json_helpers.h"
#include "core/variant.h"

struct DocAttribute {
    std::string name;
    std::string value;
    // Filled by the XML reader only; the writer keeps it, so that attributes of one local name under
    // different namespaces stay apart.
    std::string namespaceUri;
};

class DocNode {
public:
    DocNode(const std::string& name = std::string(), const std::string& text = std::string(),
            const std::string& namespaceUri = std::string());
    DocNode(const char* name, const char* text = "", const char* namespaceUri = "");
    // Destroys the whole subtree without recursing, so that a very deep tree cannot exhaust the stack.
    ~DocNode();
    DocNode(const DocNode&) = delete;
    DocNode& operator=(const DocNode&) = delete;

    const std::string& name() const { return name_; }
    const std::string& text() const { return text_; }
    const std::string& namespaceUri() const { return namespaceUri_; }
    void setName(const std::string& name) { name_ = name; }
    // The value's text form.
    void setText(const Variant& value) { text_ = value.toString(); }

    // Appends a child named `name` whose text is the value's text form; the child stays owned by this node.
    DocNode* addChild(const std::string& name, const Variant& value = Variant());
    // Takes ownership; an empty pointer is ignored.
    void addChild(std::unique_ptr<DocNode> child);

    size_t childCount() const { return children_.size(); }
    // Null when the index is out of range.
    DocNode* child(size_t index) const;
    std::vector<DocNode*> children() const;
    DocNode* findChild(const std::string& name) const;
    std::vector<DocNode*> findChildren(const std::string& name) const;
    bool hasChild(const std::string& name) const { return findChild(name) != nullptr; }

    const std::vector<DocAttribute>& attributes() const { return attributes_; }
    bool hasAttribute(const std::string& name) const;
    std::string attribute(const std::string& name, const std::string& defaultValue = std::string()) const;
    // The value as a text Variant when present, else the default.
    Variant attributeVariant(const std::string& name, const Variant& defaultValue = Variant()) const;
    // Replaces the value of an attribute of that name in place (its position and namespace stay), else
    // appends a new one.
    void setAttribute(const std::string& name, const std::string& value, const std::string& namespaceUri = std::string());
    void setAttribute(const std::string& name, const char* value, const std::string& namespaceUri = std::string());
    void setAttribute(const std::string& name, const Variant& value, const std::string& namespaceUri = std::string());
    // Removes every attribute of that name.
    void removeAttribute(const std::string& name);

private:
    // The XML reader appends attributes as the document lists them, repeated names included.
    friend std::unique_ptr<DocNode> parseXml(const std::string& text, bool reportErrors);

    std::string name_;
    std::string text_;
    std::string namespaceUri_;
    std::vector<DocAttribute> attributes_;
    std::vector<std::unique_ptr<DocNode>> children_;
};

std::unique_ptr<DocNode> makeDocNode(const std::string& name);
// Destroys the tree held by the pointer; an empty pointer is fine.
void deleteDocNode(std::unique_ptr<DocNode>& node);

// Parses a whole XML document and returns its document element. Throws std::runtime_error "Empty XML data"
// for empty text and "XML syntax error" for anything the parser rejects. With `reportErrors` the parser's
// own diagnostics go to the standard error stream. No DTD is loaded, no entity is expanded and the parser's
// size and depth limits stay in force, so hostile documents fail instead of exhausting memory or stack.
std::unique_ptr<DocNode> parseXml(const std::string& text, bool reportErrors = true);
// The complete document: declaration, elements indented by two spaces, a final line end.
std::string writeXml(const DocNode& root);
// The whole file through the UTF-8 file helpers, whose file errors pass through.
std::unique_ptr<DocNode> parseXmlFile(const std::string& path);
// Replaces the file's content.
void writeXmlFile(const DocNode& root, const std::string& path);

// The JSON form: "#text" for the text, "@" + name for each attribute, one member per child name (an array
// when the name repeats); an empty node is null. Values are always strings.
Json::Value docNodeToJson(const DocNode& node);
// Fails with jsoncpp's logic error on a value of the wrong JSON type.
std::unique_ptr<DocNode> docNodeFromJson(const Json::Value& value);
// An object with one member named after the root, written with writeJson.
std::string writeJsonTree(const DocNode& root);
// Throws std::runtime_error with the reader's messages for bad JSON, "Invalid syntax" unless the text holds
// exactly one top-level member.
std::unique_ptr<DocNode> parseJsonTree(const std::string& text);
