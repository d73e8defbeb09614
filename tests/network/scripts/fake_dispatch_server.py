"""A fake processing server for the worker tests, on python3-websockets.

Usage: fake_dispatch_server.py <folder> <scenario> [name] [version]
Writes "port" (the WebSocket port) and "proxy_port" (a TCP proxy in front of it) into the folder and appends
every message it receives to "log" as {"conn": n, "msg": message}, one JSON object per line.

Scenarios: refuse (answers the version check only), run, abort, kill, reconnect, refused; in each the worker
gets "quit" after its last submit.
"""
import asyncio
import json
import os
import sys

import websockets

folder, scenario = sys.argv[1], sys.argv[2]
name = sys.argv[3] if len(sys.argv) > 3 else "corvantis"
version = sys.argv[4] if len(sys.argv) > 4 else "2.3.2"

log = open(os.path.join(folder, "log"), "a")
connections = 0
submits = 0
progress_seen = False
proxied = []


def write_port(file_name, port):
    path = os.path.join(folder, file_name)
    with open(path + ".tmp", "w") as out:
        out.write("%d\n" % port)
    os.rename(path + ".tmp", path)


def run_command(task, params, path="proj"):
    return {"method": "run", "params": {"path": path, "target": 1, "workitem_index": 0, "workitem_count": 1,
                                       "processing_time": 0, "task": {"name": task, "params": params}}}


FIRST_RUN = {
    "run": run_command("Marker", {"sleep_ms": 2500}),
    "abort": run_command("Sleep", {"sleep_ms": 30000}),
    "kill": run_command("Sleep", {"sleep_ms": 30000}),
    "reconnect": run_command("Marker", {"sleep_ms": 4000}),
    "refused": run_command("RunScript", {"code": "print(1)"}),
}


async def cut_proxy():
    for writer in proxied:
        writer.transport.abort()
    proxied.clear()


async def handler(ws, path=None):
    global connections, submits, progress_seen
    connections += 1
    conn = connections
    async for text in ws:
        message = json.loads(text)
        log.write(json.dumps({"conn": conn, "msg": message}) + "\n")
        log.flush()
        method = message.get("method")
        reply = None
        if method == "getServerVersion":
            reply = {"id": message["id"], "result": {"name": name, "version": version}}
        elif method == "registerWorker":
            reply = {"id": message["id"], "result": {"uuid": "worker-uuid-1"}}
        elif method == "submit" and "id" in message:
            reply = {"id": message["id"], "result": True}
        if reply is not None:
            await ws.send(json.dumps(reply))
        if method == "registerWorker" and conn == 1 and scenario in FIRST_RUN:
            await ws.send(json.dumps(FIRST_RUN[scenario]))
        elif method == "setProgress" and not progress_seen and message["params"]["progress"] > 0:
            progress_seen = True
            if scenario == "abort":
                await ws.send(json.dumps({"method": "abort"}))
            elif scenario == "reconnect":
                await cut_proxy()
        elif method == "submit":
            submits += 1
            if scenario == "refused" and submits == 1:
                await ws.send(json.dumps(run_command("Marker", {}, path="../x")))
            else:
                await ws.send(json.dumps({"method": "quit"}))


async def pump(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.transport.abort()


async def main():
    server = await websockets.serve(handler, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]

    async def proxy_client(reader, writer):
        upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", port)
        proxied.extend([writer, upstream_writer])
        await asyncio.gather(pump(reader, upstream_writer), pump(upstream_reader, writer))

    proxy = await asyncio.start_server(proxy_client, "127.0.0.1", 0)
    write_port("proxy_port", proxy.sockets[0].getsockname()[1])
    write_port("port", port)
    await asyncio.Future()


asyncio.run(main())
