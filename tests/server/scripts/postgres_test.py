"""The ODBC backend and the program on PostgreSQL: a database cluster is made with initdb in a temporary
folder (as the "postgres" user when the tests run as root), served on a Unix socket only, and reached through
the "PostgreSQL Unicode" ODBC driver. Skips (exit 77) when PostgreSQL or the driver is not installed."""
import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import Peer, Server, check, free_port, main, wait_for  # noqa: E402

BIN = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
BIN = BIN[-1] if BIN else ""
TESTS = os.environ.get("CORVANTIS_SERVER_TESTS", "")
state = {}


def as_owner(argv, **kwargs):
    if os.geteuid() == 0:
        argv = ["runuser", "-u", "postgres", "--"] + argv
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)


def psql(sql):
    result = as_owner([os.path.join(BIN, "psql"), "-h", state["socket"], "-p", str(state["port"]), "-d", "postgres",
                       "-U", "postgres", "-At", "-c", sql])
    check(result.returncode == 0, result.stderr)
    return result.stdout.strip()


def start_database():
    folder = tempfile.mkdtemp(prefix="corvantis-pg-")
    os.chmod(folder, 0o755)
    state["folder"] = folder
    state["socket"] = os.path.join(folder, "socket")
    state["data"] = os.path.join(folder, "data")
    os.mkdir(state["socket"])
    if os.geteuid() == 0:
        postgres = pwd.getpwnam("postgres")
        os.chown(folder, postgres.pw_uid, postgres.pw_gid)
        os.chown(state["socket"], postgres.pw_uid, postgres.pw_gid)
    result = as_owner([os.path.join(BIN, "initdb"), "-D", state["data"], "-U", "postgres", "--auth=trust", "-E", "UTF8"])
    check(result.returncode == 0, result.stderr)
    start_server_process()


def start_server_process():
    state["port"] = state.get("port") or free_port()
    options = "-k %s -c listen_addresses='' -p %d" % (state["socket"], state["port"])
    result = as_owner([os.path.join(BIN, "pg_ctl"), "-D", state["data"], "-o", options, "-w", "-l",
                       os.path.join(state["folder"], "log"), "start"])
    check(result.returncode == 0, result.stderr + result.stdout)


def stop_database(mode="fast"):
    as_owner([os.path.join(BIN, "pg_ctl"), "-D", state["data"], "-m", mode, "-w", "stop"])


def connection_string(password=None):
    text = "Driver={PostgreSQL Unicode};Servername=%s;Port=%d;Database=postgres;Username=postgres" % (
        state["socket"], state["port"])
    if password:
        text += ";Password=" + password
    return text


def test_backend_statements():
    check(TESTS and os.path.exists(TESTS), "CORVANTIS_SERVER_TESTS does not name the test program")
    result = subprocess.run([TESTS, "--gtest_filter=OdbcBackend.*"], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, CORVANTIS_TEST_ODBC=connection_string()))
    check(result.returncode == 0 and "SKIPPED" not in result.stdout, result.stdout + result.stderr)


def test_server_locks_its_database():
    url = "odbc://" + connection_string(password="s3cret")
    first = Server("--database", url, "--resume-workers")
    try:
        out = first.text("out")
        check("Connected to PostgreSQL" in out, out)
        check("s3cret" not in first.text() and "Password=***" in out, "password printed:\n" + out)
        check(psql("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory'") == "1", "advisory locks")
        second = Server("--database", url, wait=False)
        check(wait_for(lambda: second.process.poll() is not None, 10), "second server still running")
        code, _ = second.stop()
        check(code == 1 and "Error: Can't lock database" in second.text("err"), second.text())

        # The database goes away under the running server: requests fail with errors, nothing crashes.
        client = Peer(first.port)
        check(client.result("createBatch", {"path": "pg.qlx", "tasks": [{"name": "T"}]})["batch_id"] >= 0, "batch")
        stop_database("immediate")
        reply = client.call("createBatch", {"path": "pg2.qlx", "tasks": [{"name": "T"}]})
        check("error" in reply and reply["error"]["type"] == "generic-error", repr(reply))
        check(client.result("getServerVersion")["name"] == "corvantis", "server stopped serving")
        code, _ = first.stop()
        check(code == 0, "exit %s after losing the database:\n%s" % (code, first.text()))
    finally:
        first.stop()
        start_server_process()


def test_batch_survives_a_restart():
    url = "odbc://" + connection_string()
    first = Server("--database", url, "--resume-workers", "--clear-database")
    try:
        tables = psql("SELECT COUNT(*) FROM information_schema.tables WHERE table_name = 'batches'")
        if tables == "0":
            # The program is built without the server store: nothing is stored that could survive.
            print("skipped: this build keeps no server state in the database")
            return
        worker = Peer(first.port)
        worker.call("registerWorker", {"version": "2.3.2", "hostname": "pg-node"})
        client = Peer(first.port)
        batch_id = client.result("createBatch", {"path": "pg/restart.qlx",
                                                 "tasks": [{"name": "T", "workitem_count": 2}]})["batch_id"]
        client.result("setBatchParams", {"batch_id": batch_id, "paused": False})
        check(worker.wait_method("run") is not None, "no work")
        check(worker.call("submit", {"success": True}).get("result") is True, "submit")
        described = as_owner([os.path.join(BIN, "psql"), "-h", state["socket"], "-p", str(state["port"]), "-d",
                              "postgres", "-U", "postgres", "-c", "\\d batches"]).stdout
        check("batch_path" in described, described)
    finally:
        first.stop()
    second = Server("--database", url)
    try:
        batches = Peer(second.port).result("getBatchList")["batches"]
        check([b["path"] for b in batches] == ["pg/restart.qlx"] and batches[0]["paused"] is False
              and batches[0]["state"] != "completed", "after the restart: %r" % batches)
    finally:
        second.stop()


if __name__ == "__main__":
    if not BIN or not shutil.which("odbcinst") or "PostgreSQL Unicode" not in subprocess.run(
            ["odbcinst", "-q", "-d"], capture_output=True, text=True).stdout:
        print("PostgreSQL or its ODBC driver is not installed")
        sys.exit(77)
    start_database()
    try:
        code = main([test_backend_statements, test_server_locks_its_database, test_batch_survives_a_restart])
    finally:
        stop_database()
        shutil.rmtree(state["folder"], ignore_errors=True)
    sys.exit(code)
