/*
 * Checks the settings shared by the whole process, the version and key rules of a project dump,
 * the axis conversion for camera poses of old projects, and the release of the shared Vulkan
 * context. Settings are replaced as a whole record, so the test that changes them writes the
 * defaults back at the end. That test also needs a device that initVulkan(0) can open.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "core/exceptions.h"
#include "document/camera_base.h"
#include "gpu/context.h"
#include "document/chunk.h"
#include "document/processing_settings.h"
#include "document/project_dump.h"

TEST(ProcessingSettings, ThreadsAndWholeRecords) {
    ProcessingSettings settings;
    // A hint of 0 means no limit, and a hint above the maximum is cut down to it: 32 gives 16.
    for (auto [hint, expected] : {std::pair<unsigned, unsigned>{5, 5}, {0, 16}, {32, 16}, {16, 16}}) {
        settings.ioThreadsLimitHint = hint;
        EXPECT_EQ(maxThreads(settings, 16), expected) << hint;
    }

    // Read before this test stores anything, so it sees the defaults only if nothing earlier in
    // the process left other settings behind.
    const ProcessingSettings defaults = processingSettings();
    EXPECT_EQ(defaults.gpuMask, 0xFFFFFFFFu);
    EXPECT_EQ(defaults.cpuReservedCores, 1u);
    EXPECT_EQ(defaults.projectCompression, 6);
    settings.gpuMask = 5;
    settings.cloudMode = true;
    setProcessingSettings(settings);
    EXPECT_EQ(processingSettings().gpuMask, 5u);
    EXPECT_TRUE(processingSettings().cloudMode);
    setProcessingSettings(ProcessingSettings());
    EXPECT_FALSE(processingSettings().cloudMode);

    // The debugging switches reach a GPU context; one without data is refused.
    settings.vkValidationLayers = true;
    settings.gpuMemoryGuardsChecksAfterKernels = true;
    gpu::Context context;
    EXPECT_THROW(settings.applyTo(context), assertion_error);
    context.initVulkan(0);
    EXPECT_NO_THROW(settings.applyTo(context));
}

TEST(ProjectDump, VersionsKeysAndLegacyAxes) {
    ProjectDump dump;
    EXPECT_EQ(dump.targetVersion, (VersionNumber{2, 3, 2, -1}));
    EXPECT_TRUE(dump.acceptsKey(42));
    dump.requireVersion({1, 2, 0, -1});
    // The used version only rises: 1.1.5 after 1.2.0 has no effect. The fourth part counts as
    // well, so 1.2.1 with 3 beats 1.2.1 with -1.
    dump.requireVersion({1, 1, 5, -1});
    EXPECT_EQ(dump.usedVersion, (VersionNumber{1, 2, 0, -1}));
    dump.requireVersion({1, 2, 1, -1});
    dump.requireVersion({1, 2, 1, 3});
    EXPECT_EQ(dump.usedVersion, (VersionNumber{1, 2, 1, 3}));
    // An empty filter accepts every key; from the first inserted key on, only listed ones pass,
    // until reset clears the filter.
    dump.keyFilter.insert(3);
    EXPECT_TRUE(dump.acceptsKey(3));
    EXPECT_FALSE(dump.acceptsKey(4));
    dump.reset();
    EXPECT_TRUE(dump.acceptsKey(4));
    EXPECT_FALSE(dump.usedVersion.isValid());

    double value = 2.0;
    SignFlip flip{&value};
    // Undoing without an earlier flip must leave the value alone.
    flip.undo();
    EXPECT_EQ(value, 2.0);
    EXPECT_EQ(flip.flip(), -2.0);
    flip.undo();
    EXPECT_EQ(value, 2.0);

    auto chunk = Chunk::createDetached();
    auto keyframe = chunk->addCamera();
    keyframe->setType(CameraBase::Keyframe);
    // A camera pose is rigid: a turn about z.
    matrix4x4<double> pose = matrix4x4<double>::identity();
    pose(0, 0) = pose(1, 1) = 0.8;
    pose(0, 1) = -0.6;
    pose(1, 0) = 0.6;
    keyframe->setTransform(pose);
    auto unaligned = chunk->addCamera();
    unaligned->setType(CameraBase::Keyframe);
    // Projects before 1.6 have the second column of the pose negated, and an unset version is
    // treated as old.
    for (auto [version, flipped] : {std::pair<VersionNumber, bool>{{1, 6, 0, -1}, false},
                                    {{2, 0, 0, -1}, false},
                                    {{1, 5, 0, -1}, true},
                                    {{}, true}}) {
        // The conversion works in place, so each pass starts from the original pose.
        keyframe->setTransform(pose);
        convertLegacyCameraAxes(version, *chunk);
        EXPECT_NEAR(keyframe->transform()(0, 1), flipped ? 0.6 : -0.6, 1e-15);
        EXPECT_NEAR(keyframe->transform()(1, 1), flipped ? -0.8 : 0.8, 1e-15);
        // A camera without a pose must not gain one from the conversion.
        EXPECT_FALSE(unaligned->hasTransform());
    }
}

TEST(ProcessingSettings, ReleasingTheSharedVulkanContext) {
    // Stands in for the real holder: release reports how many other users remain, and verbose
    // turns on the second message.
    struct Holder : SharedGpuContextHolder {
        long release() override { return others; }
        bool verbose() const override { return loud; }
        long others = 0;
        bool loud = false;
    };
    for (auto [others, loud, expected] : {std::tuple<long, bool, const char*>{0, false, ""},
                                          {2, false, "Dangling context.\n"},
                                          {1, true, "Dangling context.\nContext deactivated.\n"}}) {
        Holder holder;
        holder.others = others;
        holder.loud = loud;
        // The holder is a local registered by its address, so it must be released before this pass
        // ends.
        setSharedGpuContextHolder(&holder);
        testing::internal::CaptureStdout();
        releaseVulkanContext();
        // Both calls are captured together, so a second release would print its messages twice and
        // fail the comparison.
        releaseVulkanContext();  // released once only
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    }
}
