/*
 * Keeps the corner lists found on the photos in a map by camera key, copies them to other frames
 * and converts them to and from XML. The simple accessors take the asset's mutex for one map
 * operation. clone and writeXml build on them: they take a snapshot of the keys, then fetch the
 * lists one by one, so an entry removed in between is skipped. Lists are handed out as shared
 * pointers, so a caller who edits one changes the board itself.
 */
#include "document/chessboard.h"

#include <locale>
#include <sstream>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "document/frame.h"

Chessboard::Chessboard() : Asset(object_type::Chessboard) {
    setLoaded(true);
    setModified(true, 0);
}

Chessboard::~Chessboard() = default;

bool Chessboard::hasProjections(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    // Tests for the entry alone: a key stored with a null list counts here, while projections()
    // returns null for it.
    return projections_.count(cameraKey) != 0;
}

std::shared_ptr<Chessboard::Projections> Chessboard::projections(key_t cameraKey) const {
    std::lock_guard<std::mutex> lock(mutex());
    const auto found = projections_.find(cameraKey);
    return found == projections_.end() ? nullptr : found->second;
}

void Chessboard::setProjections(key_t cameraKey, const std::shared_ptr<Projections>& projections) {
    std::lock_guard<std::mutex> lock(mutex());
    projections_[cameraKey] = projections;
}

void Chessboard::removeProjections(key_t cameraKey) {
    std::lock_guard<std::mutex> lock(mutex());
    projections_.erase(cameraKey);
}

KeySet Chessboard::cameraKeys() const {
    std::lock_guard<std::mutex> lock(mutex());
    KeySet keys;
    for (const auto& entry : projections_) keys.insert(entry.first);
    return keys;
}

void Chessboard::clear() {
    std::lock_guard<std::mutex> lock(mutex());
    projections_.clear();
}

std::shared_ptr<Chessboard> Chessboard::clone() const {
    auto result = std::make_shared<Chessboard>();
    // The mutex must not be held around this loop, because cameraKeys, projections and
    // setProjections lock for themselves and std::mutex is not recursive.
    for (key_t key : cameraKeys())
        if (const std::shared_ptr<Projections> list = projections(key))
            result->setProjections(key, std::make_shared<Projections>(*list));
    return result;
}

std::shared_ptr<Asset> Chessboard::copy(const std::shared_ptr<Frame>& target, key_t key,
                                        const ProgressCallback& progress) {
    if (!target) throw null_frame();
    const std::shared_ptr<Chessboard> result = clone();
    // Key -1 selects the call that takes no key; other keys are passed on as given.
    if (key == -1)
        target->setChessboard(result);
    else
        target->setChessboardByKey(key, result);
    progress.progress(100);
    return result;
}

void Chessboard::removeCameras(const KeySet& cameraKeys, const ProgressCallback&) {
    std::lock_guard<std::mutex> lock(mutex());
    // erase returns the following iterator, so the loop header has no increment; advancing an
    // erased iterator would be undefined.
    for (auto it = projections_.begin(); it != projections_.end();)
        it = cameraKeys.count(it->first) ? projections_.erase(it) : std::next(it);
}

void Chessboard::readXml(const DocNode& element) {
    for (const DocNode* child : element.children()) {
        if (child->name() != "projections") continue;
        // A missing attribute reads as -1, so a camera_id written as -1 is refused too.
        const int camera = child->attributeVariant("camera_id", Variant(-1)).toInt32();
        if (camera == -1) throw std::runtime_error("Missing camera id");
        auto list = std::make_shared<Projections>();
        for (const DocNode* corner : child->children()) {
            if (corner->name() != "corner") continue;
            Projection p;
            // An absent attribute leaves the default of Projection: 0 for a coordinate, true for
            // valid. The board point's z has no attribute and stays 0.
            if (corner->hasAttribute("img_x")) p.imagePoint.x = corner->attributeVariant("img_x").toDouble();
            if (corner->hasAttribute("img_y")) p.imagePoint.y = corner->attributeVariant("img_y").toDouble();
            if (corner->hasAttribute("obj_x")) p.objectPoint.x = corner->attributeVariant("obj_x").toDouble();
            if (corner->hasAttribute("obj_y")) p.objectPoint.y = corner->attributeVariant("obj_y").toDouble();
            if (corner->hasAttribute("valid")) p.valid = corner->attributeVariant("valid").toBool();
            list->push_back(p);
        }
        // A second element for the same camera replaces the list read from the first.
        setProjections(camera, list);
    }
}

void Chessboard::writeXml(DocNode& element) const {
    std::ostringstream text;
    // The classic locale fixes the decimal point, whatever global locale the program runs under.
    text.imbue(std::locale::classic());
    text.setf(std::ios::fixed);
    text.precision(2);
    const auto fixed2 = [&text](double value) {
        // Empties the buffer between values; the locale, fixed format and precision stay set.
        // 12.3456 gives 12.35, so a saved corner keeps two decimals.
        text.str(std::string());
        text << value;
        return text.str();
    };
    for (key_t key : cameraKeys()) {
        const std::shared_ptr<Projections> list = projections(key);
        // An entry without a list is not written, so it is gone after the document is read again.
        if (!list) continue;
        DocNode* node = element.addChild("projections");
        node->setAttribute("camera_id", std::to_string(key));
        for (const Projection& p : *list) {
            DocNode* corner = node->addChild("corner");
            corner->setAttribute("img_x", fixed2(p.imagePoint.x));
            corner->setAttribute("img_y", fixed2(p.imagePoint.y));
            corner->setAttribute("obj_x", fixed2(p.objectPoint.x));
            corner->setAttribute("obj_y", fixed2(p.objectPoint.y));
            corner->setAttribute("valid", p.valid ? "true" : "false");
        }
    }
}
