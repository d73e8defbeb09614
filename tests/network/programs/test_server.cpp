// A small server for the tests on the library's server core and model. It answers "getServerVersion" and
// "echo", describes every HTTP request in a JSON reply, and routes worker registration, worker messages and
// a few control methods ("createBatch", "setBatchParams", "getBatchStatus", "exportBatches",
// "getServerInfo", "getWorkerList") to a scheduler, so that worker processes can run batches against it.
//
// Options: --listen ADDRESS (port 0 picks a free one), --port-file FILE (the bound port is written there),
// --verbose, --resume-workers, --worker-timeout SECONDS, --records FILE (one line per accepted result:
// "task queue region item"), --database URL (the state is kept there and loaded at start), --clear-database,
// --table-prefix PREFIX. The token comes from CORVANTIS_NETWORK_TOKEN.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/json_helpers.h"
#include "core/thread.h"
#include "network/batch.h"
#include "network/http_server.h"
#include "network/job_queue.h"
#include "network/json_fields.h"
#include "network/message_connection.h"
#include "network/scheduler.h"
#include "network/secrets.h"
#include "network/server_database.h"
#include "network/task.h"
#include "network/worker.h"
#include "network/workitem.h"

namespace {

// Set from the signal handler and polled by the main loop, hence atomic.
std::atomic<bool> stopRequested{false};

// Does nothing but set the flag, since very little is allowed inside a signal handler. The main
// loop carries out the actual shutdown.
void onSignal(int) { stopRequested = true; }

// Text that cannot be parsed gives a default version and not a half-filled one; registration
// checks isValid() to fall back to another field.
VersionNumber versionOf(const std::string& text) {
    VersionNumber version;
    if (!parseVersion(text, version))
        version = VersionNumber();
    return version;
}

// Binds connections to workers. A session without a worker can register or call the control
// methods; once it is in sessions_, its messages go to onWorkerMessage instead. Results and lost
// connections both end in a scheduling pass, which hands the freed items out again.
class TestServer : public network::HttpServer {
public:
    network::Scheduler scheduler;
    std::string recordsPath;

    void onDisconnect(Session* session) override {
        // Takes the entry out of the map as it looks it up. After an orderly "disconnect" message
        // the entry is already gone, and nothing is left to do here.
        std::shared_ptr<network::Worker> worker = takeWorker(session);
        if (!worker)
            return;
        // Workers of 2.2 and later may come back for their item until the timeout; older ones are gone.
        worker->detachSession();
        if (worker->clientVersion() < VersionNumber{2, 2, -1, -1}) {
            // Comes before failItem, so that the scheduling pass at the end of that call already
            // sees this worker as removed.
            worker->markRemoved();
            failItem(worker);
        }
    }

    void onMessage(Session* session, const Json::Value& message) override {
        Json::Value reply(Json::objectValue);
        const Json::Value& id = network::jsonField(message, "id");
        // Only an integer id is copied into the reply. The check before sending is a different
        // one: a message without an id gets no answer at all.
        if (id.isInt())
            reply["id"] = id;
        try {
            const std::string method = network::readString(message, "method");
            // A registered session does not reach the control methods below; an "echo" from a
            // worker, for instance, ends in onWorkerMessage.
            if (std::shared_ptr<network::Worker> worker = workerOf(session)) {
                onWorkerMessage(session, worker, method, message);
                return;
            }
            if (method == "registerWorker" || method == "register") {
                registerWorker(session, message);
                return;
            }
            reply["result"] = call(method, network::jsonField(message, "params"));
        } catch (const std::exception& error) {
            // Exceptions from registration and worker messages end here too. A submit that the
            // scheduler refuses is thus answered with an error under its own id, and no result
            // stands beside it.
            reply.removeMember("result");
            reply["error"] = network::makeErrorObject("generic-error", error.what());
        }
        if (!id.isNull())
            session->send(reply);
    }

    void onHttpRequest(Session* session, const Request& request) override {
        Json::Value body(Json::objectValue);
        body["method"] = request.method;
        body["path"] = request.path;
        body["body"] = request.body;
        // "params" appears in the reply only when the request has at least one parameter.
        for (const auto& [key, value] : request.params)
            body["params"][key] = value;
        sendHttpReply(session, writeJsonCompact(body), "application/json");
    }

private:
    // Returns a shared pointer, so the caller's worker stays alive after the lock is released,
    // even if the session is dropped meanwhile.
    std::shared_ptr<network::Worker> workerOf(Session* session) {
        std::lock_guard<std::mutex> guard(sessionsMutex_);
        const auto found = sessions_.find(session);
        return found == sessions_.end() ? nullptr : found->second;
    }

    // Lookup and removal happen under one lock, so when two paths end the same session just one of
    // them receives the worker.
    std::shared_ptr<network::Worker> takeWorker(Session* session) {
        std::lock_guard<std::mutex> guard(sessionsMutex_);
        const auto found = sessions_.find(session);
        if (found == sessions_.end())
            return nullptr;
        std::shared_ptr<network::Worker> worker = found->second;
        sessions_.erase(found);
        return worker;
    }

    // Gives the item back as a retryable failure. The order matters: the result is submitted while
    // the worker still holds the item, then the worker is set idle, and only then can the pass
    // assign the item anew.
    void failItem(const std::shared_ptr<network::Worker>& worker) {
        const std::shared_ptr<network::Workitem> item = worker->workitem();
        if (!item)
            return;
        scheduler.submitResult(worker, false,
                               network::makeErrorItem(*worker, item, "connection-lost", "Connection closed"), {},
                               network::MemoryUsage());
        worker->setIdle();
        scheduler.schedule();
    }

    void registerWorker(Session* session, const Json::Value& message) {
        const Json::Value& params = network::jsonField(message, "params");
        Json::Value reply(Json::objectValue);
        reply["id"] = network::jsonField(message, "id");
        VersionNumber client = versionOf(network::readString(network::jsonField(message, "client"), "version"));
        const VersionNumber software = versionOf(network::readString(params, "version"));
        // A message without a usable client version is treated as if the client had the version of
        // the software.
        if (!client.isValid())
            client = software;
        const std::string uuid = network::readString(params, "uuid");
        if (!uuid.empty()) {
            std::shared_ptr<network::Worker> worker = scheduler.findWorkerByUuid(uuid);
            {
                // The check and the attachment share one lock, so two connections that name the
                // same UUID cannot both find the worker unconnected and take it over.
                std::lock_guard<std::mutex> guard(sessionsMutex_);
                if (!worker || worker->isRemoved() || worker->isConnected()) {
                    reply["error"] = network::makeErrorObject(
                        "worker-not-found", "Invalid worker UUID: Worker UUID not found on server or is obsolete");
                    session->send(reply);
                    return;
                }
                sessions_[session] = worker;
                reply["result"]["uuid"] = worker->uuid();
                // Sent before the session is attached: commands reach the worker through its
                // session, so none can overtake the answer to its registration.
                session->send(reply);
                worker->setSession(session);
            }
            const bool busy = network::readString(params, "state") == "inprogress";
            // The worker reports that it is not working although its record holds an item, so that
            // item was lost on its side and has to go out again.
            if (!busy && worker->workitem())
                failItem(worker);
            // A worker still busy with an item its record no longer holds (the server restarted after taking
            // its result but before answering) resends that result. A submit names no item, so the worker
            // gets nothing new until it has: the result would be credited to the new item.
            if (busy && !worker->workitem()) {
                std::lock_guard<std::mutex> guard(sessionsMutex_);
                draining_.insert(worker.get());
                worker->setPaused(true);
            }
            // Covers a worker that came back idle as well as one whose item was just failed. One
            // that waits for an old result was paused above and is passed over.
            if (!worker->paused())
                scheduler.schedule();
            return;
        }
        // No UUID was given, so this is a first registration. The record is filled in completely
        // before the scheduler gets to know it, because assignment goes by version, priority and
        // capability.
        auto worker = std::make_shared<network::Worker>(&scheduler);
        worker->setClientVersion(client);
        worker->setVersion(software);
        worker->setHostname(network::readString(params, "hostname"));
        worker->setPriority(network::readInt(params, "priority"));
        worker->setCapability(network::readInt(params, "capability", 3));
        worker->setMemorySize(network::readDouble(params, "memory_size"));
        worker->setGpuMask(network::readUInt(params, "gpu_mask"));
        worker->setCpuEnabled(network::readBool(params, "cpu_enabled"));
        worker->setSession(session);
        scheduler.addWorker(worker);
        // A new record for a worker that still has a result to send (its old record is gone): as above, it
        // waits for that result before it gets work.
        const bool busy = network::readString(params, "state") == "inprogress";
        {
            // The session is mapped before the reply goes out, because the worker may send its
            // next message as soon as it has the answer.
            std::lock_guard<std::mutex> guard(sessionsMutex_);
            sessions_[session] = worker;
            if (busy)
                draining_.insert(worker.get());
        }
        reply["result"]["uuid"] = worker->uuid();
        session->send(reply);
        // Released last: a new worker is paused, so no "run" command can go out before the reply
        // with its UUID. A busy one is released later, when its old result arrives.
        if (scheduler.resumeWorkers() && !busy)
            scheduler.setWorkerPaused(worker->id(), false);
    }

    void onWorkerMessage(Session* session, const std::shared_ptr<network::Worker>& worker, const std::string& method,
                         const Json::Value& message) {
        const Json::Value& params = network::jsonField(message, "params");
        // Output and resource samples are handled before the item check, since they belong to the
        // worker and may still arrive when it holds no item.
        if (method == "appendOutput") {
            for (const network::OutputItem& item : network::outputItemsFromJson(network::jsonField(params, "output")))
                worker->appendOutput(item);
            return;
        }
        if (method == "appendResourceUsage") {
            for (const network::ResourceSample& sample :
                 network::resourceSamplesFromJson(network::jsonField(params, "resource_usage")))
                worker->setResourceUsage(sample);
            return;
        }
        if (method == "disconnect") {
            // The item goes back while the worker's record still exists, then the record is
            // removed. Taking the session out of the map makes the later onDisconnect do nothing.
            worker->markRemoved();
            failItem(worker);
            scheduler.removeWorker(worker->id());
            takeWorker(session);
            worker->detachSession();
            return;
        }
        const std::shared_ptr<network::Workitem> item = worker->workitem();
        if (!item) {
            bool drained = false;
            if (method == "submit") {
                std::lock_guard<std::mutex> guard(sessionsMutex_);
                // The erase succeeds once for each registration that had to wait, so a second
                // submit without an item is treated as an error.
                drained = draining_.erase(worker.get()) > 0;
            }
            if (!drained) {
                std::cerr << "[" << session->name() << "] Error: no workitem" << std::endl;
                return;
            }
            // The late result is acknowledged but credited to no item. The worker needs the answer
            // to stop resending it.
            if (network::jsonField(message, "id").isInt()) {
                Json::Value reply(Json::objectValue);
                reply["id"] = message["id"];
                reply["result"] = true;
                session->send(reply);
            }
            // Follows the reply, because from here on the worker can be given a new item.
            scheduler.setWorkerPaused(worker->id(), false);
            return;
        }
        if (method == "setProgress") {
            item->setProgress(network::readDouble(params, "progress"));
        } else if (method == "setStatus") {
            worker->setStatusText(network::readString(params, "status"));
        } else if (method == "submit") {
            const bool success = network::readBool(params, "success");
            std::shared_ptr<network::ErrorLog::Item> error;
            const Json::Value& errorObject = network::jsonField(params, "error");
            if (!errorObject.isNull())
                error = network::makeErrorItem(*worker, item, network::readString(errorObject, "type"),
                                               network::readString(errorObject, "message"));
            // A "tasks" value that is missing or not an array means no sub-tasks; it is not an
            // error.
            std::vector<NetworkTask> subtasks;
            const Json::Value& tasks = network::jsonField(params, "tasks");
            if (tasks.isArray())
                for (const Json::Value& task : tasks)
                    subtasks.push_back(network::subtaskFromJson(task, true));
            const network::MemoryUsage usage =
                network::memoryUsageFromJson(network::jsonField(params, "memory_usage"), true);
            // Put together before the submit, since that call can finish the batch these pointers
            // lead into. Item 2 in region 0 of queue 1 of task 3 becomes "3 1 0 2", and an item
            // without a task gets 0 in first place.
            const std::string record = std::to_string(item->task() ? item->task()->id() : 0) + " " +
                                       std::to_string(item->queue()->id()) + " " +
                                       std::to_string(item->regionIndex()) + " " + std::to_string(item->itemIndex());
            // Throws when the sub-tasks ask for too much. Then nothing below runs: no record is
            // written, the worker keeps its item, and onMessage sends the error.
            scheduler.submitResult(worker, success, error, subtasks, usage);
            if (success && !recordsPath.empty()) {
                std::lock_guard<std::mutex> guard(recordsMutex_);
                std::ofstream(recordsPath, std::ios::app) << record << "\n";
            }
            // The acknowledgement goes out before the worker is set idle, so the next "run"
            // command cannot arrive ahead of it.
            if (network::jsonField(message, "id").isInt()) {
                Json::Value reply(Json::objectValue);
                reply["id"] = message["id"];
                reply["result"] = true;
                session->send(reply);
            }
            worker->setIdle();
            scheduler.schedule();
        }
    }

    // The returned value becomes the "result" of the reply, and an exception becomes its "error".
    Json::Value call(const std::string& method, const Json::Value& params) {
        if (method == "getServerVersion") {
            Json::Value result(Json::objectValue);
            result["name"] = "corvantis";
            result["version"] = formatVersion(scheduler.version(), 3);
            return result;
        }
        // Without parameters the answer is true, so the caller can tell it from an empty reply.
        if (method == "echo")
            return params.isNull() ? Json::Value(true) : params;
        if (method == "createBatch") {
            std::vector<NetworkTask> tasks;
            const Json::Value& list = network::jsonField(params, "tasks");
            // Without an array of tasks the batch is created empty, which means it is completed
            // from the start.
            if (list.isArray())
                for (const Json::Value& task : list)
                    tasks.push_back(network::taskFromJson(task, true));
            auto batch = scheduler.createBatch(network::readString(params, "path"), tasks, VersionNumber(),
                                               VersionNumber(), network::readString(params, "username"),
                                               network::jsonField(params, "meta"));
            Json::Value result(Json::objectValue);
            result["batch_id"] = batch->id();
            return result;
        }
        if (method == "setBatchParams") {
            const std::uint32_t id = network::readUInt(params, "batch_id", network::NoId);
            // Each setting is applied only if it is present. Priority and limit come before the
            // paused flag, because releasing a batch assigns items at once and should do so under
            // the new values.
            if (!network::jsonField(params, "priority").isNull())
                scheduler.setBatchPriority(id, network::readInt(params, "priority"));
            if (!network::jsonField(params, "worker_limit").isNull())
                scheduler.setBatchWorkerLimit(id, network::readInt(params, "worker_limit"));
            if (!network::jsonField(params, "paused").isNull())
                scheduler.setBatchPaused(id, network::readBool(params, "paused"));
            return true;
        }
        if (method == "getBatchStatus") {
            // The figures below come from one snapshot, not from separate queries that results
            // could change in between. An unknown batch makes getBatch throw.
            const network::BatchSnapshot snapshot =
                scheduler.getBatch(network::readUInt(params, "batch_id", network::NoId))->snapshot();
            Json::Value result(Json::objectValue);
            result["state"] = network::stateName(snapshot.state);
            result["failed"] = snapshot.failed;
            Json::Value& tasks = result["tasks"] = Json::Value(Json::arrayValue);
            for (const network::TaskSnapshot& task : snapshot.tasks) {
                Json::Value entry(Json::objectValue);
                entry["name"] = task.name;
                entry["state"] = network::stateName(task.progress.state);
                entry["target_count"] = Json::UInt64(task.progress.target_count);
                entry["targets_completed"] = Json::UInt64(task.progress.targets_completed);
                entry["assigned"] = Json::UInt64(task.progress.assigned_count);
                entry["ready"] = Json::UInt64(task.progress.ready_count);
                tasks.append(entry);
            }
            return result;
        }
        if (method == "exportBatches") {
            Json::Value result(Json::objectValue);
            Json::Value& batches = result["batches"] = Json::Value(Json::arrayValue);
            for (const auto& [id, position] : scheduler.batchIds())
                batches.append(scheduler.getBatch(id)->toJson(scheduler.version()));
            result["next_batch_id"] = scheduler.nextBatchId();
            return result;
        }
        if (method == "getServerInfo") {
            Json::Value result(Json::objectValue);
            result["uuid"] = scheduler.uuid();
            result["version"] = formatVersion(scheduler.version(), 3);
            return result;
        }
        if (method == "getWorkerList") {
            // Starting at 0 asks for the whole list, which includes removed workers.
            std::uint64_t next = 0;
            Json::Value result(Json::arrayValue);
            for (const auto& worker : scheduler.workerList(0, next)) {
                Json::Value entry(Json::objectValue);
                entry["id"] = worker->id();
                entry["uuid"] = worker->uuid();
                // Removal is tested first. "ready" is whatever remains, so a paused or
                // disconnected worker without an item is reported as ready too.
                entry["state"] = worker->isRemoved() ? "offline" : worker->workitem() ? "inprogress" : "ready";
                result.append(entry);
            }
            return result;
        }
        throw std::runtime_error("Unknown method: " + method);
    }

    // Guards sessions_ and draining_ together, since registration changes both in one step.
    std::mutex sessionsMutex_;
    std::map<Session*, std::shared_ptr<network::Worker>> sessions_;
    // Holds bare addresses that are inserted and erased but not followed, so an entry does not
    // keep its worker alive.
    std::set<network::Worker*> draining_;
    // Separate from the session lock, so that writing the file does not hold up message routing,
    // while lines from two results cannot mix.
    std::mutex recordsMutex_;
};

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection the other side has closed then returns an error; by default the
    // signal would end the process.
    signal(SIGPIPE, SIG_IGN);
    std::string listen = "127.0.0.1:0";
    std::string portFile;
    bool verbose = false;
    std::string database;
    bool clearDatabase = false;
    TestServer server;
    server.scheduler.setVersion(VersionNumber{2, 3, 2, -1});
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the option's value. An option at the end of the line gets an empty string
        // instead of a read past the arguments.
        const auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (arg == "--listen")
            listen = next();
        else if (arg == "--port-file")
            portFile = next();
        else if (arg == "--verbose")
            verbose = true;
        else if (arg == "--resume-workers")
            server.scheduler.setResumeWorkers(true);
        else if (arg == "--worker-timeout")
            server.scheduler.setWorkerTimeout(std::stoi(next()));
        else if (arg == "--records")
            server.recordsPath = next();
        else if (arg == "--database")
            database = next();
        else if (arg == "--clear-database")
            clearDatabase = true;
        else if (arg == "--table-prefix")
            server.scheduler.setTablePrefix(next());
    }
    // Installed before the database is opened, so a stop requested during loading is remembered
    // and ends the main loop on its first check.
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);

    server.setAuthToken(network::networkTokenFromEnvironment());
    server.setVerbose(verbose);
    server.scheduler.readMemorySize();
    if (!database.empty()) {
        try {
            // The stored state is loaded before the port is bound, so no client can see a
            // half-loaded scheduler. A failure here exits with 2, a failed bind with 1.
            network::openAndLoad(server.scheduler, database, clearDatabase);
        } catch (const std::exception& error) {
            std::cerr << "Error: " << error.what() << std::endl;
            return 2;
        }
    }
    if (!server.init() || !server.bind(listen, 5840))
        return 1;
    server.start();
    // Written after the start, so a test that finds the file can connect. The stream is closed at
    // the end of its statement, and the rename then puts the complete file in place, so a reader
    // that polls for it does not catch it half written.
    if (!portFile.empty()) {
        const std::string temporary = portFile + ".tmp";
        std::ofstream(temporary) << server.boundPort() << "\n";
        std::rename(temporary.c_str(), portFile.c_str());
    }
    int ticks = 0;
    while (!stopRequested.load()) {
        sleepMilliseconds(250);
        // Once a second a resource sample; maintenance four times as often, so that short worker time-outs
        // in the tests are noticed soon.
        if (++ticks % 4 == 0)
            server.scheduler.addResourceSample(server.scheduler.takeResourceSample());
        server.scheduler.maintain();
    }
    // Closes the server first and then waits for it, before the object goes out of scope.
    server.close();
    server.join();
    return 0;
}
