"""A simulated end device of class A, B or C (EU868 or US915), written from
the LoRaWAN 1.0.x device rules apart from the server's code: it joins over the
air (or is personalised), sends uplinks with the ADR bits a device sets,
listens in its receive windows, ping slots or continuously on RX2, checks
each downlink's MIC and frame counter, acknowledges confirmed downlinks and
applies and answers the MAC commands it gets (fleet_mac.py)."""

import random
import struct

import harness
import lorawan
from fleet_mac import LINK_ADR, PING_SLOT_INFO, MacCommands
from fleet_radio import (ACCEPTED, BEACON_GUARD_S, BEACON_RESERVED_S, DEAF, DUPLICATE, FAULTY, JOIN_DELAY_S, LOST,
                         NO_WINDOW, PING_SLOT_S, RECEIVING, REFUSED_FCNT, REFUSED_MIC, WINDOW_TOLERANCE_S, Window,
                         gps_seconds)

# ADR_ACK_LIMIT and ADR_ACK_DELAY, the same in both plans.
ADR_ACK_LIMIT, ADR_ACK_DELAY = 64, 32
# A device below the datarate ADR aims for is asked to move up within this
# many uplinks of the last LinkADRReq it did not answer.
ADR_UPLINK_BOUND = 20


class GroupMembership:
    """A multicast group as a member device knows it: its session, the last
    frame counter it accepted and, for a class B group, the periodicity of
    its ping slots (None for a class C group, heard on RX2)."""

    def __init__(self, name, session, periodicity=None):
        self.name = name
        self.session = session
        self.periodicity = periodicity
        self.last_fcnt = None
        self.last_phy = None


class SimDevice(MacCommands):
    """An end device of class A, B or C, joined over the air or
    personalised."""

    def __init__(self, fleet, spec):
        self.fleet = fleet
        self.region = fleet.plan.region
        self.spec = spec
        self.name = spec["name"]
        # One stream of chances for each kind of choice, so that a seed fixes
        # the device's n-th choice of each kind whatever the server's timing.
        self.rng = random.Random(spec["seed"])
        self.timing_rng = random.Random(spec["seed"] + 1)
        self.mac_rng = random.Random(spec["seed"] + 2)
        self.link_adr_rng = random.Random(spec["seed"] + 3)
        self.dev_eui = spec["dev_eui"]
        self.app_key = spec["app_key"]
        self.join_eui = bytes.fromhex("70b3d57ed0000046")
        self.dev_nonce = self.rng.randrange(0x100, 0x8000)
        abp = spec.get("abp")
        self.session = lorawan.Session(abp["dev_addr"], abp["nwk_skey"], abp["app_skey"]) if abp else None
        self.last_fcnt = None  # last accepted downlink FCnt (32 bits)
        self.last_phy = None
        self.groups = []
        self.links = spec["links"]  # gateway name -> SNR in dB
        # Radio settings a join and MAC commands change.
        self.datarate = spec["datarate"]
        self.tx_power = 0
        self.nb_trans = 1
        self.rx1_offset = 0
        self.rx1_delay = 1
        self.rx2_freq = self.region.rx2[0]
        # A personalised device is provisioned with the network's RX2; a
        # joining one learns it from the join accept.
        self.rx2_datarate = self.region.network_rx2_datarate if abp else self.region.rx2[1]
        self.channels = self.region.default_channels()
        self.enabled = self.region.default_enabled()
        # None: the plan's default ping-slot channel (hopping where it hops).
        self.ping_freq = None
        self.ping_datarate = self.region.ping_slot_datarate
        self.max_duty_cycle = 0
        # MAC answers for the next uplink; sticky ones until a class A downlink.
        self.answers = []
        self.sticky = []
        self.ack_owed = False
        # The MIC of the last confirmed downlink taken, and of the one each
        # acknowledging uplink (by its bytes) acknowledges.
        self.last_confirmed_mic = None
        self.acknowledges = {}
        self.adr_ack_cnt = 0
        # Uplink state.
        self.transmitting = (0.0, 0.0)
        self.receiving_until = 0.0
        self.windows = []
        self.pending_confirmed = None  # (phy, transmissions so far, FCnt) of an unacknowledged confirmed uplink
        self.next_uplink_at = None
        self.uplinks = 0
        # The fleet wants the next new uplink confirmed, and none before held_until.
        self.force_confirmed = False
        self.held_until = 0.0
        # Class B.
        self.beacon_time = None
        self.ping_slot_info_sent = False
        self.class_b_active = False
        # ADR check.
        self.uplinks_since_setback = 0
        self.adr_fault_reported = False
        self.reached_target_at = None
        self.link_adr_requests = 0
        self.link_adr_unanswered = 0

    @property
    def text(self):
        return harness.eui_text(self.dev_eui)

    @property
    def klass(self):
        return self.spec["class"]

    def log(self, at, text):
        self.fleet.trail.add(at, self.name, text)

    # Uplinks -----------------------------------------------------------

    def plan_uplink(self, earliest, gap=None):
        """Plans the next uplink at `earliest` plus a random gap, or sooner
        than the one planned."""
        if gap is None:
            gap = self.timing_rng.expovariate(1.0 / self.spec["uplink_gap"])
        when = max(earliest + gap, self.earliest_uplink())
        if self.next_uplink_at is not None and self.next_uplink_at <= when:
            return
        self.next_uplink_at = when
        self.fleet.scheduler.at(when, self.uplink_due, when)

    def earliest_uplink(self):
        """A class A device waits until both receive windows have passed."""
        last_window = max((w.closes for w in self.windows), default=0.0)
        return max(self.transmitting[1], last_window + 0.01, self.receiving_until + 0.01)

    def hold(self, until):
        """Sends nothing of its own accord before `until`: the fleet's probe
        around a counter wrap (send_probe) finds it free."""
        self.held_until = until

    def send_probe(self, at):
        """A confirmed uplink at `at` (the earliest the device may send), in
        place of the one planned."""
        self.force_confirmed = True
        self.next_uplink_at = None
        self.plan_uplink(at, 0.0)

    def uplink_due(self, at, planned):
        if planned != self.next_uplink_at or not self.fleet.uplinks_open:
            return
        self.next_uplink_at = None
        if at < self.earliest_uplink():
            self.plan_uplink(self.earliest_uplink(), 0.0)
            return
        if at < self.held_until and not self.force_confirmed:
            self.plan_uplink(self.held_until)
            return
        if self.session is None:
            self.send_join(at)
        else:
            self.send_data(at)

    def uplink_frequency(self, datarate):
        """A random enabled channel that takes `datarate`."""
        return self.rng.choice([self.channels[i][0] for i in sorted(self.enabled)
                                if self.channels[i][1] <= datarate <= self.channels[i][2]])

    def send_join(self, at):
        self.dev_nonce = (self.dev_nonce + 1) & 0xFFFF
        phy = lorawan.join_request(self.app_key, self.join_eui, self.dev_eui, self.dev_nonce)
        datarate = self.region.join_datarate
        freq = self.uplink_frequency(datarate)
        end = self.transmit(at, phy, freq, datarate, "join request nonce %d" % self.dev_nonce)
        self.windows = [Window(self.region, "JA1", end + JOIN_DELAY_S, *self.region.rx1(freq, datarate, 0)),
                        Window(self.region, "JA2", end + JOIN_DELAY_S + 1, *self.region.rx2)]
        self.plan_uplink(end + JOIN_DELAY_S + 1.5, self.timing_rng.uniform(0.5, 2.0))

    def send_data(self, at):
        # An acknowledgement owed goes in a new frame; the unacknowledged
        # confirmed uplink is given up for it.
        if self.pending_confirmed and self.pending_confirmed[1] < self.spec["confirmed_transmissions"] \
                and not self.ack_owed:
            phy, sent, fcnt = self.pending_confirmed
            self.pending_confirmed = (phy, sent + 1, fcnt)
            description = "confirmed uplink fcnt %d again (%d)" % (fcnt, sent + 1)
        else:
            phy, description = self.new_data_frame(at)
        self.uplinks += 1
        self.fleet.count_uplink(at)
        self.count_adr_uplink(at)
        freq = self.uplink_frequency(self.datarate)
        end = self.transmit(at, phy, freq, self.datarate, description)
        rx1 = Window(self.region, "RX1", end + self.rx1_delay, *self.region.rx1(freq, self.datarate, self.rx1_offset))
        rx2 = Window(self.region, "RX2", end + self.rx1_delay + 1, self.rx2_freq, self.rx2_datarate)
        self.windows = [rx1, rx2]
        self.plan_uplink(end)

    def new_data_frame(self, at):
        self.adr_ack_cnt += 1
        self.adr_backoff(at)
        adr_ack_req = self.spec["adr"] and self.adr_ack_cnt >= ADR_ACK_LIMIT
        if self.wants_ping_slot_info():
            self.answers.append(bytes([PING_SLOT_INFO, self.spec["periodicity"]]))
            self.ping_slot_info_sent = True
        fopts = self.mac_answers_for_uplink()
        confirmed = self.rng.random() < self.spec["confirmed"] or self.force_confirmed
        self.force_confirmed = False
        ack = self.ack_owed
        self.ack_owed = False
        payload = bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(1, 11)))
        fcnt = self.session.fcnt_up
        phy = self.session.uplink(payload, port=self.rng.randrange(1, 224), confirmed=confirmed, ack=ack,
                                  adr=self.spec["adr"], fopts=fopts, class_b=self.class_b_active,
                                  adr_ack_req=adr_ack_req)
        self.pending_confirmed = (phy, 1, fcnt) if confirmed else None
        if ack:
            self.acknowledges[phy] = self.last_confirmed_mic
        flags = [name for name, on in (("confirmed", confirmed), ("ACK", ack), ("ADR", self.spec["adr"]),
                                       ("ADRACKReq", adr_ack_req), ("class B", self.class_b_active)) if on]
        return phy, "uplink fcnt %d %s%s" % (fcnt, " ".join(flags), " fopts " + fopts.hex() if fopts else "")

    def mac_answers_for_uplink(self):
        """The FOpts of the next uplink: the sticky answers, then the others,
        as far as 15 bytes hold them; the others that did not fit wait."""
        fopts, waiting = b"", []
        for command in self.sticky + self.answers:
            if len(fopts) + len(command) <= 15:
                fopts += command
            elif command not in self.sticky:
                waiting.append(command)
        self.answers = waiting
        return fopts

    def wants_ping_slot_info(self):
        return self.klass == "B" and self.beacon_time is not None and not self.ping_slot_info_sent

    def adr_backoff(self, at):
        """Past ADR_ACK_LIMIT + ADR_ACK_DELAY uplinks without a downlink, and
        every ADR_ACK_DELAY after, the device steps its datarate down."""
        if not self.spec["adr"]:
            return
        beyond = self.adr_ack_cnt - ADR_ACK_LIMIT
        if beyond >= ADR_ACK_DELAY and beyond % ADR_ACK_DELAY == 0 and self.datarate > 0:
            self.datarate -= 1
            self.log(at, "no downlink for %d uplinks: datarate %d" % (self.adr_ack_cnt, self.datarate))

    def transmit(self, at, phy, freq, datarate, description):
        end = at + self.region.airtime(datarate, len(phy))
        self.transmitting = (at, end)
        self.log(at, "%s %.1f %s" % (description, freq, self.region.datr(datarate)))
        self.fleet.scheduler.at(end, self.uplink_ends, phy, freq, datarate)
        return end

    def uplink_ends(self, at, phy, freq, datarate):
        heard = False
        for gateway in self.fleet.gateways:
            snr = self.links.get(gateway.name)
            if snr is None or not gateway.connected:
                continue
            # A probe's uplinks set the stage (the server plans class C only
            # after an uplink beyond the first): none is lost, and the draw
            # is made all the same so that the others' losses stay as drawn.
            lost = self.fleet.air_rng.random() < self.fleet.plan.uplink_loss
            if lost and not self.spec.get("probe") and not self.spec.get("slot_probe"):
                self.log(at, "uplink not heard by %s" % gateway.name)
                continue
            heard = True
            reception = harness.rxpk(phy, gateway.forwarder.tmst(at), freq=freq, datr=self.region.datr(datarate),
                                     rssi=int(-60 - 2 * (12 - snr)), lsnr=float(snr))
            if gateway.gps:
                reception["tmms"] = int(round(gps_seconds(self.fleet.wall_of(at)) * 1000))
            gateway.push(at, reception)
        if heard and self.acknowledges.get(phy):
            self.fleet.acknowledged(at, self, self.acknowledges[phy])

    # Receptions --------------------------------------------------------

    def listening(self, frame, owner=None):
        """(window kind, None) when the device's radio takes `frame` (for
        `owner`: the device itself, or a group it is a member of), else
        (None, the reason it does not)."""
        if self.transmitting[0] <= frame.start <= self.transmitting[1]:
            return None, DEAF + " (transmitting)"
        if frame.start < self.receiving_until:
            return None, DEAF + " (receiving another frame)"
        for window in self.windows:
            if window.takes(frame.start, frame.freq, frame.datarate):
                return window.kind, None
        if self.session is None:
            return None, DEAF + " (not joined yet)"
        if owner is not None and owner is not self and owner.periodicity is not None:
            return self.listening_for_group(frame, owner)
        continuous = self.klass == "C"
        if continuous and any(w.kind == "RX1" and w.busy_at(frame.start) for w in self.windows):
            return None, DEAF + " (in RX1)"
        if continuous and abs(frame.freq - self.rx2_freq) < 1e-4 and frame.datarate == self.rx2_datarate:
            return "C", None
        slot = self.ping_slot_at(frame.start)
        if slot is not None:
            # Class A windows come first.
            if any(w.busy_at(frame.start) for w in self.windows):
                return None, DEAF + " (ping slot in a class A window)"
            if abs(frame.freq - self.ping_frequency(frame.start)) < 1e-4 and frame.datarate == self.ping_datarate:
                return "ping slot %d" % slot, None
        return None, NO_WINDOW

    def listening_for_group(self, frame, group):
        """A class B group's frame: in the group's ping slots, at the plan's
        ping-slot channel and datarate, while the device is in class B and
        no class A window of its own holds its radio."""
        if not self.class_b_active:
            return None, DEAF + " (not in class B yet)"
        slot = self.ping_slot_at(frame.start, group.session.dev_addr, group.periodicity)
        if slot is None:
            return None, NO_WINDOW
        if any(w.busy_at(frame.start) for w in self.windows):
            return None, DEAF + " (group ping slot in a class A window)"
        gps = gps_seconds(self.fleet.wall_of(frame.start))
        if abs(frame.freq - self.region.ping_slot_frequency(gps, group.session.dev_addr)) < 1e-4 \
                and frame.datarate == self.region.ping_slot_datarate:
            return "group ping slot %d" % slot, None
        return None, NO_WINDOW

    def ping_frequency(self, at):
        if self.ping_freq is not None:
            return self.ping_freq
        return self.region.ping_slot_frequency(gps_seconds(self.fleet.wall_of(at)), self.session.dev_addr)

    def ping_slot_at(self, start, dev_addr=None, periodicity=None):
        """The ping slot of this device (or of the group at `dev_addr` with
        `periodicity`) that `start` falls into, or None."""
        if not self.class_b_active:
            return None
        if dev_addr is None:
            dev_addr, periodicity = self.session.dev_addr, self.spec["periodicity"]
        interval = self.fleet.plan.beacon_interval
        gps = gps_seconds(self.fleet.wall_of(start))
        beacon_time = int(gps // interval * interval)
        ping_nb = 1 << (7 - periodicity)
        period = int((interval - BEACON_RESERVED_S - BEACON_GUARD_S) / PING_SLOT_S) // ping_nb
        offset = lorawan.ping_offset(beacon_time, dev_addr, period)
        for j in range(ping_nb):
            slot = offset + j * period
            opens = beacon_time + BEACON_RESERVED_S + slot * PING_SLOT_S
            if opens - WINDOW_TOLERANCE_S <= gps <= opens + PING_SLOT_S:
                return slot
        return None

    def addressed_by(self, frame):
        """The session (own or a group's) the frame's DevAddr names, or None."""
        dev_addr = frame.dev_addr
        if dev_addr is None:
            return None
        if self.session is not None and dev_addr == self.session.dev_addr:
            return self
        return next((group for group in self.groups if group.session.dev_addr == dev_addr), None)

    def hears(self, frame):
        return frame.gateway.name in self.links

    def frame_starts(self, frame):
        """The device meets `frame` at its start: beacon, join accept or data."""
        if not self.hears(frame):
            return
        if frame.beacon:
            self.beacon_starts(frame)
            return
        if frame.join_accept:
            self.join_accept_starts(frame)
            return
        owner = self.addressed_by(frame)
        if owner is None:
            return
        kind, reason = self.listening(frame, owner)
        if kind is None:
            self.outcome(frame, owner, reason)
            return
        if self.fleet.air_rng.random() < self.fleet.plan.downlink_loss:
            self.outcome(frame, owner, LOST)
            return
        self.receiving_until = frame.end
        frame.outcomes[self.name] = RECEIVING
        self.fleet.scheduler.at(frame.end, self.data_frame_ends, frame, owner, kind)

    def beacon_starts(self, frame):
        if self.klass != "B" or self.transmitting[0] <= frame.start <= self.transmitting[1]:
            return
        if self.fleet.air_rng.random() < self.fleet.plan.downlink_loss:
            return
        beacon_time = self.region.beacon_time_of(frame.phy)
        if beacon_time is not None and self.beacon_time is None:
            self.log(frame.start, "beacon %d locked" % beacon_time)
        self.beacon_time = beacon_time if beacon_time is not None else self.beacon_time

    def join_accept_starts(self, frame):
        if self.session is not None:
            return
        accept = lorawan.JoinAccept(self.app_key, frame.phy)
        if not accept.mic_ok:
            return
        kind, reason = self.listening(frame)
        if kind is None or not kind.startswith("JA"):
            self.log(frame.start, "join accept %s" % (reason or kind))
            return
        if self.fleet.air_rng.random() < self.fleet.plan.downlink_loss:
            self.log(frame.start, "join accept lost on the air")
            return
        self.receiving_until = frame.end
        self.fleet.scheduler.at(frame.end, self.joined, accept, kind)

    def joined(self, at, accept, kind):
        nwk_skey, app_skey = accept.session_keys(self.app_key, self.dev_nonce)
        self.session = lorawan.Session(accept.dev_addr, nwk_skey, app_skey)
        self.last_fcnt = None
        self.rx1_offset = (accept.dl_settings >> 4) & 0x07
        self.rx2_datarate = accept.dl_settings & 0x0F
        self.rx1_delay = accept.rx_delay or 1
        self.apply_cf_list(accept.cf_list)
        self.windows = []
        self.uplinks_since_setback = 0
        self.log(at, "joined in %s: DevAddr %08x, RX1 offset %d, RX2 DR%d, %d channels" % (
            kind, accept.dev_addr, self.rx1_offset, self.rx2_datarate, len(self.enabled)))
        self.fleet.device_joined(self)
        self.plan_uplink(at, self.timing_rng.uniform(0.1, 0.5))

    def apply_cf_list(self, cf_list):
        """A join accept's CFList: five extra channels (type 0), or the
        channel mask of a 72-channel plan (type 1)."""
        if not cf_list:
            return
        if self.region.fixed_channels:
            if cf_list[15] == 1:
                mask = int.from_bytes(cf_list[:9], "little")
                self.enabled = {i for i in range(72) if mask >> i & 1} or self.enabled
            return
        for i in range(5):
            freq = int.from_bytes(cf_list[3 * i:3 * i + 3], "little") * 100
            if freq:
                self.channels[3 + i] = (freq / 1e6, 0, self.region.max_datarate)
                self.enabled.add(3 + i)

    def outcome(self, frame, owner, outcome, detail=""):
        frame.outcomes[self.name] = outcome
        self.log(frame.start, "%s: %s%s" % (frame.describe(), outcome, detail))
        if owner is self and outcome not in (ACCEPTED, DUPLICATE):
            self.missed(frame.start, frame)
        if outcome in FAULTY:
            kind = "%s (%s)" % (outcome, "multicast" if owner is not self else frame.window_name)
            self.fleet.fault(kind, self.name, "%s from %s at %.3f: %s%s" % (
                frame.describe(), frame.gateway.name, frame.start - self.fleet.origin, outcome, detail))

    def data_frame_ends(self, at, frame, owner, kind):
        state = owner  # the device itself or a group membership: both keep last_fcnt, last_phy and session
        fcnt16 = struct.unpack("<H", frame.phy[6:8])[0]
        verdict, fcnt = self.check_counter_and_mic(state, frame.phy, fcnt16)
        if verdict != ACCEPTED:
            self.outcome(frame, owner, verdict, " (last %s, frame %s, in %s)" % (state.last_fcnt, fcnt, kind))
            return
        state.last_fcnt = fcnt
        state.last_phy = frame.phy
        self.outcome(frame, owner, ACCEPTED, " in %s" % kind)
        opened = state.session.open_downlink(frame.phy, fcnt >> 16)
        if owner is not self:
            return
        self.adr_ack_cnt = 0
        if kind in ("RX1", "RX2"):
            self.sticky = []
        if kind == "RX1":
            # Taken in RX1, the device opens no RX2 and is free to send.
            self.windows = [w for w in self.windows if w.kind != "RX2"]
            self.plan_uplink(at)
        if opened.ack and self.pending_confirmed:
            self.pending_confirmed = None
        if opened.mtype == lorawan.MTYPE_CONFIRMED_DOWN:
            self.ack_owed = True
            self.last_confirmed_mic = frame.mic
        self.apply_mac_commands(at, lorawan.mac_commands(opened, strict=False))
        if self.ack_owed or self.answers or self.sticky or opened.fctrl & lorawan.FCTRL_FPENDING:
            # Answers and acknowledgements go in an uplink soon.
            self.plan_uplink(at, self.timing_rng.uniform(*self.spec["answer_delay"]))

    @staticmethod
    def check_counter_and_mic(state, phy, fcnt16):
        """(outcome, 32-bit FCnt) of a downlink under the 1.0.x counter rule."""
        session = state.session
        high = (state.last_fcnt or 0) >> 16
        for fcnt in ((high << 16) | fcnt16, ((high + 1) << 16) | fcnt16):
            if lorawan.data_mic(session.nwk_skey, lorawan.DOWN, session.dev_addr, fcnt, phy[:-4]) != phy[-4:]:
                continue
            if state.last_fcnt is not None and fcnt <= state.last_fcnt:
                return (DUPLICATE if phy == state.last_phy else REFUSED_FCNT), fcnt
            return ACCEPTED, fcnt
        return REFUSED_MIC, None

    # ADR ---------------------------------------------------------------

    def carries_link_adr(self, frame):
        opened = self.session.open_downlink(frame.phy, (self.last_fcnt or 0) >> 16)
        return any(cid == LINK_ADR for cid, _ in lorawan.mac_commands(opened, strict=False))

    def missed(self, at, frame):
        """A frame of this device it did not take: a LinkADRReq in it is one
        the server waits for an answer to in vain."""
        if self.carries_link_adr(frame):
            self.link_adr_unanswered += 1
            self.uplinks_since_setback = 0
            self.log(at, "LinkADRReq not received: it goes unanswered")

    def adr_target(self):
        """The datarate the server's ADR aims for: its SNR rule on the weakest
        link (steps of 3 dB above the plan's floor), at most the plan's top."""
        snr = int(min(self.links.values()) * 10)
        return min(self.region.adr_max_datarate, (snr + self.region.adr_snr_offset) // 30)

    def count_adr_uplink(self, at):
        if not self.spec["adr"]:
            return
        if self.datarate >= self.adr_target():
            if self.reached_target_at is None:
                self.reached_target_at = self.uplinks
                self.log(at, "at DR%d, the datarate ADR aims for, after %d uplinks" % (self.datarate, self.uplinks))
            return
        self.uplinks_since_setback += 1
        if self.uplinks_since_setback > ADR_UPLINK_BOUND and not self.adr_fault_reported:
            self.adr_fault_reported = True
            self.fleet.fault("ADR", self.name, "still at DR%d below DR%d, no LinkADRReq in the %d uplinks since "
                             "the last one it did not answer (%d LinkADRReq received, %d not answered)" % (
                                 self.datarate, self.adr_target(), self.uplinks_since_setback,
                                 self.link_adr_requests, self.link_adr_unanswered))
