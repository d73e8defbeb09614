"""Runs corvantis-server as a child process for the tests and talks to it: JSON lines over TCP, HTTP with the
standard library. The program path comes from CORVANTIS_SERVER."""
import http.client
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SERVER = os.environ.get("CORVANTIS_SERVER", "")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wait_for(predicate, timeout=10.0, step=0.05):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Server:
    """The program on a free loopback port; every output line is kept with the stream it came on."""

    def __init__(self, *args, port=None, env=None, data_home=None, wait=True):
        self.port = port or free_port()
        self.folder = tempfile.TemporaryDirectory(prefix="corvantis-server-")
        self.data_home = data_home or os.path.join(self.folder.name, "data")
        environment = dict(os.environ)
        environment["XDG_DATA_HOME"] = self.data_home
        environment.pop("CORVANTIS_NETWORK_TOKEN", None)
        if env:
            environment.update(env)
        self.lines = []
        self.lock = threading.Lock()
        argv = [SERVER] + list(args)
        if "--host" not in args:
            argv += ["--host", "127.0.0.1:%d" % self.port]
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
        self.readers = [threading.Thread(target=self._read, args=(stream, name), daemon=True)
                        for stream, name in ((self.process.stdout, "out"), (self.process.stderr, "err"))]
        for reader in self.readers:
            reader.start()
        if wait:
            check(self.wait_line("waiting for incoming connections"), "server did not start:\n" + self.text())

    def _read(self, stream, name):
        for raw in iter(stream.readline, b""):
            with self.lock:
                self.lines.append((name, raw.decode("utf-8", "replace").rstrip("\n")))

    def text(self, stream=None):
        with self.lock:
            return "\n".join(line for name, line in self.lines if stream in (None, name))

    def wait_line(self, fragment, timeout=10.0, stream=None, count=1):
        return wait_for(lambda: self.text(stream).count(fragment) >= count, timeout)

    def stop(self, timeout=5.0):
        started = time.time()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        for reader in self.readers:
            reader.join(2)
        return code, time.time() - started

    def http(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request(method, path, body=body, headers=headers or {})
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
        return reply.status, reply.getheader("Content-Type"), data

    def get_json(self, path):
        status, kind, data = self.http("GET", path)
        check(status == 200 and kind == "application/json", "GET %s: %s %s %r" % (path, status, kind, data))
        return json.loads(data)


class Peer:
    """One connection of newline-terminated JSON messages."""

    def __init__(self, port, version="2.3.2"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.version = version
        self.buffer = b""
        self.inbox = []
        self.next_id = 1

    def send(self, message):
        self.sock.sendall((json.dumps(message) + "\n").encode())

    def receive(self, timeout=10.0):
        end = time.time() + timeout
        while b"\n" not in self.buffer:
            remaining = end - time.time()
            if remaining <= 0:
                return None
            self.sock.settimeout(remaining)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def wait_method(self, method, timeout=10.0):
        """The next message from the server with this method; replies in between are kept."""
        for index, message in enumerate(self.inbox):
            if message.get("method") == method:
                return self.inbox.pop(index)
        end = time.time() + timeout
        while time.time() < end:
            message = self.receive(end - time.time())
            if message is None:
                return None
            if message.get("method") == method:
                return message
            self.inbox.append(message)
        return None

    def call(self, method, params=None, client=True):
        request = {"id": self.next_id, "method": method}
        self.next_id += 1
        if params is not None:
            request["params"] = params
        if client and self.version is not None:
            request["client"] = {"version": self.version}
        self.send(request)
        for index, message in enumerate(self.inbox):
            if message.get("id") == request["id"]:
                return self.inbox.pop(index)
        while True:
            message = self.receive()
            check(message is not None, "no reply to " + method)
            if message.get("id") == request["id"] and "method" not in message:
                return message
            self.inbox.append(message)

    def result(self, method, params=None):
        reply = self.call(method, params)
        check("result" in reply, "%s failed: %r" % (method, reply))
        return reply["result"]

    def close(self):
        self.sock.close()


def main(tests):
    if not SERVER or not os.path.exists(SERVER):
        print("CORVANTIS_SERVER does not name the program", file=sys.stderr)
        return 1
    failed = 0
    for test in tests:
        try:
            test()
            print("ok", test.__name__)
        except Exception as error:  # every failure is reported, then the next test runs
            failed += 1
            print("FAILED", test.__name__, ":", error)
    return 1 if failed else 0
