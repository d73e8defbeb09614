"""A control server stand-in on the websockets library, for the control client's tests.

Usage: control_peer.py PORT_FILE LOG_FILE MODE
Writes its port to PORT_FILE and appends one line per received message to LOG_FILE: the message as parsed by
json.loads, with the upgrade request's Authorization header as "_authorization". MODE "ok" answers like a
server of version 2.2.0, "name" reports the name "x", "version" the version 2.0, "silent" never answers.
"""
import asyncio
import json
import sys

import websockets

port_file, log_file, mode = sys.argv[1], sys.argv[2], sys.argv[3]

RESULTS = {
    "createBatch": {"batch_id": 7},
    "findBatch": {"batch_id": 3},
    "exportBatches": {"batches": [], "next_batch_id": 1},
    "getServerInfo": {"name": "corvantis", "version": "2.2.0", "scheduling_mode": 2, "fail_on_error": ["a"],
                      "output": [{"type": 0, "text": "hi\n"}], "next_revision": 4},
    "getWorkerInfo": {"uuid": "w", "state": "inprogress", "batch_id": 7, "task": {"name": "T"},
                      "next_revision": 2},
    "getBatchInfo": {"path": "p", "state": "inprogress", "tasks": [{"name": "A"}, {"name": "B"}],
                     "next_revision": 9},
    "getBatchList": {"batches": [{"batch_id": 7, "path": "p"}], "next_revision": 3},
    "getWorkerList": {"workers": [{"worker_id": 2, "hostname": "h"}], "next_revision": 5},
}


async def serve(websocket, path=None):
    authorization = websocket.request_headers.get("Authorization", "")
    async for text in websocket:
        message = json.loads(text)
        message["_authorization"] = authorization
        with open(log_file, "a") as log:
            log.write(json.dumps(message, sort_keys=True) + "\n")
        if mode == "silent":
            continue
        method = message.get("method")
        if method == "getServerVersion":
            result = {"name": "x" if mode == "name" else "corvantis",
                      "version": "2.0" if mode == "version" else "2.2.0", "uuid": "server-uuid"}
            reply = {"id": message["id"], "result": result}
        elif method == "failing":
            reply = {"id": message["id"], "error": {"message": "it broke", "type": "generic-error"}}
        elif method == "nullResult":
            reply = {"id": message["id"], "result": None}
        elif method == "falseResult":
            reply = {"id": message["id"], "result": False}
        elif method == "findBatch" and message.get("params", {}).get("path") == "wrong":
            reply = {"id": message["id"], "result": {"batch_id": "seven"}}
        else:
            reply = {"id": message["id"], "result": RESULTS.get(method, True)}
        await websocket.send(json.dumps(reply))


async def main():
    async with websockets.serve(serve, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        with open(port_file + ".tmp", "w") as out:
            out.write("%d\n" % port)
        import os
        os.rename(port_file + ".tmp", port_file)
        await asyncio.Future()


asyncio.run(main())
