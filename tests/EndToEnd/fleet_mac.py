"""The MAC commands a simulated device takes from the network and how it
answers them, as LoRaWAN 1.0.x (EU868 or US915) has a device do: applied
and answered, or left unanswered at the device's set rate."""

LINK_ADR, DUTY_CYCLE, RX_PARAM_SETUP, DEV_STATUS, NEW_CHANNEL, RX_TIMING_SETUP = 3, 4, 5, 6, 7, 8
DL_CHANNEL, PING_SLOT_INFO, PING_SLOT_CHANNEL, BEACON_FREQ = 10, 16, 17, 19
# The demodulation margin a device reports in DevStatusAns, in dB.
STATUS_MARGIN_DB = 20


# What a device does with a command of the network, besides LinkADRReq (taken
# as a block): its handler, and whether it is a request the device may leave
# unanswered rather than the network's answer to a request of the device's.
# LinkCheckAns and DeviceTimeAns change nothing the simulation keeps.
HANDLERS = {DUTY_CYCLE: ("duty_cycle", True), RX_PARAM_SETUP: ("rx_param_setup", True),
            DEV_STATUS: ("dev_status", True), NEW_CHANNEL: ("new_channel", True),
            RX_TIMING_SETUP: ("rx_timing", True), DL_CHANNEL: ("dl_channel", True),
            PING_SLOT_INFO: ("ping_slot_info_answer", False), PING_SLOT_CHANNEL: ("ping_slot_channel", True),
            BEACON_FREQ: ("beacon_frequency", True)}


class MacCommands:
    """The MAC-command side of a SimDevice: reads and changes its radio
    settings and queues its answers."""

    def apply_mac_commands(self, at, commands):
        link_adr = [payload for cid, payload in commands if cid == LINK_ADR]
        if link_adr:
            self.link_adr(at, link_adr)
        for cid, payload in commands:
            if cid not in HANDLERS:
                continue
            handler, request = HANDLERS[cid]
            if request and self.mac_rng.random() < self.spec["unanswered"]:
                self.log(at, "leaves MAC command %02x %s unanswered" % (cid, payload.hex()))
            else:
                getattr(self, handler)(at, payload)

    def link_adr(self, at, requests):
        """A block of LinkADRReq: all or nothing, one answer per request."""
        self.link_adr_requests += 1
        if self.link_adr_rng.random() < self.spec["unanswered"]:
            self.link_adr_unanswered += 1
            self.uplinks_since_setback = 0
            self.log(at, "leaves LinkADRReq %s unanswered" % " ".join(r.hex() for r in requests))
            return
        enabled = set(self.enabled)
        status = 0x07
        for request in requests:
            mask = request[1] | request[2] << 8
            control = (request[3] >> 4) & 0x07
            enabled, valid = self.apply_channel_mask(enabled, control, mask)
            if not valid:
                status &= ~0x01
        if not enabled:
            status &= ~0x01
        datarate, power = requests[-1][0] >> 4, requests[-1][0] & 0x0F
        if datarate != 15 and not any(self.channels[i][1] <= datarate <= self.channels[i][2]
                                      for i in enabled if i in self.channels):
            status &= ~0x02
        if power != 15 and power > 7:
            status &= ~0x04
        if status == 0x07:
            self.enabled = enabled
            self.datarate = self.datarate if datarate == 15 else datarate
            self.tx_power = self.tx_power if power == 15 else power
            self.nb_trans = requests[-1][3] & 0x0F or self.nb_trans
        self.answers += [bytes([LINK_ADR, status])] * len(requests)
        self.log(at, "LinkADRReq %s: status %d, now DR%d power %d" % (
            " ".join(r.hex() for r in requests), status, self.datarate, self.tx_power))

    def apply_channel_mask(self, enabled, control, mask):
        """The enabled channels after one LinkADRReq's ChMaskCntl and ChMask,
        and whether the device understands them."""
        if not self.region.fixed_channels:
            if control == 0:
                wanted = {i for i in range(16) if mask >> i & 1}
                return wanted, wanted <= set(self.channels)
            if control == 6:
                return set(self.channels), True
            return enabled, False
        # 72 channels: a block of 16 at a time, or all 125 kHz channels on or
        # off with the 500 kHz ones from the mask.
        if control <= 3:
            block = set(range(16 * control, 16 * control + 16))
            return (enabled - block) | {16 * control + i for i in range(16) if mask >> i & 1}, True
        if control in (6, 7):
            wide = {64 + i for i in range(8) if mask >> i & 1}
            return (set(range(64)) if control == 6 else set()) | wide, True
        return enabled, False

    def duty_cycle(self, at, payload):
        self.max_duty_cycle = payload[0] & 0x0F
        self.answers.append(bytes([DUTY_CYCLE]))

    def rx_param_setup(self, at, payload):
        offset, datarate = (payload[0] >> 4) & 0x07, payload[0] & 0x0F
        freq = int.from_bytes(payload[1:4], "little") * 100 / 1e6
        freq_ok, datarate_ok = self.region.rx2_settings_valid(freq, datarate)
        status = (0x01 if freq_ok else 0) | (0x02 if datarate_ok else 0) | (0x04 if offset <= 5 else 0)
        if status == 0x07:
            self.rx1_offset, self.rx2_datarate, self.rx2_freq = offset, datarate, round(freq, 4)
        self.sticky.append(bytes([RX_PARAM_SETUP, status]))
        self.log(at, "RXParamSetupReq %s: status %d" % (payload.hex(), status))

    def dev_status(self, at, payload):
        self.answers.append(bytes([DEV_STATUS, self.rng.randrange(1, 255), STATUS_MARGIN_DB]))

    def new_channel(self, at, payload):
        index, freq = payload[0], int.from_bytes(payload[1:4], "little") * 100 / 1e6
        low, high = payload[4] & 0x0F, payload[4] >> 4
        freq_ok = freq == 0 or self.region.in_downlink_band(freq)
        range_ok = low <= high <= 7
        if index >= 3 and freq_ok and range_ok:
            if freq == 0:
                self.channels.pop(index, None)
                self.enabled.discard(index)
            else:
                self.channels[index] = (round(freq, 4), low, high)
                self.enabled.add(index)
        status = (0x01 if range_ok else 0) | (0x02 if freq_ok and index >= 3 else 0)
        self.answers.append(bytes([NEW_CHANNEL, status]))

    def rx_timing(self, at, payload):
        self.rx1_delay = (payload[0] & 0x0F) or 1
        self.sticky.append(bytes([RX_TIMING_SETUP]))
        self.log(at, "RXTimingSetupReq: RX1 delay %d s" % self.rx1_delay)

    def dl_channel(self, at, payload):
        index, freq = payload[0], int.from_bytes(payload[1:4], "little") * 100 / 1e6
        status = (0x01 if self.region.in_downlink_band(freq) else 0) | (0x02 if index in self.channels else 0)
        self.sticky.append(bytes([DL_CHANNEL, status]))

    def ping_slot_info_answer(self, at, payload):
        if self.klass == "B" and self.ping_slot_info_sent and not self.class_b_active:
            self.class_b_active = True
            self.log(at, "PingSlotInfoAns: class B with periodicity %d" % self.spec["periodicity"])

    def ping_slot_channel(self, at, payload):
        freq = int.from_bytes(payload[0:3], "little") * 100 / 1e6
        datarate = payload[3] & 0x0F
        freq_ok = freq == 0 or self.region.in_downlink_band(freq)
        status = (0x01 if datarate in self.region.modulations else 0) | (0x02 if freq_ok else 0)
        if status == 0x03:
            # Frequency 0: the plan's default (hopping where the plan hops).
            self.ping_freq = None if freq == 0 else round(freq, 4)
            self.ping_datarate = datarate
        self.answers.append(bytes([PING_SLOT_CHANNEL, status]))

    def beacon_frequency(self, at, payload):
        self.answers.append(bytes([BEACON_FREQ, 0x01]))
