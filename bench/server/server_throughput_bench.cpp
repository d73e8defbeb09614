// Items per second through corvantis-server: the program runs on a free loopback port with its SQLite
// database in a temporary folder, 16 worker connections take trivial items and submit them at once, and a
// client submits one batch per iteration. Beside it, Python's sqlite3 measures single-row committed INSERTs
// per second in the same folder; the server should reach a tenth of that rate.
//
// Run: bench_server [--benchmark_min_time=...]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <jsoncpp/json/json.h>

namespace {

constexpr int kWorkers = 16;

// Port 0 in the zeroed address makes the kernel pick an unused port, and getsockname reads the
// number back. The socket is closed before returning so that the server process can bind that port
// itself.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// One connection that carries JSON messages separated by newlines. Workers use send and receive
// directly, while the client goes through call. Neither buffer_ nor id_ is locked, so each thread
// makes its own Line.
class Line {
public:
    explicit Line(int port) {
        // The server process may still be starting, so a refused connection is tried again after
        // 50 ms, up to 200 times or about 10 s of pauses. Success sets fd_, which also ends the
        // loop; after the last failure fd_ stays -1 and ok() is false.
        for (int attempt = 0; attempt < 200 && fd_ < 0; ++attempt) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                fd_ = fd;
                int on = 1;
                // Without TCP_NODELAY the kernel may hold a small message back until earlier data
                // is acknowledged, and that delay would end up in the measured rate.
                setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            } else {
                ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~Line() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

    bool send(const Json::Value& message) {
        Json::StreamWriterBuilder builder;
        // An empty indentation keeps the text on a single line. The newline is the message
        // separator, so indented output would be cut into pieces by the reader.
        builder["indentation"] = "";
        const std::string text = Json::writeString(builder, message) + "\n";
        // MSG_NOSIGNAL turns a write to a closed connection into a failed send instead of a
        // SIGPIPE that would end the benchmark. A partial write counts as failure too.
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // Hands out one message per call. If the buffer holds {"a":1}, a newline and {"b", the first
    // object is parsed and {"b" stays for the next call. False means that the connection ended,
    // recv failed or the line was not valid JSON.
    bool receive(Json::Value& message) {
        for (;;) {
            // The buffer is searched before recv, because one read can bring several messages;
            // waiting for more bytes first could block although a complete message is already
            // here.
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                Json::CharReaderBuilder builder;
                std::string errors;
                std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
                return reader->parse(line.data(), line.data() + line.size(), &message, &errors);
            }
            char chunk[65536];
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got <= 0)
                return false;
            buffer_.append(chunk, std::size_t(got));
        }
    }
    // Sends a request with the next id, the first being 1, and reads until a reply carries the
    // same id. Whatever arrives in between is dropped. A null value means that the connection
    // ended or a line did not parse, which the polling loop of the benchmark tests for.
    Json::Value call(const std::string& method, const Json::Value& params) {
        Json::Value request;
        request["id"] = ++id_;
        request["method"] = method;
        request["params"] = params;
        request["client"]["version"] = "2.3.2";
        send(request);
        Json::Value reply;
        while (receive(reply))
            if (reply.isMember("id") && reply["id"] == request["id"])
                return reply;
        return Json::Value();
    }

private:
    int fd_ = -1;
    std::string buffer_;
    int id_ = 0;
};

// Owns the server process and its temporary folder. The constructor does not wait until the server
// listens; the retries in Line cover that. A pid of -1 means that there is no process left to
// stop.
struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    std::string folder;

    ServerProcess() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/corvantis-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        port = freePort();
        pid = ::fork();
        if (pid == 0) {
            const std::string host = "127.0.0.1:" + std::to_string(port);
            const std::string url = "sqlite://" + folder + "/server.db";
            if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
                _exit(127);
            ::execl(CORVANTIS_SERVER_PROGRAM, "corvantis-server", "--host", host.c_str(), "--database", url.c_str(),
                    "--resume-workers", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and the flushing of
            // stdio buffers that the child inherited from the benchmark process.
            _exit(127);
        }
    }
    ~ServerProcess() {
        // The test matters because kill with a pid of -1 signals every process the user may
        // signal. Waiting for the exit before the folder is removed keeps the server from writing
        // into it meanwhile.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::system(("rm -rf '" + folder + "'").c_str());
    }
};

void workerLoop(int port, std::atomic<bool>& ready) {
    Line line(port);
    if (!line.ok())
        return;
    Json::Value params;
    params["version"] = "2.3.2";
    params["hostname"] = "bench";
    line.call("registerWorker", params);
    // Set only after the registration call has returned, so the benchmark can hold back its first
    // batch until all 16 workers have got this far.
    ready = true;
    Json::Value message;
    // The loop ends when the server goes away and receive fails, which is what lets the thread be
    // joined. The submit message has no id and nothing waits for an answer to it.
    while (line.receive(message)) {
        if (message["method"] != "run")
            continue;
        Json::Value submit;
        submit["method"] = "submit";
        submit["params"]["success"] = true;
        if (!line.send(submit))
            return;
    }
}

// Python commits after every INSERT for two seconds and prints the rate, which is read back
// through the pipe. The script sits in double quotes on the shell command line, so it may use only
// single quotes itself. A failed start or unreadable output gives 0, and the caller then reports a
// ratio of 0.
double sqliteInsertsPerSecond(const std::string& folder) {
    const std::string script =
        "import sqlite3, time, os\n"
        "path = os.path.join('" + folder + "', 'python.db')\n"
        "db = sqlite3.connect(path)\n"
        "db.execute('CREATE TABLE t (i INTEGER, s TEXT)')\n"
        "db.commit()\n"
        "start = time.time()\n"
        "n = 0\n"
        "while time.time() - start < 2.0:\n"
        "    db.execute('INSERT INTO t VALUES (?, ?)', (n, 'row'))\n"
        "    db.commit()\n"
        "    n += 1\n"
        "print(n / (time.time() - start))\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    double rate = 0;
    if (std::fscanf(pipe, "%lf", &rate) != 1)
        rate = 0;
    ::pclose(pipe);
    return rate;
}

void BM_TrivialItemsThroughServer(benchmark::State& state) {
    const int items = int(state.range(0));
    ServerProcess server;
    std::vector<std::thread> workers;
    // An atomic can be neither copied nor moved, so a growing vector could not hold it directly.
    // The heap object also keeps its address, which the worker thread refers to.
    std::vector<std::unique_ptr<std::atomic<bool>>> ready;
    for (int i = 0; i < kWorkers; ++i) {
        ready.push_back(std::make_unique<std::atomic<bool>>(false));
        workers.emplace_back(workerLoop, server.port, std::ref(*ready.back()));
    }
    Line client(server.port);
    for (const auto& flag : ready)
        while (!flag->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int batch = 0;
    std::int64_t done = 0;
    // The clock starts after every worker has reported ready, so process start and registration do
    // not count.
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Json::Value params;
        params["path"] = "bench/p" + std::to_string(batch++) + ".qlx";
        params["tasks"][0]["name"] = "Trivial";
        params["tasks"][0]["workitem_count"] = items;
        const Json::Value created = client.call("createBatch", params);
        Json::Value resume;
        resume["batch_id"] = created["result"]["batch_id"];
        resume["paused"] = false;
        client.call("setBatchParams", resume);
        // Polls every 2 ms until the batch is completed, so each batch can take up to about one
        // pause longer than its work. The null test ends the loop when the connection is lost.
        for (;;) {
            Json::Value query;
            query["batch_id"] = created["result"]["batch_id"];
            const Json::Value info = client.call("getBatchInfo", query);
            if (info["result"]["state"] == "completed" || info.isNull())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        done += items;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Three iterations of 2000 items make done 6000; with 1.5 s elapsed the rate is 4000 items per
    // second.
    const double rate = elapsed > 0 ? double(done) / elapsed : 0;
    state.counters["items_per_second"] = rate;
    // Runs after the elapsed time was taken, so its two seconds do not lower the server's rate,
    // and before the folder is removed at the end of this function.
    const double sqlite = sqliteInsertsPerSecond(server.folder);
    state.counters["sqlite_inserts_per_second"] = sqlite;
    // The goal: at least a tenth of the rate of single committed inserts on the same disk.
    state.counters["ratio_to_sqlite"] = sqlite > 0 ? rate / sqlite : 0;
    ::kill(server.pid, SIGTERM);
    ::waitpid(server.pid, nullptr, 0);
    // Tells the destructor that the process is already reaped. The server has to be stopped before
    // the joins below, since each worker sits in receive until its connection closes.
    server.pid = -1;
    for (auto& worker : workers)
        worker.join();
}

}  // namespace

// Real time is used because the work happens in the server process and the worker threads, which
// the CPU time of the benchmark thread does not show.
BENCHMARK(BM_TrivialItemsThroughServer)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
