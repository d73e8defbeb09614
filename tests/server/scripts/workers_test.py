"""Fake workers and clients against the program: registration, a batch from "createBatch" to "completed",
legacy clients, connection loss in both worker generations, and a WebSocket client."""
import asyncio
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import Peer, Server, check, main, wait_for  # noqa: E402


def register(port, version="2.3.2", uuid=None, state=None):
    worker = Peer(port, version=version)
    # One software version for all: a batch stays with the worker version it started on.
    params = {"version": "2.3.2.7", "hostname": "node-%s" % version, "capability": 3}
    if uuid:
        params["uuid"] = uuid
    if state:
        params["state"] = state
    return worker, worker.call("registerWorker", params)


def create_batch(client, path, items=1):
    batch = client.result("createBatch", {"path": path, "tasks": [{"name": "Trivial", "workitem_count": items,
                                                                   "params": {"password": "hunter2", "level": 3}}]})
    client.result("setBatchParams", {"batch_id": batch["batch_id"], "paused": False})
    return batch["batch_id"]


def batch_entry(client, batch_id):
    for entry in client.result("getBatchList", {"revision": 0})["batches"]:
        if entry["batch_id"] == batch_id:
            return entry
    return None


def test_batch_runs_from_create_to_completed():
    server = Server("--no-database", "--resume-workers")
    try:
        worker, reply = register(server.port)
        check(set(reply["result"].keys()) == {"uuid"} and reply["result"]["uuid"], repr(reply))
        client = Peer(server.port)
        batch_id = create_batch(client, "projects/one.qlx")
        run = worker.wait_method("run")
        check(run is not None and run["params"]["path"] == "projects/one.qlx", "no run: %r" % run)
        check(run["params"]["task"]["params"]["password"] == "hunter2", "the worker gets the real parameters")
        info = client.result("getBatchInfo", {"batch_id": batch_id, "revision": 0})
        check(info["tasks"][0]["params"]["password"] == "***", "secrets masked for clients: %r" % info["tasks"][0])
        detail = server.get_json("/api/batches/%d" % batch_id)
        check(detail["tasks"][0]["params"] == {"password": "***", "level": 3}, repr(detail["tasks"][0]["params"]))
        worker.send({"method": "setProgress", "params": {"progress": 50}})
        worker.send({"method": "appendOutput", "params": {"output": [{"text": "half way", "type": 0}]}})
        reply = worker.call("submit", {"success": True})
        check(reply.get("result") is True, repr(reply))
        check(wait_for(lambda: batch_entry(client, batch_id)["state"] == "completed"), "batch not completed")
        workers = client.result("getWorkerList")["workers"]
        check(len(workers) == 1 and workers[0]["state"] == "ready", repr(workers))
        # A second batch on the same path is fine once the first has finished.
        create_batch(client, "projects/one.qlx")
        check(worker.wait_method("run") is not None, "second batch not run")
    finally:
        server.stop()


def test_new_workers_wait_paused_without_resume_option():
    server = Server("--no-database")
    try:
        worker, _ = register(server.port)
        client = Peer(server.port)
        create_batch(client, "p.qlx")
        check(worker.wait_method("run", timeout=1.5) is None, "a paused worker got work")
        worker_id = client.result("getWorkerList")["workers"][0]["worker_id"]
        client.result("setWorkerParams", {"worker_id": worker_id, "paused": False})
        check(worker.wait_method("run") is not None, "resumed worker got no work")
    finally:
        server.stop()


def test_registration_refusals_and_legacy_clients():
    server = Server("--no-database", "--resume-workers")
    try:
        old = Peer(server.port, version="1.9")
        reply = old.call("registerWorker", {"version": "1.9"})
        check(reply["error"]["type"] == "unsupported-version" and "2.0 or higher" in reply["error"]["message"], repr(reply))
        worker, reply = register(server.port)
        uuid = reply["result"]["uuid"]
        _, again = register(server.port, uuid=uuid)
        check(again["error"]["type"] == "worker-not-found", "a connected worker's identifier was taken: %r" % again)
        legacy = Peer(server.port, version=None)
        nodes = legacy.result("listNodes")
        check(len(nodes["items"]) == 1 and "node_id" in nodes["items"][0], repr(nodes))
        info = legacy.result("getServerInfo")
        check(info["version"].startswith("2.0.2") and "time_started" in info, repr(info))
        reply = legacy.call("getBatchList")
        check(reply["error"]["type"] == "invalid-request", "current name from a legacy client: %r" % reply)
        check(legacy.result("createBatch", {"path": "legacy.qlx", "tasks": [{"name": "T"}], "meta": {"username": "ann"}}) >= 0,
              "legacy createBatch")
    finally:
        server.stop()


def test_lost_connection_by_worker_generation():
    server = Server("--no-database", "--resume-workers")
    try:
        client = Peer(server.port)
        # A 2.1 worker that drops its connection has its item failed at once and is removed.
        old, _ = register(server.port, version="2.1")
        first = create_batch(client, "a.qlx")
        check(old.wait_method("run") is not None, "2.1 worker got no work")
        old.close()
        check(wait_for(lambda: any(w["state"] == "offline" for w in client.result("getWorkerList")["workers"])),
              "2.1 worker not removed")
        check(server.wait_line("worker removed", stream="out"), "no removal line")
        entry = batch_entry(client, first)
        check(entry["error_count"] >= 1 and entry["last_error"]["type"] == "connection-lost", repr(entry))

        # A 2.2 worker that comes back within the time-out reporting "inprogress" keeps its item.
        worker, reply = register(server.port, version="2.2")
        uuid = reply["result"]["uuid"]
        run = worker.wait_method("run")
        check(run is not None and run["params"]["path"] == "a.qlx", "2.2 worker did not get the returned item")
        worker.close()
        check(server.wait_line("worker disconnected", count=2, stream="out"), "no disconnection")
        back, reply = register(server.port, version="2.2", uuid=uuid, state="inprogress")
        check(reply["result"]["uuid"] == uuid, repr(reply))
        listed = [w for w in client.result("getWorkerList")["workers"] if w["uuid"] == uuid]
        check(listed and listed[0]["state"] == "inprogress", repr(listed))
        check(back.call("submit", {"success": True}).get("result") is True, "submit after return")
        check(wait_for(lambda: batch_entry(client, first)["state"] == "completed"), "batch not completed")
        # A removed worker's identifier is gone for good.
        back.send({"method": "disconnect"})
        check(wait_for(lambda: register(server.port, uuid=uuid)[1].get("error", {}).get("type") == "worker-not-found"),
              "removed identifier accepted")
    finally:
        server.stop()


def test_client_methods():
    server = Server("--no-database")
    try:
        client = Peer(server.port)
        legacy = Peer(server.port, version=None)
        first = client.result("createBatch", {"path": "m/a.qlx", "tasks": [{"name": "T", "workitem_count": 2}],
                                              "min_worker_version": "2.1", "max_worker_version": "", "username": "bo"})
        check(client.result("findBatch", {"path": "m/a.qlx"})["batch_id"] == first["batch_id"], "findBatch")
        check(client.result("findBatch", {"path": "m/none.qlx"})["batch_id"] == -1, "findBatch of nothing")
        check(legacy.result("findBatch", {"path": "m/none.qlx"}) == -1, "legacy findBatch")
        duplicate = client.call("createBatch", {"path": "m/a.qlx", "tasks": [{"name": "T"}]})
        check(duplicate["error"]["message"] == "Duplicate batch: m/a.qlx", repr(duplicate))
        legacy_id = legacy.result("createBatch", {"path": "m/b.qlx", "tasks": [{"name": "T"}],
                                                  "meta": {"username": "ann", "note": "kept"}})
        exported = client.result("exportBatches", {"batch_ids": []})
        check(len(exported["batches"]) == 2 and exported["next_batch_id"] == legacy_id + 1, repr(exported))
        by_path = {b["path"]: b for b in exported["batches"]}
        check(by_path["m/a.qlx"]["min_worker_version"] == "2.1" and "max_worker_version" not in by_path["m/a.qlx"],
              repr(by_path["m/a.qlx"]))
        check(by_path["m/b.qlx"]["min_worker_version"] == "2.0" and by_path["m/b.qlx"]["username"] == "ann"
              and by_path["m/b.qlx"]["meta"] == {"note": "kept"}, repr(by_path["m/b.qlx"]))
        check(client.call("exportBatches", {"batch_ids": [99]})["error"]["message"] == "Invalid batch id", "unknown id")
        summary = client.result("getBatchInfo", {"batch_id": first["batch_id"]})
        check(summary["tasks"] == [] and summary["username"] == "bo", "summary alone without a revision")
        check(len(client.result("getBatchInfo", {"batch_id": first["batch_id"], "revision": 0})["tasks"]) == 1, "tasks")
        client.result("abortBatch", {"batch_id": first["batch_id"]})
        client.result("abortBatch", {"batch_id": legacy_id})
        check(client.result("importBatches", {"batches": exported["batches"]}) is True, "import")
        ids = sorted(b["batch_id"] for b in client.result("getBatchList")["batches"])
        check(len(ids) == 4 and ids[2] > legacy_id, "imported batches get new ids: %r" % ids)
        check(client.call("cleanupDatabase")["error"]["type"] == "invalid-request", "cleanup without days")
        check(client.result("cleanupDatabase", {"days": 30}) is True, "cleanup")
        client.result("setServerParams", {"scheduling_mode": 1, "worker_limit_per_node": 2,
                                          "fail_on_error": ["bad-input"], "pause_worker_on_error": []})
        info = client.result("getServerInfo")
        check(info["scheduling_mode"] == 1 and info["worker_limit_per_node"] == 2 and
              info["fail_on_error"] == ["bad-input"] and info["name"] == "corvantis", repr(info))
        check(client.call("getWorkerInfo", {"worker_id": 5})["error"]["message"] == "Invalid worker id", "worker id")
        check(client.call("listNodes")["error"]["type"] == "invalid-request", "legacy name from a current client")
    finally:
        server.stop()


def test_websocket_client():
    import websockets

    server = Server("--no-database")

    async def ask():
        async with websockets.connect("ws://127.0.0.1:%d/" % server.port) as socket:
            await socket.send(json.dumps({"id": 3, "method": "getServerVersion", "client": {"version": "2.3.2"}}))
            return json.loads(await asyncio.wait_for(socket.recv(), 10))

    async def foreign():
        try:
            async with websockets.connect("ws://127.0.0.1:%d/" % server.port, origin="http://evil.example"):
                return "upgraded"
        except websockets.exceptions.InvalidStatusCode as error:
            return error.status_code

    try:
        reply = asyncio.run(ask())
        check(reply["id"] == 3 and reply["result"]["version"] == "2.3.2.22956", repr(reply))
        refused = asyncio.run(foreign())
        check(refused == 403, "foreign origin: %r" % refused)
    finally:
        server.stop()


def test_page_commands_and_token():
    server = Server("--no-database", env={"CORVANTIS_NETWORK_TOKEN": "letmein"})
    try:
        status, _, _ = server.http("GET", "/api/version")
        check(status == 401, "no token: %s" % status)
        status, _, page = server.http("GET", "/")
        check(status == 200 and b"Tavisol Network Server" in page, "the page itself needs no token")
        headers = {"Authorization": "Bearer letmein"}
        client = Peer(server.port)
        client.send({"id": 1, "method": "createBatch", "params": {"path": "t.qlx", "tasks": [{"name": "T"}]},
                     "client": {"version": "2.3.2", "token": "letmein"}})
        batch_id = client.receive()["result"]["batch_id"]
        status, kind, body = server.http("POST", "/api/batches/%d" % batch_id,
                                         body=json.dumps({"method": "setBatchParams", "params": {"priority": 1}}),
                                         headers=dict(headers, **{"Content-Type": "application/json"}))
        check(status == 200 and body == b"" and kind == "application/json", "post: %s %r" % (status, body))
        status, _, body = server.http("GET", "/api/batches", headers=headers)
        check(json.loads(body)["batches"][0]["priority"] == 1, body)
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main([test_batch_runs_from_create_to_completed, test_new_workers_wait_paused_without_resume_option,
                   test_registration_refusals_and_legacy_clients, test_lost_connection_by_worker_generation,
                   test_client_methods, test_websocket_client, test_page_commands_and_token]))
