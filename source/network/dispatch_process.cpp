/*
 * Runs each job in a child process and stands between that child and the server. The caller of
 * runProcess receives server commands, starts the child and passes commands on to it.
 * ProcessThread reads the child's messages, answers some of them itself and forwards the rest,
 * while ErrorThread sends the child's stderr on as output. The relay's running flag covers a job
 * up to the end of its submission. Both threads must have ended before the pipes are closed or the
 * next child starts.
 */
#include <csignal>
#include <chrono>
#include <iostream>

#include "core/osyncstream.h"
#include "core/thread.h"
#include "network/dispatch_client.h"
#include "network/file_stream.h"
#include "network/json_fields.h"

namespace network {

namespace {

using Clock = std::chrono::steady_clock;

// A child that has not registered this long after its start is taken for hung.
constexpr int kChildRegistrationMs = 60000;

// The type is tested first because looking up a member by name is an error in jsoncpp when the
// value is, say, an array or a string.
bool methodIs(const Json::Value& message, const char* name) {
    return message.isObject() && message["method"].isString() && message["method"].asString() == name;
}

Json::Value quitCommand() {
    Json::Value command(Json::objectValue);
    command["method"] = "quit";
    return command;
}

// The id is copied from the request so that the sender can match the reply to it.
Json::Value replyTo(const Json::Value& request, const Json::Value& result) {
    Json::Value reply(Json::objectValue);
    reply["id"] = request["id"];
    reply["result"] = result;
    return reply;
}

}  // namespace

// -- ErrorThread ------------------------------------------------------------------------------------------

void DispatchClient::ErrorThread::start() {
    join();
    stop_ = false;
    thread_ = std::thread([this] {
        for (;;) {
            // Polled, so that a grandchild that keeps the pipe open cannot hold this thread once the child
            // has been reaped.
            if (!process_->waitStderr(200)) {
                // Stop is looked at only when nothing is waiting, so output already in the pipe is
                // still read and forwarded.
                if (stop_.load())
                    break;
                continue;
            }
            const std::string chunk = process_->readStderr();
            // An empty chunk means end of stream or a read error; either way nothing more will
            // come.
            if (chunk.empty())
                break;
            client_->appendOutput(chunk, 1);
        }
    });
}

void DispatchClient::ErrorThread::join() {
    if (thread_.joinable())
        thread_.join();
}

// -- ProcessThread ----------------------------------------------------------------------------------------

void DispatchClient::ProcessThread::start(const Json::Value& preset) {
    join();
    // A null preset means that a child is to be relayed; anything else is a finished result to
    // submit without one.
    preset_ = preset;
    serverVersion_ = client_->serverVersion();
    serverName_ = client_->serverName();
    stop_ = false;
    // Cleared before the thread starts, so that the wait in runProcess does not take the previous
    // child's registration for the new one's.
    registered_ = false;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void DispatchClient::ProcessThread::join() {
    if (thread_.joinable())
        thread_.join();
}

// Ends when the child's output ends or a stop is requested. Unless a stop cuts the retries short,
// the server gets one result per job, either the child's own or a failure made up here.
void DispatchClient::ProcessThread::run() {
    if (!preset_.isNull()) {
        client_->submitUntilDone(preset_, serverVersion_, stop_);
        running_ = false;
        return;
    }
    bool submitted = false;
    for (;;) {
        const Json::Value message = child_->readMessage(1000);
        if (message.isNull()) {
            // Null may just mean that no message came in time, so the loop goes on while the
            // child's output is open.
            if (!process_->isOpen() || stop_.load())
                break;
            continue;
        }
        if (!message.isObject())
            continue;
        // Answered here and not forwarded. The flag releases runProcess, which holds back the
        // settings and the job until the child has registered.
        if (methodIs(message, "registerWorker")) {
            child_->send(replyTo(message, true));
            registered_ = true;
        } else if (methodIs(message, "getServerVersion")) {
            Json::Value result(Json::objectValue);
            result["name"] = serverName_;
            result["version"] = formatVersion(serverVersion_, 4);
            child_->send(replyTo(message, result));
        } else if (methodIs(message, "submit")) {
            // The negated comparison includes the bound itself. The child can learn the same
            // version through getServerVersion.
            if (!(serverVersion_ < VersionNumber{2, 1, 100, -1}))
                child_->send(replyTo(message, true));
            // Sent before the submission, so the child can exit while the result is still being
            // retried.
            child_->send(quitCommand());
            if (!client_->submitUntilDone(message["params"], serverVersion_, stop_)) {
                running_ = false;
                return;
            }
            // The loop goes on to pass on later messages until the output ends; the flag only
            // prevents the failure below.
            submitted = true;
        } else {
            // Repeats the same message until it is sent, which keeps the order and loses nothing
            // during a reconnect. The child's further messages wait meanwhile.
            while (!client_->sendIfRegistered(message)) {
                if (stop_.load()) {
                    running_ = false;
                    return;
                }
                sleepMilliseconds(1000);
            }
            if (methodIs(message, "appendOutput")) {
                const Json::Value& output = jsonField(message["params"], "output");
                if (output.isArray())
                    for (const Json::Value& item : output) {
                        const std::string text = readString(item, "text");
                        if (readInt(item, "type") == 0)
                            osyncstream(std::cout) << text;
                        else
                            osyncstream(std::cerr) << text;
                    }
            }
        }
    }
    // The child ended without a result, for instance through a crash or a kill, so a failure is
    // submitted in its place.
    if (!submitted) {
        Json::Value failure(Json::objectValue);
        failure["success"] = false;
        failure["error"] = makeErrorObject("process-terminated", "Unexpected process termination");
        client_->submitUntilDone(failure, serverVersion_, stop_);
    }
    running_ = false;
}

// -- The child process command loop -------------------------------------------------------------------------

bool DispatchClient::runProcess() {
    quitRequested_ = false;
    const int attempts = reconnectAttempts_;
    int remaining = attempts;
    bool quit = false;

    // Declared first because the connection and both threads point to it, so it is destroyed last.
    Process process;
    MessageConnection child(&process);
    child.setVerbose(verbose());
    ProcessThread relay(this, &child, &process);
    ErrorThread errors(this, &process);
    // Set when the child was told to stop; a child that outlives the grace period is killed.
    bool stopping = false;
    Clock::time_point stopSent;

    const auto tellChildToStop = [&](const Json::Value& command) {
        child.send(command);
        // Only the first stop command starts the clock; repeating it does not extend the grace
        // period.
        if (!stopping) {
            stopping = true;
            stopSent = Clock::now();
        }
    };
    const auto endChild = [&]() {
        // The relay ends when the child's output does; a child that hangs is killed first.
        const auto deadline = Clock::now() + std::chrono::milliseconds(childGraceMs_);
        while (relay.isRunning() && Clock::now() < deadline)
            sleepMilliseconds(50);
        if (relay.isRunning()) {
            process.kill(SIGKILL);
            // The kill alone is not enough, since the relay may be retrying a submission rather
            // than reading from the child.
            relay.requestStop();
        }
        relay.join();
        process.reap(childGraceMs_);
        // Stopped only after the child is reaped, so that its last error output can still be read.
        errors.requestStop();
        errors.join();
        // Comes after both joins, because closing a descriptor that a thread still reads could let
        // its number be reused for another file.
        process.close();
        stopping = false;
    };

    for (;;) {
        // Also true on idle passes before the first job, when endChild finds nothing to wait for
        // and returns quickly.
        if (!relay.isRunning()) {
            endChild();
            if (quit)
                return false;
        } else if (stopping && Clock::now() - stopSent > std::chrono::milliseconds(childGraceMs_)) {
            osyncstream(std::cerr) << "child process did not stop, killing it\n";
            process.kill(SIGKILL);
            // Avoids killing again on each pass; the relay sees the output end, and a later pass
            // cleans up.
            stopping = false;
        }
        if (quitRequested_.exchange(false)) {
            tellChildToStop(quitCommand());
            quit = true;
        }

        const Json::Value command = receive(1000);
        if (command.isNull()) {
            if (isOpen()) {
                if (relay.isRunning())
                    sleepMilliseconds(100);
                else
                    flushResourceUsage();
            } else if (remaining < 1 || !canReconnect()) {
                tellChildToStop(quitCommand());
                // Keeps the relay from retrying submissions on a connection that will not come
                // back.
                relay.requestStop();
                endChild();
                return true;
            } else {
                --remaining;
                closeConnection();
                osyncstream(std::cout) << "trying to reconnect (attempt " << attempts - remaining << "/" << attempts
                                       << ")\n";
                if (reRegister(relay.isRunning() ? StateInProgress : StateReady))
                    remaining = attempts;
                else
                    sleepMilliseconds(1000);
            }
            continue;
        }

        const std::string method = command.isObject() && command["method"].isString() ? command["method"].asString()
                                                                                       : std::string();
        const Json::Value& params = jsonField(command, "params");
        if (method == "run") {
            if (quit)
                continue;
            // Gives the previous relay the grace period to finish, then kills its child, so two
            // jobs never overlap.
            endChild();
            const Json::Value refusal = refuseJob(params);
            if (!refusal.isNull()) {
                Json::Value failure(Json::objectValue);
                failure["success"] = false;
                failure["error"] = refusal;
                // No child is started; the relay thread submits the refusal, so its retries do not
                // block this loop.
                relay.start(failure);
                continue;
            }
            std::vector<std::string> args = {"--worker", "--dispatch", "stdio", "--timestamp"};
            std::vector<std::string> extra;
            std::string program;
            {
                std::lock_guard<std::mutex> guard(stateMutex_);
                extra = childArguments_;
                program = programPath_;
            }
            args.insert(args.end(), extra.begin(), extra.end());
            process.setPath(program);
            process.setArgs(args);
            process.start();
            // Must follow the start of the process and precede the relay: the relay reads from
            // this buffer, and would take a process not yet started for an ended one.
            child.resetReceiveBuffer();
            relay.start(Json::Value());
            errors.start();
            const auto deadline = Clock::now() + std::chrono::milliseconds(kChildRegistrationMs);
            // Commands from the server wait during this time. The relay thread answers the
            // registration meanwhile, and its early end also ends the wait.
            while (relay.isRunning() && !relay.childRegistered() && Clock::now() < deadline)
                sleepMilliseconds(100);
            if (relay.isRunning() && !relay.childRegistered()) {
                osyncstream(std::cerr) << "child process did not register, killing it\n";
                // The relay then sees the output end and submits the failure itself.
                process.kill(SIGKILL);
                continue;
            }
            // Sent ahead of the run command, so that the child reads its settings before the job.
            Json::Value settings(Json::objectValue);
            settings["method"] = "setParams";
            settings["params"]["gpu_mask"] = gpuMask();
            settings["params"]["cpu_enabled"] = cpuEnabled();
            settings["params"]["root_path"] = rootPath();
            child.send(settings);
            child.send(command);
            continue;
        }
        if (method == "quit")
            quit = true;
        else if (method == "setParams")
            applySettings(params, false);
        // An abort starts the grace period too, so a child that does not finish in time after it
        // is killed.
        if (method == "abort" || method == "quit" || method == "terminate")
            tellChildToStop(command);
        else
            child.send(command);
    }
}

}  // namespace network
