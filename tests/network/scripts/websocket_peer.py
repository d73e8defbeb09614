"""Plays the server side of a WebSocket connection with the standard library only, to check the client stream.

Writes its port to argv[1], serves one connection and writes what it saw as JSON to argv[2]:
  "request": the upgrade request's lines; "frames": [{"fin", "opcode", "masked", "length_code", "payload"}].
The server sends a text frame "hello" in the packet of its 101 reply, then reads four text frames, sends a
ping "abc", reads the pong, sends a text frame "after-ping", reads one more text frame, sends a close and
reads the close reply.
"""
import base64
import hashlib
import json
import socket
import struct
import sys

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            raise EOFError("connection ended")
        data += chunk
    return data


def read_frame(conn):
    first, second = read_exact(conn, 2)
    code = second & 0x7F
    length = code
    if code == 126:
        (length,) = struct.unpack(">H", read_exact(conn, 2))
    elif code == 127:
        (length,) = struct.unpack(">Q", read_exact(conn, 8))
    masked = bool(second & 0x80)
    key = read_exact(conn, 4) if masked else b""
    payload = bytearray(read_exact(conn, length))
    if masked:
        for i in range(length):
            payload[i] ^= key[i % 4]
    return {"fin": bool(first & 0x80), "opcode": first & 0x0F, "masked": masked, "length_code": code,
            "payload": payload.decode("utf-8", "replace")}


def frame(opcode, payload):
    return bytes([0x80 | opcode, len(payload)]) + payload


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(sys.argv[1] + ".tmp", "w") as out:
        out.write("%d\n" % listener.getsockname()[1])
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    listener.settimeout(20)
    conn, _ = listener.accept()
    conn.settimeout(20)
    request = b""
    while b"\r\n\r\n" not in request:
        request += conn.recv(4096)
    lines = request.decode().split("\r\n")
    key = [l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    reply = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode()
    conn.sendall(reply + frame(1, b"hello"))
    frames = [read_frame(conn) for _ in range(4)]
    conn.sendall(frame(9, b"abc"))
    frames.append(read_frame(conn))
    conn.sendall(frame(1, b"after-ping"))
    frames.append(read_frame(conn))
    conn.sendall(frame(8, b""))
    frames.append(read_frame(conn))
    with open(sys.argv[2], "w") as out:
        json.dump({"request": lines, "frames": frames}, out)
    conn.close()


if __name__ == "__main__":
    main()
