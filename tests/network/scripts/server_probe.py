"""Probes of the server core with the standard library (and python3-websockets for "ws").

Usage: server_probe.py <command> <port> [token]. Every command prints one JSON object on standard output.
  key      upgrade with the key of RFC 6455's example; prints the status line and the accept value
  frames   frame forms: an unmasked client frame in the 64-bit length form, replies of three sizes, ping, close
  hostile  hostile input that must end only its own session
  ws       a python3-websockets client asks for the server version (token in the Authorization header)
  idle     opens 500 connections, then asks for the server version on one more
"""
import asyncio
import json
import socket
import struct
import sys


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    return sock


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("connection ended after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


def read_headers(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(1)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


def upgrade(sock, key="dGhlIHNhbXBsZSBub25jZQ==", extra=""):
    sock.sendall(("GET /api/v1/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n" % (key, extra)).encode())
    return read_headers(sock)


def read_frame(sock):
    first, second = read_exact(sock, 2)
    code = second & 0x7F
    length = code
    if code == 126:
        (length,) = struct.unpack(">H", read_exact(sock, 2))
    elif code == 127:
        (length,) = struct.unpack(">Q", read_exact(sock, 8))
    masked = bool(second & 0x80)
    key = read_exact(sock, 4) if masked else b""
    payload = bytearray(read_exact(sock, length))
    for i in range(len(payload)):
        payload[i] ^= key[i % 4] if masked else 0
    return {"opcode": first & 0x0F, "fin": bool(first & 0x80), "masked": masked, "length_code": code,
            "length": length, "payload": bytes(payload)}


def client_frame(opcode, payload, masked=True, long_form=False):
    head = bytes([0x80 | opcode])
    mask_bit = 0x80 if masked else 0
    if long_form or len(payload) > 65535:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", len(payload))
    elif len(payload) < 126:
        head += bytes([mask_bit | len(payload)])
    else:
        head += bytes([mask_bit | 126]) + struct.pack(">H", len(payload))
    if not masked:
        return head + payload
    key = b"\x11\x22\x33\x44"
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def ask_version_line(port):
    sock = connect(port)
    sock.sendall(b'{"method":"getServerVersion","id":1}\n')
    reply = b""
    while b"\n" not in reply:
        chunk = sock.recv(4096)
        if not chunk:
            break
        reply += chunk
    sock.close()
    return json.loads(reply.decode()) if reply else None


def cmd_key(port, token):
    sock = connect(port)
    headers = upgrade(sock)
    lines = headers.split("\r\n")
    accept = [l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("sec-websocket-accept:")]
    return {"status": lines[0], "accept": accept[0] if accept else None}


def cmd_frames(port, token):
    sock = connect(port)
    upgrade(sock)
    result = {}
    request = json.dumps({"method": "echo", "params": {"s": "x"}, "id": 1}).encode()
    sock.sendall(client_frame(1, request, masked=False, long_form=True))
    reply = read_frame(sock)
    result["unmasked_long_form_reply"] = json.loads(reply["payload"])
    result["reply_masked"] = reply["masked"]
    codes = []
    for size in (50, 200, 70000):
        request = json.dumps({"method": "echo", "params": {"s": "x" * size}, "id": 2}).encode()
        sock.sendall(client_frame(1, request))
        frame = read_frame(sock)
        codes.append([frame["length"], frame["length_code"]])
    result["length_forms"] = codes
    sock.sendall(client_frame(9, b"abc"))
    pong = read_frame(sock)
    result["pong"] = [pong["opcode"], pong["payload"].decode()]
    sock.sendall(client_frame(8, b""))
    close = read_frame(sock)
    result["close"] = [close["opcode"], close["length"]]
    result["eof_after_close"] = sock.recv(16) == b""
    return result


def cmd_hostile(port, token):
    result = {}
    # JSON lines: values that are not objects, deep nesting, a type that conversions refuse.
    sock = connect(port)
    sock.sendall(b"5\n[1]\n{\"a\":" + b"[" * 2000 + b"]" * 2000 + b"}\n")
    sock.sendall(b'{"method":"registerWorker","params":{"gpu_mask":"x"},"id":4}\n')
    sock.sendall(b'{"method":"echo","params":[1],"id":5}\n')
    replies = b""
    while replies.count(b"\n") < 2:
        chunk = sock.recv(4096)
        if not chunk:
            break
        replies += chunk
    result["line_replies"] = [json.loads(l) for l in replies.decode().splitlines() if l]
    sock.close()

    # The same inside WebSocket frames, where any JSON value reaches the handler.
    sock = connect(port)
    upgrade(sock)
    for payload in (b"5", b"[1]", b"{\"a\":" + b"[" * 2000 + b"]" * 2000 + b"}",
                    b'{"method":"registerWorker","params":{"gpu_mask":"x"},"id":4}'):
        sock.sendall(client_frame(1, payload))
    sock.sendall(client_frame(1, b'{"method":"echo","params":"still here","id":6}'))
    frames = []
    while True:
        frame = read_frame(sock)
        frames.append(json.loads(frame["payload"]))
        if frames[-1].get("id") == 6:
            break
    result["frame_replies"] = frames
    sock.close()

    # A frame that announces 2^40 bytes is refused before anything is buffered.
    sock = connect(port)
    upgrade(sock)
    sock.sendall(bytes([0x81, 0x80 | 127]) + struct.pack(">Q", 1 << 40) + b"\x00\x00\x00\x00")
    frame = read_frame(sock)
    result["huge_frame"] = [frame["opcode"], struct.unpack(">H", frame["payload"][:2])[0]]
    try:
        result["huge_frame_eof"] = sock.recv(16) == b""
    except ConnectionResetError:
        # The announced payload was never read; closing over unread bytes resets the connection.
        result["huge_frame_eof"] = True
    sock.close()

    # A 100 MiB line is cut off after the line cap with an error reply.
    sock = connect(port)
    sent = 0
    block = b"{" + b"a" * (1 << 20)
    try:
        while sent < 100 << 20:
            sock.sendall(block)
            sent += len(block)
    except (BrokenPipeError, ConnectionResetError):
        pass
    result["long_line_sent_mib"] = sent >> 20
    try:
        reply = sock.recv(4096)
        result["long_line_reply"] = json.loads(reply.decode().splitlines()[0]) if reply else None
    except ConnectionResetError:
        result["long_line_reply"] = "reset"
    sock.close()

    # A body larger than the cap is refused with 413 before it is read.
    sock = connect(port)
    sock.sendall(b"POST /x HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n")
    result["huge_body_status"] = read_headers(sock).split("\r\n")[0]
    sock.close()

    result["after"] = ask_version_line(port)
    return result


def cmd_ws(port, token):
    import websockets

    async def run():
        headers = {"Authorization": "Bearer " + token} if token else {}
        try:
            async with websockets.connect("ws://127.0.0.1:%d/api/v1/ws" % port, extra_headers=headers) as ws:
                await ws.send(json.dumps({"method": "getServerVersion", "id": 1}))
                return {"reply": json.loads(await asyncio.wait_for(ws.recv(), 10))}
        except websockets.exceptions.InvalidStatusCode as error:
            return {"status": error.status_code}

    return asyncio.run(run())


def cmd_idle(port, token):
    idle = [connect(port) for _ in range(500)]
    reply = ask_version_line(port)
    for sock in idle:
        sock.close()
    return {"reply": reply}


def main():
    command, port = sys.argv[1], int(sys.argv[2])
    token = sys.argv[3] if len(sys.argv) > 3 else ""
    result = globals()["cmd_" + command](port, token)
    print(json.dumps(result, default=lambda b: b.decode("latin-1")))


if __name__ == "__main__":
    main()
