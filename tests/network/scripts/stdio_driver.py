"""Talks to a worker harness in its child job process mode over its standard input and output, as the relay
of a worker would, and checks that every line on its standard output is a protocol message.

Usage: stdio_driver.py <harness> <root>. Prints {"lines": count, "bad": [lines that are not JSON], "submit": ...,
"stderr": text}.
"""
import json
import subprocess
import sys

harness, root = sys.argv[1], sys.argv[2]
child = subprocess.Popen([harness, "--worker", "--dispatch", "stdio", "--timestamp", "--root", root],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def send(message):
    child.stdin.write((json.dumps(message) + "\n").encode())
    child.stdin.flush()


lines, bad, submit = 0, [], None
run = {"method": "run", "params": {"path": "proj", "workitem_index": 0, "workitem_count": 1,
                                   "task": {"name": "Marker", "params": {"print_fd1": True}}}}
for raw in child.stdout:
    lines += 1
    try:
        message = json.loads(raw)
    except ValueError:
        bad.append(raw.decode("utf-8", "replace"))
        continue
    method = message.get("method")
    if method == "getServerVersion":
        send({"id": message["id"], "result": {"name": "corvantis", "version": "2.3.2"}})
    elif method == "registerWorker":
        send({"id": message["id"], "result": True})
        send({"method": "setParams", "params": {"root_path": root}})
        send(run)
    elif method == "submit":
        submit = message["params"]
        send({"id": message["id"], "result": True})
        send({"method": "quit"})
child.stdin.close()
stderr = child.stderr.read().decode("utf-8", "replace")
child.wait(timeout=20)
print(json.dumps({"lines": lines, "bad": bad, "submit": submit, "stderr": stderr, "status": child.returncode}))
