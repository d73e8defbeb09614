/*
 * Drives the batch model in one process, with no running server and no worker processes: the tests
 * hand out items, submit results and check states and counters after each step. Work flows from a
 * scheduler through batches, tasks and job queues to single items, and the tests enter at each of
 * these levels. Where a worker needs a connection, a socket pair stands in, so the commands sent
 * to it can be read back as JSON. In the scheduler tests a finished worker goes through the same
 * order: submit the result, set the worker idle, then let a scheduling pass serve it again.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

#include "core/json_helpers.h"
#include "network/batch.h"
#include "network/job_queue.h"
#include "network/scheduler.h"
#include "network/task.h"
#include "network/worker.h"
#include "network/workitem.h"
#include "support/test_support.h"

namespace {

using network::Batch;
using network::JobQueue;
using network::Scheduler;
using network::Task;
using network::Worker;
using network::Workitem;

// Text that does not parse is recorded as a non-fatal failure together with the text, and the test
// goes on with whatever the value then holds.
Json::Value json(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(tryParseJson(text, value)) << text;
    return value;
}

// Sets the name and the item count and leaves the other fields at their defaults, so a test states
// explicitly any flag or ratio it depends on.
NetworkTask record(const std::string& name, std::uint64_t items) {
    NetworkTask task;
    task.name = name;
    task.workitem_count = items;
    return task;
}

// A worker's connection: a session on one end of a socket pair, the commands it gets read at the other.
class Connection {
public:
    // The first descriptor goes to the session, the second stays here as the worker's end. The
    // address is a fixed label, which the worker test reads back as its host address.
    Connection() {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        peer_ = fds[1];
        session_ = std::make_unique<network::HttpServer::Session>(fds[0], &server_, "10.0.0.1:4000");
    }
    // Closes the worker's end alone, because the other descriptor was handed over to the session.
    ~Connection() { close(peer_); }
    network::HttpServer::Session* session() { return session_.get(); }
    // The commands received so far.
    std::vector<Json::Value> commands() {
        // MSG_DONTWAIT ends the loop as soon as the socket is empty instead of blocking. A test
        // can therefore also assert that no command was sent.
        std::string text;
        char buffer[65536];
        for (;;) {
            const ssize_t got = recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0)
                break;
            text.append(buffer, std::size_t(got));
        }
        // Bytes after the last newline stay in pending_ for the next call, so a message that
        // arrives in two pieces is parsed once, when it is complete.
        pending_ += text;
        std::vector<Json::Value> out;
        std::size_t newline;
        // One message per line: with "{..}\n{..}\n{." buffered, two values come out and the three
        // bytes "{." wait.
        while ((newline = pending_.find('\n')) != std::string::npos) {
            out.push_back(json(pending_.substr(0, newline)));
            pending_.erase(0, newline + 1);
        }
        return out;
    }
    // Shutting down both directions makes later sends from the session fail while the descriptor
    // stays open, so the destructor still has exactly one descriptor to close.
    void breakIt() { shutdown(peer_, SHUT_RDWR); }

private:
    // Declared before the session, which holds a pointer to it: members are destroyed in reverse
    // order, so the session goes first.
    network::HttpServer server_;
    std::unique_ptr<network::HttpServer::Session> session_;
    int peer_ = -1;
    std::string pending_;
};

// The worker is given a raw pointer to the session inside its connection, so the object has to
// stay in place while a scheduler may still send commands to that worker.
struct TestWorker {
    std::shared_ptr<Worker> worker;
    Connection connection;
    // The defaults describe a worker that can take the CPU items used in these tests. Version and
    // client version are set alike, since a test that varies one has no need to tell them apart.
    TestWorker(Scheduler& scheduler, const std::string& host, int priority = 0, VersionNumber version = {2, 3, 2, -1},
               int capability = 3) {
        worker = std::make_shared<Worker>(&scheduler);
        worker->setHostname(host);
        worker->setVersion(version);
        worker->setClientVersion(version);
        worker->setPriority(priority);
        worker->setCapability(capability);
        worker->setSession(connection.session());
    }
    // A worker starts out paused, so it has to be released after it is added. Releasing it runs an
    // assignment, which is why tests look at its item straight after this call.
    void add(Scheduler& scheduler) {
        scheduler.addWorker(worker);
        scheduler.setWorkerPaused(worker->id(), false);
    }
};

// -- Job queues -------------------------------------------------------------------------------------------

TEST(JobQueue, ConstructionFromTaskRecords) {
    // Expected item counts: no count and no targets still make 1 item, no count with 5 targets
    // makes 5, and an explicit count of 3 makes 3. A lone target moves from the region to the
    // queue itself, so the region's target list is then empty.
    struct Case {
        std::uint64_t count;
        std::size_t targets;
        std::uint64_t items;
        bool queueTarget;
    } cases[] = {{0, 0, 1, false}, {0, 5, 5, false}, {0, 1, 1, true}, {3, 0, 3, false}};
    for (const Case& c : cases) {
        NetworkTask task = record("T", c.count);
        for (std::size_t i = 0; i < c.targets; ++i)
            task.targets.push_back(Json::Value(int(i)));
        JobQueue queue(nullptr, task);
        // Taking the items also marks them as in progress, so the region's counter below equals
        // the number taken.
        const auto ready = queue.takeReadyItems();
        EXPECT_EQ(ready.size(), c.items);
        EXPECT_EQ(queue.state(), network::StateInProgress);
        EXPECT_EQ(queue.region(0)->inprogress_count, c.items);
        EXPECT_EQ(!queue.target().isNull(), c.queueTarget);
        EXPECT_EQ(queue.region(0)->targets.size(), c.queueTarget ? 0 : c.targets);
    }
    // The number would fit in an unsigned 32-bit integer, so the exception comes from a limit on
    // the item count and not from a failed conversion.
    EXPECT_THROW(JobQueue(nullptr, record("T", 4000000000ull)), std::runtime_error);
}

TEST(JobQueue, RegionItemStatesAndProgress) {
    JobQueue::ParallelRegion region;
    region.size = 3;
    region.pending_count = 3;
    // No list of item states has been filled in at this point, and the item still reads as
    // pending.
    EXPECT_EQ(region.itemState(2), network::StatePending);
    region.setItemState(1, network::StatePending, network::StateInProgress);
    // In memory 0 stands for pending and 1 for in progress. The first transition produces an entry
    // for each of the three items, including the untouched ones.
    EXPECT_EQ(region.item_states, (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(region.pending_count, 2u);
    region.setItemState(0, network::StateInProgress, network::StateCompleted);  // mismatch: nothing changes
    EXPECT_EQ(region.completed_count, 0u);
    region.pending_count = 7;  // damaged counters are recounted at the next transition
    region.setItemState(0, network::StatePending, network::StateCompleted);
    // The states are now completed, in progress and pending, so a recount gives 1 pending. Merely
    // decrementing the damaged 7 would have given 6.
    EXPECT_EQ(region.pending_count, 1u);
    EXPECT_EQ(region.completed_count, 1u);

    JobQueue::ParallelRegion four;
    four.size = 4;
    four.pending_count = 4;
    for (std::uint64_t i = 0; i < 3; ++i)
        four.setItemState(i, network::StatePending, network::StateInProgress);
    four.setItemState(0, network::StateInProgress, network::StateCompleted);
    four.setItemState(1, network::StateInProgress, network::StateCompleted);
    four.setItemProgress(2, 50);
    // Two of four items are done, which is 50 percent. The third is half done and adds a half of
    // its 25 percent, and the pending fourth adds nothing: 50 + 12.5 = 62.5.
    EXPECT_DOUBLE_EQ(four.progress(), 62.5);

    JobQueue::ParallelRegion loaded;
    // In a stored record a 1 means a completed item, unlike in item_states, where 1 means in
    // progress. When the items agree, the region's state speaks for them and no list is kept.
    loaded.fromJson(json("{\"items\":[1,1]}"));
    EXPECT_EQ(loaded.state, network::StateCompleted);
    EXPECT_EQ(loaded.completed_count, 2u);
    EXPECT_TRUE(loaded.item_states.empty());
    // Loading into the same object replaces the earlier result: the region goes back from
    // completed to pending.
    loaded.fromJson(json("{\"items\":[0,0]}"));
    EXPECT_EQ(loaded.state, network::StatePending);
    // The size limit also holds for regions read from a record, not just for those built from a
    // task.
    EXPECT_THROW(loaded.fromJson(json("{\"size\":4000000000}")), std::runtime_error);
}

TEST(JobQueue, OverlapWindows) {
    // Regions A, B (overlap 0) and C (overlap 1): B waits for A; once A is done B and C run together.
    JobQueue queue(nullptr, record("T", 1));
    queue.fromJson(json("{\"queue_id\":1,\"state\":\"pending\",\"regions\":["
                        "{\"state\":\"pending\",\"size\":1},{\"state\":\"pending\",\"size\":2},"
                        "{\"state\":\"pending\",\"size\":1,\"overlap_count\":1}]}"),
                   {});
    // Only the single item of A is ready. C may overlap the region before it, but that region, B,
    // has not been reached yet.
    auto ready = queue.takeReadyItems();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]->regionIndex(), 0u);
    // C lies outside the active window, so the call must leave it alone; the counts at the next
    // take would show a change.
    queue.releaseItem(2, 0);  // not active: refused
    queue.submitItem(0, 0, true, {}, 1.5);
    ready = queue.takeReadyItems();
    // Two items of B followed by the one of C, in region order, which the index checks below
    // depend on.
    ASSERT_EQ(ready.size(), 3u);
    EXPECT_EQ(ready[0]->regionIndex(), 1u);
    EXPECT_EQ(ready[2]->regionIndex(), 2u);
    for (const auto& item : ready)
        queue.submitItem(item->regionIndex(), item->itemIndex(), true, {}, 1);
    EXPECT_EQ(queue.state(), network::StateCompleted);
    EXPECT_DOUBLE_EQ(queue.progress(), 100);
    // The first item took 1.5 and the three later ones 1 each, so the times add up to 4.5.
    EXPECT_DOUBLE_EQ(queue.processingTime(), 4.5);
}

TEST(JobQueue, SubtaskResultsInlineOrAsChildQueue) {
    NetworkTask first = record("S1", 2);
    first.duration_ratio = 40;
    NetworkTask second = record("S2", 0);
    second.duration_ratio = 60;

    // In a queue with a parent, a one-item region takes the records as regions of its own.
    JobQueue child(nullptr, record("T", 1));
    // Having a parent is what sends the result below down the inline path; the second half of the
    // test submits the same records to a queue without one.
    child.setParent(JobQueue::Parent{7, 0, 3});
    child.takeReadyItems();
    child.submitItem(0, 0, true, {first, second}, 1);
    ASSERT_EQ(child.regionCount(), 3u);
    // The original region gives its whole share to the new ones, 40 + 60 = 100. Left with a share
    // of its own, it would make the total exceed 100.
    EXPECT_DOUBLE_EQ(child.region(0)->duration_ratio, 0);
    EXPECT_DOUBLE_EQ(child.region(1)->duration_ratio, 40);
    EXPECT_DOUBLE_EQ(child.region(2)->duration_ratio, 60);
    EXPECT_EQ(child.region(1)->task_name, "S1");
    // S1 has two items. The single item of S2 is held back because its region does not overlap the
    // one before.
    EXPECT_EQ(child.takeReadyItems().size(), 2u);  // the window reached S1 only
    EXPECT_TRUE(child.takeNewChildQueues().empty());

    // The same result in a task's main queue becomes a child queue; the item waits for it.
    NetworkTask main = record("T", 4);
    main.duration_ratio = 100;
    JobQueue queue(nullptr, main);
    queue.setId(5);
    queue.takeReadyItems();
    queue.submitItem(0, 2, true, {first, second}, 1);
    const auto children = queue.takeNewChildQueues();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0]->parent().queue_id, 5u);
    EXPECT_EQ(children[0]->parent().item, 2u);
    // The child weighs as much as the one item it stands for: a quarter of a region that makes up
    // 100 percent of the task, which is 25.
    EXPECT_DOUBLE_EQ(children[0]->durationRatio(), 0.01 * 100 * 100 / 4);
    // The item was submitted as a success but must not count as completed while its child queue
    // has work left, or the parent could finish too early.
    EXPECT_EQ(queue.region(0)->itemState(2), network::StateInProgress);
    EXPECT_DOUBLE_EQ(queue.itemProgressOf(0, 2), 0);
    // Two records give three regions, the same layout as in the inline case above.
    EXPECT_EQ(children[0]->regionCount(), 3u);
}

TEST(JobQueue, PlainAndForcedAbort) {
    for (bool force : {false, true}) {
        NetworkTask task = record("T", 3);
        task.run_on_abort = true;
        JobQueue keeps(nullptr, task);
        keeps.abort(force);
        // An item marked to run on abort survives a plain abort, so all 3 are still handed out. A
        // forced abort drops them too. The queue reports itself aborted in both cases.
        EXPECT_EQ(keeps.takeReadyItems().size(), force ? 0u : 3u) << force;
        EXPECT_TRUE(keeps.isAborted());

        JobQueue stops(nullptr, record("T", 3));
        stops.abort(force);
        EXPECT_TRUE(stops.takeReadyItems().empty());
        // Nothing was in progress, so dropping the ready items leaves nothing to wait for and the
        // queue is completed at once.
        EXPECT_EQ(stops.state(), network::StateCompleted);
    }
    network::MemoryUsage more;
    more.bytes = 10;
    more.time = 1;
    JobQueue queue(nullptr, record("T", 1));
    queue.updateMemoryUsage(more);
    network::MemoryUsage less = more;
    less.bytes = 5;
    // The smaller reading must not replace the larger one: the queue keeps the peak of 10 bytes,
    // not the latest value.
    queue.updateMemoryUsage(less);
    EXPECT_EQ(queue.memoryUsage().bytes, 10u);
}

// -- Tasks and batches -----------------------------------------------------------------------------------

TEST(Task, FailuresClimbUntilARegionContinuesOnError) {
    // The batches below are built directly and not created through the scheduler, so no worker is
    // served and the test itself takes and submits the items.
    Scheduler scheduler;
    // Continue on error in the single main region: the task is failed, nothing stops, the target counts as
    // completed and failed.
    {
        Batch batch(&scheduler, 1, "p");
        NetworkTask task = record("T", 2);
        task.continue_on_error = true;
        batch.addTask(task);
        Task& t = *batch.tasks()[0];
        // The first argument is the capability of the asking worker, the second the limit on items
        // out at once, where 0 means no limit.
        auto a = t.nextWorkitem(3, 0);
        auto b = t.nextWorkitem(3, 0);
        t.submit(*a, false, {}, network::MemoryUsage(), 1);
        const network::TaskProgress progress = t.progressSnapshot();
        EXPECT_TRUE(progress.failed);
        EXPECT_FALSE(progress.aborted);
        // A failed target is counted as completed as well. Otherwise a task that continues on
        // error could never reach its full target count.
        EXPECT_EQ(progress.targets_completed, 1u);
        EXPECT_EQ(progress.targets_failed, 1u);
        t.submit(*b, true, {}, network::MemoryUsage(), 1);
        EXPECT_EQ(t.state(), network::StateCompleted);
        EXPECT_EQ(t.progressSnapshot().targets_failed, 1u);
    }
    // Without it every queue of the task stops; items still out finish the task when they come back.
    {
        Batch batch(&scheduler, 2, "q");
        batch.addTask(record("T", 3));
        Task& t = *batch.tasks()[0];
        auto a = t.nextWorkitem(3, 0);
        auto b = t.nextWorkitem(3, 0);
        t.submit(*a, false, {}, network::MemoryUsage(), 1);
        // The third item was still ready when the first one failed, and it is dropped together
        // with the queue.
        EXPECT_EQ(t.progressSnapshot().ready_count, 0u);
        // A stop after a failure aborts the queues but does not mark the task itself as aborted,
        // so the two cases stay distinguishable.
        EXPECT_FALSE(t.progressSnapshot().aborted);
        EXPECT_TRUE(t.queues()[0]->isAborted());
        t.submit(*b, true, {}, network::MemoryUsage(), 1);
        EXPECT_EQ(t.state(), network::StateCompleted);
    }
    // A failure in a child queue stops only that queue when the region of the item that made it goes on.
    {
        Batch batch(&scheduler, 3, "r");
        NetworkTask task = record("T", 2);
        task.continue_on_error = true;
        batch.addTask(task);
        Task& t = *batch.tasks()[0];
        auto a = t.nextWorkitem(3, 0);
        // The first item succeeds but brings a sub-task of two items. The main region has two
        // items, so the result becomes a second queue.
        t.submit(*a, true, {record("Split", 2)}, network::MemoryUsage(), 1);
        ASSERT_EQ(t.queues().size(), 2u);
        auto split = t.nextWorkitem(3, 0);
        // The main queue's other item may come ahead of the child's in the ready list. Such items
        // are finished here until one from the child turns up; an empty result ends the loop, and
        // the assertion after it reports that.
        while (split && split->queue() == t.queues()[0].get()) {
            t.submit(*split, true, {}, network::MemoryUsage(), 1);
            split = t.nextWorkitem(3, 0);
        }
        ASSERT_TRUE(split);
        // The child region does not continue on error, so its queue stops. The climb ends at the
        // main region, which does continue.
        t.submit(*split, false, {}, network::MemoryUsage(), 1);
        EXPECT_FALSE(t.queues()[0]->isAborted());
        EXPECT_TRUE(t.queues()[1]->isAborted());
    }
}

TEST(Task, ReadyListOrderLimitsAndCapability) {
    Scheduler scheduler;
    Batch batch(&scheduler, 1, "p");
    batch.addTask(record("T", 3));
    Task& t = *batch.tasks()[0];
    EXPECT_EQ(t.progressSnapshot().target_count, 3u);
    EXPECT_EQ(t.state(), network::StatePending);
    EXPECT_FALSE(t.nextWorkitem(2, 0));  // a GPU-only worker gets no CPU item
    // Two items may be out at once, so after this call and the next one a third request is refused
    // although one item is still ready.
    auto first = t.nextWorkitem(1, 2);
    auto second = t.nextWorkitem(1, 2);
    EXPECT_FALSE(t.nextWorkitem(1, 2));  // the limit holds
    t.returnWorkitem(*first);            // given back: behind the items ready before it
    // Without a limit the ready list can be drained: item 2 was waiting all along, and item 0 was
    // put behind it when it came back.
    auto third = t.nextWorkitem(1, 0);
    EXPECT_EQ(third->itemIndex(), 2u);
    EXPECT_EQ(t.nextWorkitem(1, 0)->itemIndex(), 0u);
    // Asking for an item that does not exist gives an empty result instead of an exception.
    EXPECT_FALSE(t.takeWorkitem(99, 0, 0));
}

TEST(Batch, RecordsRoundTripAndRefuseOtherVersions) {
    Scheduler scheduler;
    const VersionNumber version{2, 1, 3, 7};
    scheduler.setVersion(version);
    auto original = scheduler.createBatch("projects/a.qlx", {record("Align", 3), record("Depth", 2)},
                                          VersionNumber{2, 0, -1, -1}, VersionNumber(), "joe", json("{\"k\":1}"));
    // One item is completed before the export, so that the record holds a mixed state. Taking it
    // from the task directly works although the batch is still paused.
    original->tasks()[0]->submit(*original->tasks()[0]->nextWorkitem(3, 0), true, {}, network::MemoryUsage(), 2);
    const Json::Value exported = original->toJson(version);
    // The fourth part of the version is left out of the record, and open parts, given as -1, are
    // left out of the minimum version, which becomes "2.0".
    EXPECT_EQ(exported["version"], "2.1.3");
    EXPECT_EQ(exported["min_worker_version"], "2.0");
    EXPECT_TRUE(exported["paused"].asBool());
    EXPECT_FALSE(exported.isMember("aborted"));

    Scheduler other;
    // Differs from the exporting scheduler in the fourth part alone, which must not stand in the
    // way of the import.
    other.setVersion(VersionNumber{2, 1, 3, 99});
    Json::Value copy = exported;
    // Without an id in the record the importing scheduler assigns its own. The original id is put
    // back before the comparison, since it is the one field expected to differ.
    copy.removeMember("batch_id");
    auto imported = other.importBatch(copy, {}, true);
    Json::Value again = imported->toJson(version);
    again["batch_id"] = exported["batch_id"];
    EXPECT_EQ(writeJsonCompact(again), writeJsonCompact(exported));

    Scheduler newer;
    // A difference in the third part is enough for a refusal, even though this scheduler is newer
    // than the record.
    newer.setVersion(VersionNumber{2, 1, 4, -1});
    try {
        newer.importBatch(exported, {}, false);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unsupported batch version: 2.1.3");
    }
    // An imported task keeps its id of 500, and the counter moves past it to 501, so tasks created
    // later cannot get the same id.
    Json::Value noTasks = json("{\"version\":\"2.1.3\",\"path\":\"x\",\"tasks\":[{\"task_id\":500}]}");
    auto raised = other.importBatch(noTasks, {}, false);
    EXPECT_EQ(raised->tasks()[0]->id(), 500u);
    EXPECT_EQ(other.nextTaskIdCounter(), 501);
}

TEST(Batch, SnapshotsCountOnlyTheActiveWindow) {
    Scheduler scheduler;
    auto batch = scheduler.createBatch("p", {record("A", 1), record("B", 2), record("C", 1)}, VersionNumber(),
                                       VersionNumber(), "", Json::Value());
    EXPECT_TRUE(batch->isPaused());
    EXPECT_EQ(batch->state(), network::StatePending);
    // The clock may move on to the next second between the creation and this check, hence a
    // tolerance of one.
    EXPECT_LE(std::abs(batch->startedAt() - std::int64_t(std::time(nullptr))), 1);
    // Groups of 8 and 4 digits with their dashes fill positions 0 to 13, so index 14 is the
    // version digit of the UUID; 4 marks a random one.
    EXPECT_EQ(batch->uuid()[14], '4');
    batch->setPaused(false);
    auto a = batch->nextWorkitem(VersionNumber{2, 3, 2, -1}, 3);
    batch->submitWorkitem(*a, true, {}, network::MemoryUsage(), 1);
    const network::BatchSnapshot snapshot = batch->snapshot();
    // Completing the single item of A opens B with its two items. C stays at 0, because tasks run
    // one after the other unless they overlap.
    EXPECT_EQ(snapshot.tasks[1].progress.ready_count, 2u);
    EXPECT_EQ(snapshot.tasks[2].progress.ready_count, 0u);
    EXPECT_EQ(writeJsonCompact(Json::Value(batch->snapshotWithLogs(~std::uint64_t(0), 10).tasks.size())), "3");

    auto error = std::make_shared<network::ErrorLog::Item>();
    error->type = "invalid-operation";
    batch->addError(error);
    // Adding the same object again counts again: errors are not merged. The third one has no type
    // and raises only the total, so the result is 3 in all and 2 for this type.
    batch->addError(error);
    batch->addError(std::make_shared<network::ErrorLog::Item>());
    EXPECT_EQ(batch->snapshot().error_count, 3u);
    EXPECT_EQ(batch->snapshot().error_count_by_type.at("invalid-operation"), 2u);

    // A batch without tasks has nothing to wait for. It is completed on creation and gets its
    // finishing time right away.
    auto empty = scheduler.createBatch("q", {}, VersionNumber(), VersionNumber(), "", Json::Value());
    EXPECT_EQ(empty->state(), network::StateCompleted);
    EXPECT_NE(empty->finishedAt(), 0);
}

// -- The scheduler -----------------------------------------------------------------------------------------

TEST(Scheduler, IdentityOptionsAndRefusals) {
    Scheduler scheduler;
    EXPECT_EQ(scheduler.schedulingMode(), 2);
    EXPECT_EQ(scheduler.failOnError(), (std::set<std::string>{"invalid-operation"}));
    EXPECT_EQ(scheduler.nextBatchId(), 1u);
    EXPECT_EQ(scheduler.uuid().size(), 36u);
    EXPECT_NE(Scheduler().uuid(), scheduler.uuid());
    // Replaces the whole set, including the default entry, instead of adding to it.
    scheduler.setFailOnError({});
    EXPECT_FALSE(scheduler.isFailOnError("invalid-operation"));

    EXPECT_THROW(scheduler.createBatch("p", {record("T", 4000000000ull)}, {}, {}, "", {}), std::runtime_error);
    // Neither record is as large as the one above, yet the pair, 1200000 items together, is
    // refused as well.
    EXPECT_THROW(scheduler.createBatch("p", {record("T", 600000), record("U", 600000)}, {}, {}, "", {}),
                 std::runtime_error);
    EXPECT_THROW(scheduler.setWorkerLimit(-1), std::runtime_error);
    // Of the two lookups this one throws for an unknown id, while findBatch returns an empty
    // pointer.
    EXPECT_THROW(scheduler.getBatch(42), std::runtime_error);
    EXPECT_FALSE(scheduler.findBatch(42));
    EXPECT_THROW(scheduler.getWorker(42), std::runtime_error);

    auto batch = scheduler.createBatch("a/b", {record("T", 1)}, {}, {}, "", {});
    EXPECT_THROW(scheduler.setBatchWorkerLimit(batch->id(), -5), std::runtime_error);
    try {
        // Paths are compared after repeated slashes are folded, so this one equals "a/b". The
        // message quotes the path as it was passed in.
        scheduler.createBatch("a//b", {record("T", 1)}, {}, {}, "", {});
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Duplicate batch: a//b");
    }
    auto worker = std::make_shared<Worker>(&scheduler);
    scheduler.addWorker(worker);
    EXPECT_THROW(scheduler.abortWorker(worker->id()), std::runtime_error);  // no session
    EXPECT_TRUE(worker->paused());
}

TEST(Scheduler, AssignmentByPriorityVersionCapabilityAndLimits) {
    Scheduler scheduler;
    scheduler.setResumeWorkers(true);
    // The minimum version 2.2 shuts out the first worker. The batch starts paused, so the workers
    // can all be added before any item goes out and the order of adding does not decide who gets
    // it.
    auto batch = scheduler.createBatch("p", {record("T", 10)}, VersionNumber{2, 2, -1, -1}, VersionNumber(), "", {});
    TestWorker old(scheduler, "n1", 0, VersionNumber{2, 1, -1, -1});
    TestWorker low(scheduler, "n2", 5);
    TestWorker high(scheduler, "n3", 10);
    TestWorker cpuLess(scheduler, "n4", 20, VersionNumber{2, 3, 2, -1}, 2);
    for (TestWorker* w : {&old, &low, &high, &cpuLess})
        w->add(scheduler);
    // The limit has to be in place before the batch is released, because releasing it assigns
    // items at once.
    scheduler.setBatchWorkerLimit(batch->id(), 1);
    scheduler.setBatchPaused(batch->id(), false);
    // One item may be out; the worker of priority 10 gets it, the old and the GPU-only worker never do.
    EXPECT_TRUE(high.worker->workitem());
    EXPECT_FALSE(low.worker->workitem());
    EXPECT_FALSE(old.worker->workitem());
    EXPECT_FALSE(cpuLess.worker->workitem());
    const auto commands = high.connection.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0]["method"], "run");
    EXPECT_EQ(commands[0]["params"]["task"]["name"], "T");
    EXPECT_EQ(commands[0]["params"]["workitem_count"], 10);

    // Zero lifts the limit, and the change itself triggers an assignment, so the second worker
    // gets its item without a separate call.
    scheduler.setBatchWorkerLimit(batch->id(), 0);
    EXPECT_TRUE(low.worker->workitem());
    // The batch named no worker version, so it was pinned to that of the first worker served.
    EXPECT_EQ(batch->workerVersion(), (VersionNumber{2, 3, 2, -1}));

    // A worker of another version is not served once the batch is pinned.
    TestWorker newer(scheduler, "n5", 0, VersionNumber{2, 3, 3, -1});
    newer.add(scheduler);
    EXPECT_FALSE(newer.worker->workitem());

    // A failed send passes the item on to the next worker in the same pass.
    scheduler.submitResult(low.worker, true, nullptr, {}, network::MemoryUsage());
    low.worker->setIdle();
    low.connection.breakIt();
    // With priority 1 this worker ranks behind the broken one with 5. The pass therefore tries the
    // broken connection first and has to move on.
    TestWorker spare(scheduler, "n6", 1);
    spare.add(scheduler);
    scheduler.schedule();
    EXPECT_TRUE(spare.worker->workitem());
}

TEST(Scheduler, PerNodeLimitAndSequentialOrParallelBatches) {
    // Mode 2 serves the first batch before the second gets anything; mode 1 spreads the workers
    // over both. The check on the third worker tells the modes apart.
    for (int mode : {2, 1}) {
        Scheduler scheduler;
        scheduler.setSchedulingMode(mode);
        scheduler.setWorkerLimitPerNode(1);
        auto first = scheduler.createBatch("a", {record("T", 5)}, {}, {}, "", {});
        auto second = scheduler.createBatch("b", {record("T", 5)}, {}, {}, "", {});
        first->setPaused(false);
        second->setPaused(false);
        TestWorker a(scheduler, "node1"), b(scheduler, "node1"), c(scheduler, "node2"), d(scheduler, "node3");
        for (TestWorker* w : {&a, &b, &c, &d})
            w->add(scheduler);
        EXPECT_TRUE(a.worker->workitem());
        EXPECT_FALSE(b.worker->workitem());  // node1 is at its limit
        EXPECT_EQ(scheduler.nodeCount("node1"), 1u);
        EXPECT_EQ(c.worker->workitem()->batch(), mode == 2 ? first.get() : second.get());
        scheduler.submitResult(a.worker, true, nullptr, {}, network::MemoryUsage());
        a.worker->setIdle();
        // Setting the worker idle frees its slot on the node but assigns nothing, so the count can
        // be seen at 0 before the next pass.
        EXPECT_EQ(scheduler.nodeCount("node1"), 0u);
        scheduler.schedule();
        // Both workers on this node have the same priority and either may win the single slot, so
        // the test does not say which.
        EXPECT_TRUE(a.worker->workitem() || b.worker->workitem());
    }
}

TEST(Scheduler, FatalErrorsFailTheBatchOthersRetry) {
    Scheduler scheduler;
    // Sets which error types pause a worker. It is separate from the set that fails a batch, where
    // the default is still in force.
    scheduler.setPauseWorkerOnError({"io-error"});
    auto batch = scheduler.createBatch("p", {record("T", 2)}, {}, {}, "", {});
    batch->setPaused(false);
    TestWorker w(scheduler, "n1");
    w.add(scheduler);
    auto item = w.worker->workitem();
    ASSERT_TRUE(item);
    // A retried failure goes to the end of the ready list and does not fail the batch.
    auto retried = network::makeErrorItem(*w.worker, item, "io-error", "disk full");
    EXPECT_EQ(retried->message, "T: disk full");
    scheduler.submitResult(w.worker, false, retried, {}, network::MemoryUsage());
    EXPECT_FALSE(batch->isFailed());
    EXPECT_TRUE(w.worker->paused());
    // One item was never handed out and the failed one came back, which makes two. The worker was
    // paused, so it could not pick its own failure up again.
    EXPECT_EQ(batch->tasks()[0]->progressSnapshot().ready_count, 2u);
    // Sub-task records that ask for too much are refused before the result changes anything.
    w.worker->setIdle();
    scheduler.setWorkerPaused(w.worker->id(), false);
    EXPECT_THROW(scheduler.submitResult(w.worker, true, nullptr, {record("Huge", 2000000)}, network::MemoryUsage()),
                 std::runtime_error);
    // The refused submit left the item with the worker, so the same item can be submitted again on
    // the next line.
    EXPECT_TRUE(w.worker->workitem());
    scheduler.submitResult(w.worker, false, network::makeErrorItem(*w.worker, w.worker->workitem(), "io-error", "x"),
                           {}, network::MemoryUsage());
    w.worker->setIdle();
    scheduler.setWorkerPaused(w.worker->id(), false);
    item = w.worker->workitem();
    ASSERT_TRUE(item);
    scheduler.submitResult(w.worker, false, network::makeErrorItem(*w.worker, item, "invalid-operation", "bad"), {},
                           network::MemoryUsage());
    EXPECT_TRUE(batch->isFailed());
    // Two retried errors and the fatal one. The refused submit left no entry.
    EXPECT_EQ(batch->snapshot().error_count, 3u);
    // The other item was dropped with the aborted queue; the batch is done and moved to the history.
    EXPECT_EQ(batch->state(), network::StateCompleted);
    EXPECT_EQ(scheduler.finishedBatches().size(), 1u);
}

TEST(Scheduler, LostWorkersAreRemovedAfterTheTimeout) {
    Scheduler scheduler;
    scheduler.setWorkerTimeout(30);
    auto batch = scheduler.createBatch("p", {record("T", 1)}, {}, {}, "", {});
    batch->setPaused(false);
    TestWorker lost(scheduler, "n1");
    lost.add(scheduler);
    ASSERT_TRUE(lost.worker->workitem());
    lost.worker->detachSession();
    // The time is passed in, so the test needs no waiting and gives the same result on every run.
    const std::int64_t now = 1700000000;
    lost.worker->setLastOnlineAt(now - 30);
    scheduler.maintain(now);
    // Exactly 30 seconds offline is still within the timeout; 31 is the first value beyond it.
    EXPECT_FALSE(lost.worker->isRemoved());
    lost.worker->setLastOnlineAt(now - 31);
    scheduler.maintain(now);
    EXPECT_TRUE(lost.worker->isRemoved());
    EXPECT_FALSE(lost.worker->workitem());
    EXPECT_EQ(scheduler.removedWorkers().size(), 1u);
    // A removed worker cannot come back under its identity: it registers as a new one.
    EXPECT_FALSE(scheduler.findWorkerByUuid(lost.worker->uuid()));
    // A result from a worker that holds no item changes nothing.
    scheduler.submitResult(lost.worker, true, nullptr, {}, network::MemoryUsage());
    // The item was returned once when the worker was removed. Accepting the late result would have
    // completed it and left 0 ready.
    EXPECT_EQ(batch->tasks()[0]->progressSnapshot().ready_count, 1u);
    // Its item is back in the ready list for another worker.
    TestWorker other(scheduler, "n2");
    other.add(scheduler);
    EXPECT_TRUE(other.worker->workitem());
}

TEST(Scheduler, AbortsReachWorkersOfStoppedItems) {
    for (bool force : {false, true}) {
        Scheduler scheduler;
        NetworkTask keep = record("Keep", 1);
        keep.run_on_abort = true;
        auto batch = scheduler.createBatch("p", {keep}, {}, {}, "", {});
        batch->setPaused(false);
        TestWorker w(scheduler, "n1");
        w.add(scheduler);
        // Reads away the "run" command sent on assignment, so that the count below covers only
        // what the abort sends.
        w.connection.commands();
        scheduler.abortBatch(batch->id(), force);
        const auto commands = w.connection.commands();
        // The item is marked to run on abort, so a plain abort leaves its worker undisturbed. A
        // forced one has to tell the worker to stop.
        EXPECT_EQ(commands.size(), force ? 1u : 0u) << force;
        if (force) {
            EXPECT_EQ(commands[0]["method"], "abort");
        }
    }
}

TEST(Scheduler, IncrementalLists) {
    Scheduler scheduler;
    for (int i = 0; i < 3; ++i)
        scheduler.createBatch("open" + std::to_string(i), {record("T", 1)}, {}, {}, "", {});
    // Batches without tasks are finished on creation, which fills the history without any worker.
    scheduler.createBatch("done1", {}, {}, {}, "", {});
    scheduler.createBatch("done2", {}, {}, {}, "", {});
    std::uint64_t next = 0;
    EXPECT_EQ(scheduler.batchList(0, next).size(), 5u);
    EXPECT_EQ(next, 1u);
    // Unfinished batches are listed on every call since they can still change. The two finished
    // ones were covered by the first call and are left out.
    EXPECT_EQ(scheduler.batchList(1, next).size(), 3u);
    EXPECT_EQ(next, 1u);
    scheduler.createBatch("done3", {}, {}, {}, "", {});
    // The three open batches plus the one finished since revision 1. The revision moves to 2, so a
    // next call would not repeat it.
    EXPECT_EQ(scheduler.batchList(1, next).size(), 4u);
    EXPECT_EQ(next, 2u);

    auto worker = std::make_shared<Worker>(&scheduler);
    scheduler.addWorker(worker);
    EXPECT_EQ(scheduler.workerList(0, next).size(), 1u);
    scheduler.removeWorker(worker->id());
    // A removed worker still appears in a list asked for from the start. A client that passes the
    // returned revision has already seen it and gets nothing.
    EXPECT_EQ(scheduler.workerList(0, next).size(), 1u);
    EXPECT_EQ(scheduler.workerList(next, next).size(), 0u);
    EXPECT_EQ(scheduler.workersByIds({worker->id(), 99}).size(), 1u);

    // Six more samples than are kept: the store stays at 1024, so a server that runs for a long
    // time does not grow with it.
    for (int i = 0; i < 1030; ++i)
        scheduler.addResourceSample(network::ResourceSample{double(i), 1, 2});
    EXPECT_EQ(scheduler.resourceSampleCount(), 1024u);
    network::ActivityLog status = scheduler.serverStatus(0, 10);
    EXPECT_EQ(status.resource_usage.size(), 1024u);
    EXPECT_EQ(status.next_revision, 1u);
    status = scheduler.serverStatus(status.next_revision, 10);
    EXPECT_TRUE(status.resource_usage.empty());
    EXPECT_EQ(status.next_revision, 1u);
}

TEST(Worker, RecordCommandsAndActivity) {
    Scheduler scheduler;
    Connection connection;
    Worker worker(&scheduler);
    EXPECT_TRUE(worker.paused());
    EXPECT_TRUE(worker.isIdle());
    EXPECT_EQ(worker.capability(), 3);
    // A version before 2.1, so the first run command below comes out in the older format.
    worker.setClientVersion(VersionNumber{2, 0, 9, -1});
    worker.setSession(connection.session());
    EXPECT_EQ(worker.hostaddr(), "10.0.0.1:4000");
    EXPECT_TRUE(worker.setParams(json("{\"cpu_enabled\":true,\"gpu_mask\":3}")));
    EXPECT_EQ(worker.gpuMask(), 3u);
    // The bad value is refused before anything is stored or sent: the mask stays 3, and the
    // connection has received one command, not two.
    EXPECT_THROW(worker.setParams(json("{\"gpu_mask\":\"x\"}")), std::runtime_error);
    EXPECT_EQ(worker.gpuMask(), 3u);
    const auto commands = connection.commands();
    ASSERT_EQ(commands.size(), 1u);
    // The setting is called "cpu_enabled" in the parameters but goes out to the worker as
    // "cpu_enable"; comparing the whole text pins both spellings.
    EXPECT_EQ(writeJsonCompact(commands[0]), "{\"method\":\"setParams\",\"params\":{\"cpu_enable\":true,\"gpu_mask\":3}}");

    // Older workers get chunk and frame numbers and the item's position in the sub-task.
    Batch batch(&scheduler, 1, "p");
    NetworkTask task = record("T", 4);
    task.targets = {json("[3,7]"), json("[3,8]"), json("[3,9]"), json("[4,1]")};
    batch.addTask(task);
    auto item = batch.tasks()[0]->nextWorkitem(3, 0);
    // The first item is dropped on purpose. The second has index 1 and target [3,8], so chunk 3,
    // frame 8 and position 1 are distinct values and a mix-up would show.
    item = batch.tasks()[0]->nextWorkitem(3, 0);
    const Json::Value older = worker.runCommand(*item);
    EXPECT_EQ(older["params"]["chunk"].asInt(), 3);
    EXPECT_EQ(older["params"]["frame"].asInt(), 8);
    EXPECT_EQ(older["params"]["subtask"]["index"].asInt(), 1);
    EXPECT_EQ(older["params"]["subtask"]["size"].asInt(), 4);
    // From 2.1 on the command carries the item's index and the task has no "subtask" member. The
    // same item is used, so only the client version makes the difference.
    worker.setClientVersion(VersionNumber{2, 1, -1, -1});
    const Json::Value current = worker.runCommand(*item);
    EXPECT_EQ(current["params"]["workitem_index"].asInt(), 1);
    EXPECT_FALSE(current["params"]["task"].isMember("subtask"));

    worker.removeIfOffline(std::int64_t(std::time(nullptr)) + 1000);
    EXPECT_FALSE(worker.isRemoved());  // a session is attached
    worker.detachSession();
    worker.markRemoved();
    // Marking a worker as removed twice must do no harm. After that it refuses a new session, so
    // it stays disconnected.
    worker.markRemoved();
    worker.setSession(connection.session());
    EXPECT_FALSE(worker.isConnected());
}

TEST(Worker, ActivityCutsTheSeenBytesAcrossStoredAndLiveOutput) {
    // Stored rows of a finished item come first, then the live output of the next one; a client that has
    // seen 3 bytes of the first item's output gets the rest of it and all of the live text.
    std::vector<network::OutputItem> output = {{0, "ab"}, {0, "cdef"}, {1, "live"}};
    // The first row uses up 2 of the 3 seen bytes and goes away whole. The third comes off "cdef"
    // and leaves "def".
    network::dropSeenOutput(output, 3);
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[0].text, "def");
    EXPECT_EQ(output[1].text, "live");
    std::vector<network::OutputItem> exact = {{0, "abc"}, {0, "d"}};
    // The cut falls exactly between two rows, and no empty row may be left behind.
    network::dropSeenOutput(exact, 3);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0].text, "d");
    std::vector<network::ResourceSample> samples = {{9, 0, 0}, {10, 0, 0}, {11, 0, 0}};
    // The sample at the given time itself is kept, so those at 10 and 11 remain.
    network::dropSeenSamples(samples, 10);
    EXPECT_EQ(samples.size(), 2u);

    Scheduler scheduler;
    Worker worker(&scheduler);
    network::ActivityLog first = worker.activitySince(0, 10);
    EXPECT_EQ(first.next_revision, 1u);
    // Nothing happened since the first call, so the revision stands still and there is no output
    // to repeat.
    network::ActivityLog second = worker.activitySince(first.next_revision, 10);
    EXPECT_EQ(second.next_revision, 1u);
    EXPECT_TRUE(second.output.empty());
}

}  // namespace
