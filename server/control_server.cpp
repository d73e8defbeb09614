/*
 * Takes JSON messages from connections and turns them into calls on the shared scheduler. A
 * session starts as a client's, and its requests run through callMethod, which returns a result to
 * wrap in a reply. Once registerWorker has entered the session in worker_sessions_, its messages
 * go to onWorkerMessage instead, until a disconnect removes the entry. That map is guarded by
 * session_lock_. Field and method names differ between two protocol generations, so most steps
 * carry a flag that picks the right set.
 */
#include "server/control_server.h"

#include <ctime>
#include <iostream>

#include "core/osyncstream.h"
#include "network/batch.h"
#include "network/json_fields.h"
#include "network/network_task.h"
#include "network/scheduler.h"
#include "network/socket_utils.h"
#include "network/worker.h"
#include "network/workitem.h"
#include "server/server_database.h"
#include "server/server_records.h"

namespace network {

namespace {

// Stands for an id that was not sent. Cast to a signed worker id it becomes -1.
constexpr std::uint32_t kNoId = 0xFFFFFFFFu;
const char* const kUnknownWorker = "Invalid worker UUID: Worker UUID not found on server or is obsolete";

std::string peerTag(const HttpServer::Session* session) { return "[" + session->name() + "]"; }

// A failed parse may have filled in part of the version, so a fresh one is returned in its place.
VersionNumber parsedOrNone(const std::string& text) {
    VersionNumber version;
    if (!parseVersion(text, version))
        return VersionNumber();
    return version;
}

// A field explicitly set to null counts as not given, so it leaves the setting as it is.
bool present(const Json::Value& params, const char* key) { return !jsonField(params, key).isNull(); }

// Ids arrive as unsigned 32-bit numbers; worker ids are the model's signed ones.
std::int32_t workerIdParam(const Json::Value& params, bool current) {
    // Legacy clients say "node_id" for the same number.
    return std::int32_t(readUInt(params, current ? "worker_id" : "node_id", kNoId));
}

}  // namespace

VersionNumber messageClientVersion(const Json::Value& message) {
    return parsedOrNone(readString(jsonField(message, "client"), "version"));
}

// 2.0 is legacy, while 2.1 and 2.3 are current.
bool isCurrentGeneration(const VersionNumber& version) { return !(version < VersionNumber{2, 1, -1, -1}); }

ControlServer::ControlServer(Scheduler* scheduler)
    : start_time_(std::int64_t(std::time(nullptr))), scheduler_(scheduler) {}

ControlServer::~ControlServer() = default;

Json::Value ControlServer::makeErrorReply(const Json::Value& message, const std::string& type,
                                          const std::string& text) {
    // The id of the request is echoed so that the sender can match the error to its question. An
    // empty type is left out of the reply instead of being sent as an empty text.
    Json::Value reply(Json::objectValue);
    reply["id"] = jsonField(message, "id");
    // The reference points into reply, so filling error fills the reply itself.
    Json::Value& error = reply["error"] = Json::Value(Json::objectValue);
    error["message"] = text;
    if (!type.empty())
        error["type"] = type;
    return reply;
}

std::shared_ptr<Worker> ControlServer::workerOf(Session* session) {
    // The shared pointer is copied under the lock. The caller's worker therefore stays alive even
    // if another thread erases the map entry right afterwards. Null means that the session belongs
    // to a client or has not registered yet.
    std::lock_guard<std::mutex> guard(session_lock_);
    const auto found = worker_sessions_.find(session);
    return found == worker_sessions_.end() ? nullptr : found->second;
}

void ControlServer::failCurrentItem(const std::shared_ptr<Worker>& worker) {
    // The item is held here for the whole method and the error is built from it before the worker
    // is set idle. Scheduling comes last, when the failed result is stored and the worker is free.
    // Without an item nothing happens, not even scheduling.
    const std::shared_ptr<Workitem> item = worker->workitem();
    if (!item)
        return;
    const auto error = makeErrorItem(*worker, item, "connection-lost", "Connection closed");
    runInTransaction(*scheduler_, [&] { scheduler_->submitResult(worker, false, error, {}, MemoryUsage()); });
    worker->setIdle();
    scheduler_->schedule();
}

// -- Routing ----------------------------------------------------------------------------------------------

void ControlServer::onMessage(Session* session, const Json::Value& message) {
    // This test comes before the method name is read, so a session that is already a worker cannot
    // register a second time: its "register" is handled as a worker message.
    if (std::shared_ptr<Worker> worker = workerOf(session)) {
        onWorkerMessage(session, worker, message);
        return;
    }
    Json::Value reply;
    try {
        const std::string method = readString(message, "method");
        // registerWorker sends its own reply, accepted or refused, so the common send at the end
        // must be skipped.
        if (method == "register" || method == "registerWorker") {
            registerWorker(session, message);
            return;
        }
        const Json::Value result = dispatchRequest(session, message);
        // Null is kept for requests that callMethod does not accept. A method that has nothing to
        // tell must therefore return true, or its caller is told that the request was invalid.
        if (result.isNull()) {
            osyncstream(std::cerr) << "Invalid request\n";
            reply = makeErrorReply(message, "invalid-request", "Invalid request");
        } else {
            reply = Json::Value(Json::objectValue);
            reply["id"] = jsonField(message, "id");
            reply["result"] = result;
        }
    } catch (const std::exception& error) {
        osyncstream(std::cerr) << error.what() << "\n";
        reply = makeErrorReply(message, "generic-error", error.what());
    }
    session->send(reply);
}

void ControlServer::onDisconnect(Session* session) {
    try {
        // The lock is held to the end of the block, through the scheduler calls too. It is not
        // recursive, so nothing called from here may take it again, workerOf included.
        std::lock_guard<std::mutex> guard(session_lock_);
        const auto found = worker_sessions_.find(session);
        if (found == worker_sessions_.end())
            return;
        // This copy keeps the worker alive after erase() has destroyed the pointer in the map.
        const std::shared_ptr<Worker> worker = found->second;
        worker->detachSession();
        worker_sessions_.erase(found);
        osyncstream(std::cout) << peerTag(session) << " worker disconnected\n";
        // Workers before 2.2 cannot come back for their item: it goes to others at once.
        if (worker->clientVersion() < VersionNumber{2, 2, -1, -1}) {
            // A removed worker is refused if it registers again with its uuid, so the mark is set
            // before its item is given up. A 2.1 worker ends here, while a 2.2 worker keeps its
            // item and may return for it.
            worker->markRemoved();
            failCurrentItem(worker);
            // failCurrentItem returns early for a worker without an item, so these two calls cover
            // that case.
            worker->setIdle();
            scheduler_->schedule();
        }
    } catch (const std::exception& error) {
        osyncstream(std::cerr) << "Error: " << error.what() << "\n";
    }
}

// -- Worker sessions --------------------------------------------------------------------------------------

void ControlServer::registerWorker(Session* session, const Json::Value& message) {
    const Json::Value& params = jsonField(message, "params");
    Json::Value reply(Json::objectValue);
    reply["id"] = jsonField(message, "id");
    // Logs the reason and answers with it. The session stays open and out of the map, so the peer
    // may try again.
    const auto refuse = [&](const std::string& type, const std::string& text) {
        osyncstream(std::cerr) << peerTag(session) << " registration failed: " << text << "\n";
        session->send(makeErrorReply(message, type, text));
    };
    std::shared_ptr<Worker> added;
    try {
        const VersionNumber software = parsedOrNone(readString(params, "version"));
        VersionNumber client = messageClientVersion(message);
        // A worker that sends no client version is judged by its own software version.
        if (!client.isValid())
            client = software;
        const VersionNumber oldest{2, 0, -1, -1};
        // The highest version that the given one can stand for is compared with the lowest that
        // 2.0 can, so an incompletely written version gets the benefit of the doubt. 1.9 is
        // refused, 2.0 passes.
        if (client.upperBound() < oldest.lowerBound()) {
            refuse("unsupported-version", "Unsupported version: Only workers version " + formatVersion(oldest, 4) +
                                              " or higher are supported.");
            return;
        }
        const bool current = isCurrentGeneration(client);
        const std::string uuid = readString(params, "uuid");
        // A uuid means that a known worker is coming back: its existing record is attached to this
        // session and no new worker is made.
        if (!uuid.empty()) {
            const std::string state = readString(params, "state", "pending");
            std::shared_ptr<Worker> worker = scheduler_->findWorkerByUuid(uuid);
            {
                // Testing isConnected() and attaching the session happen under one lock. Otherwise
                // two sessions that present the same uuid could both pass the test and share one
                // worker.
                std::lock_guard<std::mutex> guard(session_lock_);
                if (!worker || worker->isRemoved() || worker->isConnected()) {
                    refuse("worker-not-found", kUnknownWorker);
                    return;
                }
                worker_sessions_[session] = worker;
                osyncstream(std::cout) << peerTag(session) << " worker connected\n";
                // The reply leaves before the session is attached, so the worker learns that it
                // was accepted before anything reaches it through its record.
                reply["result"]["uuid"] = worker->uuid();
                session->send(reply);
                worker->setSession(session);
            }
            // The lock is free again here, so the connection may already have ended and
            // onDisconnect may have detached it. Such a session gets no work.
            if (worker->session() != session) {
                session->close();
                return;
            }
            // A worker that does not report "inprogress" has lost the item that the server still
            // books on it. That item is failed so that it does not wait forever. A missing state
            // reads as "pending" and counts as lost.
            if (state != "inprogress" && worker->workitem())
                failCurrentItem(worker);
            if (!worker->paused())
                scheduler_->schedule();
            return;
        }
        // The record is filled completely, session included, before addWorker shows it to the
        // scheduler and to other threads.
        auto worker = std::make_shared<Worker>(scheduler_);
        worker->setClientVersion(client);
        worker->setVersion(software);
        worker->setHostname(readString(params, "hostname"));
        worker->setPriority(readInt(params, "priority"));
        worker->setCapability(readInt(params, "capability", 3));
        // Legacy workers send "ram_size" and "cpu_enable" for the values that current ones call
        // "memory_size" and "cpu_enabled".
        worker->setMemorySize(readDouble(params, current ? "memory_size" : "ram_size"));
        worker->setGpuMask(readUInt(params, "gpu_mask"));
        worker->setCpuEnabled(readBool(params, current ? "cpu_enabled" : "cpu_enable"));
        worker->setConnectedAt(std::int64_t(std::time(nullptr)));
        worker->setSession(session);
        added = worker;
        scheduler_->addWorker(worker);
        {
            // The entry must exist before the reply is sent. The worker may answer at once, and
            // without the entry its message would be taken for a client's request.
            std::lock_guard<std::mutex> guard(session_lock_);
            worker_sessions_[session] = worker;
        }
        osyncstream(std::cout) << peerTag(session) << " worker added (version " << formatVersion(software, 4)
                               << ")\n";
        reply["result"]["uuid"] = worker->uuid();
        session->send(reply);
        // The pause is lifted last, when the worker has its uuid and its messages find their way,
        // because work may follow from it.
        if (scheduler_->resumeWorkers())
            scheduler_->setWorkerPaused(worker->id(), false);
    } catch (const std::exception& error) {
        refuse("generic-error", error.what());
    }
}

void ControlServer::onWorkerMessage(Session* session, const std::shared_ptr<Worker>& worker,
                                    const Json::Value& message) {
    try {
        const std::string method = readString(message, "method");
        const Json::Value& params = jsonField(message, "params");
        // Each name is accepted from its own generation only. A current worker's "log", for
        // example, passes all the branches without effect.
        const bool current = worker->speaksCurrentNames();
        // Output and resource reports stand above the item check, so a worker without an item can
        // send them too.
        if (current && method == "appendOutput") {
            for (const OutputItem& item : outputItemsFromJson(jsonField(params, "output")))
                worker->appendOutput(item);
            return;
        }
        if (!current && method == "log") {
            // A legacy worker sends one line per message, with the fields directly in "params" and
            // not in a list.
            worker->appendOutput(outputItemFromJson(params));
            return;
        }
        if (current && method == "appendResourceUsage") {
            for (const ResourceSample& sample : resourceSamplesFromJson(jsonField(params, "resource_usage")))
                worker->setResourceUsage(sample);
            return;
        }
        if (!current && method == "resources") {
            ResourceSample sample;
            sample.time = readDouble(params, "time");
            sample.memory_usage = readDouble(params, "ram_usage");
            sample.cpu_usage = readDouble(params, "cpu_usage");
            worker->setResourceUsage(sample);
            return;
        }
        // The worker leaves for good: it is marked, its item is failed, and then it is taken out
        // of the model. The lock is taken only after that, so the scheduler calls run without it.
        // Later messages on this session count as a client's.
        if (method == "disconnect") {
            worker->markRemoved();
            failCurrentItem(worker);
            scheduler_->removeWorker(worker->id());
            std::lock_guard<std::mutex> guard(session_lock_);
            // The entry is looked up again because the connection may have closed during the calls
            // above, and onDisconnect then removed it already.
            const auto found = worker_sessions_.find(session);
            if (found != worker_sessions_.end()) {
                worker->detachSession();
                worker_sessions_.erase(found);
            }
            return;
        }
        // What follows concerns the current item. A late result or progress report for an item
        // that is already gone stops here.
        const std::shared_ptr<Workitem> item = worker->workitem();
        if (!item) {
            osyncstream(std::cerr) << peerTag(session) << " Error: no workitem\n";
            return;
        }
        if (method == (current ? "submit" : "finished")) {
            const bool success = readBool(params, "success");
            // Stays null when the worker reports no error. It does not depend on success, which is
            // passed on separately.
            std::shared_ptr<ErrorLog::Item> error;
            const Json::Value& errorObject = jsonField(params, "error");
            if (!errorObject.isNull())
                error = makeErrorItem(*worker, item, readString(errorObject, "type"), readString(errorObject, "message"));
            std::vector<NetworkTask> subtasks;
            const Json::Value& tasks = jsonField(params, current ? "tasks" : "subtasks");
            if (tasks.isArray())
                for (const Json::Value& task : tasks)
                    subtasks.push_back(subtaskFromJson(task, current));
            const MemoryUsage usage =
                memoryUsageFromJson(jsonField(params, current ? "memory_usage" : "ram_usage"), current);
            // The result, its error and its subtasks are stored in one transaction.
            runInTransaction(*scheduler_, [&] { scheduler_->submitResult(worker, success, error, subtasks, usage); });
            // Only a message with an id expects an answer. It is sent before the worker is set
            // idle, so the confirmation goes out ahead of any work that schedule() hands to it.
            if (message.isMember("id")) {
                Json::Value reply(Json::objectValue);
                reply["id"] = message["id"];
                reply["result"] = true;
                session->send(reply);
            }
            worker->setIdle();
            scheduler_->schedule();
        } else if (method == (current ? "setProgress" : "progress")) {
            // A legacy worker puts the bare value in "params", as in "params": 0.5, where a
            // current one sends "params": {"progress": 0.5}. The status below follows the same
            // pattern.
            item->setProgress(current ? readDouble(params, "progress") : readDouble(message, "params"));
        } else if (method == (current ? "setStatus" : "status")) {
            worker->setStatusText(current ? readString(params, "status") : readString(message, "params"));
        }
    } catch (const std::exception& error) {
        // Failures are only logged; the worker gets no error reply, not even for a message with an
        // id.
        osyncstream(std::cerr) << "Error: " << error.what() << "\n";
    }
}

// -- Client methods ---------------------------------------------------------------------------------------

Json::Value ControlServer::dispatchRequest(Session* session, const Json::Value& message) {
    // The generation is read from each message and not remembered for the session.
    const bool current = isCurrentGeneration(messageClientVersion(message));
    return callMethod(session, readString(message, "method"), jsonField(message, "params"), current);
}

void ControlServer::applyBatchParams(std::uint32_t id, const Json::Value& params, bool current) {
    // The batch itself is not used. Looking it up first means that a failing lookup stops the call
    // before any setting has changed.
    scheduler_->getBatch(id);
    if (present(params, "paused"))
        scheduler_->setBatchPaused(id, readBool(params, "paused"));
    if (present(params, "priority"))
        scheduler_->setBatchPriority(id, readInt(params, "priority"));
    const char* limitKey = current ? "worker_limit" : "node_limit";
    if (present(params, limitKey))
        scheduler_->setBatchWorkerLimit(id, readInt(params, limitKey));
}

// Only the fields that are present are changed. They are applied one after the other, so an
// exception midway leaves the earlier ones in force.
void ControlServer::applyWorkerParams(std::int32_t id, const Json::Value& params, bool current) {
    const std::shared_ptr<Worker> worker = scheduler_->getWorker(id);
    if (present(params, "paused"))
        scheduler_->setWorkerPaused(id, readBool(params, "paused"));
    if (present(params, "priority"))
        worker->setPriority(readInt(params, "priority"));
    if (present(params, "capability"))
        scheduler_->setWorkerCapability(id, readInt(params, "capability"));
    if (present(params, "gpu_mask"))
        worker->setParam("gpu_mask", Json::UInt(readUInt(params, "gpu_mask")));
    // Only the name read from the message depends on the generation; the parameter set on the
    // worker is "cpu_enabled" for both.
    const char* cpuKey = current ? "cpu_enabled" : "cpu_enable";
    if (present(params, cpuKey))
        worker->setParam("cpu_enabled", readBool(params, cpuKey));
}

Json::Value ControlServer::callMethod(Session* session, const std::string& method, const Json::Value& params,
                                      bool current) {
    // Matches the name of the caller's own generation only: "listNodes" from a current client ends
    // in the null at the bottom. Methods compared directly with method carry the same name in both
    // generations.
    const auto is = [&](const char* currentName, const char* legacyName) {
        return method == (current ? currentName : legacyName);
    };
    if (method == "createBatch") {
        std::vector<NetworkTask> tasks;
        const Json::Value& list = jsonField(params, "tasks");
        if (list.isArray())
            for (const Json::Value& task : list)
                tasks.push_back(taskFromJson(task, current));
        // Legacy clients cannot name a version range, so their batches get 2.0 as both minimum and
        // maximum.
        VersionNumber minimum{2, 0, -1, -1}, maximum{2, 0, -1, -1};
        // This is a copy because the legacy branch takes the user name out of it. There the name
        // travels inside "meta" and must be read before it is removed.
        Json::Value meta = jsonField(params, "meta");
        std::string username;
        if (current) {
            minimum = parsedOrNone(readString(params, "min_worker_version"));
            maximum = parsedOrNone(readString(params, "max_worker_version"));
            username = readString(params, "username");
        } else {
            username = readString(meta, "username");
            if (meta.isObject())
                meta.removeMember("username");
        }
        std::shared_ptr<Batch> batch;
        runInTransaction(*scheduler_, [&] {
            batch = scheduler_->createBatch(readString(params, "path"), tasks, minimum, maximum, username, meta);
        });
        // The exception becomes a "generic-error" reply in onMessage.
        if (!batch)
            throw std::runtime_error("Can't create batch");
        // Legacy clients expect the bare number as the result, current ones an object with
        // "batch_id". findBatch below makes the same distinction.
        if (!current)
            return Json::UInt(batch->id());
        Json::Value result(Json::objectValue);
        result["batch_id"] = batch->id();
        return result;
    }
    if (method == "findBatch") {
        const std::shared_ptr<Batch> batch = scheduler_->findUnfinishedBatch(readString(params, "path"));
        // No unfinished batch on that path is a normal answer, given as -1 and not as an error.
        const Json::Value id = batch ? Json::Value(Json::Int64(batch->id())) : Json::Value(-1);
        if (!current)
            return id;
        Json::Value result(Json::objectValue);
        result["batch_id"] = id;
        return result;
    }
    if (is("getBatchList", "listBatches"))
        return batchList(*scheduler_, readUInt64(params, "revision"), current);
    if (is("getWorkerList", "listNodes"))
        return workerList(*scheduler_, readUInt64(params, "revision"), current);
    if (method == "abortBatch") {
        const std::uint32_t id = readUInt(params, "batch_id", kNoId);
        scheduler_->abortBatch(id, readBool(params, "force"));
        osyncstream(std::cerr) << peerTag(session) << " aborted #" << id << "\n";
        return true;
    }
    if (is("abortWorker", "abortNode")) {
        scheduler_->abortWorker(workerIdParam(params, current));
        return true;
    }
    if (is("quitWorker", "quitNode")) {
        scheduler_->quitWorker(workerIdParam(params, current));
        return true;
    }
    if (is("terminateWorker", "terminateNode")) {
        scheduler_->terminateWorker(workerIdParam(params, current));
        return true;
    }
    if (is("setWorkerParams", "setNodeParams")) {
        applyWorkerParams(workerIdParam(params, current), params, current);
        return true;
    }
    if (current && method == "getServerVersion") {
        Json::Value result(Json::objectValue);
        result["name"] = "corvantis";
        result["version"] = formatVersion(scheduler_->version(), 4);
        if (!scheduler_->uuid().empty())
            result["uuid"] = scheduler_->uuid();
        return result;
    }
    // "getServerInfo" exists in both generations with different meanings. A legacy client gets
    // this short answer, a current one the full information below, which legacy clients request as
    // "getServerStatus".
    if (!current && method == "getServerInfo") {
        // Older clients only talk to a server that calls itself 2.0.
        VersionNumber shown = scheduler_->version();
        // Only the first two parts are replaced and the later ones stay. The change is made to a
        // copy, so the scheduler keeps its real version.
        shown.major = 2;
        shown.minor = 0;
        Json::Value result(Json::objectValue);
        result["time_started"] = Json::Int64(start_time_);
        result["version"] = formatVersion(shown, 4);
        return result;
    }
    if (is("getServerInfo", "getServerStatus"))
        return serverInfo(*scheduler_, start_time_, databaseSize(), readUInt64(params, "revision"),
                          std::int32_t(readUInt(params, "limit", 100)), current, true);
    if (is("getWorkerInfo", "getNodeStatus"))
        return workerInfo(*scheduler_->getWorker(workerIdParam(params, current)), readUInt64(params, "revision"),
                          std::int32_t(readUInt(params, "limit", 100)), current);
    if (method == "setBatchParams") {
        applyBatchParams(readUInt(params, "batch_id", kNoId), params, current);
        return true;
    }
    // A missing revision reads as the largest 64-bit number here, while the HTTP route passes 0 in
    // that case.
    if (is("getBatchInfo", "getBatchStatus"))
        return batchInfo(*scheduler_->getBatch(readUInt(params, "batch_id", kNoId)),
                         readUInt64(params, "revision", ~std::uint64_t(0)),
                         std::int32_t(readUInt(params, "limit", 100)), current);
    if (is("exportBatches", "dumpBatches")) {
        // The set sorts the ids and drops duplicates: 7, 3, 7 exports batch 3 and then batch 7.
        std::set<unsigned> ids;
        const Json::Value& given = jsonField(params, "batch_ids");
        if (!given.isNull())
            readIdSet(given, ids);
        Json::Value result(Json::objectValue);
        Json::Value& batches = result["batches"] = Json::Value(Json::arrayValue);
        // No "batch_ids" and an empty list mean the same: export every batch that the scheduler
        // lists.
        if (ids.empty())
            for (const auto& entry : scheduler_->batchIds())
                ids.insert(entry.first);
        for (unsigned id : ids)
            batches.append(scheduler_->getBatch(id)->toJson(scheduler_->version()));
        result["next_batch_id"] = scheduler_->nextBatchId();
        return result;
    }
    if (is("importBatches", "loadBatches")) {
        const Json::Value& batches = jsonField(params, "batches");
        if (batches.isArray())
            for (const Json::Value& element : batches) {
                // The message is constant, so the ids are removed from a copy.
                Json::Value record = element;
                if (record.isObject()) {
                    record.removeMember("batch_id");
                    // Exported task ids belong to the batches they came from; reused, they would collide
                    // with those tasks in the stored session.
                    if (record["tasks"].isArray())
                        for (Json::Value& task : record["tasks"])
                            if (task.isObject()) task.removeMember("task_id");
                }
                std::shared_ptr<Batch> batch;
                // Each batch has its own transaction. If the third one fails, the first two stay
                // imported although the client receives an error.
                runInTransaction(*scheduler_, [&] { batch = scheduler_->importBatch(record, {}, true); });
                if (!batch)
                    throw std::runtime_error("Can't create batch");
            }
        return true;
    }
    if (method == "setServerParams") {
        if (present(params, "scheduling_mode"))
            scheduler_->setSchedulingMode(readInt(params, "scheduling_mode"));
        if (present(params, "worker_limit_per_node"))
            scheduler_->setWorkerLimitPerNode(readInt(params, "worker_limit_per_node"));
        if (present(params, "fail_on_error"))
            scheduler_->setFailOnError(jsonToStringSet(params["fail_on_error"]));
        if (present(params, "pause_worker_on_error"))
            scheduler_->setPauseWorkerOnError(jsonToStringSet(params["pause_worker_on_error"]));
        if (present(params, "verbose"))
            setVerbose(readBool(params, "verbose"));
        return true;
    }
    // A missing or negative "days" gives null, which the client sees as an invalid request. So a
    // cleanup never starts without an explicit number; 0 is accepted.
    if (method == "cleanupDatabase") {
        if (readInt(params, "days", -1) < 0)
            return Json::Value();
        cleanupServerDatabase(*scheduler_, readInt(params, "days", -1));
        return true;
    }
    return Json::Value();
}

}  // namespace network
