/*
 * Registers the processing tasks and reads them back through the description interface that
 * scripts use, checking the list, the flag of two entries and the parameters of one documented
 * task.
 */
#include <gtest/gtest.h>

#include "python/registry_task_descriptions.h"
#include "tasks/framework/task_registry.h"

TEST(RegistryTaskDescriptions, ScriptsSeeTheRegisteredTasksAndTheirDocumentedParameters) {
    registerTasks();
    const auto descriptions = makeRegistryTaskDescriptions();
    const auto tasks = descriptions->registeredTaskList();
    // The count is exact, so adding or removing a registered task means changing it here too.
    ASSERT_EQ(tasks.size(), 93u);
    const auto cleanup = std::find_if(tasks.begin(), tasks.end(),
                                      [](const RegisteredTask& t) { return t.name == "CreateTrajectoryMask"; });
    ASSERT_NE(cleanup, tasks.end());
    EXPECT_FALSE(cleanup->flag);
    EXPECT_TRUE(tasks.front().flag);

    const auto depth = descriptions->createTaskParams("BuildDepthMaps");
    ASSERT_TRUE(depth);
    // Compared as a vector, so the order of the documented names counts as well as the names.
    EXPECT_EQ(depth->documentedNames,
              (std::vector<std::string>{"downscale", "filter_mode", "cameras", "reuse_depth", "max_neighbors",
                                        "subdivide_task", "workitem_size_cameras", "max_workgroup_size"}));
    EXPECT_EQ(depth->values.at("downscale").toInt32(), 4);
    EXPECT_EQ(depth->values.at("point_threshold").toInt32(), 50);
    EXPECT_EQ(depth->descriptions.at("reuse_depth"), "Enable reuse depth maps option.");
    // An undocumented parameter still has an entry in values but none in descriptions.
    EXPECT_FALSE(depth->descriptions.count("point_threshold"));
    EXPECT_FALSE(descriptions->createTaskParams("OverlayDifference"));
}
