"""A fleet of simulated end devices and packet forwarders around the real
server, driven by one seed. Devices follow the LoRaWAN 1.0.x device rules
(EU868 or US915), written apart from the server's code (fleet_device.py,
fleet_mac.py, fleet_radio.py): they join over the air or are personalised
through the console, listen in class A receive windows, in class B ping
slots after the beacons or continuously on the RX2 channel in class C, check
every downlink's MIC and frame counter, apply and answer MAC commands (or
leave them unanswered at a set rate), acknowledge confirmed downlinks and set
the ADR bits as a device does. Forwarders put each PULL_RESP on the air at
its time (tmst against their own counter, tmms against GPS time, or at once),
one transmission at a time, and those with GPS send their own beacons
(fleet_air.py); one has no GPS. Frames are lost on the air at a set rate.
Each forwarder's counter wraps
during the run; the multicast group and the personalised devices are made
before any forwarder pulls, and one forwarder starts only during the
traffic. The application queues downlinks of every kind over MQTT.

The run is judged as a device sees it: every frame is followed to the device
it is addressed to, every record the application queued ends told sent or
dropped, and the faults found are reported with the seed and the trail of
events that led to them."""

import base64
import bisect
import json
import os
import queue
import random
import select
import struct
import threading
import time

import harness
import lorawan
from fleet_air import Scheduler, SimGateway, Trail
from fleet_device import GroupMembership, SimDevice
from fleet_mac import DEV_STATUS
from fleet_radio import ACCEPTED, DUPLICATE, GPS_EPOCH_OFFSET, LATE, UNHEARD, excused, region_named

class Fault:
    def __init__(self, at, uplinks, kind, device, text):
        self.at = at
        self.uplinks = uplinks
        self.kind = kind
        self.device = device
        self.text = text


class Record:
    """One application downlink: what was published and what became of it."""

    def __init__(self, number, device, payload, port, confirmed, retries, window, published):
        self.number = number
        self.device = device  # SimDevice or group name
        self.payload = payload
        self.port = port
        self.confirmed = confirmed
        self.retries = retries
        self.window = window  # rx_wnd: 0 any, 1 RX1 only, 2 RX2 only
        self.published = published
        # When the broker took it: the test's publisher falls behind on a
        # busy machine, and the server is judged from then on (None: not yet).
        self.delivered = None
        self.row_id = None
        self.refused = False  # the application was told so (down_dropped)
        self.frames = []  # AirFrame carrying it (the device's view of the payload)
        self.accepted_by = set()

    def message(self):
        body = {"data": base64.b64encode(self.payload).decode(), "port": self.port}
        if self.confirmed:
            body.update(ack=True, ack_retries=self.retries)
        if self.window:
            body.update(rx_wnd=self.window)
        return json.dumps(body)


class Fleet:
    """The run: devices, gateways, the application and the judgement."""

    def __init__(self, case, plan):
        self.case = case
        self.plan = plan
        # Losses on the air, and the application's records, each from a
        # stream of its own.
        self.air_rng = random.Random(plan.seed ^ 0xA1)
        self.application_rng = random.Random(plan.seed ^ 0xA2)
        self.probe_rng = random.Random(plan.seed ^ 0xA3)
        self.backhaul_rng = random.Random(plan.seed ^ 0xA5)
        self.scheduler = Scheduler()
        self.origin = time.monotonic()
        self.wall_minus_monotonic = time.time() - time.monotonic()
        self.trail = Trail(self.origin)
        self.faults = []
        self.uplinks = 0
        self.uplink_times = []
        self.uplinks_open = True
        self.handed = []
        self.records = []
        self.lost = []
        self.waiting = []
        self.group_misses = 0
        # (monotonic time, device name, MIC of the confirmed downlink) of each
        # acknowledging uplink a running gateway heard.
        self.acks = []
        self.cpu_at_start = self.cpu_at_end = None
        self.load = []
        self.groups = {}
        self.gateways = []
        self.devices = []
        # What the application and the operator do that takes a while: MQTT
        # publications and console commands, on a thread of their own.
        self.background = queue.Queue()
        self.background_thread = threading.Thread(target=self.background_loop, daemon=True)

    # Clocks ------------------------------------------------------------

    def wall_of(self, monotonic):
        return monotonic + self.wall_minus_monotonic

    def monotonic_of_gps(self, gps):
        return gps + GPS_EPOCH_OFFSET - self.wall_minus_monotonic

    # Set-up ------------------------------------------------------------

    def start(self):
        """The server with its whitelist, groups and personalised devices,
        made before any forwarder pulls; the forwarders, all but the late one
        started; then the first event of every actor."""
        case, plan = self.case, self.plan
        case.config["lora"].update(plan.server_lora_settings())
        case.config["whitelist"]["devices"] += [
            {"deveui": harness.eui_text(spec["dev_eui"]), "appkey": spec["app_key"].hex(),
             "class": "C" if spec["class"] == "C" else "A"} for spec in plan.devices if not spec.get("abp")]
        console = case.start_with_console()
        self.server_pid = case.server.process.pid
        self.devices = [SimDevice(self, spec) for spec in plan.devices]
        for group in plan.groups:
            self.add_group(console, group)
        for device in self.devices:
            if device.spec.get("abp"):
                self.add_session(console, device)
        for number, (name, host, gps) in enumerate(plan.gateways):
            eui = bytes.fromhex("00800000a00046%02x" % (number + 1))
            forwarder = harness.Forwarder(eui, case.upstream_port, case.downstream_port, host,
                                          plan.counter_starts[number])
            case.addCleanup(forwarder.close)
            gateway = SimGateway(self, name, forwarder, gps)
            gateway.wrap = forwarder.started + ((1 << 32) - plan.counter_starts[number]) / 1000000.0
            self.gateways.append(gateway)
        self.origin = self.trail.origin = time.monotonic()
        self.traffic_end = self.origin + plan.seconds
        self.cpu_at_start = self.server_cpu_seconds()
        self.load = [os.getloadavg()[0]]
        self.background_thread.start()
        self.plan_first_events(console)

    def add_session(self, console, device):
        """A personalised device of its class, added from the console."""
        abp = device.spec["abp"]
        self.case.assertIn("success", console.reply('device add {"deveui":"%s","name":"%s","class":"%s"}' % (
            device.text, device.name, device.klass)))
        self.case.assertIn("success", console.reply(
            'session add {"deveui":"%s","dev_addr":"%08x","appeui":"%s","joineui":"%s","net_id":"000000",'
            '"app_senc_key":"%s","fnwk_sint_key":"%s"}' % (
                device.text, abp["dev_addr"], self.case.NETWORK_EUI.hex(), self.case.NETWORK_EUI.hex(),
                abp["app_skey"].hex(), abp["nwk_skey"].hex())))

    def add_group(self, console, group):
        periodicity = group.get("periodicity")
        eui_text = harness.eui_text(group["dev_eui"])
        session = self.case.add_session(console, eui_text, group["dev_addr"], group["nwk_skey"], group["app_skey"],
                                        ',"multicast":"%s"' % group["class"])
        if periodicity is not None:
            # A new session takes its profile's periodicity; an update sets the group's.
            self.case.assertIn("success", console.reply(
                'session update {"deveui":"%s","ping_slot_periodicity":%d}' % (eui_text, periodicity)))
        self.groups[group["name"]] = group
        for device in self.devices:
            if device.name in group["members"]:
                device.groups.append(GroupMembership(group["name"], lorawan.Session(
                    session.dev_addr, session.nwk_skey, session.app_skey), periodicity))

    def is_class_c_group(self, name):
        return name in self.groups and self.groups[name]["class"] == "C"

    def plan_first_events(self, console):
        plan = self.plan
        for fraction, command in plan.operator_commands:
            self.scheduler.at(self.origin + fraction * plan.seconds, self.operator, console, command)
        for name in self.groups:
            self.scheduler.at(self.origin + 10.0, self.queue_downlink, name)
        for gateway, fraction in zip(self.gateways, plan.gateway_starts):
            self.scheduler.at(self.origin + fraction * plan.seconds, gateway.connect)
            # The plan, hand-over and transmission of a class C record take
            # 0, 1 and 2.5 s from its queueing.
            if self.origin + 7.0 < gateway.wrap < self.traffic_end - 3.0:
                self.scheduler.at(gateway.wrap - 5.0, self.hold_for_wrap, gateway)
        self.scheduler.at(self.origin + 60.0, self.note_load)
        starts = {gateway.name: self.origin + fraction * plan.seconds
                  for gateway, fraction in zip(self.gateways, plan.gateway_starts)}
        for index, device in enumerate(self.devices):
            probe = device.spec.get("probe") or device.spec.get("slot_probe")
            if probe:
                # Class C plans start once the server has counted an uplink beyond the first.
                for delay in (1.0, 4.0):
                    self.scheduler.at(starts[probe] + delay, device.plan_uplink, 0.0)
                continue
            device.plan_uplink(self.origin + 0.3 * index, 0.0)
            if device.session is not None:
                self.device_joined(device)

    def note_load(self, at):
        self.load.append(os.getloadavg()[0])
        self.scheduler.at(at + 60.0, self.note_load)

    def server_cpu_seconds(self):
        """The server's user and system time so far."""
        try:
            with open("/proc/%d/stat" % self.server_pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            return None
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def device_joined(self, device):
        """The application starts sending the device downlinks."""
        self.scheduler.at(time.monotonic() + 1.0, self.queue_downlink, device.name)

    # The application ---------------------------------------------------

    def background_loop(self):
        while True:
            work = self.background.get()
            if work is None:
                return
            work()

    def operator(self, at, console, command):
        self.trail.add(at, "operator", command)
        self.background.put(lambda: self.trail.add(time.monotonic(), "operator", console.reply(command).strip()))

    def queue_downlink(self, at, target):
        """The application's next record for `target`, and the one after."""
        if not self.uplinks_open or at > self.traffic_end:
            return
        klass = self.queue_record(at, target)
        self.scheduler.at(at + self.application_rng.expovariate(1.0 / self.plan.downlink_gap(klass)),
                          self.queue_downlink, target)

    def hold_for_wrap(self, at, gateway):
        """The class C devices the gateway hears stop sending of their own
        accord until just after its counter wraps, so that their answers
        are over and they are free when the probe needs them."""
        for device in self.wrap_devices(gateway):
            device.hold(gateway.wrap + 0.5)
        self.scheduler.at(gateway.wrap - 2.25, self.wrap_probe, gateway)

    def wrap_probe(self, at, gateway):
        """A record for each class C device the gateway hears, queued so that
        its frame is handed over a little more than a second before the
        gateway's counter wraps and goes on the air just after the wrap."""
        for device in self.wrap_devices(gateway):
            self.queue_record(at, device.name, class_c_window=True)

    def wrap_devices(self, gateway):
        return [d for d in self.devices if d.spec.get("probe") == gateway.name]

    def queue_record(self, at, target, class_c_window=False):
        """Publishes one record of the application for `target`; its class.
        With `class_c_window` the record names no class A window, so that it
        goes out in the device's class C window."""
        device = next((d for d in self.devices if d.name == target), None)
        klass = device.klass if device else "group"
        eui = device.dev_eui if device else self.groups[target]["dev_eui"]
        rng = self.application_rng
        number = len(self.records) + 1
        confirmed = rng.random() < self.plan.confirmed_downlinks[klass]
        if device and rng.random() < self.plan.mac_downlinks:
            payload, port = bytes([DEV_STATUS]), 0
        else:
            payload = b"R" + struct.pack(">H", number) + bytes(rng.randrange(256) for _ in range(rng.randrange(0, 10)))
            port = rng.randrange(1, 224)
        window = rng.choice((1, 2)) if device and rng.random() < self.plan.window_downlinks else 0
        if class_c_window:
            window = 0
        record = Record(number, target, payload, port, confirmed, rng.randrange(1, 4), window, at)
        self.records.append(record)
        self.trail.add(at, target, "application queues record %d: %s" % (number, record.message()))
        topic = "lora/%s/down" % harness.eui_text(eui)
        self.background.put(lambda: self.publish(topic, record))
        return klass

    def publish(self, topic, record):
        harness.publish(self.case.broker.port, topic, record.message())
        record.delivered = time.monotonic()

    # The air -----------------------------------------------------------

    def frame_starts(self, at, frame):
        for device in self.devices:
            device.frame_starts(frame)
        if frame.dev_addr is not None and not frame.outcomes:
            self.unheard(frame)

    def frame_handed(self, at, frame):
        """A class C device sends an uplink just after some of its class C
        frames were handed to a gateway: the answer to it must not overtake
        the frame. A frame that goes on the air after its gateway's counter
        wrapped, handed over before, is followed by a confirmed uplink whose
        RX1 opens just before the wrap. A ping-slot frame timed in GPS time
        on a gateway without GPS is followed by a confirmed uplink whose RX1
        opens during it on that gateway."""
        if frame.txpk.get("twnd") == 3 and "tmms" in frame.txpk and not frame.gateway.gps:
            self.slot_probe(at, frame)
            return
        if frame.txpk.get("twnd") != 4 or frame.dev_addr is None:
            return
        device = next((d for d in self.devices if d.session is not None and d.session.dev_addr == frame.dev_addr
                       and d.klass == "C"), None)
        if device is None:
            return
        wrap = frame.gateway.wrap
        if at < wrap < frame.end:
            rx1 = max(wrap - 0.05, at + device.rx1_delay + 0.05)
            device.send_probe(rx1 - device.rx1_delay - device.region.airtime(device.datarate, 20))
            self.trail.add(at, device.name, "uplink planned for an RX1 at %.3f, the counter of %s wraps at %.3f" % (
                rx1 - self.origin, frame.gateway.name, wrap - self.origin))
        elif self.probe_rng.random() < self.plan.uplink_after_hand_over:
            device.plan_uplink(at, self.probe_rng.uniform(0.0, 0.6))

    def slot_probe(self, at, frame):
        """The slot probe of the frame's gateway sends a confirmed uplink
        whose RX1 answer, timed on the gateway's counter, would start 10 ms
        into the ping-slot frame: the server must find the two on one air
        (and answer in RX2)."""
        device = next((d for d in self.devices if d.spec.get("slot_probe") == frame.gateway.name), None)
        rx1 = frame.start + 0.01
        if device is None or device.session is None or rx1 - device.rx1_delay - 0.1 < max(
                at, device.earliest_uplink()):
            return
        device.send_probe(rx1 - device.rx1_delay - device.region.airtime(device.datarate, 20))
        self.trail.add(at, device.name, "uplink planned for an RX1 at %.3f, in a ping slot of %s at %.3f" % (
            rx1 - self.origin, frame.gateway.name, frame.start - self.origin))

    def unheard(self, frame):
        """A data frame that reached none of the devices it names: a fault
        for a device's own frame (the server chose a gateway that never heard
        it), the way of the air for a group's."""
        for device in self.devices:
            if device.session is not None and device.session.dev_addr == frame.dev_addr:
                frame.outcomes[device.name] = UNHEARD
                self.fault(UNHEARD, device.name, "%s from %s, which never heard the device" % (
                    frame.describe(), frame.gateway.name))

    def is_group(self, dev_addr):
        return any(group["dev_addr"] == dev_addr for group in self.groups.values())

    def name_of_eui(self, eui_text):
        for device in self.devices:
            if device.text == eui_text:
                return device.name
        return next((name for name, group in self.groups.items() if harness.eui_text(group["dev_eui"]) == eui_text),
                    eui_text)

    def name_of(self, dev_addr):
        for device in self.devices:
            if device.session is not None and device.session.dev_addr == dev_addr:
                return device.name
        return next((name for name, group in self.groups.items() if group["dev_addr"] == dev_addr),
                    "%08x" % dev_addr)

    def never_on_air(self, frame, error):
        """A frame the gateway refused: its device never sees it. A frame
        handed after its time is the loaded machine's doing (the server's
        time thread hands a due frame up to a second late), not a fault."""
        device = next((d for d in self.devices if d.session is not None and d.session.dev_addr == frame.dev_addr),
                      None)
        if device is not None:
            device.missed(frame.start, frame)
            if error == "TOO_LATE":
                frame.outcomes[device.name] = LATE

    def count_uplink(self, at):
        self.uplinks += 1
        self.uplink_times.append(at)

    def acknowledged(self, at, device, mic):
        self.acks.append((at, device.name, mic))

    def fault(self, kind, device, text, at=None):
        """A fault found now, or (judging the run) one that happened at `at`."""
        at = time.monotonic() if at is None else at
        self.faults.append(Fault(at, bisect.bisect_right(self.uplink_times, at), kind, device, text))
        self.trail.add(at, "FAULT", "%s: %s" % (device, text))

    # The run -----------------------------------------------------------

    def run(self, settle=7.0):
        self.start()
        self.loop(self.traffic_end)
        self.cpu_at_end = self.server_cpu_seconds()
        self.load.append(os.getloadavg()[0])
        self.loop(self.traffic_end + settle)
        self.uplinks_open = False
        self.loop(self.traffic_end + settle + 4.0)
        self.background.put(None)
        self.judge_records()
        return Report(self)

    def loop(self, until):
        """Runs the simulation until monotonic time `until`. The datagrams
        that have come are taken before the events due by the time read
        first, so that every frame is on the air before its start is due."""
        sockets = [s for gateway in self.gateways for s in (gateway.forwarder.up, gateway.forwarder.down)]
        while True:
            now = time.monotonic()
            for gateway in self.gateways:
                gateway.drain()
            self.scheduler.run_due(now)
            if now >= until:
                return
            following = self.scheduler.next_time()
            wait = min(until, following if following is not None else until) - time.monotonic()
            if wait > 0:
                select.select(sockets, [], [], min(wait, 0.05))

    # Judgement ---------------------------------------------------------

    def judge_records(self):
        """Matches the application's events with the frames on the air."""
        events = self.application_events()
        by_row = {}
        for eui_text, row_id, body in events["down_queued"]:
            record = self.record_of(eui_text, body)
            if record is not None:
                record.row_id = row_id
                by_row[(eui_text, row_id)] = record
        for eui_text, _, body in events["down_dropped"]:
            record = self.record_of(eui_text, body)
            if record is not None:
                record.refused = True
        self.sent = []
        handed = {}
        for _, frame, error in self.handed:
            handed.setdefault((frame.mic, frame.gateway.eui_text), []).append((frame, error))
        for at, eui_text, body in events["packet_sent"]:
            record = by_row.get((eui_text, body.get("id")))
            frames = handed.get((body["mic"], body.get("gweui")), [])
            self.sent.append((at, eui_text, body, record, frames))
            if record is not None:
                record.frames += [frame for frame, error in frames if error is None or error == "TOO_LATE"]
        for record in self.records:
            for frame in record.frames:
                record.accepted_by |= {name for name, outcome in frame.outcomes.items()
                                       if outcome in (ACCEPTED, DUPLICATE)}
        # Drops of a record or an answer, and drops of a group record at one
        # of its gateways (naming it), by DevEUI text.
        self.drops = {}
        self.turn_drops = {}
        for at, eui_text, body in events["packet_drop"]:
            drops = self.turn_drops if "gweui" in body else self.drops
            drops.setdefault(eui_text, []).append((at, body))
        self.ack_arrivals = [(at, eui_text, body.get("id")) for at, eui_text, body in events["packet_ack"]]
        self.acked_rows = {(eui_text, row_id) for _, eui_text, row_id in self.ack_arrivals}
        self.queue_full = tally(eui_text for _, eui_text, _ in events["queue_full"])
        self.check_sent_records()
        self.check_retries()
        self.check_group_gateways()
        self.check_group_turns()
        self.check_records_end()
        self.check_drops(events)

    def record_of(self, eui_text, body):
        """The first record of the device not yet answered whose payload the
        event `body` carries."""
        return next((r for r in self.records if r.row_id is None and not r.refused and self.eui_of(r) == eui_text
                     and base64.b64decode(body.get("data", "")) == r.payload), None)

    def eui_of(self, record):
        device = next((d for d in self.devices if d.name == record.device), None)
        return harness.eui_text(device.dev_eui if device else self.groups[record.device]["dev_eui"])

    def application_events(self):
        """The events of each kind as (arrival, DevEUI text, body)."""
        watch = self.case.mqtt
        with watch.condition:
            messages = list(zip(watch.arrivals, watch.messages))
        events = {"down_queued": [], "down_dropped": [], "packet_sent": [], "packet_drop": [], "packet_ack": [],
                  "queue_full": []}
        for at, (topic, _, payload) in messages:
            parts = topic.split("/")
            if len(parts) != 3 or parts[2] not in events:
                continue
            body = json.loads(payload) if payload.startswith("{") else {}
            if parts[2] in ("down_queued", "down_dropped"):
                events[parts[2]].append((parts[1], body.get("id"), body))
            else:
                events[parts[2]].append((at, parts[1], body))
        return events

    def members_of(self, record):
        group = self.groups.get(record.device)
        return group["members"] if group else [record.device]

    def check_sent_records(self):
        """Every record told sent was taken by its devices, was lost on the
        air, or the application was told it was dropped."""
        for at, eui_text, body, record, handed in self.sent:
            name = record.device if record else self.name_of_eui(eui_text)
            taken = [frame for frame, error in handed if error in (None, "TOO_LATE")]
            if not taken:
                self.fault("sent, not on the air", name, "packet_sent (id %s, mic %s) at %.3f, but the frame %s" % (
                    body.get("id"), body["mic"], at - self.origin,
                    "was refused by the gateway: %s" % handed[0][1] if handed else "never reached a gateway"))
                continue
            if record is None:
                continue
            for member in self.members_of(record):
                outcomes = [frame.outcomes.get(member) for frame in record.frames]
                if member in record.accepted_by or all(excused(o) for o in outcomes):
                    continue
                if record.confirmed and self.drops.get(eui_text):
                    continue
                self.fault("sent, not taken", member, "record %d told sent (id %s), its frames: %s" % (
                    record.number, record.row_id, "; ".join("%s: %s" % (f.describe(), f.outcomes.get(member))
                                                            for f in record.frames)))

    def check_group_gateways(self):
        """A class C group is carried by every gateway heard since start-up,
        also one first heard after the group was made: a running gateway
        carries some of the group's records that went out while it ran. A
        busy gateway may miss one; the members it alone serves then miss it
        too (counted in the figures). A class B group's record goes through
        one gateway."""
        records = sorted({r for _, _, _, r, _ in self.sent
                          if r is not None and self.is_class_c_group(r.device) and r.frames},
                         key=lambda r: r.number)
        for gateway in self.gateways:
            if gateway.connected_at is None:
                continue
            later = [r for r in records if min(f.start for f in r.frames) > gateway.connected_at + 5.0]
            carried = [r for r in later if any(f.gateway is gateway for f in r.frames)]
            if len(later) >= 2 and not carried:
                self.fault("group never through a running gateway", gateway.name,
                           "records %s of the group went out after %s started at %.3f, none through it" % (
                               [r.number for r in later], gateway.name, gateway.connected_at - self.origin))
        for record in records:
            handed = min(frame.start for frame in record.frames) - 2.0
            for member in self.members_of(record):
                device = next(d for d in self.devices if d.name == member)
                running = [g for g in self.gateways if g.name in device.links and g.connected_at is not None
                           and g.connected_at < handed - 3.0]
                if running and not any(member in frame.outcomes for frame in record.frames):
                    self.group_misses += 1

    def group_turns(self, record):
        """What the application was told of a group record at each gateway:
        (arrival, gateway EUI text, "sent" or "dropped") of each packet_sent
        and each packet_drop naming a gateway."""
        eui_text = self.eui_of(record)
        told = [(at, body.get("gweui"), "sent") for at, eui, body, r, _ in self.sent if r is record]
        told += [(at, body["gweui"], "dropped") for at, body in self.turn_drops.get(eui_text, [])
                 if body.get("id") == record.row_id]
        return sorted(told)

    def check_group_turns(self):
        """A class C group record goes out from each gateway of the group in turn:
        each gateway the server had heard well before the record was planned
        is told sent or dropped (naming it) once for it, none passed over in
        silence. A record is judged from the first such answer, before which
        it was planned; one still going out at the end is not."""
        for record in self.records:
            if not self.is_class_c_group(record.device) or record.row_id is None:
                continue
            told = self.group_turns(record)
            if not told or told[0][0] > self.traffic_end - 10.0:
                continue
            for gateway in self.gateways:
                if gateway.connected_at is None or gateway.connected_at > told[0][0] - 10.0:
                    continue
                answers = [what for _, eui_text, what in told if eui_text == gateway.eui_text]
                if len(answers) != 1:
                    self.fault("group gateway passed over" if not answers else "group gateway told twice",
                               record.device, "record %d (id %s) at %s, running since %.3f: told %s" % (
                                   record.number, record.row_id, gateway.name, gateway.connected_at - self.origin,
                                   ", ".join("%s %s at %.3f" % (what, eui_text, at - self.origin)
                                             for at, eui_text, what in told)), told[0][0])

    def check_records_end(self):
        """Every record queued long enough before the traffic ended was told
        sent or dropped (packet_drop): none is kept in silence. A device's
        records leave its queue in order, so a record untold while a later
        one was told sent was passed over; an untold record at the head of
        its queue is judged from when its queue last moved, as a deep queue
        on a slow machine holds its records back for longer."""
        # A group record may be told dropped at each of its gateways instead.
        told_sent = {r.number for _, _, _, r, _ in self.sent if r is not None}
        told_sent |= {r.number for r in self.records if r.device in self.groups and r.row_id is not None
                      and any(body.get("id") == r.row_id for _, body in self.turn_drops.get(self.eui_of(r), []))}
        for record in self.records:
            if (record.row_id is None and not record.refused and record.delivered is not None
                    and record.delivered < self.traffic_end - 5.0):
                self.lost.append(record)
                self.fault("neither queued nor refused", record.device, "record %d published at %.3f: %s" % (
                    record.number, record.delivered - self.origin, record.message()))
        moved = self.queue_moves()
        for target in {r.device for r in self.records}:
            eui_text = self.eui_of(next(r for r in self.records if r.device == target))
            queued = sorted((r for r in self.records if r.device == target and r.row_id is not None),
                            key=lambda r: r.row_id)
            # Drops of records that were never sent; 102 drops sent ones, 101 is an answer.
            unsent_drops = sum(1 for _, body in self.drops.get(eui_text, []) if body.get("code") in (103, 104))
            unsent = [r for r in queued if r.number not in told_sent]
            last_sent = max((r.row_id for r in queued if r.number in told_sent), default=None)
            head_since = max([r.delivered for r in unsent[unsent_drops:unsent_drops + 1] if r.delivered]
                             + moved.get(eui_text, []), default=None)
            for record in unsent[unsent_drops:]:
                if last_sent is not None and record.row_id < last_sent:
                    self.lost.append(record)
                    self.fault("passed over", target, "record %d (id %s) queued at %.3f, never told sent or dropped, "
                               "while a later record (id %s) was told sent: %s" % (
                                   record.number, record.row_id, record.delivered - self.origin, last_sent,
                                   record.message()))
                elif head_since is None or head_since >= self.traffic_end - self.plan.record_patience:
                    self.waiting.append(record)
                else:
                    self.lost.append(record)
                    self.fault("neither sent nor dropped", target, "record %d (id %s) queued at %.3f, its queue "
                               "unmoved since %.3f: %s" % (record.number, record.row_id, record.delivered - self.origin,
                                                         head_since - self.origin, record.message()))

    def queue_moves(self):
        """When each device's queue was told to move: the arrivals of the
        packet_sent and packet_ack events of its records and of the drops of
        its records (not of its answers)."""
        moved = {}
        for at, eui_text, _, record, _ in self.sent:
            if record is not None:
                moved.setdefault(eui_text, []).append(at)
        for eui_text, drops in self.drops.items():
            moved.setdefault(eui_text, []).extend(at for at, body in drops if body.get("code") in (102, 103, 104))
        for eui_text, drops in self.turn_drops.items():
            moved.setdefault(eui_text, []).extend(at for at, _ in drops)
        for at, eui_text, row_id in self.ack_arrivals:
            if row_id:
                moved.setdefault(eui_text, []).append(at)
        return moved

    def check_drops(self, events):
        """A record a running gateway in reach of its device (or of a member
        of its group) could have carried is never dropped. Dropping is right
        only for: a confirmed record whose frames its device never
        acknowledged in an uplink that reached the server (102); a group
        record while every running gateway in reach of its members had its
        air taken throughout the group's search for a slot (104); a record
        published while its device's queue was full, or a confirmed one for
        a group (down_dropped). The fleet's payloads fit every datarate, so a
        drop as too long (103) is never right."""
        timeout = self.plan.class_c_ack_timeout_ms / 1000.0
        for at, eui_text, body in events["packet_drop"]:
            code = body.get("code")
            name = self.name_of_eui(eui_text)
            if "gweui" in body:
                # A group record dropped at one of its gateways: judged with its turns.
                continue
            if code == 103:
                self.fault("dropped, too long", name, "packet_drop %s at %.3f, but every record of the fleet fits" % (
                    body, at - self.origin), at)
            elif code == 104:
                self.check_group_drop(at, name, timeout)
        for record in self.records:
            if record.confirmed and record.row_id is not None and record.frames:
                self.check_acknowledged(record)
        refusals = tally(self.eui_of(r) for r in self.records if r.refused and not (
            r.confirmed and r.device in self.groups))
        for eui_text, count in refusals.items():
            if count > self.queue_full.get(eui_text, 0):
                self.fault("refused, queue not full", self.name_of_eui(eui_text), "%d records refused when published "
                           "(down_dropped), %d times queue_full" % (count, self.queue_full.get(eui_text, 0)))

    def check_group_drop(self, at, group, timeout):
        """A group record dropped (104) at `at`: the group searched for a slot
        from its first plan a time-out before, each try 0.75-5 s ahead of its
        hand-over, which leads the air by 1.5 s. A gateway that ran then, in
        reach of a member, and had room on its air for the frame throughout
        what every try searched could have carried it."""
        members = self.groups[group]["members"] if group in self.groups else []
        reach = {name for device in self.devices if device.name in members for name in device.links}
        first_plan = at - timeout
        length = self.plan.region.airtime(self.plan.region.network_rx2_datarate, 13 + 12) + 0.25
        for gateway in self.gateways:
            if gateway.name not in reach or gateway.connected_at is None or gateway.connected_at > first_plan - 5.0:
                continue
            if gateway.free_stretch(first_plan + 2.25, first_plan + 5.5, length):
                self.fault("group record dropped, a gateway free", group,
                           "packet_drop 104 at %.3f, but %s ran since %.3f, in reach of members, its air free for "
                           "the frame between %.3f and %.3f" % (
                               at - self.origin, gateway.name, gateway.connected_at - self.origin,
                               first_plan + 2.25 - self.origin, first_plan + 5.5 - self.origin), at)
                return

    def check_acknowledged(self, record):
        """A confirmed record whose frame its device took and acknowledged in
        an uplink a running gateway heard is taken as acknowledged
        (packet_ack), unless it was dropped (102) before that uplink."""
        mics = {frame.mic for frame in record.frames}
        acks = [at for at, name, mic in self.acks if name == record.device and mic in mics]
        if not acks or (self.eui_of(record), record.row_id) in self.acked_rows:
            return
        dropped = [at for at, body in self.drops.get(self.eui_of(record), []) if body.get("code") == 102]
        first = min(frame.start for frame in record.frames)
        if any(first <= at <= acks[0] + 0.5 for at in dropped):
            return
        self.fault("acknowledged, not taken as acknowledged", record.device,
                   "record %d (id %s): its frame acknowledged in an uplink heard at %.3f, no packet_ack" % (
                       record.number, record.row_id, acks[0] - self.origin), acks[0])

    def check_retries(self):
        """A confirmed record is on the air at most ack_retries + 1 times."""
        for record in self.records:
            if not record.confirmed:
                continue
            on_air = {frame.mic: frame for frame in record.frames}
            if len(on_air) > record.retries + 1:
                self.fault("retries", record.device, "confirmed record %d with ack_retries %d on the air %d times: %s"
                           % (record.number, record.retries, len(on_air),
                              "; ".join("%.3f %s" % (f.start - self.origin, f.describe()) for f in on_air.values())))


def tally(values):
    counts = {}
    for value in values:
        counts[value] = counts.get(value, 0) + 1
    return counts


class Report:
    """Figures and faults of a run."""

    def __init__(self, fleet):
        self.fleet = fleet
        # Faults found when the run was judged come after the others: in the
        # order they happened.
        self.faults = sorted(fleet.faults, key=lambda fault: fault.at)

    def figures(self):
        fleet = self.fleet
        adr = ["%s: DR%d, the datarate ADR aims for %s (%d LinkADRReq received, %d not answered)" % (
            d.name, d.datarate, "reached after %d uplinks" % d.reached_target_at if d.reached_target_at is not None
            else "not reached", d.link_adr_requests, d.link_adr_unanswered) for d in fleet.devices if d.spec["adr"]]
        sent_records = {r.number for _, _, _, r, _ in fleet.sent if r is not None}
        first = {}
        for fault in self.faults:
            first.setdefault(fault.kind, [0, fault.uplinks])[0] += 1
        cpu = None
        if fleet.cpu_at_start is not None and fleet.cpu_at_end is not None:
            cpu = "%.1f s, %.1f %% of one core" % (fleet.cpu_at_end - fleet.cpu_at_start, 100.0 * (
                fleet.cpu_at_end - fleet.cpu_at_start) / fleet.plan.seconds)
        return {
            "seed": fleet.plan.seed,
            "region": fleet.plan.region.name,
            "backhaul delay (ms)": "%d-%d" % tuple(1000 * d for d in fleet.plan.backhaul),
            "seconds of traffic": fleet.plan.seconds,
            "devices": fleet.plan.device_count,
            "uplinks": fleet.uplinks,
            "records queued": len(fleet.records),
            "records the test's publisher had not sent by the end": sum(1 for r in fleet.records if r.delivered is None),
            "records told sent": len(sent_records),
            "records dropped (packet_drop)": tally(body.get("code") for drops in fleet.drops.values()
                                                   for _, body in drops),
            "group records dropped at one gateway (packet_drop naming it)": tally(
                body.get("gweui") for drops in fleet.turn_drops.values() for _, body in drops),
            "records refused when published (down_dropped)": sum(1 for r in fleet.records if r.refused),
            "records still queued at the end, their queue moving": len(fleet.waiting),
            "records neither sent nor dropped": len(fleet.lost),
            "group records a member missed although one of its gateways ran": fleet.group_misses,
            "server CPU during the traffic": cpu,
            "load average (1 min) at the start, each minute, at the end": fleet.load,
            "gateways (started, counter wrap), s from the start": [
                "%s %.1f, %.1f" % (g.name, g.connected_at - fleet.origin if g.connected else -1,
                                   g.wrap - fleet.origin) for g in fleet.gateways],
            "frames handed to gateways": len(fleet.handed),
            "frames refused by gateways": tally(error for _, _, error in fleet.handed if error),
            "frame outcomes at devices": tally(outcome for _, frame, error in fleet.handed if error is None
                                               for outcome in frame.outcomes.values()),
            "faults (count, uplinks before the first)": first,
            "ADR": adr,
        }

    def failure_text(self):
        fleet = self.fleet
        lines = ["Fleet run with seed %d found %d fault(s); first after %d simulated uplinks." % (
            fleet.plan.seed, len(self.faults), self.faults[0].uplinks),
            "Again: FLEET_SEED=%d FLEET_SECONDS=%d FLEET_REGION=%s ctest --test-dir build -R Fleet --output-on-failure"
            % (fleet.plan.seed, fleet.plan.seconds, fleet.plan.region.name),
            "  or: bench/fleet.py --seed %d --seconds %d --devices %d --region %s" % (
                fleet.plan.seed, fleet.plan.seconds, fleet.plan.device_count, fleet.plan.region.name), ""]
        first = {}
        for fault in self.faults:
            first.setdefault(fault.kind, fault)
        lines.append("First fault of each kind:")
        lines += ["  %s: after %d uplinks, at %.3f, %s" % (kind, fault.uplinks, fault.at - fleet.origin, fault.device)
                  for kind, fault in first.items()]
        lines.append("")
        for fault in self.faults[:12]:
            lines.append("after %d uplinks, at %.3f: [%s] %s: %s" % (
                fault.uplinks, fault.at - fleet.origin, fault.kind, fault.device, fault.text))
        lines += ["", "Figures: %s" % json.dumps(self.figures(), indent=1)]
        for kind, fault in first.items():
            at = fault.at - fleet.origin
            lines += ["", "Trail of %s around the first fault of kind '%s':" % (fault.device, kind),
                      fleet.trail.text([fault.device], (at - 12.0, at + 3.0), limit=150)]
        return "\n".join(lines)


class Plan:
    """Everything a run draws from its seed: gateways, devices and their
    habits, the server's timing settings and the loss rates. Each device's
    pace slows as the fleet grows beyond six, so that the air holds it."""

    def __init__(self, seed, seconds, devices=6, region="EU868", backhaul=(0.0, 0.0)):
        self.seed = seed
        self.seconds = seconds
        self.device_count = devices
        # Seconds from the end of an uplink on the air to its PUSH_DATA,
        # drawn for each reception from this range (the forwarders' backhaul).
        self.backhaul = backhaul
        rng = random.Random(seed)
        self.beacon_interval = 8
        self.region = region_named(region, self.beacon_interval)
        self.scale = max(1.0, devices / 6.0)
        self.class_c_ack_timeout_ms = 3000
        self.uplink_loss = 0.05
        self.downlink_loss = 0.05
        self.mac_downlinks = 0.05
        self.window_downlinks = 0.1
        # A share of the class C frames is followed by an uplink of their
        # device right after the hand-over (and every one near a counter wrap).
        self.uplink_after_hand_over = 0.2
        # The operator changes the network profile of the class A and B
        # devices: the server asks them to change their duty cycle and RX2.
        self.operator_commands = [
            (0.3, 'profile network update {"network_profile_id":"DEFAULT-CLASS-%s","max_duty_cycle":%d,'
                  '"rx2_frequency":%s}' % (klass, rng.randrange(1, 8), self.region.other_rx2_frequency))
            for klass in "AB"]
        self.confirmed_downlinks = {"A": 0.4, "B": 0.4, "C": 0.5, "group": 0.05}
        # Gateways with GPS (they send beacons and report GPS time); the
        # third serves the ADR devices alone. The second starts during the
        # traffic, after the group and the devices were made.
        self.gateways = [("gw1", "127.0.0.1", True), ("gw2", "127.0.0.2", True), ("gw3", "127.0.0.3", True)]
        late = rng.uniform(0.2, 0.35)
        self.gateway_starts = [0.0, late, 0.0]
        # Each counter wraps during the traffic, the late gateway's once it runs.
        wraps = [rng.uniform(0.1, 0.9), rng.uniform(late + 0.05, 0.95), rng.uniform(0.1, 0.9)]
        self.counter_starts = [(1 << 32) - int(wrap * seconds * 1000000) for wrap in wraps]
        # How long a device's queue may stand still, a record at its head,
        # before that record must be told sent or dropped.
        self.record_patience = 30.0 * self.scale
        roles = ["A-adr", "C", "B", "C", "A", "C"]
        self.devices = []
        for number in range(devices):
            role = roles[number % len(roles)]
            self.devices.append(self.device(rng, number, role))
        members = [d["name"] for d in self.devices if d["class"] == "C"]
        self.groups = [{"name": "G1", "class": "C", "dev_eui": bytes.fromhex("00800000a0004690"), "members": members,
                        "dev_addr": 0x26014600 + rng.randrange(256), "nwk_skey": rng.randbytes(16),
                        "app_skey": rng.randbytes(16)}] if members else []
        self.add_class_b_group(random.Random(seed ^ 0xA6))
        self.add_gateway_without_gps(random.Random(seed ^ 0xA4))
        self.devices += [self.probe_device(rng, number, name) for number, (name, _, _) in enumerate(self.gateways)]

    def add_class_b_group(self, rng):
        """A class B group whose members are the class B devices, its ping
        slots of periodicity 4 (eight a beacon period). The server knows no
        group's members: each class B device's uplinks open windows that its
        frames keep off for a few slots. Drawn from a stream of its own, so
        that the rest of the plan is as before."""
        members = [d["name"] for d in self.devices if d["class"] == "B"]
        if members:
            self.groups.append({"name": "G2", "class": "B", "periodicity": 4,
                                "dev_eui": bytes.fromhex("00800000a0004691"), "members": members,
                                "dev_addr": 0x26014680 + rng.randrange(128), "nwk_skey": rng.randbytes(16),
                                "app_skey": rng.randbytes(16)})

    def add_gateway_without_gps(self, rng):
        """A fourth gateway, running from the start, whose forwarder has no
        GPS: its uplinks carry no GPS time and it sends no beacons, so the
        server times class B frames through it in GPS time and class A
        answers on its counter. The class B devices hear it best (so that it
        carries their ping-slot frames), the other class A devices and half
        of the class C devices hear it too (the ADR devices keep their
        gateway of their own), and so does a slot probe: an idle class A
        device heard by it alone that sends a confirmed uplink whenever a
        ping-slot frame is handed to it (Fleet.slot_probe). Drawn from a
        stream of its own, so that the rest of the plan is as before."""
        name = "gw4"
        self.gateways.append((name, "127.0.0.4", False))
        self.gateway_starts.append(0.0)
        self.counter_starts.append((1 << 32) - int(rng.uniform(0.1, 0.9) * self.seconds * 1000000))
        for spec in self.devices:
            if spec["class"] == "B":
                spec["links"][name] = 12.0
            elif not spec["adr"] and (spec["class"] == "A" or rng.random() < 0.5):
                spec["links"][name] = rng.choice((6.0, 8.0, 10.0))
        self.devices.append({
            "name": "S4", "class": "A", "slot_probe": name, "seed": rng.randrange(1 << 30),
            "dev_eui": bytes.fromhex("00800000a00046b4"), "app_key": rng.randbytes(16), "links": {name: 10.0},
            "datarate": self.region.max_datarate, "adr": False, "confirmed": 0.0, "confirmed_transmissions": 1,
            "unanswered": 0.0, "uplink_gap": 1e9, "periodicity": 3, "answer_delay": (0.2, 1.2),
            "abp": {"dev_addr": 0x26014804, "nwk_skey": rng.randbytes(16), "app_skey": rng.randbytes(16)}})

    def probe_device(self, rng, number, gateway):
        """An idle class C device heard by `gateway` alone, personalised: it
        sends two uplinks once its gateway runs, and then only when the
        fleet probes the air order around the gateway's counter wrap
        (Fleet.frame_handed)."""
        return {"name": "P%d" % (number + 1), "class": "C", "probe": gateway, "seed": rng.randrange(1 << 30),
                "dev_eui": bytes.fromhex("00800000a00046%02x" % (0xA0 + number)), "app_key": rng.randbytes(16),
                "links": {gateway: 10.0}, "datarate": self.region.max_datarate, "adr": False, "confirmed": 0.0,
                "confirmed_transmissions": 1, "unanswered": 0.0, "uplink_gap": 1e9, "periodicity": 3,
                "answer_delay": (0.2, 1.2),
                "abp": {"dev_addr": 0x26014800 + number, "nwk_skey": rng.randbytes(16), "app_skey": rng.randbytes(16)}}

    def device(self, rng, number, role):
        """The identity, links (gateway name -> SNR in dB) and habits of one device."""
        klass = role[0]
        links = {"gw1": rng.choice((6.0, 8.0, 10.0))}
        if rng.random() < 0.6:
            links["gw2"] = rng.choice((6.0, 8.0, 10.0))
        if number == 1:
            # A member of the group that only the late gateway hears.
            links = {"gw2": rng.choice((6.0, 8.0, 10.0))}
        top = self.region.max_datarate
        spec = {"name": "%s%d" % (klass, number + 1), "class": klass, "seed": rng.randrange(1 << 30),
                "dev_eui": bytes.fromhex("00800000a00046%02x" % (0x10 + number)), "app_key": rng.randbytes(16),
                "links": links, "datarate": rng.choice((top - 1, top)), "adr": False,
                "confirmed": rng.choice((0.2, 0.4, 0.6)), "confirmed_transmissions": rng.choice((1, 2, 3)),
                "unanswered": rng.choice((0.0, 0.1, 0.3)),
                "uplink_gap": rng.choice((0.6, 1.0, 1.5)) * self.scale,
                "periodicity": rng.choice((3, 4, 5)), "answer_delay": (0.2, 1.2)}
        if klass == "C":
            # Mains-powered actuators: more of their uplinks confirmed, no
            # hurry to answer (the server waits classCAckTimeout).
            spec.update(confirmed=rng.choice((0.4, 0.6)), uplink_gap=rng.choice((1.0, 1.5, 2.0)) * self.scale,
                        answer_delay=(0.8, 1.8))
        if role == "A-adr":
            # A good link to a gateway of its own, starting low, leaving
            # LinkADRReq unanswered at times and keeping up a brisk pace of
            # confirmed uplinks, each sent once. The ADR devices of a large
            # fleet share that gateway: they go at half the pace and confirm
            # a third of their uplinks. Activated by personalisation, so that
            # it starts at once.
            shared = self.scale > 1.0
            spec.update(links={"gw3": 10.0}, datarate=self.region.adr_start_datarate, adr=True,
                        confirmed=0.3 if shared else 1.0, confirmed_transmissions=1, unanswered=0.5,
                        uplink_gap=0.3 * self.scale if shared else 0.15,
                        abp={"dev_addr": 0x26014700 + number, "nwk_skey": rng.randbytes(16),
                             "app_skey": rng.randbytes(16)})
        return spec

    def downlink_gap(self, klass):
        gaps = {"A": 6.0, "B": 6.0, "C": 2.0, "group": 8.0}
        return gaps[klass] * (min(self.scale, 2.0) if klass == "group" else self.scale)

    def server_lora_settings(self):
        return dict(self.region.server_settings, beaconInterval=self.beacon_interval,
                    beaconDatarate=self.region.beacon_datarate, classCAckTimeout=self.class_c_ack_timeout_ms)


def run_fleet(case, seed, seconds, devices=6, region="EU868", backhaul=(0.0, 0.0)):
    """Runs a fleet around the server of the end-to-end case `case` (set up,
    not started); the report. `backhaul`: the range (s) of the delay between
    an uplink's end and its forwarder's PUSH_DATA."""
    plan = Plan(seed, seconds, devices, region, backhaul)
    return Fleet(case, plan).run()


def backhaul_range(text):
    """"50-200" (ms) as the range (0.05, 0.2) in seconds."""
    low, _, high = text.partition("-")
    low = float(low) / 1000.0
    return low, float(high or low * 1000.0) / 1000.0
