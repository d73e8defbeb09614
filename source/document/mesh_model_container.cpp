// The container of a mesh model, model.zip: the mesh member (mesh.ply when this program writes it), one
// stored member per texture page and a deflated doc.xml, written last. Loading reads doc.xml only; the
// mesh and the pages are read by their recorded member positions when somebody asks for them.

#include <iostream>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/document_version.h"
#include "core/exceptions.h"
#include "core/file_contents.h"
#include "core/file_system.h"
#include "core/mutex_pool.h"
#include "core/path_names.h"
#include "core/timer.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "document/frame.h"
#include "document/model_record.h"
#include "document/mesh_model.h"
#include "document/project_paths.h"
#include "document/save_commit.h"
#include "document/texture.h"
#include "document/xml_elements.h"
#include "image/image_format.h"
#include "image/metadata/project_info.h"

namespace {


// Restores the notification flag however the reader leaves.
class SuppressedNotifications {
public:
    // setFlag hands back the value it replaces, and the destructor puts that value back rather
    // than plain false. A guard made while notifications are already suppressed therefore leaves
    // them suppressed when it ends.
    explicit SuppressedNotifications(Object& object) : object_(object), previous_(object.setFlag(true)) {}
    ~SuppressedNotifications() { object_.setFlag(previous_); }
    SuppressedNotifications(const SuppressedNotifications&) = delete;
    SuppressedNotifications& operator=(const SuppressedNotifications&) = delete;

private:
    // Held by reference, so the guard must not outlive the object whose flag it restores.
    Object& object_;
    bool previous_;
};

// The member's size and position, checked against the archive file.
void locate(const ZipReader& reader, const std::string& name, std::uint64_t fileSize, const std::string& path,
            std::uint64_t& size, std::uint64_t& offset) {
    // Size and position are returned through the last two arguments and go straight into a mesh or
    // page handle, which later reads use instead of looking the name up.
    reader.stat(name, size, offset);
    if (offset >= fileSize) throw file_io_error("Invalid member position: " + name + " in " + path);
}

// Compares the mesh pointer, not the geometry. After a save this tells whether the handle is still
// the one that was written: a setData call in between brings in another pointer or state and makes
// the test fail.
bool sameMesh(const MeshHandle& a, const MeshHandle& b) {
    return a.state == b.state && a.value == b.value && a.size == b.size && a.offset == b.offset;
}

// Pages are compared by the address of their buffer, so an equal image in a different buffer
// counts as changed. That costs one more write at worst.
bool samePage(const PageHandle& a, const PageHandle& b) {
    return a.state == b.state && a.value.data() == b.value.data() && a.size == b.size && a.offset == b.offset;
}

}  // namespace

// ---- Loading.

void MeshModel::load(const ProgressCallback&) {
    // Checked once without the lock, so that a loaded model costs nothing, and again under it,
    // because another thread may have finished the load while this one waited.
    if (isLoaded()) return;
    std::lock_guard<std::mutex> guard(globalMutexPool().mutexFor(this));
    if (isLoaded()) return;
    rollbackFiles();
    try {
        readDocument(path());
    } catch (...) {
        // The file lists are emptied on failure as on success. The loaded flag is set near the end
        // of readDocument, so after a failure to read the document the next call tries again.
        std::lock_guard<std::mutex> lock(fieldMutex_);
        tempFiles_.clear();
        obsoleteFiles_.clear();
        throw;
    }
    std::lock_guard<std::mutex> lock(fieldMutex_);
    tempFiles_.clear();
    obsoleteFiles_.clear();
}

void MeshModel::readDocument(const std::string& path) {
    // Filling in the metadata, textures and active keys below goes through the ordinary setters;
    // the guard keeps notifications suppressed until the document is read.
    SuppressedNotifications quiet(*this);
    ZipReader reader;
    reader.open(path, true);
    std::string text;
    reader.readMember("doc.xml", text);
    const std::unique_ptr<DocNode> root = parseXml(text);
    // The root name and the version are checked before the textures are cleared, so a document
    // refused here leaves the model's fields as they were.
    if (root->name() != "model") throw std::runtime_error("Invalid model document");
    checkDocumentVersion(root->attribute("version"));
    FileInfo info;
    // When the file information can't be read the size counts as 0, and locate then refuses each
    // member, since no offset is below 0.
    const std::uint64_t fileSize = filesystem::fileInfo(path, info) ? static_cast<std::uint64_t>(info.size) : 0;
    const std::string folder = filesystem::parentPath(path);

    // A load that failed before leaves textures behind; every read starts from none.
    {
        std::lock_guard<std::mutex> guard(mutex());
        textures_.clear();
        textureIndex_.clear();
        texturePages_.clear();
        textureKeys_.clear();
        nextTextureKey_ = 0;
        activeTextureKey_.store(-1);
    }
    // Texture elements are only collected in this pass and handled after readModelElements,
    // because the older form asks for the model's bands and data type. The pointers belong to
    // root, which must live until the last loop ends.
    std::vector<const DocNode*> textureElements;
    for (const DocNode* child : root->children()) {
        const std::string& name = child->name();
        if (name == "mesh") {
            const std::string member = child->attribute("path");
            // A mesh element without a path is skipped together with its statistics.
            if (member.empty()) continue;
            MeshHandle handle;
            locate(reader, member, fileSize, path, handle.size, handle.offset);
            handle.state = MeshHandle::Stored;
            {
                std::lock_guard<std::mutex> guard(mutex());
                // Only the position is recorded; data() reads the mesh when it is asked for. The
                // cache is dropped with the old handle, or data() could hand out a mesh that
                // belongs to the earlier state.
                meshData_ = handle;
                meshCache_.reset();
            }
            // The statistics come from the document, so counts and flags are known without reading
            // the mesh. Missing ones become 0 or false, which matches save(): it leaves them out
            // when both counts are 0.
            std::uint64_t faces = 0, vertices = 0;
            bool colours = false, confidence = false, cameras = false, uv = false;
            for (const DocNode* stat : child->children()) {
                const Variant value(stat->text());
                if (stat->name() == "faceCount") faces = value.toUInt64();
                if (stat->name() == "vertexCount") vertices = value.toUInt64();
                if (stat->name() == "hasVertexColors") colours = isTrueString(stat->text());
                if (stat->name() == "hasVertexConfidence") confidence = isTrueString(stat->text());
                if (stat->name() == "hasFaceCameras") cameras = isTrueString(stat->text());
                if (stat->name() == "hasUV") uv = isTrueString(stat->text());
            }
            faceCount_.store(faces);
            vertexCount_.store(vertices);
            hasVertexColors_.store(colours);
            hasVertexConfidence_.store(confidence);
            hasFaceCameras_.store(cameras);
            hasUV_.store(uv);
        } else if (name == "texture") {
            textureElements.push_back(child);
        } else if (name == "textures") {
            // A missing next_id reads as -1 and leaves the counter at the 0 set above.
            const int next = child->attributeVariant("next_id", Variant::fromInt(-1)).toInt32();
            if (next != -1) {
                std::lock_guard<std::mutex> guard(mutex());
                nextTextureKey_ = next;
            }
            const auto children = child->findChildren("texture");
            // This replaces whatever loose texture elements were collected before it; the two
            // forms are not merged.
            textureElements.assign(children.begin(), children.end());
        } else if (name == "lod") {
            const std::string lod = child->attribute("path");
            // The level of detail lives in the model's folder; a document naming any other file is refused.
            const std::string resolved = lod.empty() ? std::string() : resolveInsideProject(lod, folder, folder);
            std::lock_guard<std::mutex> lock(fieldMutex_);
            // An empty path means that the model has no level of detail. The path in the document
            // is relative to the container's folder, as save() writes it.
            lodPath_ = resolved;
            lodDirty_.store(isTrueString(child->attribute("dirty", "false")));
        } else if (name == "meta") {
            setMeta(asset_xml::readMetaElement(*child));
        }
    }
    readModelElements(*root);

    // In the older form each page is a texture element of its own, and the pages of one type are
    // gathered into one texture. Three elements of the same type with ids 0, 1 and 2 give a single
    // texture with three pages.
    std::map<int, std::shared_ptr<Texture>> legacyTextures;
    for (const DocNode* element : textureElements) {
        std::shared_ptr<Texture> texture;
        std::vector<const DocNode*> pages;
        // The path tells the two forms apart: an element without one describes a texture and has
        // page children, while an element with one is itself a page.
        if (!element->hasAttribute("path")) {
            int type = Texture::Diffuse;
            Texture::parseTypeName(element->attribute("type"), type);
            int key;
            {
                std::lock_guard<std::mutex> guard(mutex());
                // The counter's current value is the fallback for an element that carries no id.
                key = nextTextureKey_;
            }
            key = element->attributeVariant("id", Variant::fromInt(key)).toInt32();
            texture = createTexture(key, type, nullptr);
            if (isTrueString(element->attribute("active", "false"))) setActiveTexture(type, key);
            texture->setLabel(element->attribute("label"));
            const auto children = element->findChildren("page");
            pages.assign(children.begin(), children.end());
            if (const DocNode* meta = element->findChild("meta")) texture->setMeta(asset_xml::readMetaElement(*meta));
            readTextureParams(*element, *texture);
        } else {
            int type = Texture::Diffuse;
            Texture::parseTypeName(element->attribute("type"), type);
            // The lookup inserts a null entry for a type seen for the first time, and the next
            // line fills it; later pages of that type find the texture there.
            texture = legacyTextures[type];
            if (!texture) texture = legacyTextures[type] = addTexture(type);
            texture->setBands(bands());
            texture->setDataType(dataType());
            pages.push_back(element);
        }
        for (const DocNode* page : pages) {
            const std::string member = page->attribute("path");
            if (member.empty()) continue;
            PageHandle handle;
            locate(reader, member, fileSize, path, handle.size, handle.offset);
            handle.state = PageHandle::Stored;
            // A page without an id is page 0, the case in which save() may leave the attribute
            // out. If a number occurs twice for one texture, the later element replaces the
            // earlier.
            const std::uint64_t number = page->attributeVariant("id", Variant::fromInt(0)).toUInt64();
            std::lock_guard<std::mutex> guard(mutex());
            texturePages_[texture->key()][number] = handle;
        }
    }
    moveBuildTextureMeta();
    // Set after everything else is in place, because load() tests this flag without a lock and
    // callers then use the fields at once.
    setLoaded(true);
    // The base class version is called by name so that clearing the flag after a read does not run
    // this class's own handling of a modification.
    Asset::setModified(false, 0);
}

// ---- On-demand reads.

std::shared_ptr<Mesh> MeshModel::readMesh(const MeshHandle& handle) const {
    Timer timer;
    timer.start();
    ZipReader reader;
    reader.open(path(), false);
    if (handle.size == 0) throw file_io_error("Zero mesh size");
    // The member is opened by its recorded position; its name is then taken from the archive and
    // decides the reader: Draco for .drc, PLY for anything else.
    std::istream& member = reader.openMemberAt(handle.offset);
    const std::string name = reader.memberName();
    const MeshModelServices services = meshModelServices();
    const auto& read = filesystem::extensionLower(name) == ".drc" ? services.readDraco : services.readPly;
    auto mesh = std::make_shared<Mesh>();
    // A reader that isn't installed is reported in the same way as one that fails.
    if (!read || !read(*mesh, member, ProgressCallback())) throw file_io_error("Can't read mesh");
    // The container is outside input like any model file: nothing downstream may index out of range.
    mesh->validate();
    std::cout << "loaded mesh in " << timer.elapsed() << " sec" << std::endl;
    return mesh;
}

std::shared_ptr<Mesh> MeshModel::data(bool pin) const {
    const MeshHandle handle = dataHandle();
    // An unsaved or pinned mesh, or an empty handle, is answered from the handle itself, so the
    // result may be null. Only a stored mesh goes on to the archive.
    if (handle.state != MeshHandle::Stored) return handle.value;
    // The lock depends on the model and the member's position, so threads asking for the same
    // member wait for one read instead of each reading it. The model's own mutex stays free during
    // the slow part.
    std::lock_guard<std::mutex> guard(
        globalMutexPool().mutexFor(reinterpret_cast<const char*>(this) + handle.offset));
    // The handle is fetched again because the mesh may have been replaced, or read and pinned,
    // while this thread waited.
    const MeshHandle fresh = dataHandle();
    if (fresh.state != MeshHandle::Stored) return fresh.value;
    {
        std::lock_guard<std::mutex> lock(mutex());
        // The cache doesn't own the mesh: it is shared while some caller still holds it. Once the
        // last holder lets go, an unpinned mesh is read from the archive again.
        if (auto cached = meshCache_.lock()) return cached;
    }
    std::shared_ptr<Mesh> mesh = readMesh(fresh);
    if (pin) const_cast<MeshModel*>(this)->pinMesh(mesh);
    std::lock_guard<std::mutex> lock(mutex());
    meshCache_ = mesh;
    return mesh;
}

shared_buffer MeshModel::readTexturePage(const PageHandle& handle) const {
    // Each read opens its own reader, so reads of different pages share no stream position.
    ZipReader reader;
    reader.open(path(), false);
    if (handle.size == 0) throw file_io_error("Zero texture size");
    reader.openMemberAt(handle.offset);
    std::string bytes;
    reader.readString(bytes, handle.size);
    return shared_buffer(bytes);
}

shared_buffer MeshModel::texturePageData(int key, std::uint64_t page, bool cache) const {
    const PageHandle handle = texturePage(key, page);
    if (handle.state != PageHandle::Stored) return handle.value;
    // Without caching the bytes are read and handed over, and the model keeps nothing. save() uses
    // this so that writing a model does not leave its pages in memory.
    if (!cache) return readTexturePage(handle);
    std::lock_guard<std::mutex> guard(
        globalMutexPool().mutexFor(reinterpret_cast<const char*>(this) + handle.offset));
    // As in data(), the page may have been cached or replaced while waiting for the lock.
    const PageHandle fresh = texturePage(key, page);
    if (fresh.state != PageHandle::Stored) return fresh.value;
    const shared_buffer bytes = readTexturePage(fresh);
    const_cast<MeshModel*>(this)->cacheTexturePage(key, page, bytes);
    return bytes;
}

void MeshModel::setData(const std::shared_ptr<Mesh>& mesh) {
    const auto lock = editLock();
    {
        std::lock_guard<std::mutex> guard(mutex());
        // Position and size are 0 because the mesh has no member yet; the Unsaved state is what
        // makes save() write it. A null mesh is allowed and sets the counts to 0 and the flags to
        // false.
        meshData_ = MeshHandle{mesh, 0, 0, MeshHandle::Unsaved};
        meshCache_ = mesh;
    }
    // The level of detail was built from the previous mesh; the mark makes the next updateLod
    // rebuild it even without force.
    lodDirty_.store(true);
    statistics();
    setModified(true, mesh_model_change::Mesh);
}

void MeshModel::statistics() {
    // For a stored mesh that nobody holds this reads the archive, so it is not a cheap call there.
    const std::shared_ptr<Mesh> mesh = data(false);
    faceCount_.store(mesh ? mesh->faces.size() : 0);
    vertexCount_.store(mesh ? mesh->vertices.size() : 0);
    hasUV_.store(mesh && mesh->hasTexFaces());
    hasVertexColors_.store(mesh && mesh->hasVertexColors());
    hasVertexConfidence_.store(mesh && mesh->hasVertexConfidence());
    hasFaceCameras_.store(mesh && mesh->hasAssignedCameras());
}

// ---- Storing.

void MeshModel::store(const ProgressCallback&) {
    std::string container = path();
    if (container.empty()) {
        const auto owner = frame();
        // Without a path the new folder has to come from the frame, so a model that has neither
        // can't be stored.
        if (!owner) throw null_frame();
        const std::string folder = owner->createFolder("model");
        if (folder.empty()) throw file_io_error("Can't create model folder");
        container = folder + "/model.zip";
        owner->setModifiedSilently(true);
    }
    save(container, ProgressCallback());
}

void MeshModel::save(const std::string& target, const ProgressCallback& progress) {
    // A model never read would be written without its mesh and textures.
    if (!isLoaded()) load(ProgressCallback());
    const auto lock = editLock();
    // Writing is needed for another target, for a modified model, or when the mesh or a page
    // exists only in memory. The last is looked up separately because the modified flag alone does
    // not tell.
    bool write = target != path() || isModified();
    if (!write) {
        write = dataHandle().state == MeshHandle::Unsaved;
        for (const auto& [key, position] : textureKeySet()) {
            (void)position;
            for (std::uint64_t page : texturePageSet(key)) write = write || texturePage(key, page).state == PageHandle::Unsaved;
        }
    }
    if (!write) return;
    {
        SuppressedNotifications quiet(*this);
        stampSaveInfo(*this);
    }
    // Taken after the save information is stamped, so that edits made by the stamp belong to this
    // save. The callback at the end compares the count to see whether anything was edited later.
    const std::uint64_t editsAtWrite = editCount();
    // The handle as it is before writing, kept for the comparison after the commit.
    const MeshHandle meshBefore = dataHandle();
    const MetaData rootMeta = meta();
    const std::string folder = filesystem::parentPath(target);
    filesystem::createDirectory(folder);
    const std::string temporary = SaveCommit::temporaryPath(target);
    filesystem::RemovalList rollback;
    // Any exception before the replacement leaves through this list, which removes the
    // half-written archive; the target has not been touched by then.
    rollback.addFile(temporary);
    ZipWriter writer;
    writer.open(temporary);

    bool meshWritten = false;
    if (data(false)) {
        const std::shared_ptr<Model> record = modelObject(false);
        PlyWriteOptions options;
        options.colors = hasVertexColors();
        options.confidence = hasVertexConfidence();
        options.faceCameras = hasFaceCameras();
        const MeshModelServices services = meshModelServices();
        std::ostream& member = writer.createFile("mesh.ply", true);
        if (!services.writePly || !services.writePly(*record, member, options, progress) || !writer.closeMember())
            throw std::runtime_error("Can't write model: mesh.ply");
        meshWritten = true;
    }

    struct WrittenPage {
        int key;
        std::uint64_t page;
        std::string name;
        PageHandle before;
    };
    std::vector<WrittenPage> written;
    const std::vector<std::shared_ptr<Texture>> list = textures();
    const std::vector<std::string> modelBands = bands();
    // The plain layout can describe only one diffuse texture that uses the model's bands. Two
    // textures, one of another type, or one with bands of its own need the extended layout. A
    // single diffuse texture with an empty band list stays plain, and so does a model without
    // textures.
    bool extended = list.size() >= 2;
    if (list.size() == 1) {
        const std::vector<std::string> own = list.front()->bands();
        extended = list.front()->type() != Texture::Diffuse || (!own.empty() && own != modelBands);
    }
    std::map<int, std::vector<std::pair<std::uint64_t, std::string>>> pageNames;
    for (const auto& texture : list) {
        const std::set<std::uint64_t> pages = texturePageSet(texture->key());
        for (std::uint64_t page : pages) {
            // The handle is taken before the bytes. Should the page change between the two, the
            // comparison after the commit fails and the page stays as it is for the next save,
            // rather than a newer page being taken for written.
            const PageHandle before = texturePage(texture->key(), page);
            const shared_buffer bytes = texturePageData(texture->key(), page, false);
            const ImageFormat format = detectImageFormat(bytes);
            // An empty page or one of unknown format gets neither a member nor an entry in the
            // document.
            if (bytes.empty() || format == ImageFormatNone) continue;
            // The key and the page number are added only where needed to keep names apart. One
            // texture with page 0 gives "texture", the same with pages 0 and 1 gives "texture_0"
            // and "texture_1", and two textures with keys 0 and 3 and one page each give
            // "texture0" and "texture3", each followed by the format's extension.
            std::string name = "texture";
            if (list.size() >= 2) name += std::to_string(texture->key());
            if (page != 0 || pages.size() >= 2) name += "_" + std::to_string(page);
            name += imageFormatExtension(format);
            writer.createFile(name, false);
            writer.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!writer.closeMember()) throw file_io_error("Can't pack file: " + name + " in " + temporary);
            written.push_back({texture->key(), page, name, before});
            pageNames[texture->key()].emplace_back(page, name);
        }
    }

    auto root = makeDocNode("model");
    root->setAttribute("version", extended ? "1.6.0" : "1.2.0");
    if (meshWritten) {
        DocNode* mesh = root->addChild("mesh");
        mesh->setAttribute("path", "mesh.ply");
        if (faceCount() != 0 || vertexCount() != 0) {
            mesh->addChild("faceCount", Variant(static_cast<unsigned long long>(faceCount())));
            mesh->addChild("vertexCount", Variant(static_cast<unsigned long long>(vertexCount())));
            mesh->addChild("hasVertexColors", Variant(hasVertexColors()));
            mesh->addChild("hasVertexConfidence", Variant(hasVertexConfidence()));
            mesh->addChild("hasFaceCameras", Variant(hasFaceCameras()));
            mesh->addChild("hasUV", Variant(hasUV()));
        }
    }
    // A copy, so that merging a texture's metadata below does not change the model's own.
    MetaData documentMeta = rootMeta;
    if (extended) {
        DocNode* element = root->addChild("textures");
        {
            std::lock_guard<std::mutex> guard(mutex());
            // The counter is stored so that it continues from the same value after a load, even
            // when the textures with the highest keys have been removed.
            element->setAttribute("next_id", Variant::fromInt(nextTextureKey_));
        }
        for (const auto& texture : list) {
            DocNode* node = element->addChild("texture");
            node->setAttribute("id", Variant::fromInt(texture->key()));
            node->setAttribute("type", Texture::typeName(texture->type()));
            node->setAttribute("active", Variant(textureKeyOfType(texture->type()) == texture->key()));
            const std::string label = texture->label();
            if (!label.empty()) node->setAttribute("label", label);
            // A texture whose pages were not written has no names here; its element is still
            // written, without page children.
            for (const auto& [page, name] : pageNames[texture->key()]) {
                DocNode* pageNode = node->addChild("page");
                pageNode->setAttribute("path", name);
                if (page != 0 || list.size() >= 2)
                    pageNode->setAttribute("id", Variant(static_cast<unsigned long long>(page)));
            }
            writeTextureParams(*node, *texture);
            asset_xml::writeMetaElement(*node, texture->meta());
        }
    } else if (!list.empty()) {
        for (const auto& [page, name] : pageNames[list.front()->key()]) {
            DocNode* node = root->addChild("texture");
            node->setAttribute("path", name);
            if (page != 0) node->setAttribute("id", Variant(static_cast<unsigned long long>(page)));
        }
        // The plain layout has no element that could hold the texture's own metadata, so it goes
        // into that of the document.
        documentMeta.merge(list.front()->meta());
    }
    const std::string lod = lodPath();
    if (!lod.empty()) {
        DocNode* node = root->addChild("lod");
        // The level of detail stays a file beside the container and is not packed. The relative
        // path keeps the reference valid when the folder is moved as a whole.
        node->setAttribute("path", filesystem::relativePath(lod, folder, true));
        node->setAttribute("dirty", Variant(isLodDirty()));
    }
    writeModelElements(*root);
    asset_xml::writeMetaElement(*root, documentMeta);
    if (!writer.addFile("doc.xml", writeXml(*root), true)) throw file_io_error("Can't pack file: doc.xml in " + temporary);
    writer.close();

    MeshHandle meshAfter;
    if (meshWritten) {
        // The positions are taken from the temporary archive and hold for the target as well,
        // since that very file takes its place.
        writer.stat("mesh.ply", meshAfter.size, meshAfter.offset);
        meshAfter.state = MeshHandle::Stored;
    }
    std::vector<PageHandle> pagesAfter(written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        writer.stat(written[i].name, pagesAfter[i].size, pagesAfter[i].offset);
        pagesAfter[i].state = PageHandle::Stored;
    }
    SaveCommit::replace(target, temporary);
    // The temporary file has become the target, so there is nothing left to remove on failure.
    rollback.clear();
    setPath(target);
    std::vector<std::string> obsolete;
    {
        std::lock_guard<std::mutex> fields(fieldMutex_);
        // A copy of the list as it is now. A file that becomes obsolete later is not in it, and
        // the callback leaves it listed for the next save.
        obsolete = obsoleteFiles_;
    }
    for (const std::string& file : obsolete) SaveCommit::removeFileLater(file, folder);

    // The callback holds the model weakly: it neither keeps the model alive until the commit nor
    // touches it once it is gone.
    std::weak_ptr<MeshModel> weak = sharedAs<MeshModel>();
    SaveCommit::runAfterCommit([weak, meshWritten, meshBefore, meshAfter, written, pagesAfter, editsAtWrite, obsolete] {
        const auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> guard(self->mutex());
            // What changed since the write stays as it is: it belongs to the next save.
            if (meshWritten && sameMesh(self->meshData_, meshBefore)) self->meshData_ = meshAfter;
            for (std::size_t i = 0; i < written.size(); ++i) {
                // The texture may have been removed since the write; it must not come back through
                // an insertion, so find is used here instead of the index operator.
                auto pages = self->texturePages_.find(written[i].key);
                if (pages == self->texturePages_.end()) continue;
                auto page = pages->second.find(written[i].page);
                if (page != pages->second.end() && samePage(page->second, written[i].before))
                    page->second = pagesAfter[i];
            }
        }
        {
            std::lock_guard<std::mutex> fields(self->fieldMutex_);
            self->tempFiles_.clear();
            for (const std::string& file : obsolete)
                self->obsoleteFiles_.erase(std::remove(self->obsoleteFiles_.begin(), self->obsoleteFiles_.end(), file),
                                           self->obsoleteFiles_.end());
        }
        // The model counts as unmodified only if nothing was edited since the write began. If the
        // count was 7 then and is 8 now, the flag stays set and the next save writes again.
        if (self->editCount() == editsAtWrite) self->Asset::setModified(false, 0);
    });
}

// ---- Level of detail.

void MeshModel::updateLod(const oriented_bbox3<double>& region, bool force, const ProgressCallback& progress) {
    // An existing level of detail that matches the mesh is kept unless the caller forces a
    // rebuild.
    if (!lodPath().empty() && !isLodDirty() && !force) return;
    const std::string container = path();
    // The file is placed beside the container, so a model that has never been stored has no place
    // for it.
    if (container.empty()) return;
    const MeshModelServices services = meshModelServices();
    // Without a builder the model keeps what it has.
    if (!services.buildLevelOfDetail) return;
    const auto lock = editLock();
    filesystem::RemovalList temporary;
    std::string created;
    const std::shared_ptr<Mesh> mesh = data(false);
    if (mesh && !mesh->faces.empty()) {
        const std::string folder = filesystem::parentPath(container);
        const std::string stem = filesystem::stem(container);
        // For model.zip the names tried are model0.tls, model1.tls and so on. Creating the file
        // claims the name, and the level of detail in use keeps its own file while the new one is
        // built.
        for (int n = 0;; ++n) {
            const std::string candidate = folder + "/" + stem + std::to_string(n) + ".tls";
            if (filesystem::createFile(candidate)) {
                created = candidate;
                break;
            }
        }
        // Removes the new file if the builder fails or throws; success clears the list and keeps
        // it.
        temporary.addFile(created);
        if (services.buildLevelOfDetail(sharedAs<MeshModel>(), created, region, progress))
            temporary.clear();
        else
            created.clear();
    }
    {
        std::lock_guard<std::mutex> fields(fieldMutex_);
        // The old file is only noted here, because the document on disk may still name it; save()
        // has it removed once a new document is in place.
        if (!lodPath_.empty()) obsoleteFiles_.push_back(lodPath_);
        if (!created.empty()) tempFiles_.push_back(created);
        // Empty when the mesh has no faces or the builder failed. Although the dirty mark is
        // cleared below, the empty path makes the next updateLod try again.
        lodPath_ = created;
    }
    lodDirty_.store(false);
    setModified(true, mesh_model_change::Lod);
}

void MeshModel::updateBlockLod(const ProgressCallback& progress) {
    updateLod(blockRegion(), false, progress);
}

// ---- Copies.

std::shared_ptr<Asset> MeshModel::copy(const std::shared_ptr<Frame>& target, key_t key, const ProgressCallback& progress) {
    if (!target) throw null_frame();
    const std::string folder = target->createFolder("model");
    std::shared_ptr<MeshModel> result;
    try {
        // If the target frame provides no folder, the copy is made without a container of its own.
        result = folder.empty() ? copyModel(false) : copyToContainer(folder + "/model.zip", progress);
        // copyToContainer returns null when the level of detail can't be copied; it becomes an
        // exception here, so both kinds of failure go through the same cleanup.
        if (!result) throw null_model();
    } catch (...) {
        if (!folder.empty()) filesystem::removeEmptyFolder(folder);
        throw;
    }
    // The copy enters the target frame only once it is complete, so a failure above leaves the
    // frame's assets unchanged.
    if (key == kNoKey)
        target->setAsset(object_type::MeshModel, result);
    else
        target->setAssetByKey(object_type::MeshModel, key, result);
    if (!folder.empty()) target->addCreatedFolder(folder);
    progress.progress(100);
    return result;
}

std::shared_ptr<MeshModel> MeshModel::copyToContainer(const std::string& target, const ProgressCallback& progress) {
    if (!isLoaded()) load(ProgressCallback());
    auto copy = blankCopy();
    // The total weighs the progress by bytes: mesh, textures and level of detail share the first
    // 80 percent, and the save takes the rest. With 600, 300 and 100 bytes the steps end at 48, 72
    // and 80.
    std::uint64_t total = meshDataSize() + lodSize();
    for (const auto& [key, position] : textureKeySet()) {
        (void)position;
        for (std::uint64_t page : texturePageSet(key)) {
            const PageHandle handle = texturePage(key, page);
            // A stored page counts with its recorded size, so nothing is read just to add up the
            // total.
            total += handle.state != PageHandle::Stored ? handle.value.size() : handle.size;
        }
    }
    // Keeps the divisions below defined for a model without any data.
    if (total == 0) total = 1;
    std::uint64_t done = 0;
    if (const std::shared_ptr<Mesh> mesh = data(false)) {
        copy->installMeshCopy(mesh);
        done += meshDataSize();
        progress.progress(double(done) * 80.0 / double(total));
    }
    copyTexturesInto(*copy, false, [&](std::uint64_t bytes) {
        done += bytes;
        progress.progress(double(done) * 80.0 / double(total));
    });
    const std::string folder = filesystem::parentPath(target);
    filesystem::createDirectory(folder);
    // Removes the copied level of detail on each early exit, the null return included, until the
    // list is cleared at the end.
    filesystem::RemovalList temporary;
    const std::string lod = lodPath();
    if (!lod.empty()) {
        const std::string lodCopy = folder + "/" + filesystem::stem(target) + ".tls";
        temporary.addFile(lodCopy);
        ProgressAdaptor share(progress, double(done) * 80.0 / double(total),
                              double(done + lodSize()) * 80.0 / double(total));
        if (!filesystem::copyFile(lod, lodCopy, share)) return nullptr;
        std::lock_guard<std::mutex> fields(copy->fieldMutex_);
        copy->lodPath_ = lodCopy;
        copy->lodDirty_.store(isLodDirty());
    }
    {
        ProgressAdaptor share(progress, 80, 100);
        copy->save(target, share);
    }
    // The result is a new model loaded from the written container, so it starts with positions in
    // the archive instead of the mesh and pages that the working copy holds in memory. The load
    // also shows that the container can be opened before the copied files are kept.
    auto result = std::make_shared<MeshModel>(target);
    result->load(ProgressCallback());
    temporary.clear();
    return result;
}
