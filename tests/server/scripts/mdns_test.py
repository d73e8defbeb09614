"""The program's mDNS responder on a multicast-capable interface: the announcement at start and the goodbye at
SIGTERM as a listener on the group sees them, a browse with python3-zeroconf, unicast answers, and malformed
questions that change nothing. The DNS messages are read by a small parser of this script. Skips (exit 77)
where no multicast interface has an IPv4 address."""
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from harness import Server, check, free_port, main, wait_for  # noqa: E402

SERVICE = "_corvantis-proc._tcp.local."
GROUP = "224.0.0.251"
state = {}


def multicast_address():
    try:
        text = subprocess.run(["ip", "-o", "-4", "addr", "show"], capture_output=True, text=True).stdout
        links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout
    except FileNotFoundError:
        return None
    capable = {line.split(":")[1].strip() for line in links.splitlines() if "MULTICAST" in line and ",UP" in line}
    for line in text.splitlines():
        fields = line.split()
        if fields[1] in capable and fields[1] != "lo":
            return fields[3].split("/")[0]
    return None


def read_name(data, offset):
    labels, jumps, end = [], 0, None
    while True:
        length = data[offset]
        if length >= 0xC0:
            if end is None:
                end = offset + 2
            offset = struct.unpack(">H", data[offset:offset + 2])[0] & 0x3FFF
            jumps += 1
            assert jumps < 20
            continue
        if length == 0:
            return ".".join(labels) + ".", end if end is not None else offset + 1
        labels.append(data[offset + 1:offset + 1 + length].decode())
        offset += 1 + length


def parse(data):
    """Header counts and every record as (name, type, class, ttl, value)."""
    _, flags, questions, answers, authority, additional = struct.unpack(">HHHHHH", data[:12])
    offset = 12
    for _ in range(questions):
        _, offset = read_name(data, offset)
        offset += 4
    records = []
    for _ in range(answers + authority + additional):
        name, offset = read_name(data, offset)
        rtype, rclass, ttl, length = struct.unpack(">HHIH", data[offset:offset + 10])
        start = offset + 10
        if rtype == 12:
            value = read_name(data, start)[0]
        elif rtype == 33:
            value = (struct.unpack(">HHH", data[start:start + 6]), read_name(data, start + 6)[0])
        elif rtype == 1:
            value = socket.inet_ntoa(data[start:start + 4])
        else:
            value = data[start:start + length]
        records.append((name, rtype, rclass, ttl, value))
        offset = start + length
    return flags, records


def listener(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("", 5353))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(address))
    # Only the group on this interface, not its joins on others (the loopback server's, say).
    sock.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_MULTICAST_ALL", 49), 0)
    sock.settimeout(0.5)
    return sock


def service_messages(sock, seconds):
    """The messages that carry our service's PTR record, received within the time."""
    found = []
    end = time.time() + seconds
    while time.time() < end:
        try:
            data, _ = sock.recvfrom(4096)
        except socket.timeout:
            continue
        try:
            flags, records = parse(data)
        except Exception:
            continue
        if any(r[0] == SERVICE and r[1] == 12 for r in records):
            found.append(records)
    return found


def question(name, qtype, unicast):
    message = struct.pack(">HHHHHH", 0x4242, 0, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        message += bytes([len(label)]) + label.encode()
    return message + b"\0" + struct.pack(">HH", qtype, 0x8001 if unicast else 1)


def ask(address, message, timeout=3.0):
    """A question asked the mDNS way: multicast on the interface, the answer wanted back by unicast."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(timeout)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    sock.sendto(message, (GROUP, 5353))
    try:
        data, _ = sock.recvfrom(4096)
        return parse(data)
    except socket.timeout:
        return None
    finally:
        sock.close()


def test_announcement_then_answers_then_goodbye():
    address = state["address"]
    port = free_port()
    group = listener(address)
    # A server on the loopback address beside it must stay unseen on the network.
    local = Server("--no-database")
    server = Server("--no-database", "--host", "%s:%d" % (address, port), port=port)
    try:
        announced = service_messages(group, 3)
        check(announced, "no announcement")
        records = {r[1]: r for r in announced[0]}
        instance = records[12][4]
        check(instance.endswith("." + SERVICE) and records[12][3] == 60 and records[12][2] == 1, repr(records[12]))
        check(records[33][4][0][2] == port and records[33][2] == 0x8001, repr(records[33]))
        check(records[1][4] == address, repr(records[1]))
        group.close()

        # A question that asks for a unicast reply is answered to its sender, with TTL 10 and class 1.
        reply = ask(address, question(SERVICE, 12, True))
        check(reply is not None, "no unicast answer")
        answered = {r[1]: r for r in reply[1]}
        check(answered[12][4] == instance and answered[12][3] == 10 and answered[33][4][0][2] == port, repr(reply))
        check(answered[1][4] == address, "address record: %r" % (answered.get(1),))
        # Malformed questions (a pointer to itself, a cut-off name) get nothing and change nothing.
        loop = struct.pack(">HHHHHH", 1, 0, 1, 0, 0, 0) + b"\xc0\x0c" + struct.pack(">HH", 12, 0x8001)
        check(ask(address, loop, timeout=0.5) is None, "answered a pointer loop")
        check(ask(address, question(SERVICE, 12, True)[:-7], timeout=0.5) is None, "answered a cut message")
        check(ask(address, question(instance.upper(), 33, True), timeout=0.5) is None, "answered an upper-case name")
        reply = ask(address, question(instance, 33, True))
        check(reply is not None and reply[1][0][1] == 33, "no SRV answer after malformed input")

        # Browsing with an independent implementation finds the instance.
        import zeroconf

        found = []

        class Listener:
            def add_service(self, zc, kind, name):
                found.append(name)

            def update_service(self, zc, kind, name):
                pass

            def remove_service(self, zc, kind, name):
                pass

        zc = zeroconf.Zeroconf(interfaces=[address])
        try:
            zeroconf.ServiceBrowser(zc, SERVICE, Listener())
            check(wait_for(lambda: instance in found, 8), "zeroconf did not find %s: %r" % (instance, found))
            # The service has no TXT record, so zeroconf never calls it complete; port and address it learns.
            info = zeroconf.ServiceInfo(SERVICE, instance)
            info.request(zc, 3000)
            check(info.port == port and address in info.parsed_addresses(),
                  "zeroconf resolved %r %r" % (info.port, info.parsed_addresses()))
        finally:
            zc.close()

        group = listener(address)
        code, _ = server.stop()
        check(code == 0, "exit %s" % code)
        goodbye = service_messages(group, 1.5)
        check(goodbye and all(r[3] == 0 for r in goodbye[-1]), "no goodbye: %r" % goodbye)
    finally:
        server.stop()
        local.stop()
        group.close()


if __name__ == "__main__":
    state["address"] = multicast_address()
    if not state["address"]:
        print("no multicast interface with an IPv4 address")
        sys.exit(77)
    sys.exit(main([test_announcement_then_answers_then_goodbye]))
