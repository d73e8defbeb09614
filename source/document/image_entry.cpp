/*
 * Writes and reads zip containers that hold one encoded image per camera plus a doc.xml tying
 * camera keys to member names. In write the image members go first, doc.xml is built from the
 * names collected on the way, and sizes and offsets are taken from the writer once it is closed.
 * read goes the other way and returns entries that carry only a member's size and position, no
 * image bytes. readStored later fetches the bytes by that position without looking at doc.xml, so
 * an entry is tied to the container it was recorded from.
 */
#include "document/image_entry.h"

#include <memory>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "document/xml_elements.h"
#include "image/image_format.h"

namespace image_container {

shared_buffer readStored(const std::string& path, const ImageEntry& entry, ZipReader* reader) {
    if (entry.size == 0) return shared_buffer();
    std::unique_ptr<ZipReader> own;
    if (!reader) {
        own = std::make_unique<ZipReader>();
        reader = own.get();
    }
    reader->open(path, false);
    reader->openMemberAt(entry.offset);
    std::string bytes;
    reader->readString(bytes, entry.size);
    return shared_buffer(bytes);
}

std::string memberName(Object::key_t key, const shared_buffer& bytes) {
    return "c" + std::to_string(static_cast<std::uint32_t>(key)) + imageFormatExtension(detectImageFormat(bytes));
}

std::map<Object::key_t, WrittenMember, KeyLess> write(const std::string& path, const WriteRequest& request,
                                                      const ProgressCallback& progress) {
    ZipWriter writer;
    writer.open(path);
    // Collected under the new keys, so doc.xml and the result follow the KeyLess order of the
    // targets even when the key map reorders the members.
    std::map<Object::key_t, std::string, KeyLess> names;
    std::size_t written = 0;
    const std::size_t total = request.keys.size();
    for (Object::key_t key : request.keys) {
        if (request.keyMap && !request.keyMap->count(key)) continue;
        const shared_buffer bytes = request.bytes(key);
        // A camera without bytes gets neither a member nor a doc.xml element, and is missing from
        // the returned map.
        if (bytes.empty()) continue;
        const Object::key_t target = request.keyMap ? request.keyMap->at(key) : key;
        const std::string name = memberName(target, bytes);
        writer.createFile(name, false);
        writer.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!writer.closeMember() || writer.fail()) throw file_io_error("Can't pack file: " + name + " in " + path);
        names[target] = name;
        ++written;
        progress.progress(double(written) * 100.0 / double(total));
    }
    auto root = makeDocNode(request.rootName);
    // Asked here, after the loop, because the callback may depend on what was written.
    root->setAttribute("version", request.version ? request.version() : std::string());
    for (const auto& [key, name] : names) {
        DocNode* child = root->addChild(request.childName);
        child->setAttribute("camera_id", Variant::fromInt(key));
        child->setAttribute("path", name);
    }
    asset_xml::writeMetaElement(*root, request.meta);
    if (!writer.addFile("doc.xml", writeXml(*root), true)) throw file_io_error("Can't pack file: doc.xml in " + path);
    writer.close();
    std::map<Object::key_t, WrittenMember, KeyLess> result;
    for (const auto& [key, name] : names) {
        WrittenMember member;
        member.name = name;
        writer.stat(name, member.size, member.offset);
        result[key] = member;
    }
    return result;
}

Document read(const std::string& path, const std::string& rootName, const std::string& childName,
              const std::function<Object::key_t(Object::key_t, std::int32_t)>& keyOf) {
    ZipReader reader;
    reader.open(path, true);
    std::string text;
    reader.readMember("doc.xml", text);
    const std::unique_ptr<DocNode> root = parseXml(text);
    if (root->name() != rootName) throw std::runtime_error("Invalid document");
    checkDocumentVersion(root->attribute("version"));
    FileInfo info;
    // When the file cannot be examined the size counts as 0, so the position check below rejects
    // the first member it meets.
    const std::uint64_t fileSize = filesystem::fileInfo(path, info) ? static_cast<std::uint64_t>(info.size) : 0;
    Document document;
    for (const DocNode* child : root->children()) {
        if (child->name() == "meta") {
            document.meta = asset_xml::readMetaElement(*child);
            continue;
        }
        if (child->name() != childName) continue;
        const Object::key_t key = child->attributeVariant("camera_id", Variant::fromInt(-1)).toInt32();
        // -1 doubles as the mark of a missing camera_id, so such an element is skipped rather than
        // refused.
        if (key == -1) continue;
        const std::string name = child->attribute("path");
        if (name.empty()) continue;
        ImageEntry entry;
        reader.stat(name, entry.size, entry.offset);
        // A directory that points past the end of its own file names no member that can ever be read.
        if (entry.offset >= fileSize)
            throw file_io_error("Invalid member position: " + name + " in " + path);
        entry.state = ImageEntry::Stored;
        const std::int32_t plane = child->attributeVariant("plane", Variant::fromInt(-1)).toInt32();
        // Two elements that keyOf turns into the same key share one entry, and the later one wins.
        document.entries[keyOf ? keyOf(key, plane) : key] = entry;
    }
    return document;
}

}  // namespace image_container
