// The textures of a mesh model and their pages: creation with keys unique within the model, the current
// texture and the active texture of each type, the page maps, removal and the texture element forms of
// the container document.

#include <stdexcept>

#include "core/exceptions.h"
#include "core/text_forms.h"
#include "document/chunk.h"
#include "document/mesh_model.h"
#include "document/texture.h"
#include "image/formats/image_tags.h"
#include "image/image_io.h"

// Textures live in a list with an index from key to position, while page bytes live in separate
// maps by texture key and page. Edits of the list and the pages take the edit lock first, then the
// model mutex for a short block, and call setModified once the mutex is free. Page calls that take
// a type resolve it with activeTexture and go on with the by-key calls. Exporting decodes the
// stored bytes, converts them and encodes them again, unless they can be handed out unchanged.
shared_buffer encodeTexturePage(const any_image& image, int format) {
    if (image.empty()) throw empty_image();
    // A caller that names no format gets TIFF as well, in tiles of 256 by 256. An image of 1000 by
    // 600 pixels is stored as 4 by 3 tiles, so a reader can decode one part without the rest.
    if (format == ImageFormatNone || format == ImageFormatTIFF) {
        ImageTagMap options;
        options[ImageTag::TileWidth] = Variant::fromInt(256);
        options[ImageTag::TileHeight] = Variant::fromInt(256);
        options[ImageTag::Compression] = Variant::fromInt(8);
        // In TIFF, predictor 3 is the floating-point one and 2 is horizontal differencing for
        // integers, so the choice follows the sample type. Other sample types set no predictor.
        if (image.type == DT_FLOAT16 || image.type == DT_FLOAT32 || image.type == DT_FLOAT64)
            options[ImageTag::Predictor] = Variant::fromInt(3);
        else if (image.type == DT_UINT8 || image.type == DT_UINT16 || image.type == DT_UINT32)
            options[ImageTag::Predictor] = Variant::fromInt(2);
        return compressImage(image, ImageFormatTIFF, options);
    }
    return compressImage(image, static_cast<ImageFormat>(format));
}

// ---- Creation and lookup.

std::shared_ptr<Texture> MeshModel::createTexture(int key, int type, const std::shared_ptr<Texture>& templateTexture) {
    const auto lock = editLock();
    // shared_from_this needs a model already owned by a shared_ptr, so textures cannot be created
    // from the model's constructor.
    const std::shared_ptr<MeshModel> self = std::static_pointer_cast<MeshModel>(shared_from_this());
    auto texture = std::make_shared<Texture>(self, key);
    texture->setType(type);
    // The copy comes after setType, so whatever copyFrom carries over wins over the type argument.
    // The texture is filled before it is listed, and other threads do not find it half set.
    if (templateTexture) texture->copyFrom(*templateTexture);
    {
        std::lock_guard<std::mutex> guard(mutex());
        // The check precedes every change to the lists, so a duplicate key throws and leaves them
        // as they were.
        if (textureIndex_.count(key)) throw std::runtime_error("Duplicate element keys not allowed");
        // The position is the size before the push: the third texture gets 2. Swapping these two
        // lines would shift it by one.
        textureIndex_[key] = textures_.size();
        textures_.push_back(texture);
        // An explicit key can move the counter forward but never back: with 3 as the next key, key
        // 10 makes it 11 and key 1 leaves it at 3.
        nextTextureKey_ = std::max(nextTextureKey_, key + 1);
        // An active key that names no texture, such as the -1 left by a removal, passes to the new
        // texture. A valid one stays.
        if (!textureIndex_.count(activeTextureKey_.load())) activeTextureKey_.store(key);
        if (!textureKeys_.count(type)) textureKeys_[type] = key;
    }
    setModified(true, mesh_model_change::Textures);
    return texture;
}

std::shared_ptr<Texture> MeshModel::addTexture(int type) {
    int key;
    {
        std::lock_guard<std::mutex> guard(mutex());
        // The key is only read here; createTexture advances the counter when it inserts. The mutex
        // must be free by then, because createTexture locks it again.
        key = nextTextureKey_;
    }
    return createTexture(key, type, nullptr);
}

std::shared_ptr<Texture> MeshModel::addTextureLike(const std::shared_ptr<Texture>& templateTexture) {
    int key;
    {
        std::lock_guard<std::mutex> guard(mutex());
        key = nextTextureKey_;
    }
    return createTexture(key, templateTexture ? templateTexture->type() : Texture::Diffuse, templateTexture);
}

std::vector<std::shared_ptr<Texture>> MeshModel::textures() const {
    std::lock_guard<std::mutex> guard(mutex());
    // Callers get a copy of the list, so they can walk it without the mutex, and their pointers
    // keep textures alive that are removed meanwhile.
    return textures_;
}

std::shared_ptr<Texture> MeshModel::textureByKey(int key) const {
    std::lock_guard<std::mutex> guard(mutex());
    const auto found = textureIndex_.find(key);
    return found == textureIndex_.end() ? nullptr : textures_[found->second];
}

std::map<int, std::uint64_t> MeshModel::textureKeySet() const {
    std::lock_guard<std::mutex> guard(mutex());
    return textureIndex_;
}

std::vector<std::shared_ptr<Texture>> MeshModel::texturesOfType(int type) const {
    std::vector<std::shared_ptr<Texture>> result;
    // The list order is kept, and activeTexture relies on it when it takes the first texture of a
    // type.
    for (const auto& texture : textures())
        if (texture->type() == type) result.push_back(texture);
    return result;
}

std::set<int> MeshModel::textureKeysOfType(int type) const {
    std::set<int> result;
    for (const auto& texture : texturesOfType(type)) result.insert(texture->key());
    return result;
}

std::shared_ptr<Texture> MeshModel::currentTexture() const {
    std::lock_guard<std::mutex> guard(mutex());
    const auto found = textureIndex_.find(activeTextureKey_.load());
    // The active key may name no texture, since the setters store it unchecked; the first texture
    // then stands in.
    if (found != textureIndex_.end()) return textures_[found->second];
    return textures_.empty() ? nullptr : textures_.front();
}

std::shared_ptr<Texture> MeshModel::activeTexture(int type) const {
    const auto current = currentTexture();
    // The current texture wins over list order. With A of type 1, then B and C of type 2, and C
    // current, type 2 gives C and type 1 gives A; with A current, type 2 gives B.
    if (current && current->type() == type) return current;
    const auto ofType = texturesOfType(type);
    return ofType.empty() ? nullptr : ofType.front();
}

int MeshModel::textureKeyOfType(int type) const {
    std::lock_guard<std::mutex> guard(mutex());
    const auto found = textureKeys_.find(type);
    // A key other than -1 does not prove that the texture exists, because setActiveTexture records
    // keys without looking them up.
    return found == textureKeys_.end() ? -1 : found->second;
}

void MeshModel::setActiveTexture(int type, int key) {
    const auto lock = editLock();
    {
        std::lock_guard<std::mutex> guard(mutex());
        // Only the diffuse type moves the model's current texture; for other types just the key
        // recorded for the type changes.
        if (type == Texture::Diffuse) activeTextureKey_.store(key);
        textureKeys_[type] = key;
    }
    setModified(true, mesh_model_change::ActiveTexture);
}

void MeshModel::setActiveTextureKey(int key) {
    const auto lock = editLock();
    // The key is atomic, so this store needs no mutex.
    activeTextureKey_.store(key);
    setModified(true, mesh_model_change::ActiveTexture);
}

int MeshModel::activeTextureKey() const {
    return activeTextureKey_.load();
}

// ---- Pages.

void MeshModel::setTexturePage(int key, std::uint64_t page, const shared_buffer& bytes) {
    const auto lock = editLock();
    {
        std::lock_guard<std::mutex> guard(mutex());
        PageHandle handle;
        handle.value = bytes;
        // A fresh handle replaces the old one whole, including its state. The key need not belong
        // to a texture yet; the bytes are kept, but no page signal is sent.
        texturePages_[key][page] = handle;
        lodDirty_.store(true);
    }
    const auto texture = textureByKey(key);
    // This runs after the mutex is released, so listeners can call back into the model. A texture
    // whose flag is set sends no page signal, though the model is still marked modified.
    if (texture && !texture->flag()) Texture::pagesChanged.emit(texture.get(), std::set<std::uint64_t>{page});
    setModified(true, mesh_model_change::Textures);
}

void MeshModel::setActiveTexturePage(std::uint64_t page, const shared_buffer& bytes, int type) {
    // addTexture and setTexturePage take the edit lock again while it is held here, so it must
    // stay re-enterable by the same thread.
    const auto lock = editLock();
    auto texture = activeTexture(type);
    if (!texture) texture = addTexture(type);
    setTexturePage(texture->key(), page, bytes);
}

PageHandle MeshModel::texturePage(int key, std::uint64_t page) const {
    std::lock_guard<std::mutex> guard(mutex());
    const auto pages = texturePages_.find(key);
    if (pages == texturePages_.end()) return PageHandle();
    const auto found = pages->second.find(page);
    return found == pages->second.end() ? PageHandle() : found->second;
}

// Filling in a page's bytes is not an edit: it takes no edit lock and does not mark the model
// modified.
void MeshModel::cacheTexturePage(int key, std::uint64_t page, const shared_buffer& bytes) {
    std::lock_guard<std::mutex> guard(mutex());
    const auto pages = texturePages_.find(key);
    if (pages == texturePages_.end()) return;
    const auto found = pages->second.find(page);
    // Bytes that arrive late are dropped if the page was removed meanwhile or is no longer in the
    // Stored state, so a removed page does not come back.
    if (found == pages->second.end() || found->second.state != PageHandle::Stored) return;
    found->second.value = bytes;
    found->second.state = PageHandle::Loaded;
}

std::uint64_t MeshModel::texturePageCount(int key) const {
    std::lock_guard<std::mutex> guard(mutex());
    const auto pages = texturePages_.find(key);
    return pages == texturePages_.end() ? 0 : pages->second.size();
}

bool MeshModel::hasTexturePage(int key, std::uint64_t page) const {
    std::lock_guard<std::mutex> guard(mutex());
    const auto pages = texturePages_.find(key);
    return pages != texturePages_.end() && pages->second.count(page) != 0;
}

std::set<std::uint64_t> MeshModel::texturePageSet(int key) const {
    std::set<std::uint64_t> result;
    std::lock_guard<std::mutex> guard(mutex());
    const auto pages = texturePages_.find(key);
    if (pages != texturePages_.end())
        for (const auto& entry : pages->second) result.insert(entry.first);
    return result;
}

std::uint64_t MeshModel::activeTexturePageCount(int type) const {
    const auto texture = activeTexture(type);
    return texture ? texturePageCount(texture->key()) : 0;
}

bool MeshModel::hasActiveTexturePage(std::uint64_t page, int type) const {
    const auto texture = activeTexture(type);
    return texture && hasTexturePage(texture->key(), page);
}

bool MeshModel::hasTexture(int type) const {
    const auto texture = activeTexture(type);
    return texture && hasTexturePages(texture->key());
}

std::set<std::uint64_t> MeshModel::activeTexturePageSet(int type) const {
    const auto texture = activeTexture(type);
    return texture ? texturePageSet(texture->key()) : std::set<std::uint64_t>();
}

void MeshModel::removeTexturePages(int key, const std::set<std::uint64_t>& pages) {
    const auto lock = editLock();
    {
        std::lock_guard<std::mutex> guard(mutex());
        const auto found = texturePages_.find(key);
        // A key without a page map ends here, with no signal and no modified mark.
        if (found == texturePages_.end()) return;
        for (std::uint64_t page : pages) found->second.erase(page);
        lodDirty_.store(true);
    }
    // Listeners run without the model mutex, so that they may ask the model about its pages.
    const auto texture = textureByKey(key);
    if (texture && !texture->flag()) Texture::pagesChanged.emit(texture.get(), pages);
    setModified(true, mesh_model_change::Textures);
}

void MeshModel::removeTexturePage(int key, std::uint64_t page) {
    removeTexturePages(key, std::set<std::uint64_t>{page});
}

void MeshModel::removeActiveTexturePage(std::uint64_t page, int type) {
    if (const auto texture = activeTexture(type)) removeTexturePage(texture->key(), page);
}

void MeshModel::removeAllTexturePages(int key) {
    removeTexturePages(key, texturePageSet(key));
}

void MeshModel::removeTextures(const std::set<int>& keys) {
    if (keys.empty()) return;
    const auto lock = editLock();
    std::vector<std::shared_ptr<Texture>> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex());
        if (textures_.empty()) return;
        bool removedActive = false;
        std::vector<std::shared_ptr<Texture>> kept;
        // Positions shift when textures go, so the index is rebuilt along with the list. Removing
        // key 5 from keys 4, 5, 6 leaves 4 at position 0 and 6 at position 1.
        std::map<int, std::uint64_t> index;
        for (const auto& texture : textures_) {
            if (keys.count(texture->key())) {
                dropped.push_back(texture);
                removedActive = removedActive || texture->key() == activeTextureKey_.load();
                continue;
            }
            index[texture->key()] = kept.size();
            kept.push_back(texture);
        }
        textures_.swap(kept);
        textureIndex_.swap(index);
        // With -1, currentTexture falls back to the first remaining texture. The next free key is
        // not lowered, so addTexture does not reuse the removed keys.
        if (removedActive) activeTextureKey_.store(-1);
        for (int key : keys) texturePages_.erase(key);
        // A type whose recorded key goes loses its entry, and textureKeyOfType gives -1 for it
        // until a texture of that type is created or set active. erase returns the next iterator,
        // which keeps the loop valid.
        for (auto it = textureKeys_.begin(); it != textureKeys_.end();)
            it = keys.count(it->second) ? textureKeys_.erase(it) : std::next(it);
        lodDirty_.store(true);
    }
    // The list's references are let go only here, after the mutex is released. A texture
    // destructor that locked the model mutex inside the block above would deadlock.
    dropped.clear();
    setModified(true, mesh_model_change::Textures);
}

void MeshModel::removeTexture(int key) {
    removeTextures(std::set<int>{key});
}

void MeshModel::removeTexturesOfType(int type) {
    removeTextures(textureKeysOfType(type));
}

void MeshModel::removeTextures() {
    const auto lock = editLock();
    std::vector<std::shared_ptr<Texture>> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex());
        if (textures_.empty()) return;
        dropped.swap(textures_);
        textureIndex_.clear();
        texturePages_.clear();
        // Keys start again at 0, which relies on the page maps being cleared in the same block;
        // leftover pages would attach to the next texture with their key.
        nextTextureKey_ = 0;
        activeTextureKey_.store(-1);
        lodDirty_.store(true);
    }
    dropped.clear();
    MetaData copy = meta();
    copy.removeGroup("atlas");
    copy.removeGroup("BuildTexture");
    setMeta(copy);
    setModified(true, mesh_model_change::Textures);
}

MeshModel::PageScale MeshModel::pageScale(int page) const {
    // Page scales have a mutex of their own, apart from the one that guards the page maps.
    std::lock_guard<std::mutex> lock(fieldMutex_);
    const auto found = pageScales_.find(page);
    return found == pageScales_.end() ? PageScale() : found->second;
}

void MeshModel::setPageScale(int page, const PageScale& scale) {
    std::lock_guard<std::mutex> lock(fieldMutex_);
    pageScales_[page] = scale;
}

// ---- Document forms.

void MeshModel::writeTextureParams(DocNode& element, const Texture& texture) {
    const int type = texture.dataType();
    const std::vector<std::string> bands = texture.bands();
    if (type == 0 && bands.empty()) return;
    DocNode* params = element.addChild("params");
    if (type != 0) params->addChild("dataType", formatDataTypeName(static_cast<DataType>(type)));
    if (!bands.empty()) {
        DocNode* list = params->addChild("bands");
        for (const std::string& band : bands) {
            // A band without a label still gets its node, so count and order survive: "red", "",
            // "blue" gives three nodes, the second without an attribute.
            DocNode* node = list->addChild("band");
            if (!band.empty()) node->setAttribute("label", band);
        }
    }
}

void MeshModel::readTextureParams(const DocNode& element, Texture& texture) {
    const DocNode* params = element.findChild("params");
    // An absent element leaves the texture's values as they are, which matches the writer leaving
    // out data type 0 and empty band lists.
    if (!params) return;
    if (const DocNode* type = params->findChild("dataType")) {
        DataType parsed = DT_UNDEFINED;
        parseDataTypeName(type->text(), parsed);
        texture.setDataType(parsed);
    }
    if (const DocNode* list = params->findChild("bands")) {
        std::vector<std::string> bands;
        for (const DocNode* band : list->findChildren("band")) bands.push_back(band->attribute("label"));
        texture.setBands(bands);
    }
}

// ---- Export conversions.

any_image MeshModel::applyRasterTransform(const shared_buffer& bytes, int mode, bool keepAlpha) const {
    ImageTagMap metadata;
    any_image image = decompressImage(bytes, ChannelLayout(), DT_UNDEFINED, metadata);
    // Alpha goes before the raster transform, which therefore sees only the remaining channels.
    if (!keepAlpha && image.has(ChannelRole::A)) {
        ChannelLayout layout = image.layout();
        layout.removeAlpha();
        image = image.convertTo(layout, image.type, false);
    }
    // Without a chunk the mode has no effect and the decoded image is returned. With one, the
    // service must be registered, even for mode 0.
    if (const auto owner = chunk()) {
        const MeshModelServices services = meshModelServices();
        if (!services.rasterTransform) throw std::runtime_error("Unsupported raster transform");
        image = services.rasterTransform(*owner, image, mode);
    }
    return image;
}

shared_buffer MeshModel::exportTextureImage(const shared_buffer& bytes, int mode, bool keepAlpha, int format) const {
    // Bytes that need no conversion are exported as they are stored. (The chunk's band formula, which
    // would ask for a conversion too, cannot be read from the chunk yet.)
    if (format == detectImageFormat(bytes) && mode == 0 && keepAlpha) return bytes;
    return compressImage(applyRasterTransform(bytes, mode, keepAlpha), static_cast<ImageFormat>(format));
}

any_image MeshModel::displayImage(const shared_buffer& bytes) const {
    ImageTagMap metadata;
    const any_image image = decompressImage(bytes, ChannelLayout(), DT_UNDEFINED, metadata);
    const auto owner = chunk();
    return owner ? owner->displayImageWithAlpha(image) : image;
}
