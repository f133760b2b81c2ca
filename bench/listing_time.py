#!/usr/bin/env python3
"""Time of the console's listings on a server with many stored devices: each
listing on the command port, from the command until the last datagram of its
reply, and how long another sender's `ping` sent during the listing waits
for its answer.

    bench/listing_time.py --binary build/nimbra --devices 10000 --runs 3

The console client keeps the system's default receive buffer; with
--stop-every N it also stops reading for --stop-ms after every N datagrams
(a client busy elsewhere), and a JSON listing that does not arrive whole is
counted as broken. --family picks the client's socket: IPv4 on 127.0.0.1,
IPv6 on ::1, or a dual-stack IPv6 socket on "::" that talks to
::ffff:127.0.0.1. --other-sockets N holds N more UDP sockets open meanwhile.

--stopped never|close times, instead, a client that stops for good: it sends
the listing and never reads, or reads half of it and closes its socket; the
figure is how long another sender's `ping`, sent then, waited for its
answer. With --asks N it sends the listing N times back to back, with
--include as the N lines of an include file.

The database holds that many devices, each with a session and one uplink
record, a gateway, and one device and one network profile, application
network and ADR policy per 100 devices; it is built by SQL after a first
start has made the schema, and kept in --folder for later runs."""

import argparse
import json
import os
import resource
import socket
import sqlite3
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "EndToEnd"))
import harness  # noqa: E402

LISTINGS = ["session list", "session list json", "device list", "device list json", "packet up",
            "packet up json", "profile device list json", "appnet list json", "adr list json"]

ROWS = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {devices}) "
        "INSERT INTO end_devices (device_eui, created_at) "
        "SELECT printf('%016x', 36028797018963968 + i), '2026-01-01T00:00:00Z' FROM n;"
        "INSERT INTO gateways (gateway_eui, protocol_version, ip_address, ip_port, last_seen, created_at) "
        "VALUES ('0080000000a00001', 2, '127.0.0.1', '1700', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"
        "INSERT INTO sessions (device_id, join_eui, app_eui, dev_addr, net_id, app_senc_key, fnwk_sint_key, "
        "snwk_sint_key, nwk_senc_key, up_counter, nwk_down_counter, created_at) "
        "SELECT id, '0011223344556677', '0011223344556677', id, 0, lower(hex(randomblob(16))), "
        "lower(hex(randomblob(16))), lower(hex(randomblob(16))), lower(hex(randomblob(16))), 0, 0, "
        "'2026-01-01T00:00:00Z' FROM end_devices;"
        "INSERT INTO uplink_packets (device_id, gateway_id, session_id, protocol_version, rx_time, tmst, "
        "frequency, channel, rf_chain, modulation, datarate, coderate, rssi, snr, data_size, major_version, "
        "message_type, dev_addr, control, counter, commands, port, data, mic, created_at) "
        "SELECT sessions.device_id, 1, sessions.id, 2, '2026-01-01T00:00:00.000000Z', 1000, 868.1, 0, 0, 'LORA', "
        "'SF7BW125', '4/5', -60, 7.5, 12, 0, 2, sessions.dev_addr, 0, 1, '', 1, 'aabb', '01020304', "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 'now') FROM sessions;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {profiles}) "
        "INSERT INTO device_profiles (device_profile_id, device_profile_uuid, created_at, updated_at) "
        "SELECT 'dp-' || i, 'dp-uuid-' || i, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {profiles}) "
        "INSERT INTO application_networks (app_net_id, app_net_uuid, eui, options, created_at, updated_at) "
        "SELECT 'an-' || i, 'an-uuid-' || i, printf('%016x', i), '{{}}', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:00:00Z' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {profiles}) "
        "INSERT INTO adr_policies (adr_policy_id, adr_policy_uuid, limit_values, created_at, updated_at) "
        "SELECT 'adr-' || i, 'adr-uuid-' || i, '[]', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n;")


def fill(server, devices):
    """The schema from a first start, then the rows; saved once by the server."""
    server.start()
    server.stop()
    connection = sqlite3.connect(server.config["db"], isolation_level=None)
    connection.executescript("BEGIN;" + ROWS.format(devices=devices, profiles=max(1, devices // 100)) + "COMMIT;")
    connection.close()
    server.start()
    server.stop()


FAMILIES = {
    # socket family, address bound, address of the command port
    "ipv4": (socket.AF_INET, ("127.0.0.1", 0), "127.0.0.1"),
    "ipv6": (socket.AF_INET6, ("::1", 0), "::1"),
    "dual": (socket.AF_INET6, ("::", 0), "::ffff:127.0.0.1"),
}


def family_socket(family):
    """A client socket of `family` with the default receive buffer, and
    the address it sends to the command port on."""
    kind, bound, server = FAMILIES[family]
    client = socket.socket(kind, socket.SOCK_DGRAM)
    if family == "dual":
        client.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    client.bind(bound)
    return client, server


def console_of(family, port):
    console = harness.Console(port)
    console.socket.close()
    console.socket, server = family_socket(family)
    console.address = (server, port)
    return console


def other_sockets(count):
    """`count` UDP sockets on 127.0.0.1, open until they are closed."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
    held = []
    for _ in range(count):
        held.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
        held[-1].bind(("127.0.0.1", 0))
    return held


def ping_wait(command_port):
    """Seconds another sender's ping waits for its answer."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as other:
        other.bind(("127.0.0.1", 0))
        other.settimeout(120)
        asked = time.monotonic()
        other.sendto(b"ping", ("127.0.0.1", command_port))
        other.recvfrom(65535)
        return time.monotonic() - asked


def stopped_listing(family, command_port, asks, how, datagrams):
    """Seconds another sender's ping waited behind a client that sent the
    commands `asks` and then stopped: `never` read, or read `datagrams` // 2
    datagrams and closed its socket (the ping is sent then)."""
    client, server = family_socket(family)
    for command in asks:
        client.sendto(command.encode(), (server, command_port))
    if how == "never":
        time.sleep(0.05)
        waited = ping_wait(command_port)
    else:
        client.settimeout(20)
        for _ in range(datagrams // 2):
            client.recvfrom(65535)
        client.close()
        waited = ping_wait(command_port)
    client.close()
    return waited


class StoppingSocket:
    """The console's socket, stopping `stop_ms` after every `every` datagrams read."""

    def __init__(self, wrapped, every, stop_ms):
        self.wrapped = wrapped
        self.every = every
        self.stop_ms = stop_ms
        self.read = 0

    def recvfrom(self, size):
        datagram = self.wrapped.recvfrom(size)
        self.read += 1
        if self.every and self.read % self.every == 0:
            time.sleep(self.stop_ms / 1000.0)
        return datagram

    def __getattr__(self, name):
        return getattr(self.wrapped, name)


def whole(command, datagrams, rows):
    """Whether the listing's reply holds its `rows` rows: a JSON array of
    them, or a table of them under its header; None for the listings that
    do not list one row per device."""
    if command.split()[0] not in ("session", "device"):
        return None
    text = b"".join(datagrams)
    if command.split()[-1] != "json":
        return text.count(b"\n") == rows + 1
    try:
        listed = json.loads(text)
    except ValueError:
        return False
    return isinstance(listed, list) and len(listed) == rows


def cpu_seconds(pid):
    """User and system time the process has used."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed_listing(console, server, command, rows):
    """Seconds until the listing's reply ended, its size in bytes, the
    seconds another sender's ping sent 50 ms into the listing waited, the
    server's CPU seconds meanwhile, and whether it came whole."""
    waited = []
    command_port = server.command_port
    cpu_before = cpu_seconds(server.process.pid)

    def other_sender():
        time.sleep(0.05)
        waited.append(ping_wait(command_port))

    thread = threading.Thread(target=other_sender)
    began = time.monotonic()
    thread.start()
    datagrams = console.datagrams(command, timeout=120)
    took = time.monotonic() - began
    thread.join()
    return (took, sum(len(datagram) for datagram in datagrams), waited[0],
            cpu_seconds(server.process.pid) - cpu_before, whole(command, datagrams, rows))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--devices", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--listings", nargs="+", default=LISTINGS)
    parser.add_argument("--folder", default="/var/tmp/nimbra-listing-time")
    parser.add_argument("--stop-every", type=int, default=0)
    parser.add_argument("--stop-ms", type=float, default=20.0)
    parser.add_argument("--family", choices=sorted(FAMILIES), default="ipv4")
    parser.add_argument("--other-sockets", type=int, default=0)
    parser.add_argument("--stopped", choices=["never", "close"])
    parser.add_argument("--asks", type=int, default=1)
    parser.add_argument("--include", action="store_true")
    options = parser.parse_args()
    os.environ["NIMBRA_BINARY"] = os.path.abspath(options.binary)
    folder = os.path.join(options.folder, "%d-devices" % options.devices)
    os.makedirs(os.path.join(folder, "data"), exist_ok=True)
    broker = harness.Broker(folder)
    server = harness.Server(folder, harness.server_configuration(
        folder, broker.port, {"console": False, "level": 60, "path": os.path.join(folder, "nimbra.log")}))
    try:
        kept = server.config["db"] + ".kept"
        if not os.path.exists(kept):
            fill(server, options.devices)
            os.replace(server.config["db"], kept)
        with open(kept, "rb") as source, open(server.config["db"], "wb") as target:
            target.write(source.read())
        server.command_port = harness.free_port()
        server.start()
        held = other_sockets(options.other_sockets)
        console = console_of(options.family, server.command_port)
        console.socket = StoppingSocket(console.socket, options.stop_every, options.stop_ms)
        print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]), flush=True)
        for command in options.listings if options.stopped else []:
            whole_reply = console.datagrams(command, timeout=120)
            asks = [command] * options.asks
            if options.include:
                listings = os.path.join(folder, "listings")
                with open(listings, "w") as lines:
                    lines.write("".join(ask + "\n" for ask in asks))
                asks = ["include " + listings]
            waits = [stopped_listing(options.family, server.command_port, asks, options.stopped,
                                     len(whole_reply)) for _ in range(options.runs)]
            print("%-26s x%d%s client stopped (%s): another sender's ping waited %s s" %
                  (command, options.asks, " (include)" if options.include else "", options.stopped,
                   " ".join("%.3f" % wait for wait in waits)), flush=True)
        for command in [] if options.stopped else options.listings:
            runs = [timed_listing(console, server, command, options.devices) for _ in range(options.runs)]
            print("%-26s %6.3f s (runs %s), %9d bytes, server CPU %.2f s, other sender's ping waited at most "
                  "%.3f s, whole %s of %d" % (command, statistics.median(run[0] for run in runs),
                                              " ".join("%.3f" % run[0] for run in runs), runs[0][1],
                                              statistics.median(run[3] for run in runs), max(run[2] for run in runs),
                                              "-" if runs[0][4] is None else sum(run[4] for run in runs), len(runs)),
                  flush=True)
        print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]), flush=True)
        console.close()
        for socket_held in held:
            socket_held.close()
        server.stop()
    finally:
        server.close()
        broker.close()


if __name__ == "__main__":
    main()
