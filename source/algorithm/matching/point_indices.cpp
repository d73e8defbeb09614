/*
 * Joins matched keypoints of all match sets into points and lists, for every photo, which keypoint
 * belongs to which point. Several passes run over the same matches: sizing the tables, giving out
 * provisional labels, uniting labels that a match connects, and numbering the united groups
 * densely. The passes share the label tables, so they must visit the same matches, which
 * forEachMatch ensures.
 */
#include "algorithm/matching/point_indices.h"

#include <iostream>

#include "algorithm/matching/photo_matching.h"
#include "core/exceptions.h"
#include "core/timer.h"

uint64_t assignPointIndices(const std::vector<std::shared_ptr<KeypointMatches>>& matchSets, PhotoTrackMap& tracks) {
    Timer timer;
    timer.start();
    std::cout << "setting point indices..." << std::flush;
    const auto counts = collectKeypointCounts(matchSets);

    uint64_t photos = 0;
    for (const auto& set : matchSets) {
        if (!set) continue;
        for (const PairEntry& e : set->pairs) photos = std::max(photos, std::max(uint64_t(e.image1), uint64_t(e.image2)) + 1);
    }
    // A match with a negative index on either side is left out of every pass.
    const auto live = [](const PointMatch& m) { return m.point1 >= 0 && m.point2 >= 0; };
    const auto forEachMatch = [&](auto&& visit) {
        for (const auto& set : matchSets) {
            if (!set) continue;
            for (const PairEntry& e : set->pairs) {
                if (e.offset > set->matches.size() || e.count > set->matches.size() - e.offset)
                    throwAssertionError("25249348", 111, e.offset, e.count, set->matches.size());
                for (uint64_t k = 0; k < e.count; ++k) {
                    const PointMatch& m = set->matches[e.offset + k];
                    if (live(m)) visit(uint64_t(e.image1), uint64_t(e.image2), m);
                }
            }
        }
    };
    std::vector<uint64_t> sizes(photos, 0);
    forEachMatch([&](uint64_t a, uint64_t b, const PointMatch& m) {
        sizes[a] = std::max(sizes[a], uint64_t(m.point1) + 1);
        sizes[b] = std::max(sizes[b], uint64_t(m.point2) + 1);
    });
    std::vector<std::vector<int64_t>> labels(photos);
    for (uint64_t p = 0; p < photos; ++p) labels[p].assign(sizes[p], -1);

    int64_t next = 0;
    // A new match with two unlabelled ends gets two labels, which the later pass unites. If 0:5
    // matches 1:7 they get 0 and 1; if 1:7 then matches 2:3, the latter takes over label 1, and
    // all three end up in one point.
    forEachMatch([&](uint64_t a, uint64_t b, const PointMatch& m) {
        int64_t& A = labels[a][uint64_t(m.point1)];
        int64_t& B = labels[b][uint64_t(m.point2)];
        if (A < 0 && B < 0) {
            A = next++;
            B = next++;
        } else if (A < 0) {
            A = B;
        } else if (B < 0) {
            B = A;
        }
    });
    std::vector<int64_t> parent(static_cast<uint64_t>(next));
    for (int64_t i = 0; i < next; ++i) parent[uint64_t(i)] = i;
    // Roots are found with path halving; the smaller root stays the root, so parents precede their children.
    const auto root = [&](int64_t x) {
        while (parent[uint64_t(x)] != x) {
            parent[uint64_t(x)] = parent[uint64_t(parent[uint64_t(x)])];
            x = parent[uint64_t(x)];
        }
        return x;
    };
    forEachMatch([&](uint64_t a, uint64_t b, const PointMatch& m) {
        const int64_t A = labels[a][uint64_t(m.point1)], B = labels[b][uint64_t(m.point2)];
        if (A == B) return;
        const int64_t ra = root(A), rb = root(B);
        if (ra != rb) parent[uint64_t(std::max(ra, rb))] = std::min(ra, rb);
    });
    std::vector<int64_t> number(static_cast<uint64_t>(next), -1);
    uint64_t points = 0;
    // A root is never larger than its members, so its number is already set when a member is
    // reached. Labels with parents 0, 0, 2, 2 get the numbers 0, 0, 1, 1.
    for (int64_t l = 0; l < next; ++l) {
        const int64_t r = root(l);
        if (r == l)
            number[uint64_t(l)] = int64_t(points++);
        else
            number[uint64_t(l)] = number[uint64_t(r)];
    }
    if (points > 4294967294ull) throwAssertionError(1836296847, 523, points);

    // The map is cleared only after the point count passed its check, so that failure leaves the
    // caller's old tracks in place.
    tracks.clear();
    for (uint64_t p = 0; p < photos; ++p) {
        PhotoTracks entry;
        for (uint64_t k = 0; k < labels[p].size(); ++k)
            if (labels[p][k] >= 0)
                entry.points.emplace_back(uint32_t(number[uint64_t(labels[p][k])]), uint32_t(k));
        if (entry.points.empty()) continue;
        const auto c = counts.find(p);
        const uint64_t count = c == counts.end() ? 0 : c->second;
        // The table's size is the highest matched keypoint index plus one, so the recorded count
        // must be at least that large.
        if (count < labels[p].size()) throwAssertionError("93525863", 548, labels[p].size(), count);
        entry.keypointCount = count;
        tracks.emplace(p, std::move(entry));
    }
    std::cout << " " << points << " done in " << timer.elapsed() << " sec" << std::endl;
    return points;
}
