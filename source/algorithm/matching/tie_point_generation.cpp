/*
 * Turns keypoint matches into tie points: projections per image, a mean colour per track, then
 * clean-up and thinning. buildTiePoints is the entry; it picks generateTiePoints, which joins
 * matches into tracks over several images, or generatePairTiePoints, which makes a separate track
 * of each match. Both end in finishTiePoints, which sorts by track, may drop stationary tracks and
 * may thin the rest, before buildTiePoints merges the result with the tie points the frame already
 * has. Colours pass through one shared array of sums that accumulateRowColors fills image by
 * image, so setTrackColors has to run after the last image.
 */
#include "algorithm/matching/tie_point_generation.h"

#include <algorithm>
#include <iostream>
#include <cmath>
#include <random>

#include "algorithm/features/keypoints.h"
#include "algorithm/matching/photo_matching.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "core/timer.h"
#include "document/camera.h"
#include "document/frame.h"
#include "document/tie_points.h"
#include "geom/matrix.h"

namespace {

ProjectionKey projectionKey(const MatchItem& item, int32_t kind) {
    ProjectionKey key;
    key.owner = ObjectKey{item.type, item.key};
    key.keypointType = uint32_t(kind);
    return key;
}

// Adds one image's keypoint colours to the running sums. Each sample is a (track, column) pair,
// and each track owns K + 1 consecutive floats in sums: K channel totals, then the number of
// samples. With K = 3, track 2 uses indices 8 to 10 for its totals and 11 for its count.
template <class T>
void addRow(const any_image& row, uint64_t K, const std::vector<std::pair<uint32_t, uint32_t>>& samples,
            std::vector<float>& sums) {
    const uint64_t N = sums.size() / (K + 1);
    const T* data = static_cast<const T*>(row.rowAddress(0));
    for (const auto& [p, c] : samples) {
        if (p >= N) throwAssertionError(1355078932, 1187, p, N);
        if (c >= row.width) throwAssertionError(2768328912u, 1188, c, row.width);
        float* s = &sums[uint64_t(p) * (K + 1)];
        for (uint64_t k = 0; k < K; ++k) s[k] += float(data[uint64_t(c) * row.channels + k]);
        s[K] += 1;
    }
}

}  // namespace

// The row holds one pixel per keypoint, in keypoint order. It is taken by reference and may be
// replaced by a converted image, so callers must not rely on its type or layout afterwards.
void accumulateRowColors(const MatchingSettings& settings, any_image& row,
                         const std::vector<std::pair<uint32_t, uint32_t>>& samples, std::vector<float>& sums) {
    if (samples.empty()) return;
    const uint64_t K = settings.colorLayout.count;
    // Half floats have no case in the switch below, so they are widened to 32 bits first. The
    // layout changes only when the channel count differs; a row with the right count keeps its own
    // layout even if that is not the one in the settings.
    if (row.type == DT_FLOAT16 || row.channels != K) {
        const ChannelLayout layout = row.channels != K ? settings.colorLayout : row.layout();
        row = row.convertTo(layout, row.type == DT_FLOAT16 ? DT_FLOAT32 : row.type);
    }
    if (row.channels != K) throwAssertionError(378909410795811ull, 1177, row.channels, K);
    switch (row.type) {
    case DT_INT8: return addRow<int8_t>(row, K, samples, sums);
    case DT_UINT8: return addRow<uint8_t>(row, K, samples, sums);
    case DT_INT16: return addRow<int16_t>(row, K, samples, sums);
    case DT_UINT16: return addRow<uint16_t>(row, K, samples, sums);
    case DT_INT32: return addRow<int32_t>(row, K, samples, sums);
    case DT_UINT32: return addRow<uint32_t>(row, K, samples, sums);
    case DT_FLOAT32: return addRow<float>(row, K, samples, sums);
    case DT_INT64: return addRow<int64_t>(row, K, samples, sums);
    case DT_UINT64: return addRow<uint64_t>(row, K, samples, sums);
    case DT_FLOAT64: return addRow<double>(row, K, samples, sums);
    default: throwUnsupportedDataType(row.type);
    }
}

// Divides each track's channel totals by its sample count and stores the means in the requested
// data type. Totals of 300 over 2 samples give 150. The sums must have the K + 1 stride that
// addRow writes, since the track count is derived from their size.
void setTrackColors(const MatchingSettings& settings, TiePoints& tiePoints, const std::vector<float>& sums) {
    const uint64_t C = settings.colorLayout.count;
    const uint64_t T = sums.size() / (C + 1);
    auto tracks = std::make_shared<TiePoints::Tracks>();
    ChannelLayout layout = settings.colorLayout;
    if (T * C == 0) {
        tracks->colors.create(0, layout, DataType(settings.colorDataType));
    } else {
        typed_image<float> means(T, 1, C);
        float* out = means.row(0);
        for (uint64_t t = 0; t < T; ++t) {
            const float* s = &sums[t * (C + 1)];
            const float n = s[C];
            // A track whose images carry no colours has a count of 0 and becomes black instead of
            // dividing by zero.
            for (uint64_t c = 0; c < C; ++c) out[t * C + c] = n != 0 ? s[c] * (1.0f / n) : 0.0f;
        }
        if (layout.count != C) throw std::runtime_error("Unexpected channel count");
        means.setLayout(layout);
        any_image converted = means;
        if (settings.colorDataType != DT_FLOAT32)
            converted = means.convertTo(layout, DataType(settings.colorDataType), false);
        tracks->colors.fromImage(converted);
    }
    tiePoints.setTracks(tracks);
}

// Copies the keypoints that belong to tracks into a projection set for one image. The keypoint
// indices are used without a range check here; generateTiePoints compares the keypoint counts
// before it calls this.
void buildPhotoProjections(const MatchingSettings& settings, TiePoints& tiePoints, const Keypoints& keypoints,
                           const PhotoTracks& entry, const MatchItem& item) {
    auto set = std::make_shared<TiePoints::Projections>();
    set->records.reserve(entry.points.size());
    // When laser scans take part in the matching, cameras get a depth of 0 while other item types
    // keep the keypoint's z.
    const bool noDepth = settings.matchLaserScans && item.type == MatchItem::kCamera;
    for (const auto& [point, keypoint] : entry.points) {
        const KeypointRecord& k = keypoints.points[keypoint];
        TiePoints::Projection p;
        p.coord[0] = k.x;
        p.coord[1] = k.y;
        p.size = k.size;
        p.z = noDepth ? 0.0f : k.z;
        p.time = k.value;
        p.track_id = point;
        p.keypoint = int32_t(keypoint);
        set->records.push_back(p);
    }
    tiePoints.setProjections(projectionKey(item, settings.kind), set);
}

// Works in two stages: assignPointIndices numbers the tracks and lists, per item index, which
// keypoint belongs to which track; the loop then writes projections and gathers colours for one
// item at a time. N must be known first because it fixes the size of the sums.
std::shared_ptr<TiePoints> generateTiePoints(const MatchingSettings& settings, const Frame& frame,
                                             const KeypointStore& store, const std::vector<MatchItem>& items,
                                             const MatchSets& matches) {
    auto tiePoints = settings.createTiePoints();
    PhotoTrackMap tracks;
    const uint64_t N = assignPointIndices(matches, tracks);
    const uint64_t C = settings.colorLayout.count;
    std::vector<float> sums(N * (C + 1), 0.0f);
    for (uint64_t i = 0; i < items.size(); ++i) {
        const MatchItem& item = items[i];
        const auto set = store.find(keypointKey(item.type, item.key, settings.kind, 0));
        if (!set) continue;
        checkKeypointsImageSize(frame, item, set, 1416);
        if (set->empty()) continue;
        const auto entry = tracks.find(i);
        // An item that has keypoints but no track still gets an empty projection set, so its key
        // exists in the result. Items with no keypoints at all are skipped above and get none.
        if (entry == tracks.end()) {
            tiePoints->setProjections(projectionKey(item, settings.kind), std::make_shared<TiePoints::Projections>());
            continue;
        }
        // The keypoint indices in the entry are only meaningful for the set they were matched on.
        // A different count shows that the set is another one, and going on would attach tracks to
        // the wrong keypoints.
        if (entry->second.keypointCount != set->size())
            throwAssertionError("16584936", 1422, entry->second.keypointCount, set->size());
        buildPhotoProjections(settings, *tiePoints, *set, entry->second, item);
        if (!set->colors.empty()) {
            std::vector<std::pair<uint32_t, uint32_t>> samples;
            samples.reserve(entry->second.points.size());
            for (const auto& [point, keypoint] : entry->second.points) samples.emplace_back(point, keypoint);
            // accumulateRowColors may assign a converted image to its argument, so it gets a local
            // handle and set->colors is not reassigned.
            any_image row = set->colors;
            accumulateRowColors(settings, row, samples, sums);
        }
    }
    setTrackColors(settings, *tiePoints, sums);
    finishTiePoints(settings, frame, items, tiePoints);
    return tiePoints;
}

// Each valid match becomes a track with exactly two projections, and matches are not chained. If a
// keypoint of B matches one in A and one in C, the result is two tracks of two projections, not
// one of three.
std::shared_ptr<TiePoints> generatePairTiePoints(const MatchingSettings& settings, const Frame& frame,
                                                 const KeypointStore& store, const std::vector<MatchItem>& items,
                                                 const MatchSets& matches) {
    auto tiePoints = settings.createTiePoints();
    uint32_t t = 0;
    std::map<ProjectionKey, std::shared_ptr<TiePoints::Projections>> sets;
    for (const auto& list : matches) {
        if (!list) continue;
        for (const PairEntry& e : list->pairs) {
            const MatchItem& a = items.at(uint64_t(e.image1));
            const MatchItem& b = items.at(uint64_t(e.image2));
            const auto ka = store.find(keypointKey(a.type, a.key, settings.kind, 0));
            const auto kb = store.find(keypointKey(b.type, b.key, settings.kind, 0));
            checkKeypointsImageSize(frame, a, ka, 1352);
            checkKeypointsImageSize(frame, b, kb, 1353);
            // Both references stay valid because inserting into a std::map does not move its
            // elements; a hash map or vector would not allow sb to be looked up while sa is held.
            auto& sa = sets[projectionKey(a, settings.kind)];
            auto& sb = sets[projectionKey(b, settings.kind)];
            if (!sa) sa = std::make_shared<TiePoints::Projections>();
            if (!sb) sb = std::make_shared<TiePoints::Projections>();
            for (uint64_t k = 0; k < e.count; ++k) {
                const PointMatch& m = list->matches.at(e.offset + k);
                // A match with a negative index is skipped before t advances, so track numbers
                // stay consecutive and t ends as the track count.
                if (m.point1 < 0 || m.point2 < 0) continue;
                if (uint64_t(m.point1) >= ka->size() || uint64_t(m.point2) >= kb->size())
                    throwAssertionError("25245264", 114, m.point1, m.point2, ka->size(), kb->size());
                for (const auto& [set, kp, index] :
                     {std::tuple{sa, ka, m.point1}, std::tuple{sb, kb, m.point2}}) {
                    TiePoints::Projection p;
                    p.coord[0] = kp->points[uint64_t(index)].x;
                    p.coord[1] = kp->points[uint64_t(index)].y;
                    p.size = kp->points[uint64_t(index)].size;
                    p.track_id = t;
                    set->records.push_back(p);
                }
                ++t;
            }
        }
    }
    for (const auto& [key, set] : sets)
        if (!set->records.empty()) tiePoints->setProjections(key, set);
    auto tracks = std::make_shared<TiePoints::Tracks>();
    tracks->colors.create(t, ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8);
    tiePoints->setTracks(tracks);
    finishTiePoints(settings, frame, items, tiePoints);
    return tiePoints;
}

// The pointer is passed by reference because thinning produces a new object, so callers must go on
// with the pointer they get back. Stationary tracks are removed before thinning; otherwise they
// could use up places within the limit and then vanish.
void finishTiePoints(const MatchingSettings& settings, const Frame& frame, const std::vector<MatchItem>& items,
                     std::shared_ptr<TiePoints>& tiePoints) {
    // These figures are taken before the removal and thinning below, so they can exceed what the
    // final result contains.
    if (const auto tracks = tiePoints->tracks()) {
        const uint64_t N = tracks->trackCount();
        uint64_t P = 0;
        for (const ProjectionKey& key : tiePoints->projectionKeys())
            if (const auto set = tiePoints->projections(key, true, nullptr)) P += set->records.size();
        // An empty run reports an average of 0 rather than the 0 / 0 of a division.
        std::cout << "generated " << N << " tie points, " << (N > 0 ? double(P) / double(N) : 0.0)
                  << " average projections" << std::endl;
    }
    ProgressCallback quiet;
    tiePoints->update(quiet);
    tiePoints->sortByTrack();
    if (settings.filterStationaryPoints) removeStationaryTracks(frame, items, *tiePoints);
    // A limit of 0 turns thinning off. A null result leaves the unthinned tie points in place.
    if (settings.tiepointLimit != 0) {
        auto thinned = thinTiePoints(frame, tiePoints, uint64_t(int64_t(settings.tiepointLimit)));
        if (thinned) tiePoints = thinned;
    }
}

// The merge is done on a copy, so the new tie points are returned rather than written into the
// frame's existing ones. The keypoint blocks are set again after the merge, so the result lists
// exactly the blocks of the store.
std::shared_ptr<TiePoints> buildTiePoints(const MatchingSettings& settings, const Frame& frame,
                                          const KeypointStore& store, const std::vector<MatchItem>& items,
                                          const MatchSets& matches) {
    auto created = settings.buildTracks ? generateTiePoints(settings, frame, store, items, matches)
                                        : generatePairTiePoints(settings, frame, store, items, matches);
    const auto setBlocks = [&store](TiePoints& target) {
        target.clearKeypointBlocks();
        for (const auto& block : store.blocks) target.addKeypointBlock(block);
    };
    setBlocks(*created);
    const auto existing = frame.tiePoints();
    if (!existing) return created;
    ProgressCallback quiet;
    auto merged = existing->detachedCopy(false, quiet);
    merged->merge(created, matrix4x4<double>::identity());
    // The stamp describes the keypoints: a run that added blocks stamps them, one that detected nothing
    // keeps the stamp of the keypoints it reused.
    if (store.blocks.size() != existing->keypointBlocks().size()) {
        setDescriptorType(*merged, descriptorType(*created));
        setDescriptorVersion(*merged, descriptorVersion(*created));
    }
    setBlocks(*merged);
    return merged;
}

// Chooses tracks photo by photo so that each photo keeps up to about limit points, spread evenly
// over a grid. The limit applies per photo, not to the total, and a photo may end above it because
// later photos select tracks that it also sees. Returns null when there are no tracks and throws
// when the tie points are null.
std::shared_ptr<TiePoints> thinTiePoints(const Frame& frame, const std::shared_ptr<TiePoints>& tiePoints,
                                         uint64_t limit) {
    if (!tiePoints) throw null_tie_points();
    const auto tracks = tiePoints->tracks();
    if (!tracks) return nullptr;
    const uint64_t N = tracks->trackCount();
    std::vector<float> weight(N, 0.0f);
    struct Photo {
        int32_t key;
        std::shared_ptr<TiePoints::Projections> set;
        uint64_t count;
    };
    std::vector<Photo> photos;
    for (const int32_t key : tiePoints->projectedCameras()) {
        auto set = tiePoints->projectionsOfCamera(key, true, nullptr);
        const uint64_t count = set ? set->records.size() : 0;
        // A track's weight is the sum of 1 / size over its projections, so tracks seen in many
        // photos at small keypoint sizes rank highest. Sizes 2 and 4 give 0.75; a size of 0 counts
        // as 1.
        if (set)
            for (const auto& p : set->records)
                if (p.track_id < N) weight[p.track_id] += p.size == 0 ? 1.0f : 1.0f / p.size;
        photos.push_back(Photo{key, set, count});
    }
    // Photos with the fewest projections choose first, as they have the least to choose from.
    // Later photos count the tracks already selected towards their own quota.
    std::stable_sort(photos.begin(), photos.end(), [](const Photo& a, const Photo& b) { return a.count < b.count; });
    // The grid side is the largest listed value whose square fits the limit, so every cell can get
    // at least one point: a limit of 100 gives 8, since 64 fits and 256 does not. A limit of 0
    // leaves e at 0 and no photo selects anything.
    uint64_t e = 0;
    for (const uint64_t c : {16, 8, 4, 2, 1})
        if (c * c <= limit) {
            e = c;
            break;
        }
    std::vector<uint64_t> order(e * e);
    for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    // The generator keeps its default seed, so the cell order, and with it the selection, does not
    // change between runs on the same input.
    std::minstd_rand0 generator;
    std::shuffle(order.begin(), order.end(), generator);

    Timer timer;
    timer.start();
    std::vector<uint8_t> selected(N, 0);
    if (e > 0)
        for (const Photo& photo : photos) {
            const auto camera = frame.camera(photo.key);
            if (!camera || !photo.set) continue;
            const float W = float(camera->width()), H = float(camera->height());
            const uint64_t cells = e * e;
            std::vector<uint64_t> S(cells, 0);
            std::vector<std::vector<std::pair<uint32_t, float>>> candidates(cells);
            for (const auto& p : photo.set->records) {
                if (p.track_id >= N) continue;
                const float fx = p.coord[0] * float(e) / W, fy = p.coord[1] * float(e) / H;
                // Written as a negated test so that NaN coordinates fail it too. Points outside
                // the image fall into no cell and cannot be selected through this photo.
                if (!(fx >= 0 && fy >= 0 && fx < float(e) && fy < float(e))) continue;
                const int64_t cx = int64_t(fx), cy = int64_t(fy);
                if (cx < 0 || cy < 0 || cx >= int64_t(e) || cy >= int64_t(e)) continue;
                const uint64_t c = e * uint64_t(cy) + uint64_t(cx);
                // S counts the tracks of the cell that earlier photos have selected; the others
                // are candidates.
                if (selected[p.track_id])
                    ++S[c];
                else
                    candidates[c].emplace_back(p.track_id, weight[p.track_id]);
            }
            // Ascending order puts the heaviest track at the back, where pop_back takes it first.
            for (auto& list : candidates)
                std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
            // Finds the quota L per cell. Sparse cells give all they have and the rest share what
            // remains. L starts at the photo's projection count, which no cell can exceed, and
            // keeps that value when everything fits within the limit.
            uint64_t L = photo.count;
            std::vector<uint8_t> full(cells, 0);
            for (;;) {
                uint64_t F = 0;
                for (uint64_t c = 0; c < cells; ++c)
                    if (full[c]) F += S[c];
                if (limit < F) break;
                std::vector<uint64_t> totals;
                for (uint64_t c = 0; c < cells; ++c)
                    if (!full[c]) totals.push_back(S[c] + candidates[c].size());
                std::sort(totals.begin(), totals.end());
                // For a limit of 10 and cell totals 1, 2, 6 and 9, the first two cells are used up
                // (prefix 3), then 10 < 2 * 6 + 3 stops the scan and L = (10 - 3) / 2 = 3.
                const uint64_t r = limit - F, m = totals.size();
                uint64_t prefix = 0;
                for (uint64_t w = 0; w < m; ++w) {
                    if (r < (m - w) * totals[w] + prefix) {
                        L = (r - prefix) / (m - w);
                        break;
                    }
                    prefix += totals[w];
                }
                bool marked = false;
                // A cell that earlier photos already filled beyond L cannot be reduced, so its
                // count is taken off the limit and L is computed again for the others. Each
                // further pass needs a newly marked cell, so the loop ends.
                for (uint64_t c = 0; c < cells; ++c)
                    if (!full[c] && S[c] > L) full[c] = 1, marked = true;
                if (!marked) break;
            }
            for (uint64_t c = 0; c < cells; ++c)
                while (S[c] < L && !candidates[c].empty()) {
                    selected[candidates[c].back().first] = 1;
                    candidates[c].pop_back();
                    ++S[c];
                }
            // The division for L rounds down, so some points may be left over: the example above
            // yields 1 + 2 + 3 + 3 = 9 of 10. They go out one per cell in shuffled order, which
            // avoids favouring the top rows of the image. Cells above L are passed over.
            uint64_t U = 0;
            for (const uint64_t s : S) U += s;
            for (const uint64_t c : order) {
                if (U >= limit) break;
                if (!candidates[c].empty() && S[c] <= L) {
                    selected[candidates[c].back().first] = 1;
                    candidates[c].pop_back();
                    ++U;
                }
            }
        }
    // Tracks seen in a point cloud are kept regardless of the limit and of the selection made by
    // the photos.
    for (const ProjectionKey& key : tiePoints->projectionKeys()) {
        if (key.owner.type != MatchItem::kPointCloud) continue;
        if (const auto set = tiePoints->projections(key, true, nullptr))
            for (const auto& p : set->records)
                if (p.track_id < N) selected[p.track_id] = 1;
    }
    std::vector<uint32_t> kept;
    for (uint64_t t = 0; t < N; ++t)
        if (selected[t]) kept.push_back(uint32_t(t));
    std::cout << "selected " << kept.size() << " tracks out of " << N << " in " << timer.elapsed() << " sec"
              << std::endl;
    return TiePoints::extractTracks(tiePoints, kept);
}

// Flags tracks whose projections stay at nearly the same image position in several photos, as
// marks fixed to the image rather than to the scene do. Positions of cameras with a film transform
// are first mapped through its inverse, so that they are compared in a common frame.
void removeStationaryTracks(const Frame& frame, const std::vector<MatchItem>& items, TiePoints& tiePoints) {
    const auto tracks = tiePoints.tracks();
    if (!tracks) return;
    std::cout << "removing stationary tracks..." << std::endl;
    std::vector<std::shared_ptr<Camera>> cameras;
    for (const MatchItem& item : items) {
        if (item.type != MatchItem::kCamera) continue;
        auto camera = frame.camera(item.key);
        if (!camera) throw null_camera();
        cameras.push_back(camera);
    }
    const uint64_t N = tracks->trackCount();
    // -1 means not seen yet, 1 only cameras with a film transform, 2 only cameras without one, 0 a
    // mix. Once 0, a track stays 0 and is never flagged, because its coordinates are in different
    // frames.
    std::vector<int32_t> kinds(N, -1);
    std::vector<uint8_t> flags(N, 0);
    struct Observation {
        uint32_t track;
        float size, x, y;
    };
    std::vector<Observation> observations;
    for (const auto& camera : cameras) {
        const auto set = tiePoints.projectionsOfCamera(camera->key(), true, nullptr);
        if (!set) continue;
        const bool film = camera->hasFilmTransform();
        matrix3x3<double> M;
        if (film && !invertMatrix3x3(camera->filmTransform(), M)) M = matrix3x3<double>();
        const double sum = M(0, 0) * M(0, 0) + M(1, 0) * M(1, 0) + M(0, 1) * M(0, 1) + M(1, 1) * M(1, 1);
        // Mean scale of the linear part of M, used to bring keypoint sizes into the same frame as
        // the positions. A uniform scale of 0.5 gives sum = 0.5 and a factor of 0.5.
        const double sizeFactor = sum > 0 ? std::sqrt(0.5 * sum) : 0.0;
        const int32_t k = film ? 1 : 2;
        for (const auto& p : set->records) {
            if (p.track_id >= N) continue;
            int32_t& kind = kinds[p.track_id];
            kind = kind == -1 ? k : (kind == k ? k : 0);
            double x = p.coord[0], y = p.coord[1], size = p.size;
            if (film) {
                const double d = M(2, 0) * x + M(2, 1) * y + M(2, 2);
                const double fx = (M(0, 0) * x + M(0, 1) * y + M(0, 2)) / d;
                const double fy = (M(1, 0) * x + M(1, 1) * y + M(1, 2)) / d;
                x = fx, y = fy, size *= sizeFactor;
            }
            observations.push_back(Observation{p.track_id, float(size), float(x), float(y)});
        }
    }
    // Brings the observations of a track together, so the loop below can handle each track as one
    // range from i to j.
    std::stable_sort(observations.begin(), observations.end(),
                     [](const Observation& a, const Observation& b) { return a.track < b.track; });
    bool any = false;
    for (std::size_t i = 0; i < observations.size();) {
        std::size_t j = i;
        while (j < observations.size() && observations[j].track == observations[i].track) ++j;
        const uint32_t t = observations[i].track;
        const int32_t kind = kinds[t];
        if (kind == 1 || kind == 2) {
            // The permitted distance is this factor times the mean size of the two keypoints.
            // Sizes 3 and 5 allow 16 without a film transform and 80 with one.
            const double factor = kind == 2 ? 4.0 : 20.0;
            const std::size_t n = j - i;
            // Close neighbours needed around one observation: 1 for two projections, 2 for three
            // or four, 3 for five or more. A single projection has no neighbour and is never
            // flagged. One observation with enough neighbours condemns the whole track, even if
            // its other projections move.
            const std::size_t required = n > 4 ? 3 : (n >= 3 ? 2 : 1);
            for (std::size_t a = i; a < j && !flags[t]; ++a) {
                std::size_t close = 0;
                for (std::size_t b = i; b < j; ++b) {
                    if (b == a) continue;
                    const Observation &A = observations[a], &B = observations[b];
                    // Keypoints whose sizes differ by more than a factor of two are not taken as
                    // the same mark, however close they lie.
                    if (B.size > 2 * A.size || A.size > 2 * B.size) continue;
                    if (std::hypot(double(A.x) - B.x, double(A.y) - B.y) <= factor * (double(A.size) + B.size) / 2) ++close;
                }
                if (close >= required) flags[t] = 1, any = true;
            }
        }
        i = j;
    }
    if (!any) std::cout << "no stationary tracks detected" << std::endl;
    tiePoints.removeTracks(flags);
}
