"""The program from its command line: queries that exit at once, start-up and stop, the database file, a held
port, missing data folders, a bad table prefix, HTTP routes and hostile input on the control port."""
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import SERVER, Peer, Server, check, main, wait_for  # noqa: E402

OPTIONS = [
    ("--version", "display product version and copyright"),
    ("-h, --help", "display this command line help"),
    ("--auto-submit", "auto submit crash reports"),
    ("--email <email>", "contact email for crash reports"),
    ("--comment <comment>", "optional comment for crash reports"),
    None,
    ("--host <hostname>[:port]", "network address of the server"),
    ("--database <url>", "database to store server state"),
    ("--clear-database", "clear database used to store server state"),
    ("--no-database", "do not store server state in the database"),
    ("--table-prefix <prefix>", "optional prefix to add to table names"),
    ("--verbose", "print network messages"),
    ("--scheduling {parallel,sequential}", "batch scheduling mode"),
    ("--worker-limit <count>", "default worker limit for batches"),
    ("--worker-limit-per-node <count>", "maximum number of active workers on each node"),
    ("--resume-workers", "automatically resume added workers"),
    ("--timestamp", "append timestamp to output messages"),
]


def expected_usage():
    lines = ["Tavisol Corvantis Server version 2.3.2 build 22956 (64 bit)", "Usage: corvantis-server [options]"]
    for entry in OPTIONS:
        lines.append("  Network processing options:" if entry is None else " " * 7 + entry[0].ljust(38) + entry[1])
    return "\n".join(lines) + "\n"


def run(*args, env=None):
    return subprocess.run([SERVER] + list(args), capture_output=True, text=True, timeout=20, env=env)


def test_queries_that_exit_at_once():
    check(run("-dumpversion").stdout == "2.3.2\n", "dumpversion")
    check(run("-dumpversion", "--version").stdout == "2.3.2\n", "dumpversion wins over --version")
    check(run("-dumpbuild").stdout == "22956\n", "dumpbuild")
    for args in (["-h"], ["--help"], ["--email"], ["--host", "x", "--database"]):
        result = run(*args)
        check(result.returncode == 0 and result.stdout == expected_usage(), "usage for %r:\n%s" % (args, result.stdout))
    version = run("--version").stdout.splitlines()
    check(version[0] == "Tavisol Corvantis Server Version: 2.3.2 build 22956 (64 bit)" and len(version) == 2,
          repr(version))


def test_start_database_file_and_orderly_stop():
    server = Server("--resume-workers", "--bogus-option")
    try:
        check_start_and_stop(server)
    finally:
        server.stop()


def check_start_and_stop(server):
    out = server.text("out").splitlines()
    check(out[0] == "Tavisol Corvantis Server version 2.3.2 build 22956 (64 bit)", out[0])
    check(out[1] == "Platform: Linux", out[1])
    check(any(line.startswith("CPU: ") for line in out), "CPU line")
    check(any(line.startswith("RAM: ") and line.endswith("B") for line in out), "RAM line")
    check("Starting Corvantis Server" in out, "starting line")
    database = os.path.join(server.data_home, "Tavisol", "CorvantisServer", "server.db")
    check(os.path.exists(database), "no " + database)
    check("Loading session: sqlite://" + database in out, "loading line")
    check("Binding control interface: 127.0.0.1:%d" % server.port in out, "binding line")
    second = Server(data_home=server.data_home, wait=False)
    try:
        check(wait_for(lambda: second.process.poll() is not None, 5), "a second server runs on the same database")
    finally:
        code, _ = second.stop()
    check(code == 1 and "Error: Can't lock database" in second.text("err"), second.text())
    code, seconds = server.stop()
    # Prompt, not instant: a loaded machine may take a moment to schedule the loop that sees the flag.
    check(code == 0 and seconds < 5.0, "SIGTERM: exit %s after %.2f s" % (code, seconds))


def test_held_port_retries_until_sigterm():
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]
    server = Server("--no-database", port=port, wait=False)
    check(server.wait_line("Can't bind control server: 127.0.0.1:%d" % port, timeout=5, stream="err", count=2),
          "no repeated bind failure:\n" + server.text())
    code, _ = server.stop()
    holder.close()
    check(code == 1, "exit code %s" % code)
    check("waiting for incoming connections" not in server.text(), "bound anyway")


def test_refusals_at_start():
    env = {key: value for key, value in os.environ.items() if key not in ("HOME", "XDG_DATA_HOME")}
    env["XDG_DATA_HOME"] = "relative/path"
    result = subprocess.run([SERVER, "--host", "127.0.0.1:0"], capture_output=True, text=True, timeout=20,
                            env={k: v for k, v in env.items() if k != "HOME"})
    check(result.returncode == 1 and "Can't get database path" in result.stderr, result.stderr)
    for args, message in ((["--no-database", "--table-prefix", "x;DROP TABLE batches;--"], "Error: Invalid table prefix"),
                          (["--database", "mysterious://x"], "Error: Unsupported database URL")):
        server = Server(*args, wait=False)
        check(wait_for(lambda: server.process.poll() is not None, 5), "still running with %r" % args)
        code, _ = server.stop()
        check(code == 1 and message in server.text("err"), server.text())


def test_http_routes():
    server = Server("--no-database")
    try:
        version = json.loads(subprocess.run(["curl", "-sf", "http://127.0.0.1:%d/api/version" % server.port],
                                            capture_output=True, text=True, timeout=20).stdout)
        check(list(version.keys()) == ["version"] and version["version"] == "2.3.2.22956", repr(version))
        status, _, body = server.http("GET", "/no/such/route")
        check(status == 404 and "error" in json.loads(body), "unknown route: %s" % status)
        for method in ("PUT", "DELETE"):
            status, _, _ = server.http(method, "/api/batches")
            check(status == 404, "%s: %s" % (method, status))
        status, _, body = server.http("GET", "/api/batches/77")
        check(status == 400 and json.loads(body)["error"]["message"] == "Invalid batch id", "unknown batch: %s" % status)
        status, _, _ = server.http("POST", "/api/batches/1", body='{"method":"abortBatch"}',
                                   headers={"Content-Type": "application/x-www-form-urlencoded"})
        check(status == 415, "form post: %s" % status)
        status, _, _ = server.http("POST", "/api/batches/1", body="{not json", headers={"Content-Type": "application/json"})
        check(status == 400, "bad JSON post: %s" % status)
        status, kind, body = server.http("GET", "/")
        check(status == 200 and kind == "text/html" and b"Tavisol Network Server" in body, "page")
        status, kind, icon = server.http("GET", "/favicon.ico")
        check(status == 200 and kind == "image/x-icon" and icon[:6] == b"\0\0\1\0\5\0", "icon")
        for path in ("/api/batches", "/api/workers", "/api/info"):
            record = server.get_json(path)
            check("next_revision" in record, path)
        check("name" not in server.get_json("/api/info"), "/api/info has no name")
    finally:
        server.stop()


def test_hostile_input_on_the_control_port():
    server = Server("--no-database")
    try:
        peer = Peer(server.port)
        for message in ({"method": {"nested": 1}, "id": 5}, {"method": "getBatchInfo", "params": {"batch_id": "x"}, "id": 6},
                        {"method": "createBatch", "params": {"path": "p", "tasks": [{"name": "t", "workitem_count": 1e12}]},
                         "client": {"version": "2.3"}, "id": 7},
                        {"method": "noSuchMethod", "client": {"version": "2.3"}}):
            peer.send(message)
            reply = peer.receive()
            check(reply is not None and "error" in reply, "no error for %r: %r" % (message, reply))
            check(reply["id"] == message.get("id"), "id echoed")
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        sock.sendall(b"{" + b"x" * (2 << 20))
        sock.settimeout(10)
        data = sock.recv(4096)
        check(b"Message too large" in data, "oversized line: %r" % data[:100])
        sock.close()
        check(peer.result("getServerVersion")["name"] == "corvantis", "server still serves")
        peer.close()
    finally:
        code, _ = server.stop()
        check(code == 0, "exit %s" % code)


if __name__ == "__main__":
    sys.exit(main([test_queries_that_exit_at_once, test_start_database_file_and_orderly_stop,
                   test_held_port_retries_until_sigterm, test_refusals_at_start, test_http_routes,
                   test_hostile_input_on_the_control_port]))
