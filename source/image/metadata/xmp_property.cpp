/*
 * Parses an XMP packet into a node tree and appends its simple properties to a flat list. Failures
 * return before anything is appended, so out is then unchanged. Nested structures are handled with
 * an explicit stack of elements and path prefixes instead of recursion.
 */
#include "image/metadata/xmp_property.h"

#include <exception>
#include <memory>
#include <utility>

#include "core/doc_node.h"

bool flattenXmpProperties(const std::string& packet, std::vector<XmpProperty>& out) {
    std::unique_ptr<DocNode> root;
    try {
        root = parseXml(packet, false);
    } catch (const std::exception&) {
        return false;
    }
    if (!root)
        return false;
    const DocNode* rdf = root->name() == "RDF" ? root.get() : root->findChild("RDF");
    if (!rdf)
        return false;

    std::vector<std::pair<const DocNode*, std::string>> stack;
    for (const DocNode* description : rdf->children()) {
        if (description->name() != "Description")
            continue;
        for (const DocAttribute& attribute : description->attributes())
            out.push_back(XmpProperty{attribute.name, attribute.value, attribute.namespaceUri});
        for (const DocNode* child : description->children())
            stack.emplace_back(child, std::string());
    }

    while (!stack.empty()) {
        // Plain auto copies the entry, which keeps element and prefix valid after pop_back.
        auto [element, prefix] = stack.back();
        stack.pop_back();
        if (element->childCount() == 0) {
            out.push_back(XmpProperty{prefix + element->name(), element->text(), element->namespaceUri()});
            continue;
        }
        if (const DocNode* seq = element->findChild("Seq")) {
            const std::vector<DocNode*> items = seq->findChildren("li");
            if (items.empty())
                continue;
            // Items 1, 2 and 3 become "1;2;3". An empty array produces no property at all.
            std::string joined;
            for (size_t i = 0; i < items.size(); ++i) {
                if (i > 0)
                    joined += ';';
                joined += items[i]->text();
            }
            out.push_back(XmpProperty{prefix + element->name(), joined, element->namespaceUri()});
            continue;
        }
        if (element->attribute("parseType") == "Resource") {
            // Children inherit the path so far: x inside translation inside pose ends up as
            // "pose/translation/x".
            const std::string inner = prefix + element->name() + "/";
            for (const DocNode* child : element->children())
                stack.emplace_back(child, inner);
        }
    }
    return true;
}
