/*
 * Provides a small in-process point cloud store that can be registered as the backend behind the
 * editor and selection interfaces. Opening a tile copies its cloud from a shared memory object,
 * the tile's own bytes or a file into an Editor, and changes stay in that copy until flush sends
 * them back to the same place. The byte form written by Cloud::serialize is read back by
 * Cloud::parse, so the two must change together. Selections are sets of node and point numbers
 * checked against their own copy of a cloud, so they don't follow later edits.
 */
#include "point_cloud_test_store.h"

#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "core/utf8_fstream.h"
#include "document/save_commit.h"

namespace test_store {

namespace {

// Has no terminating zero, so its users must pass the length 4 explicitly.
const char kMagic[4] = {'T', 'O', 'C', '3'};

// Copies the object's bytes as they lie in memory, so T must be trivially copyable, and the output
// depends on the platform's byte order and struct layout.
template <class T>
void put(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Writes a 32-bit element count, then the raw elements. An empty vector is just a zero count,
// which Reader::getVector turns back into an empty vector.
template <class T>
void putVector(std::string& out, const std::vector<T>& values) {
    put(out, static_cast<std::uint32_t>(values.size()));
    if (!values.empty()) out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// Sequential reader for what put and putVector write. It keeps a reference to the string, which
// must outlive it.
class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}
    template <class T>
    T get() {
        T value;
        need(sizeof value);
        std::memcpy(&value, bytes_.data() + at_, sizeof value);
        at_ += sizeof value;
        return value;
    }
    template <class T>
    std::vector<T> getVector() {
        const auto count = get<std::uint32_t>();
        // Checked before the vector is allocated, so a damaged count ends in an exception instead
        // of a huge allocation. The product is taken in 64 bits so that it can't wrap.
        need(static_cast<std::uint64_t>(count) * sizeof(T));
        std::vector<T> values(count);
        if (count) std::memcpy(values.data(), bytes_.data() + at_, count * sizeof(T));
        at_ += count * sizeof(T);
        return values;
    }
    bool atEnd() const { return at_ == bytes_.size(); }

private:
    void need(std::uint64_t n) const {
        // at_ only advances after a successful check, so it never passes the size and the
        // subtraction can't wrap. Comparing at_ + n with the size instead could overflow.
        if (n > bytes_.size() - at_) throw std::runtime_error("Can't open point cloud");
    }
    const std::string& bytes_;
    std::size_t at_ = 0;
};

// Works on a private copy of the cloud. The backend is held by reference and the tile by plain
// pointer, so both must outlive the editor's use of them.
class Editor : public PointCloudEditor {
public:
    Editor(Backend& backend, PointCloudTile* tile, std::string path, Cloud cloud, bool readOnly,
           std::shared_ptr<MemoryStore> memory)
        : backend_(backend), tile_(tile), path_(std::move(path)), cloud_(std::move(cloud)), readOnly_(readOnly),
          memory_(std::move(memory)) {
        // Must read the member cloud_, as the parameter has already been moved from. The index is
        // built once and stays valid because writeNode changes points, never the tree.
        index_ = cloud_.index();
    }

    bool readOnly() const override { return readOnly_; }
    const PointCloudLayout& layout() const override { return cloud_.layout; }
    const PointCloudIndex& index() const override { return index_; }
    double gridSize() const override { return cloud_.grid; }
    // With three nodes the offsets are 3, 2 and 1 for nodes 0, 1 and 2.
    std::uint64_t nodeOffset(std::uint32_t node) const override {
        // Later nodes first, so that sorting by offset visibly reorders.
        return cloud_.nodes.size() - node;
    }
    void readNodeAttributes(std::uint32_t node, PointCloudIndex::NodeData& data) override {
        if (node >= cloud_.nodes.size()) throw std::runtime_error("Can't read point cloud: invalid node");
        const Node& n = cloud_.nodes[node];
        data.node = node;
        data.bounds = index_.nodeBox(node);
        data.points = n.points;
        data.returnNumber = n.returnNumber;
        data.returnCount = n.returnCount;
        data.scanAngle = n.scanAngle;
    }
    PointCloudAttributeRanges nodeAttributeRanges(std::uint32_t node) override {
        if (node >= cloud_.nodes.size()) throw std::runtime_error("Can't read point cloud: invalid node");
        const Node& n = cloud_.nodes[node];
        PointCloudAttributeRanges ranges;
        for (std::size_t i = 0; i < n.points.size(); ++i) {
            // Points with the top bit of classByte set don't widen the ranges; 0x83 in sampleCloud
            // is such a point.
            if (n.points[i].classByte & 0x80) continue;
            // An attribute counts only if it has one value per point. An empty array means the
            // node lacks it, and its range stays as constructed.
            if (n.intensity.size() == n.points.size()) ranges.intensity.add(n.intensity[i]);
            if (n.sourceId.size() == n.points.size()) ranges.sourceId.add(n.sourceId[i]);
            if (n.timestamp.size() == n.points.size()) ranges.timestamp.add(n.timestamp[i]);
            if (n.rowIndex.size() == n.points.size()) ranges.rowIndex.add(n.rowIndex[i]);
            if (n.columnIndex.size() == n.points.size()) ranges.columnIndex.add(n.columnIndex[i]);
        }
        return ranges;
    }
    void writeNode(const PointCloudIndex::NodeData& data) override {
        if (readOnly_) throw std::runtime_error("Can't write point cloud: read-only mode");
        if (data.node >= cloud_.nodes.size()) throw std::runtime_error("Can't write point cloud: invalid node");
        Node& n = cloud_.nodes[data.node];
        // The other attribute arrays are matched to points by position and aren't replaced here,
        // so the count has to stay the same.
        if (n.points.size() != data.points.size()) throw std::runtime_error("Can't write point cloud: wrong point count");
        // Numbers start at 1 and count only writes that passed the checks above. With failWriteAt
        // at 2, the second write throws and leaves the node unchanged, while a retry is number 3
        // and goes through.
        const int number = ++backend_.writes;
        if (backend_.failWriteAt.load() == number) throw std::runtime_error("Can't write point cloud");
        n.points = data.points;
        dirty_ = true;
    }
    void flush() override {
        if (!dirty_) return;
        // The destination mirrors the source chosen in Backend::openTile. The path is empty for
        // tiles opened from memory or from their own bytes, so a non-empty path means the cloud
        // came from a file.
        if (memory_) {
            memory_->cloud = cloud_;
        } else if (!path_.empty()) {
            writeFile(path_, cloud_);
        } else if (tile_) {
            tile_->data = cloud_.serialize();
        }
        // Reached only if storing didn't throw, so after a failed flush the edits still count as
        // unsaved and the next flush tries again.
        dirty_ = false;
    }
    const Cloud& cloud() const { return cloud_; }

private:
    Backend& backend_;
    PointCloudTile* tile_;
    std::string path_;
    Cloud cloud_;
    PointCloudIndex index_;
    bool readOnly_;
    bool dirty_ = false;
    std::shared_ptr<MemoryStore> memory_;
};

}  // namespace

// The order of fields here is the format: magic, node count, grid, bounds, layout, then each node
// in turn. Node numbers aren't stored, since a node's position gives its number.
std::string Cloud::serialize() const {
    std::string out(kMagic, 4);
    put(out, static_cast<std::uint32_t>(nodes.size()));
    put(out, grid);
    put(out, bounds);
    put(out, layout);
    for (const Node& n : nodes) {
        put(out, n.children);
        put(out, n.parent);
        putVector(out, n.points);
        putVector(out, n.returnNumber);
        putVector(out, n.returnCount);
        putVector(out, n.scanAngle);
        putVector(out, n.intensity);
        putVector(out, n.sourceId);
        putVector(out, n.timestamp);
        putVector(out, n.rowIndex);
        putVector(out, n.columnIndex);
    }
    return out;
}

Cloud Cloud::parse(const std::string& bytes) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), kMagic, 4) != 0) throw std::runtime_error("Can't open point cloud");
    Reader in(bytes);
    // Steps over the four magic bytes already compared above.
    in.get<std::uint32_t>();
    Cloud cloud;
    const auto count = in.get<std::uint32_t>();
    cloud.grid = in.get<double>();
    cloud.bounds = in.get<bbox3<double>>();
    cloud.layout = in.get<PointCloudLayout>();
    // Nodes are appended as they are read, with nothing reserved from count, so a count that is
    // too large fails in Reader once the bytes run out.
    for (std::uint32_t i = 0; i < count; ++i) {
        Node n;
        n.children = in.get<std::array<std::uint32_t, 8>>();
        n.parent = in.get<std::uint32_t>();
        n.points = in.getVector<PointCloudPoint>();
        n.returnNumber = in.getVector<std::uint8_t>();
        n.returnCount = in.getVector<std::uint8_t>();
        n.scanAngle = in.getVector<float>();
        n.intensity = in.getVector<std::uint16_t>();
        n.sourceId = in.getVector<std::uint16_t>();
        n.timestamp = in.getVector<double>();
        n.rowIndex = in.getVector<std::uint32_t>();
        n.columnIndex = in.getVector<std::uint32_t>();
        cloud.nodes.push_back(std::move(n));
    }
    // Leftover bytes mean the content doesn't match the format, so they are refused just like
    // missing ones.
    if (!in.atEnd()) throw std::runtime_error("Can't open point cloud");
    return cloud;
}

// Entries keep the order of nodes, so a node number means the same in the index and in the cloud.
PointCloudIndex Cloud::index() const {
    PointCloudIndex index;
    index.bounds = bounds;
    for (const Node& n : nodes) {
        PointCloudIndex::Node entry;
        entry.children = n.children;
        entry.parent = n.parent;
        index.nodes.push_back(entry);
    }
    return index;
}

PointCloudPoint point(std::uint8_t classByte, std::int8_t nx, std::int8_t ny, std::int8_t nz, std::uint8_t confidence) {
    PointCloudPoint p;
    p.position[0] = p.position[1] = p.position[2] = 8;
    p.normal[0] = nx;
    p.normal[1] = ny;
    p.normal[2] = nz;
    p.confidence = confidence;
    p.classByte = classByte;
    return p;
}

// Node 0 is the root, with node 1 in child slot 0 and node 2 in slot 7. They hold 2, 4 and 2
// points, 8 in all, and only node 2 has return and scan angle data.
Cloud sampleCloud() {
    Cloud cloud;
    cloud.layout.colors = true;
    cloud.layout.normals = true;
    cloud.layout.confidence = true;
    cloud.nodes.resize(3);
    cloud.nodes[0].children[0] = 1;
    cloud.nodes[0].children[7] = 2;
    cloud.nodes[0].points = {point(1), point(1)};
    cloud.nodes[1].parent = 0;
    cloud.nodes[1].points = {point(2, 0, 0, 5, 1), point(2, 0, 0, -5, 3), point(5, -128, 4, 0, 5), point(0x83)};
    cloud.nodes[2].parent = 0;
    cloud.nodes[2].points = {point(5, 1, 0, 0), point(6, 0, 1, 0)};
    cloud.nodes[2].returnNumber = {1, 2};
    cloud.nodes[2].returnCount = {2, 2};
    cloud.nodes[2].scanAngle = {-10.0f, 30.0f};
    return cloud;
}

// ---- Selection.

Selection::Selection(std::shared_ptr<const Cloud> universe, std::set<Key> keys)
    : universe_(std::move(universe)), keys_(std::move(keys)) {
    rebuild();
}

// Has to run after every change to keys_, or bytes_ goes stale. The set is ordered, so equal
// selections give equal bytes however they were built.
void Selection::rebuild() {
    std::string out;
    for (const Key& key : keys_) {
        put(out, key.first);
        put(out, key.second);
    }
    bytes_.assign(out.begin(), out.end());
}

std::shared_ptr<PointCloudSelection> Selection::clone() const { return std::make_shared<Selection>(universe_, keys_); }

// Takes the complement within universe_. In sampleCloud, a selection of one point becomes the
// other 7, and keys that match no point simply disappear.
void Selection::invert() {
    std::set<Key> all;
    for (std::uint32_t n = 0; n < universe_->nodes.size(); ++n)
        for (std::uint32_t i = 0; i < universe_->nodes[n].points.size(); ++i)
            if (!keys_.count({n, i})) all.insert({n, i});
    keys_.swap(all);
    rebuild();
}

void Selection::subtract(const PointCloudSelection& other) {
    if (keys_.empty() || other.empty()) return;
    // The cast is unchecked, so other must be a Selection from this store.
    for (const Key& key : static_cast<const Selection&>(other).keys()) keys_.erase(key);
    rebuild();
}

// Follows child slots from the root, then compares selected with total points over the whole
// subtree. With both points of node 2 in sampleCloud selected, path {7} gives 2 of 2 and Whole,
// the empty path 2 of 8 and Partial, and path {0} 0 of 4 and Absent. A slot outside the child
// array throws from at().
PointCloudSelection::NodeState Selection::findNode(const std::vector<int>& path) const {
    std::uint32_t node = 0;
    for (int slot : path) {
        node = universe_->nodes.at(node).children.at(static_cast<std::size_t>(slot));
        if (node == PointCloudIndex::NoNode) return NodeState::Absent;
    }
    std::size_t total = 0, selected = 0;
    std::vector<std::uint32_t> stack{node};
    while (!stack.empty()) {
        const std::uint32_t n = stack.back();
        stack.pop_back();
        const Node& entry = universe_->nodes.at(n);
        for (std::uint32_t i = 0; i < entry.points.size(); ++i) selected += keys_.count({n, i});
        total += entry.points.size();
        for (std::uint32_t child : entry.children)
            if (child != PointCloudIndex::NoNode) stack.push_back(child);
    }
    // Tested first so that a subtree without points is Absent; 0 == 0 would otherwise make it
    // Whole.
    if (selected == 0) return NodeState::Absent;
    return selected == total ? NodeState::Whole : NodeState::Partial;
}

void Selection::nodeMask(const PointCloudIndex&, const PointCloudIndex::NodeData& node,
                         std::vector<std::uint8_t>& flags) const {
    flags.assign(node.points.size(), 0);
    // Looks points up by the node number carried in the data, so node.node must be set correctly
    // by the caller.
    for (std::uint32_t i = 0; i < node.points.size(); ++i) flags[i] = keys_.count({node.node, i}) ? 1 : 0;
}

std::shared_ptr<Selection> select(const Cloud& cloud, std::set<Selection::Key> keys) {
    // Copies the cloud, so the selection stays usable after the caller changes or drops its own.
    return std::make_shared<Selection>(std::make_shared<const Cloud>(cloud), std::move(keys));
}

// ---- Backend.

std::shared_ptr<PointCloudEditor> Backend::openTile(PointCloudTile& tile, bool readOnly) {
    // Counted before anything can fail, so unsuccessful attempts are included.
    ++opens;
    // Memory takes precedence over the tile's bytes, and those over its path. Editors on one
    // MemoryStore each start from a copy and see each other's edits only if opened after a flush.
    if (tile.memory) {
        auto memory = std::dynamic_pointer_cast<MemoryStore>(tile.memory);
        if (!memory) throw std::runtime_error("Can't open point cloud");
        return std::make_shared<Editor>(*this, &tile, std::string(), memory->cloud, readOnly, memory);
    }
    if (!tile.data.empty()) return std::make_shared<Editor>(*this, &tile, std::string(), Cloud::parse(tile.data), readOnly, nullptr);
    return std::make_shared<Editor>(*this, &tile, tile.path, readFile(tile.path), readOnly, nullptr);
}

// Requires an editor made by this backend, as the cast is unchecked. It reads the working copy, so
// edits not yet flushed are included.
std::shared_ptr<PointCloudSelection> Backend::selectAll(PointCloudEditor& editor) {
    const Cloud& cloud = static_cast<Editor&>(editor).cloud();
    std::set<Selection::Key> keys;
    for (std::uint32_t n = 0; n < cloud.nodes.size(); ++n)
        for (std::uint32_t i = 0; i < cloud.nodes[n].points.size(); ++i) keys.insert({n, i});
    return select(cloud, keys);
}

// Writes the editor's working copy, flushed or not. Stream errors are reported through the return
// value, not by an exception of its own.
bool Backend::exportOC3(PointCloudEditor& editor, std::ostream& out, const ProgressCallback& progress) {
    const std::string bytes = static_cast<Editor&>(editor).cloud().serialize();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    progress.progress(100);
    return static_cast<bool>(out);
}

// Registers and returns the same object, so a test can set failWriteAt and read the counters of
// the backend in use.
std::shared_ptr<Backend> install() {
    auto backend = std::make_shared<Backend>();
    setPointCloudStoreBackend(backend);
    return backend;
}

void writeFile(const std::string& path, const Cloud& cloud) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = cloud.serialize();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Also catches a failed open, because the stream then stays in its failed state through the
    // write.
    if (!out) throw std::runtime_error("Can't write point cloud");
}

Cloud readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Can't open point cloud");
    std::ostringstream bytes;
    // An empty file leaves an empty string here, which Cloud::parse rejects as shorter than the
    // magic.
    bytes << in.rdbuf();
    return Cloud::parse(bytes.str());
}

}  // namespace test_store
