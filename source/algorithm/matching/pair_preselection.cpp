/*
 * Turns a run's item list into candidate pairs of list positions and then cuts those pairs down.
 * `allPairs`, `userPairs` and `referencePreselection` each clear the store, push ordered pairs and
 * build it, so one of them comes before the filters and list makers. `frustumFilter` and
 * `markMatchedPairs` only flag pairs as erased; `sameLayerPairs`, followed by `appendRigPairs`,
 * copies the live ones into a plain list. `selectPreselectedPairs` works without the store and
 * derives its list from keypoint matches already made. Location data comes from a rig's master
 * camera, so neighbours are sought within a layer and a rig's cross-layer pairs are added
 * separately.
 */
#include "algorithm/matching/pair_preselection.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>

#include "algorithm/matching/point_indices.h"
#include "camera/camera_transform.h"
#include "core/exceptions.h"
#include "core/timer.h"
#include "crs/coordinate_system.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/tie_points.h"
#include "geom/point_kd_tree.h"
#include "geom/weighted_graph.h"

namespace {

// Slots without a camera keep -1. That puts all laser scans into one group in
// `referencePreselection` and lets `sameLayerPairs` accept them with any layer.
std::vector<int> layersOf(const std::vector<std::shared_ptr<Camera>>& cameras) {
    std::vector<int> layers(cameras.size(), -1);
    for (std::size_t i = 0; i < cameras.size(); ++i)
        if (cameras[i]) layers[i] = cameras[i]->layerIndex();
    return layers;
}

// Putting the smaller index first gives a pair one form whichever side it was found from: (7, 3)
// and (3, 7) both go in as (3, 7).
void pushOrdered(SortedVector& store, uint64_t a, uint64_t b) {
    store.push(ItemPair{int32_t(std::min(a, b)), int32_t(std::max(a, b))});
}

}  // namespace

std::vector<std::shared_ptr<Camera>> camerasOfItems(const Frame& frame, const std::vector<MatchItem>& items) {
    std::vector<std::shared_ptr<Camera>> cameras(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The slot stays empty instead of being left out, so the result can be indexed by item
        // position like the other per-item tables.
        if (items[i].type != MatchItem::kCamera) continue;
        cameras[i] = frame.camera(items[i].key);
        if (!cameras[i]) throw null_camera();
    }
    return cameras;
}

void allPairs(const MatchingSettings& settings, const std::vector<MatchItem>& items, SortedVector& store) {
    store.clear();
    const uint64_t n = items.size();
    // `n` is unsigned, so the test is `i + 1 < n`; `n - 1` would wrap around for an empty list.
    // Three items give (0, 1), (0, 2), (1, 2).
    for (uint64_t i = 0; i + 1 < n; ++i)
        for (uint64_t j = i + 1; j < n; ++j) {
            // With laser scans in the run, two cameras are not paired with each other; scan-scan
            // and camera-scan pairs remain.
            if (settings.matchLaserScans && items[i].type == MatchItem::kCamera && items[j].type == MatchItem::kCamera)
                continue;
            store.push(ItemPair{int32_t(i), int32_t(j)});
        }
    store.build();
}

void userPairs(const std::vector<MatchItem>& items, const std::set<std::pair<int32_t, int32_t>>& keys,
               SortedVector& store) {
    // Translates camera keys into list positions, since the store holds positions. If a key occurs
    // twice in the list, the later position replaces the earlier one.
    std::map<int32_t, int32_t> index;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].type == MatchItem::kCamera) index[items[i].key] = int32_t(i);
    store.clear();
    for (const auto& [a, b] : keys) {
        const auto ia = index.find(a), ib = index.find(b);
        if (ia == index.end() || ib == index.end()) continue;
        store.push(ItemPair{std::min(ia->second, ib->second), std::max(ia->second, ib->second)});
    }
    store.build();
}

double photoCaptureTime(const MetaData& meta) {
    std::string text = meta.value("Exif/DateTimeOriginal");
    // The fallback depends on the key being absent, not on its text: a `DateTimeOriginal` that is
    // present but empty ends in 0 without `DateTime` being looked at.
    if (!meta.contains("Exif/DateTimeOriginal")) text = meta.value("Exif/DateTime");
    if (text.empty()) return 0;
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y:%m:%d %H:%M:%S");
    if (in.fail()) return 0;
    // `timegm` reads the fields as UTC, so the result does not depend on the machine's time zone:
    // "1970:01:02 00:00:00" gives 86400.
    return double(timegm(&tm));
}

std::vector<std::array<double, 3>> referencePositions(const Frame& frame, const std::vector<MatchItem>& items,
                                                      int32_t mode, std::vector<uint8_t>& known) {
    const auto chunk = frame.chunk();
    if (!chunk) throw null_chunk();
    const auto cameras = camerasOfItems(frame, items);
    const uint64_t n = items.size();
    std::vector<std::array<double, 3>> positions(n, {0, 0, 0});
    // An item left at 0 here has the placeholder position (0, 0, 0), so callers have to test the
    // flag before using the coordinates.
    known.assign(n, 0);
    if (mode == ReferencePreselectionSource) {
        const CoordinateSystem source = chunk->cameraCrs(), target = chunk->worldCrs();
        for (uint64_t i = 0; i < n; ++i) {
            if (!cameras[i]) continue;
            // Reading the master's reference gives all cameras of a rig the same position,
            // whichever of them is the item.
            const auto master = cameras[i]->masterCamera();
            if (!master || !master->cameraBase()->sensor()) continue;
            const CameraBase::Reference reference = master->reference();
            if (!reference.hasLocation) continue;
            const vector3<double> p = CoordinateSystem::transform(reference.location, source, target);
            positions[i] = {p[0], p[1], p[2]};
            known[i] = 1;
        }
    } else if (mode == ReferencePreselectionEstimated) {
        const auto tiePoints = frame.tiePoints();
        std::vector<std::array<float, 3>> table;
        std::vector<uint8_t> valid;
        if (tiePoints) {
            // Indexed by track id, so the depth loop below finds a projection's point directly.
            // Points with a zero fourth coordinate are left out, as the division by it that gives
            // a finite position is impossible.
            table.assign(tiePoints->trackCount(), {0, 0, 0});
            valid.assign(table.size(), 0);
            if (const auto points = tiePoints->points())
                for (const auto& p : points->records)
                    if (p.valid() && p.coord[3] != 0 && p.track_id < table.size()) {
                        table[p.track_id] = {p.coord[0], p.coord[1], p.coord[2]};
                        valid[p.track_id] = 1;
                    }
        }
        for (uint64_t i = 0; i < n; ++i) {
            if (!cameras[i]) continue;
            const auto master = cameras[i]->masterCamera();
            if (!master || !master->cameraBase()->isAligned(false)) continue;
            const CameraTransform model = master->cameraModel();
            // The camera centre is the fallback, kept when there are no projections, no usable
            // depth or no unprojected point. Otherwise the position moves to what the camera looks
            // at, so cameras far apart but viewing the same spot count as near.
            vector3<double> position = model.centerOfProjection();
            const auto projections = tiePoints ? tiePoints->projectionsOfCamera(master->key(), true, nullptr) : nullptr;
            if (projections) {
                std::vector<double> depths;
                for (const auto& pr : projections->records) {
                    // The bounds test has to come first, because the id indexes `valid`. When
                    // there are no tie points both tables are empty.
                    if (pr.track_id >= table.size() || !valid[pr.track_id]) continue;
                    const auto& t = table[pr.track_id];
                    vector2<double> pixel;
                    double depth = 0;
                    if (model.project(vector4<double>(t[0], t[1], t[2], 1.0), pixel, depth)) depths.push_back(depth);
                }
                if (!depths.empty()) {
                    // The 10th percentile of the depths, whatever order the projections are stored in.
                    const auto nth = depths.begin() + std::ptrdiff_t(depths.size() / 10);
                    // Only the element at `nth` needs its sorted place, so a full sort is avoided.
                    // With 25 depths the index is 25 / 10 = 2, the third smallest; with fewer than
                    // 10 it is 0, the nearest. The index stays below the size for any non-empty
                    // list.
                    std::nth_element(depths.begin(), nth, depths.end());
                    vector3<double> point;
                    // The central pixel at the chosen depth stands for the viewed area as a single
                    // point.
                    if (model.unprojectPoint(vector2<double>(double(model.width()) * 0.5, double(model.height()) * 0.5),
                                             *nth, point))
                        position = point;
                }
            }
            positions[i] = {position[0], position[1], position[2]};
            known[i] = 1;
        }
    } else if (mode == ReferencePreselectionSequential) {
        // Items without a camera or a readable date keep time 0, and items without a camera also
        // keep an empty label. They still take part in the order below.
        std::vector<double> times(n, 0);
        std::vector<std::string> labels(n);
        for (uint64_t i = 0; i < n; ++i) {
            if (!cameras[i]) continue;
            const auto master = cameras[i]->masterCamera();
            if (!master) continue;
            if (const auto photo = master->photo()) times[i] = photoCaptureTime(photo->meta());
            labels[i] = master->cameraBase()->label();
        }
        std::vector<uint64_t> order(n);
        for (uint64_t i = 0; i < n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
            // Capture time decides first and the label only breaks ties, so photos without dates
            // are ordered by label among themselves.
            if (times[a] - times[b] != 0) return times[a] - times[b] < 0;
            return labels[a] < labels[b];
        });
        // Places the items evenly on a unit circle in capture order, so that the spatial neighbour
        // search finds the ones before and after. With four items the angles are 0, 90, 180 and
        // 270 degrees. The circle closes, which makes the first and last items neighbours too.
        // Here every item becomes known, laser scans included.
        for (uint64_t p = 0; p < n; ++p) {
            const double angle = 2 * M_PI * double(p) / double(n);
            positions[order[p]] = {std::cos(angle), std::sin(angle), 0};
            known[order[p]] = 1;
        }
    }
    return positions;
}

void referencePreselection(const Frame& frame, const std::vector<MatchItem>& items, SortedVector& store,
                           int32_t mode, int32_t neighbours) {
    std::vector<uint8_t> known;
    const auto positions = referencePositions(frame, items, mode, known);
    const auto cameras = camerasOfItems(frame, items);
    const auto layers = layersOf(cameras);
    store.clear();
    // Each layer gets its own tree, so neighbours from another layer cannot use up places among
    // the nearest ones.
    std::map<int, std::vector<uint64_t>> groups;
    for (uint64_t i = 0; i < items.size(); ++i) groups[layers[i]].push_back(i);
    for (const auto& [layer, members] : groups) {
        std::vector<uint64_t> placed;
        std::vector<double> coords;
        for (const uint64_t m : members)
            if (known[m]) {
                placed.push_back(m);
                coords.insert(coords.end(), positions[m].begin(), positions[m].end());
            }
        if (!placed.empty()) {
            PointKdTree<double, uint32_t> tree;
            tree.build(coords.data(), placed.size(), 16, 64);
            PointKdTree<double, uint32_t>::ResultHeap result;
            // One more than asked for, because the query point is itself in the tree and normally
            // comes back as its own nearest result. With `neighbours` = 2 the search takes 3 and
            // the test below drops the item itself. A negative count is treated as 0.
            const uint64_t k = uint64_t(std::max(0, neighbours)) + 1;
            for (uint64_t a = 0; a < placed.size(); ++a) {
                tree.nearestSearch(&coords[3 * a], result, k);
                for (const auto& [distance, b] : result)
                    if (placed[b] != placed[a]) pushOrdered(store, placed[a], placed[b]);
            }
        }
        // An item without position cannot be ruled out by distance, so it is paired with placed
        // and unplaced members alike. In the two location modes laser scans have no position, so
        // they are all paired with each other here.
        for (const uint64_t u : members) {
            if (known[u]) continue;
            for (const uint64_t v : members)
                if (v != u && items[v].type == items[u].type) pushOrdered(store, u, v);
        }
    }
    // The groups above never join two layers, so the pairs between a rig's own cameras are added
    // here, whatever their positions. The loop starts from each rig member in turn, so the same
    // pair is pushed repeatedly.
    for (uint64_t i = 0; i < items.size(); ++i) {
        if (!cameras[i]) continue;
        const KeySet rig = cameras[i]->rigKeys();
        std::vector<uint64_t> members;
        for (uint64_t j = 0; j < items.size(); ++j)
            if (cameras[j] && rig.count(items[j].key)) members.push_back(j);
        for (const uint64_t a : members)
            for (const uint64_t b : members)
                if (a != b && layers[a] != layers[b]) pushOrdered(store, a, b);
    }
    store.build();
}

namespace {

// Tests one direction only: whether sample points on the rays of `from` land inside the image of
// `to`. It stops at the first hit; a miss costs up to 25 rays times 17 depths.
bool raysReach(const CameraTransform& from, const CameraTransform& to, double baseline) {
    const vector3<double> o = from.centerOfProjection();
    const double w = double(from.width()), h = double(from.height());
    for (int gy = 0; gy < 5; ++gy)
        for (int gx = 0; gx < 5; ++gx) {
            vector3<double> tip;
            // The grid runs between the centres of the border pixels: for a width of 1001 the
            // columns are 0.5, 250.5, 500.5, 750.5 and 1000.5. Pixels the camera model cannot
            // unproject are passed over.
            if (!from.unprojectWorld(vector2<double>(0.5 + (w - 1) * gx / 4.0, 0.5 + (h - 1) * gy / 4.0), tip)) continue;
            vector3<double> d = tip - o;
            const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            // Written as a negation so that a NaN length is rejected along with zero.
            if (!(length > 0)) continue;
            for (int k = -4; k <= 12; ++k) {
                // Dividing by `length` makes the sample's distance from the centre exactly the
                // baseline times 2^k, whatever the length of the unprojected ray. For a baseline
                // of 8 the samples lie at 0.5, 1, 2 and so on up to 32768.
                const double t = baseline * std::ldexp(1.0, k) / length;
                const vector3<double> X(o[0] + d[0] * t, o[1] + d[1] * t, o[2] + d[2] * t);
                vector2<double> pixel;
                double depth = 0;
                if (to.project(X, pixel, depth) && depth > 0 && pixel.x >= 0 && pixel.y >= 0 &&
                    pixel.x < double(to.width()) && pixel.y < double(to.height()))
                    return true;
            }
        }
    return false;
}

}  // namespace

bool frustumsIntersect(const Camera& a, const Camera& b) {
    const CameraTransform ma = a.cameraModel(), mb = b.cameraModel();
    const vector3<double> d = ma.centerOfProjection() - mb.centerOfProjection();
    const double baseline = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // With coinciding centres every sample distance would be 0, so the pair is kept without a
    // test.
    if (!(baseline > 0)) return true;
    // Both directions are tried because a narrow view can lie between the grid rays of a wide one,
    // while its own rays do land in the wide image.
    return raysReach(ma, mb, baseline) || raysReach(mb, ma, baseline);
}

void frustumFilter(const Frame& frame, const std::vector<MatchItem>& items, SortedVector& store) {
    const auto cameras = camerasOfItems(frame, items);
    store.checkBuilt();
    for (uint64_t p = 0; p < store.items.size(); ++p) {
        if (store.erased[p]) continue;
        const ItemPair pair = store.items[p];
        // A negative index becomes a huge one through the cast, so `at` throws instead of reading
        // outside the table.
        const auto& a = cameras.at(uint32_t(pair.first));
        const auto& b = cameras.at(uint32_t(pair.second));
        if (!a || !b) {
            // The flag is set directly because the position is already at hand; `erase` would have
            // to search for the pair. Pairs with an unaligned camera stay, since there is no pose
            // to test them with.
            store.erased[p] = 1;
        } else if (a->cameraBase()->isAligned(false) && b->cameraBase()->isAligned(false) && !frustumsIntersect(*a, *b)) {
            store.erased[p] = 1;
        }
    }
    std::cout << "found " << store.liveCount() << " frustum intersections" << std::endl;
}

void markMatchedPairs(const MatchingSettings& settings, const Frame& frame, const std::vector<MatchItem>& items,
                      SortedVector& store) {
    const auto tiePoints = frame.tiePoints();
    if (!tiePoints) return;
    const auto keys = tiePoints->projectionKeys();
    store.checkBuilt();
    // The lookup includes the keypoint kind of this run, so projections of another kind do not
    // count as matched.
    const auto recorded = [&](const MatchItem& item) {
        ProjectionKey key;
        key.owner = ObjectKey{item.type, item.key};
        key.keypointType = uint32_t(settings.kind);
        return keys.count(key) != 0;
    };
    for (uint64_t p = 0; p < store.items.size(); ++p) {
        if (store.erased[p]) continue;
        const ItemPair pair = store.items[p];
        // Each item is tested on its own, so a pair goes once both have projections, even if those
        // come from matches with other items. A pair with one new item stays.
        if (recorded(items.at(uint32_t(pair.first))) && recorded(items.at(uint32_t(pair.second)))) store.erase(pair);
    }
}

void sameLayerPairs(const Frame& frame, const std::vector<MatchItem>& items, const SortedVector& store,
                    std::vector<ItemPair>& list) {
    const auto layers = layersOf(camerasOfItems(frame, items));
    // This replaces the list's contents while `appendRigPairs` adds to them, so this one has to
    // run first.
    list.clear();
    store.checkBuilt();
    for (const ItemPair& p : store) {
        if (p.first == p.second) continue;
        const int a = layers.at(uint32_t(p.first)), b = layers.at(uint32_t(p.second));
        if (a != b && a != -1 && b != -1) continue;
        if (p.second < p.first) {
            // A reversed pair is listed in ascending form, unless that form is live in the store
            // and gets listed on its own turn. So (5, 2) becomes (2, 5), and the list does not
            // receive it twice.
            if (!store.contains(ItemPair{p.second, p.first})) list.push_back(ItemPair{p.second, p.first});
        } else {
            list.push_back(p);
        }
    }
}

void appendRigPairs(const Frame& frame, const std::vector<MatchItem>& items, const SortedVector& store,
                    std::vector<ItemPair>& list) {
    const auto cameras = camerasOfItems(frame, items);
    const auto layers = layersOf(cameras);
    // Grouping by master key limits the search to cameras of one rig. Positions enter each group
    // in ascending order.
    std::map<Object::key_t, std::vector<uint64_t>> rigs;
    for (uint64_t i = 0; i < items.size(); ++i)
        if (cameras[i]) rigs[cameras[i]->cameraBase()->masterKey()].push_back(i);
    for (const auto& [master, members] : rigs)
        for (std::size_t x = 0; x < members.size(); ++x)
            for (std::size_t y = x + 1; y < members.size(); ++y) {
                const uint64_t a = members[x], b = members[y];
                if (layers[a] == layers[b]) continue;
                const ItemPair pair{int32_t(std::min(a, b)), int32_t(std::max(a, b))};
                // Only pairs still live in the store pass, so what the filters erased does not
                // come back through the rig.
                if (store.contains(pair)) list.push_back(pair);
            }
}

void selectPreselectedPairs(const std::vector<std::shared_ptr<KeypointMatches>>& matches, std::vector<ItemPair>& pairs,
                            int64_t minimum, bool skeleton) {
    pairs.clear();
    Timer timer;
    timer.start();
    // Matches with a negative point index are not counted. The second bound keeps an entry whose
    // range runs past the match array from reading outside it.
    const auto validCount = [](const KeypointMatches& m, const PairEntry& e) {
        uint64_t n = 0;
        for (uint64_t k = 0; k < e.count && e.offset + k < m.matches.size(); ++k) {
            const PointMatch& p = m.matches[e.offset + k];
            if (p.point1 >= 0 && p.point2 >= 0) ++n;
        }
        return n;
    };
    uint64_t items = 0;
    for (const auto& m : matches) {
        if (!m) continue;
        for (const PairEntry& e : m->pairs) {
            // Ends as the highest image index plus one, taken over all entries including those
            // below the minimum, because the skeleton passes index their tables and graph with it.
            items = std::max(items, uint64_t(std::max(e.image1, e.image2)) + 1);
            // The minimum is compared as unsigned, so it has to be zero or more.
            if (validCount(*m, e) >= uint64_t(minimum))
                pairs.push_back(ItemPair{int32_t(std::min(e.image1, e.image2)), int32_t(std::max(e.image1, e.image2))});
        }
    }
    std::sort(pairs.begin(), pairs.end());
    // `unique` only removes adjacent duplicates, hence the sort before it.
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    std::cout << pairs.size() << " pairs selected in " << timer.elapsed() << " sec" << std::endl;
    if (!skeleton) return;

    pairs.clear();
    Timer skeletonTimer;
    skeletonTimer.start();
    std::set<std::pair<int32_t, int32_t>> chosen;
    for (int pass = 0; pass < 20; ++pass) {
        // For each item, maps a keypoint to its track under the pairs chosen so far, with -1 for
        // none. It is rebuilt in every pass because new pairs can merge tracks. In the first pass
        // it is empty, so every valid match counts as fresh.
        std::vector<std::vector<int32_t>> track(items);
        if (!chosen.empty()) {
            auto joined = std::make_shared<KeypointMatches>();
            for (const auto& m : matches)
                if (m) joined->append(KeypointMatches::select(*m, chosen));
            PhotoTrackMap map;
            assignPointIndices({joined}, map);
            for (const auto& [item, entry] : map) {
                if (item >= items || entry.points.empty()) continue;
                auto& t = track[item];
                // The size comes from the last entry, so the points have to be ordered by keypoint
                // index for the writes below to stay in range.
                t.assign(uint64_t(entry.points.back().second) + 1, -1);
                for (const auto& [point, keypoint] : entry.points) t[keypoint] = int32_t(point);
            }
        }
        WeightedGraph<int32_t> graph(items);
        for (const auto& m : matches) {
            if (!m) continue;
            for (const PairEntry& e : m->pairs) {
                const uint64_t a = uint64_t(e.image1), b = uint64_t(e.image2);
                int64_t fresh = 0, explained = 0;
                for (uint64_t k = 0; k < e.count && e.offset + k < m->matches.size(); ++k) {
                    const PointMatch& p = m->matches[e.offset + k];
                    if (p.point1 < 0 || p.point2 < 0) continue;
                    const auto& ta = track[a];
                    const auto& tb = track[b];
                    // A match is explained when both its keypoints already belong to the same
                    // track, that is, the chosen pairs connect them without this match.
                    const bool known = uint64_t(p.point1) < ta.size() && uint64_t(p.point2) < tb.size() &&
                                       ta[uint64_t(p.point1)] != -1 && ta[uint64_t(p.point1)] == tb[uint64_t(p.point2)];
                    (known ? explained : fresh) += 1;
                }
                // With a minimum of 10, a pair with 18 fresh and 12 explained matches becomes an
                // edge of weight 18, while one with 10 fresh and 20 explained is left out as
                // mostly redundant.
                if (a != b && fresh >= minimum && fresh >= explained && !graph.hasEdge(a, b))
                    graph.addEdge(a, b, int32_t(fresh));
            }
        }
        const auto forest = maximumSpanningForest(graph, false);
        // No edge is left that would add enough new matches, so further passes would change
        // nothing.
        if (forest.empty()) break;
        for (const auto& edge : forest)
            chosen.emplace(int32_t(std::min(edge.from, edge.to)), int32_t(std::max(edge.from, edge.to)));
    }
    // The set is ordered and free of duplicates, so the list comes out sorted like the one of the
    // plain selection.
    for (const auto& [a, b] : chosen) pairs.push_back(ItemPair{a, b});
    std::cout << pairs.size() << " skeletal pairs selected in " << skeletonTimer.elapsed() << " sec" << std::endl;
}
