// Saving and reopening a large synthetic project: 10,000 cameras with poses and photos, 1M tie points with
// about 4M projections. The archive is written with one thread and with eight (the deflate of large members
// runs in parallel); seconds, MB/s and the ratio are printed, and the reopen for reference.

#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/file_system.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/project_io.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "document/workspace.h"

namespace {

// Builds one synthetic project in memory, then times saving it to a temporary folder and loading
// it back. The same document is saved twice to the same path, first on one thread and then on
// eight, so the two times differ only in the thread setting. The reload reads the archive of the
// second save and runs with the setting of eight still in force. Cameras, component and tie points
// are tied together by their keys, so the objects must exist before the data that refers to them
// is attached.
constexpr int kCameras = 10000;
constexpr std::uint32_t kTracks = 1000000;
// 4 projections for each of 1,000,000 tracks make 4,000,000, or 400 for each of the 10,000
// cameras.
constexpr int kProjectionsPerTrack = 4;

std::shared_ptr<Workspace> makeProject() {
    auto document = Workspace::create();
    auto chunk = document->addChunk();
    auto component = chunk->addComponent();
    chunk->setActiveComponent(component->key());
    auto sensor = chunk->addSensor();
    sensor->setSize(6000, 4000);
    for (int i = 0; i < kCameras; ++i) {
        auto camera = chunk->addCamera();
        camera->setLabel("IMG_" + std::to_string(i));
        camera->setSensor(sensor);
        camera->setComponent(component);
        matrix4x4<double> pose = matrix4x4<double>::identity();
        // Spreads the cameras over a strip: camera 250 gets 125 in element 3 and, as 250 % 100 is
        // 50, 25 in element 7.
        pose.m[3] = i * 0.5;
        pose.m[7] = (i % 100) * 0.5;
        camera->setTransform(pose);
    }
    const auto frame = chunk->frameAt(0);
    // Photos are attached through the cameras of the frame, while the label comes from the camera
    // base, so the labels must already be set.
    for (const auto& camera : frame->cameras())
        camera->setPhoto(std::make_shared<Photo>("/data/photos/" + camera->cameraBase()->label() + ".jpg"));

    auto tiePoints = std::make_shared<TiePoints>();
    auto tracks = std::make_shared<TiePoints::Tracks>();
    auto points = std::make_shared<TiePoints::Points>();
    points->records.resize(kTracks);
    // Projections are generated track by track but stored camera by camera, so they are gathered
    // here first.
    std::vector<std::vector<TiePoints::Projection>> perCamera(kCameras);
    // A fixed, nonzero seed makes every run save the same project, which keeps sizes and times
    // comparable.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (std::uint32_t t = 0; t < kTracks; ++t) {
        // The three low bytes of the index give each track its own colour, since 1,000,000 is
        // below 2^24. Track 66051, which is 0x010203, becomes 3, 2, 1.
        const std::uint8_t rgb[3] = {std::uint8_t(t), std::uint8_t(t >> 8), std::uint8_t(t >> 16)};
        tracks->colors.append(rgb, 1);
        auto& p = points->records[t];
        p.coord[0] = float(next() % 100000) * 0.01f;
        p.coord[1] = float(next() % 100000) * 0.01f;
        p.coord[2] = float(next() % 1000) * 0.01f;
        // The point's place in the records equals its track id.
        p.track_id = t;
        p.flags = 1;
        for (int k = 0; k < kProjectionsPerTrack; ++k) {
            TiePoints::Projection projection;
            // Whole pixels from 0 to 5999 and 0 to 3999, inside the sensor size set above.
            projection.coord[0] = float(next() % 6000);
            projection.coord[1] = float(next() % 4000);
            projection.size = 2;
            projection.track_id = t;
            // The step of 37 gives a track four different cameras, wrapping at the end: track 9990
            // goes to cameras 9990, 27, 64 and 101. As t only grows, each camera's list is in
            // rising order of track id.
            perCamera[(t + k * 37u) % kCameras].push_back(projection);
        }
    }
    tiePoints->setTracks(tracks);
    tiePoints->setComponentPoints(component->key(), points);
    for (int c = 0; c < kCameras; ++c) {
        auto projections = std::make_shared<TiePoints::Projections>();
        // Moved rather than copied; perCamera[c] is not used again.
        projections->records = std::move(perCamera[c]);
        tiePoints->setCameraProjections(chunk->cameraAt(c)->key(), projections);
    }
    frame->setTiePoints(tiePoints);
    return document;
}

double seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double megabytes(const std::string& path) {
    FileInfo info;
    filesystem::fileInfo(path, info);
    return static_cast<double>(info.size) / 1e6;
}

}  // namespace

int main() {
    const std::string folder = filesystem::createTempFolder(filesystem::tempRoot(), "archive-bench");
    const std::string archive = folder + "/bench.qlz";
    std::printf("building %d cameras, %u tie points\n", kCameras, kTracks);
    // Built once, outside the timed calls.
    const auto document = makeProject();
    double single = 0, parallel = 0;
    for (const int threads : {1, 8}) {
        omp_set_num_threads(threads);
        const double t = seconds([&] { saveProjectArchive(document, archive, ProjectSaveOptions(), ProgressCallback()); });
        (threads == 1 ? single : parallel) = t;
        std::printf("save .qlz, %d thread(s): %.2f s, %.1f MB, %.1f MB/s\n", threads, t, megabytes(archive),
                    megabytes(archive) / t);
    }
    std::printf("save .qlz speed-up on 8 threads: %.2fx\n", single / parallel);
    // The time includes creating the empty workspace and dropping this reference to it when the
    // lambda ends.
    const double reopen = seconds([&] {
        auto reopened = Workspace::create();
        loadProject(reopened, archive, ProjectLoadOptions(), ProgressCallback());
    });
    std::printf("reopen .qlz: %.2f s, %.1f MB/s\n", reopen, megabytes(archive) / reopen);
    // Comes last because the line above still asks for the size of the archive.
    filesystem::removeFolder(folder, filesystem::tempRoot());
    return 0;
}
