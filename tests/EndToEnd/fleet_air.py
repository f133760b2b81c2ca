"""The air of the simulated fleet: the scheduler that runs the simulation's
timed events, the trail of what happened, and the packet forwarders that put
each frame on the air at its time, one at a time, and send their beacons."""

import heapq
import json
import socket
import struct
import time

import harness
import lorawan
from fleet_radio import gps_seconds

# Linux's SO_TIMESTAMPNS, which Python's socket module does not name: the
# kernel's receive time of each datagram.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


class Trail:
    """What happened, in order, on the simulation's clock."""

    def __init__(self, origin):
        self.origin = origin
        self.lines = []

    def add(self, at, who, text):
        self.lines.append((at, who, text))

    def text(self, names=None, around=None, limit=None):
        """The lines of the given actors (all when None) within `around`
        (first, last) seconds of simulation time."""
        chosen = [(at, who, text) for at, who, text in self.lines
                  if (names is None or who in names or any(name in text for name in names))
                  and (around is None or around[0] <= at - self.origin <= around[1])]
        if limit is not None:
            chosen = chosen[-limit:]
        return "\n".join("%9.3f %-8s %s" % (at - self.origin, who, text) for at, who, text in chosen)


class Scheduler:
    """Timed callbacks on the monotonic clock, run in time order."""

    def __init__(self):
        self.entries = []
        self.order = 0

    def at(self, when, callback, *arguments):
        self.order += 1
        heapq.heappush(self.entries, (when, self.order, callback, arguments))

    def next_time(self):
        return self.entries[0][0] if self.entries else None

    def run_due(self, now):
        while self.entries and self.entries[0][0] <= now:
            when, _, callback, arguments = heapq.heappop(self.entries)
            callback(when, *arguments)


class AirFrame:
    """One transmission of a gateway."""

    def __init__(self, gateway, start, end, freq, datarate, phy, txpk=None, beacon=False):
        self.gateway = gateway
        self.start = start
        self.end = end
        self.freq = freq
        self.datarate = datarate
        self.phy = phy
        self.txpk = txpk
        self.beacon = beacon
        self.outcomes = {}  # device name -> outcome

    @property
    def mic(self):
        return self.phy[-4:].hex()

    @property
    def window_name(self):
        """The kind of opportunity the server meant the frame for."""
        if self.beacon:
            return "beacon"
        if self.gateway.fleet.is_group(self.dev_addr):
            return "multicast"
        return {1: "class A RX1", 2: "class A RX2", 3: "class B ping slot", 4: "class C"}.get(
            self.txpk.get("twnd"), "window %s" % self.txpk.get("twnd"))

    @property
    def join_accept(self):
        return not self.beacon and self.phy[0] >> 5 == lorawan.MTYPE_JOIN_ACCEPT

    @property
    def dev_addr(self):
        return None if self.beacon or self.join_accept else struct.unpack("<I", self.phy[1:5])[0]

    def describe(self):
        if self.beacon:
            return "beacon"
        timing = "tmst" if "tmst" in self.txpk else ("tmms" if "tmms" in self.txpk else "imme")
        if self.join_accept:
            what = "join accept"
        else:
            what = "%s to %s fcnt %d" % ("confirmed" if self.phy[0] >> 5 == lorawan.MTYPE_CONFIRMED_DOWN
                                         else "unconfirmed", self.gateway.fleet.name_of(self.dev_addr),
                                         struct.unpack("<H", self.phy[6:8])[0])
        return "%s, twnd %s %s %.3f %s %d B mic %s" % (what, self.txpk.get("twnd"), timing, self.freq,
                                                        self.gateway.fleet.plan.region.datr(self.datarate),
                                                        len(self.phy), self.mic)


def overlap_kind(frame, other):
    return "overlap on a gateway (%s)" % " and ".join(sorted({frame.window_name, other.window_name}))


class SimGateway:
    """A packet forwarder with its concentrator: PULL_RESP frames go on the
    air at their time, one at a time; beacons at every beacon time when it has
    GPS."""

    def __init__(self, fleet, name, forwarder, gps):
        self.fleet = fleet
        self.name = name
        self.forwarder = forwarder
        self.gps = gps
        self.eui_text = "-".join("%02x" % b for b in forwarder.eui)
        self.on_air = []  # AirFrame, in order of start
        self.aired = []  # every AirFrame it put on the air, beacons too
        # The forwarder runs (pulls, hears, sends beacons) from this
        # monotonic time on; None until then.
        self.connected_at = None
        self.forwarder.down.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.forwarder.up.setblocking(False)
        self.forwarder.down.setblocking(False)

    @property
    def connected(self):
        return self.connected_at is not None

    def connect(self, at):
        """The forwarder starts: its first PULL_DATA, then one every 5 s, and
        its beacons."""
        self.connected_at = at
        self.fleet.trail.add(at, self.name, "forwarder starts, counter %d" % self.forwarder.tmst(at))
        self.keep_alive(at)
        interval = self.fleet.plan.beacon_interval
        if self.gps and interval:
            next_beacon = int(gps_seconds(self.fleet.wall_of(at)) // interval + 1) * interval
            self.fleet.scheduler.at(self.fleet.monotonic_of_gps(next_beacon), self.beacon, next_beacon)

    def push(self, at, reception):
        """Sends the reception of an uplink that ended at `at`, after the
        backhaul's delay."""
        low, high = self.fleet.plan.backhaul
        delay = self.fleet.backhaul_rng.uniform(low, high) if high > 0 else 0.0
        if delay > 0:
            self.fleet.scheduler.at(at + delay, self.send_push, reception)
        else:
            self.send_push(at, reception)

    def send_push(self, at, reception):
        datagram = self.forwarder._datagram(harness.PUSH_DATA, json.dumps({"rxpk": [reception]}).encode())
        self.forwarder.up.sendto(datagram, self.forwarder.upstream)

    def keep_alive(self, at):
        self.forwarder.down.sendto(self.forwarder._datagram(harness.PULL_DATA), self.forwarder.downstream)
        self.fleet.scheduler.at(at + 5.0, self.keep_alive)

    def drain(self):
        """Reads every datagram waiting on both sockets."""
        while True:
            try:
                self.forwarder.up.recv(65535)
            except BlockingIOError:
                break
        while True:
            try:
                datagram, ancillary, _, _ = self.forwarder.down.recvmsg(65535, 64)
            except BlockingIOError:
                return
            if len(datagram) > 4 and datagram[3] == harness.PULL_RESP:
                self.take(datagram, self.arrival_time(ancillary))

    def arrival_time(self, ancillary):
        """The kernel's receive stamp of a datagram, on the monotonic clock."""
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", data[:16])
                return seconds + nanoseconds / 1e9 - self.fleet.wall_minus_monotonic
        return time.monotonic()

    def take(self, datagram, arrived):
        txpk = json.loads(datagram[4:].decode())["txpk"]
        phy = harness.phy_of(txpk)
        start = self.start_of(txpk, arrived)
        region = self.fleet.plan.region
        datarate = region.datarate_of(txpk["datr"])
        end = start + region.airtime(datarate, len(phy), crc=not txpk.get("ncrc", False))
        frame = AirFrame(self, start, end, round(txpk["freq"], 4), datarate, phy, txpk)
        error = None
        if start < arrived:
            error = "TOO_LATE"
        elif start - arrived > 10.0:
            error = "TOO_EARLY"
        else:
            overlapping = [other for other in self.on_air if other.start < end and start < other.end]
            if overlapping:
                error = "COLLISION_PACKET"
                self.fleet.fault(overlap_kind(frame, overlapping[0]), self.name, "%s at %.3f-%.3f overlaps %s"
                                 % (frame.describe(), start - self.fleet.origin,
                                    end - self.fleet.origin,
                                    "; ".join("%s at %.3f-%.3f" % (o.describe(), o.start - self.fleet.origin,
                                                                   o.end - self.fleet.origin)
                                              for o in overlapping)))
        self.forwarder.tx_ack(datagram, error)
        self.fleet.trail.add(arrived, self.name, "PULL_RESP %s for %.3f%s" % (
            frame.describe(), start - self.fleet.origin, ", refused: " + error if error else ""))
        self.fleet.handed.append((arrived, frame, error))
        if error is None:
            self.schedule(frame)
            self.fleet.frame_handed(arrived, frame)
        else:
            self.fleet.never_on_air(frame, error)

    def start_of(self, txpk, arrived):
        if txpk.get("imme"):
            return arrived
        if "tmms" in txpk:
            return self.fleet.monotonic_of_gps(txpk["tmms"] / 1000.0)
        return self.forwarder.counter_time(txpk["tmst"], arrived)

    def schedule(self, frame):
        self.aired.append(frame)
        self.on_air.append(frame)
        self.on_air.sort(key=lambda f: f.start)
        self.fleet.scheduler.at(frame.start, self.fleet.frame_starts, frame)
        self.fleet.scheduler.at(frame.end + 1.0, self.forget, frame)

    def forget(self, at, frame):
        self.on_air.remove(frame)

    def free_stretch(self, first, last, length):
        """Whether the air is free for `length` seconds somewhere between
        monotonic times `first` and `last`."""
        start = first
        for frame in sorted(self.aired, key=lambda f: f.start):
            if frame.end <= start or frame.start >= last:
                continue
            if frame.start - start >= length:
                return True
            start = max(start, frame.end)
        return last - start >= length

    def beacon(self, at, beacon_time):
        """Puts the beacon of GPS second `beacon_time` on the air and plans the next one."""
        region = self.fleet.plan.region
        phy = region.beacon_payload(beacon_time)
        end = at + region.beacon_airtime()
        frame = AirFrame(self, at, end, region.beacon_frequency, region.beacon_datarate, phy, beacon=True)
        overlapping = [other for other in self.on_air if other.start < end and at < other.end]
        for other in overlapping:
            self.fleet.fault(overlap_kind(frame, other), self.name, "%s at %.3f-%.3f overlaps the beacon at %.3f" % (
                other.describe(), other.start - self.fleet.origin, other.end - self.fleet.origin,
                at - self.fleet.origin))
        self.fleet.trail.add(at, self.name, "beacon %d" % beacon_time)
        self.schedule(frame)
        interval = self.fleet.plan.beacon_interval
        self.fleet.scheduler.at(self.fleet.monotonic_of_gps(beacon_time + interval), self.beacon,
                                beacon_time + interval)
