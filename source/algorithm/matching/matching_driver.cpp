/*
 * Carries a matching job from candidate pairs to finished tie points. The pair store filled by the
 * preselection is turned into pair lists, which an optional coarse pass thins out before the real
 * matching. Detected keypoints go into a local block list that all later steps read, so detection
 * has to come before both passes. The settings are completed in place from the frame, and the
 * caller's object keeps those values.
 */
#include "algorithm/matching/matching_driver.h"

#include <iostream>
#include <stdexcept>

#include "algorithm/matching/pair_preselection.h"
#include "algorithm/matching/photo_matching.h"
#include "algorithm/matching/tie_point_generation.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "core/timer.h"
#include "document/camera.h"
#include "document/frame.h"
#include "document/tie_points.h"

std::set<uint64_t> itemsWithoutKeypoints(const MatchingSettings& settings, const KeypointStore& store,
                                         const std::vector<MatchItem>& items) {
    // The ordered set yields ascending indices, so the items to detect keep their order in the
    // item list.
    std::set<uint64_t> missing;
    for (uint64_t i = 0; i < items.size(); ++i)
        if (!store.contains(keypointKey(items[i].type, items[i].key, settings.kind, 0))) missing.insert(i);
    return missing;
}

std::shared_ptr<TiePoints> runMatching(MatchingSettings& settings, Frame& frame, const std::vector<MatchItem>& items,
                                       const SortedVector& store, const ProgressCallback& progress) {
    registerKeypointSetFactory();
    uint64_t cameras = 0, clouds = 0;
    for (const MatchItem& item : items) {
        if (item.type == MatchItem::kCamera) ++cameras;
        if (item.type == MatchItem::kPointCloud) ++clouds;
    }
    // Only items of one type can form pairs: one camera and one point cloud give a maximum of 1
    // and are refused, two cameras pass.
    if (std::max(cameras, clouds) <= 1) {
        std::cerr << "At least two items of same type are required for matching" << std::endl;
        throw std::runtime_error("Not enough items");
    }
    const bool generic = settings.genericPreselection;
    // Shares of the progress bar. With the coarse pass, detection ends at 30 and the pass at 60;
    // without it, detection ends at 40 and matching takes the rest.
    const double detectEnd = generic ? 30 : 40, preselectEnd = generic ? 60 : 40;
    Timer timer;
    timer.start();
    std::vector<ItemPair> pairs0;
    sameLayerPairs(frame, items, store, pairs0);
    // Has to run before detection and matching, which take the image area limit and colour format
    // from the settings.
    settings.prepare(frame);

    const auto existing = frame.tiePoints();
    KeypointStore blocks(existing);
    const auto toDetect = itemsWithoutKeypoints(settings, blocks, items);
    if (!toDetect.empty()) {
        // The stamp is compared whenever keypoints are added, so that a list never mixes descriptor formats.
        if (existing && settings.incompatibleKeypoints(existing)) throw permanent_error("Incompatible keypoints");
        auto part0 = std::make_shared<KeypointBlock>();
        auto part1 = std::make_shared<KeypointBlock>();
        std::vector<MatchItem> detectItems;
        for (const uint64_t i : toDetect) detectItems.push_back(items[i]);
        ProgressAdaptor part(progress, 0, detectEnd);
        detectKeypoints(settings, frame, detectItems, *part0, *part1, part);
        // Added behind the existing blocks. A lookup takes the first block that holds a key, so
        // keypoints already present keep precedence.
        blocks.append(part0);
        blocks.append(part1);
    }

    std::vector<ItemPair> pairs;
    // A negative level would turn into a huge unsigned minimum, so it is raised to 0 here. The
    // pair selection below still receives the signed value.
    const uint64_t minimum = uint64_t(std::max(0, settings.genericPreselectionLevel));
    if (generic) {
        auto coarse = std::make_shared<KeypointMatches>();
        {
            ProgressAdaptor part(progress, detectEnd, preselectEnd);
            matchPhotoPairs(settings, frame, blocks, items, pairs0, *coarse, minimum, true, part);
        }
        selectPreselectedPairs({coarse}, pairs, int64_t(settings.genericPreselectionLevel),
                               settings.genericPreselectionReduce);
    } else {
        pairs = pairs0;
    }
    // Runs after the preselection, so the coarse pass cannot drop the pairs added here.
    appendRigPairs(frame, items, store, pairs);

    auto matches = std::make_shared<KeypointMatches>();
    {
        ProgressAdaptor part(progress, preselectEnd, 100);
        matchPhotoPairs(settings, frame, blocks, items, pairs, *matches, minimum, false, part);
    }
    std::cout << "finished matching in " << timer.elapsed() << " sec" << std::endl;
    return buildTiePoints(settings, frame, blocks, items, {matches});
}

// User pairs skip the marking of matched pairs, so a pair named by the user is matched again even
// if it has matches. The orientation filter applies to whichever candidates were chosen.
void preselectPairs(const MatchingSettings& settings, const Frame& frame, const std::vector<MatchItem>& items,
                    const PairPreselection& preselection, SortedVector& store) {
    if (!preselection.userPairs.empty()) {
        userPairs(items, preselection.userPairs, store);
    } else {
        if (preselection.reference)
            referencePreselection(frame, items, store, preselection.referenceMode, preselection.referenceNeighbors);
        else
            allPairs(settings, items, store);
        markMatchedPairs(settings, frame, items, store);
    }
    if (preselection.knownOrientation) frustumFilter(frame, items, store);
}

std::vector<MatchItem> cameraItems(const Frame& frame, const KeySet* keys) {
    std::vector<MatchItem> items;
    for (const auto& camera : frame.cameras()) {
        if (!camera || !camera->photo()) continue;
        // A null set means no restriction, whereas an empty set selects no camera at all.
        if (keys && !keys->count(camera->key())) continue;
        items.push_back(MatchItem{MatchItem::kCamera, camera->key()});
    }
    return items;
}

std::shared_ptr<TiePoints> matchPhotos(const std::shared_ptr<Frame>& frame, MatchingSettings& settings,
                                       const std::vector<MatchItem>& items, const PairPreselection& preselection,
                                       const ProgressCallback& progress) {
    if (!frame) throw null_frame();
    SortedVector store;
    preselectPairs(settings, *frame, items, preselection, store);
    auto result = runMatching(settings, *frame, items, store, progress);
    frame->setTiePoints(result);
    return result;
}
