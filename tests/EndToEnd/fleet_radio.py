"""The radio rules the simulated fleet lives by (tests/EndToEnd/fleet.py), for
EU868 and US915 (sub-band 2): datarates and time on air, channels, the
receive windows and the class B timing of a LoRaWAN 1.0.x device, the beacon,
and the names of what becomes of a frame at the device it is addressed to."""

import struct

import harness

GPS_EPOCH_OFFSET = 315964782  # Unix seconds minus GPS seconds, leap seconds included

JOIN_DELAY_S = 5
# Class B: beacon reserved time before the first ping slot, the guard at the
# end of the period, and the length of a slot.
BEACON_RESERVED_S = 2.120
BEACON_GUARD_S = 3.000
PING_SLOT_S = 0.030
# A frame timed on a concentrator counter starts at its window to the
# microsecond; this leaves room for the float arithmetic and GPS timing.
WINDOW_TOLERANCE_S = 0.003
# Symbols a device listens for a preamble before it closes a receive window.
PREAMBLE_TIMEOUT_SYMBOLS = 8

# Outcomes of a frame at the device it is addressed to.
ACCEPTED, DUPLICATE = "accepted", "duplicate"
LOST, DEAF, UNHEARD = "lost on the air", "deaf", "not heard by the device"
NO_WINDOW, REFUSED_FCNT, REFUSED_MIC = "outside every receive window", "refused for its FCnt", "refused for its MIC"
RECEIVING = "still being received when the run ended"
LATE = "handed to the gateway after its time"
FAULTY = (NO_WINDOW, REFUSED_FCNT, REFUSED_MIC)


def excused(outcome):
    """Whether the server can have known nothing of what kept a frame from
    its device: lost, the device deaf, not yet over, or handed late."""
    return outcome is None or outcome in (LOST, RECEIVING, LATE) or outcome.startswith(DEAF)


def gps_seconds(wall):
    return wall - GPS_EPOCH_OFFSET


def crc16(data):
    """CRC-16/CCITT of the beacon fields."""
    value = 0
    for byte in data:
        value ^= byte << 8
        for _ in range(8):
            value = ((value << 1) ^ 0x1021) if value & 0x8000 else value << 1
            value &= 0xFFFF
    return value


class Region:
    """One regional plan as a device knows it. Channels are (frequency in
    MHz, lowest datarate, highest datarate) by channel index."""

    name = None
    # datarate -> (spreading factor, bandwidth in kHz)
    modulations = {}
    # The highest uplink datarate, and the one the server's ADR may choose.
    max_datarate = None
    adr_max_datarate = None
    # The server's ADR: datarate = (SNR in tenths of dB + this) // 30.
    adr_snr_offset = None
    rx2 = None  # (MHz, datarate)
    ping_slot_datarate = None
    beacon_datarate = None
    beacon_frequency = None
    # Bytes of the beacon's first part before its time, and after the
    # gateway's part (RFU).
    beacon_rfu = None
    beacon_tail = None
    downlink_band = None  # (MHz, MHz)
    join_datarate = None
    server_settings = {}

    def datr(self, datarate):
        sf, bandwidth = self.modulations[datarate]
        return "SF%dBW%d" % (sf, bandwidth)

    def datarate_of(self, datr_text, downlink=True):
        """The datarate of a `datr` text: of a downlink when the plan uses the
        modulation both ways."""
        sf, bandwidth = (int(v) for v in datr_text[2:].split("BW"))
        found = [dr for dr, value in self.modulations.items() if value == (sf, bandwidth)]
        return max(found) if downlink else min(found)

    def symbol_s(self, datarate):
        sf, bandwidth = self.modulations[datarate]
        return (1 << sf) / (bandwidth * 1000.0)

    def airtime(self, datarate, size, crc=True):
        sf, bandwidth = self.modulations[datarate]
        return harness.airtime_s(size, sf, bandwidth * 1000, crc=crc)

    @property
    def beacon_size(self):
        return self.beacon_rfu + 4 + 2 + 7 + self.beacon_tail + 2

    def beacon_airtime(self):
        sf, bandwidth = self.modulations[self.beacon_datarate]
        return harness.airtime_s(self.beacon_size, sf, bandwidth * 1000, preamble=10, explicit_header=False,
                                 crc=False)

    def beacon_payload(self, beacon_time):
        """A beacon: RFU, GPS time and its CRC, the gateway's part (with RFU)
        and its CRC."""
        common = bytes(self.beacon_rfu) + struct.pack("<I", beacon_time)
        gateway = bytes(7 + self.beacon_tail)
        return common + struct.pack("<H", crc16(common)) + gateway + struct.pack("<H", crc16(gateway))

    def beacon_time_of(self, payload):
        """The GPS second a beacon carries, or None when its CRC fails."""
        common = self.beacon_rfu + 4
        if len(payload) != self.beacon_size or struct.unpack("<H", payload[common:common + 2])[0] != crc16(
                payload[:common]):
            return None
        return struct.unpack("<I", payload[self.beacon_rfu:common])[0]

    def in_downlink_band(self, mhz):
        return self.downlink_band[0] <= mhz <= self.downlink_band[1]


class EU868(Region):
    name = "EU868"
    modulations = {0: (12, 125), 1: (11, 125), 2: (10, 125), 3: (9, 125), 4: (8, 125), 5: (7, 125)}
    max_datarate = adr_max_datarate = 5
    adr_snr_offset = 200
    rx2 = (869.525, 0)
    ping_slot_datarate = beacon_datarate = 3
    beacon_frequency = 869.525
    beacon_rfu, beacon_tail = 2, 0
    downlink_band = (863.0, 870.0)
    join_datarate = 5
    adr_start_datarate = 4
    fixed_channels = False
    # SF9 in RX2, as many EU868 networks have it: short class C frames.
    server_settings = {"frequencyBand": "EU868", "rx2Datarate": 3}
    network_rx2_datarate = 3
    other_rx2_frequency = 869.1

    def default_channels(self):
        return {i: (freq, 0, 5) for i, freq in enumerate((868.1, 868.3, 868.5))}

    def default_enabled(self):
        return {0, 1, 2}

    def rx1(self, freq, datarate, offset):
        return freq, max(datarate - offset, 0)

    def ping_slot_frequency(self, gps, dev_addr):
        return 869.525

    def rx2_settings_valid(self, freq, datarate):
        return self.in_downlink_band(freq), datarate <= 7


class US915(Region):
    """US915 with sub-band 2 (channels 8-15 and 65), as the server is set up."""

    name = "US915"
    modulations = {0: (10, 125), 1: (9, 125), 2: (8, 125), 3: (7, 125), 4: (8, 500),
                   8: (12, 500), 9: (11, 500), 10: (10, 500), 11: (9, 500), 12: (8, 500), 13: (7, 500)}
    # The server's ADR keeps to the 125 kHz channels (DR0-3).
    max_datarate = adr_max_datarate = 3
    adr_snr_offset = 150
    rx2 = (923.3, 8)
    ping_slot_datarate = beacon_datarate = 8
    beacon_frequency = 923.3
    beacon_rfu, beacon_tail = 5, 3
    downlink_band = (923.3, 927.5)
    join_datarate = 0
    adr_start_datarate = 1
    fixed_channels = True
    server_settings = {"frequencyBand": "US915", "frequencySubBand": 2, "rx2Datarate": 8}
    network_rx2_datarate = 8
    other_rx2_frequency = 923.9

    @staticmethod
    def channel_frequency(index):
        return round(902.3 + 0.2 * index, 4) if index < 64 else round(903.0 + 1.6 * (index - 64), 4)

    def default_channels(self):
        """Every channel of the plan; the sub-band's are enabled."""
        return {i: (self.channel_frequency(i), 0, 3) if i < 64 else (self.channel_frequency(i), 4, 4)
                for i in range(72)}

    def default_enabled(self):
        return set(range(8, 16)) | {65}

    def rx1(self, freq, datarate, offset):
        if datarate == 4:
            channel = int(round((freq - 903.0) / 1.6))
        else:
            channel = int(round((freq - 902.3) / 0.2))
        return round(923.3 + 0.6 * (channel % 8), 4), min(13, max(8, datarate + 10 - offset))

    def ping_slot_frequency(self, gps, dev_addr):
        """The ping slot channel hops with the beacon period."""
        interval = self.beacon_interval
        return round(923.3 + 0.6 * ((int(gps // interval) + dev_addr) % 8), 4)

    def rx2_settings_valid(self, freq, datarate):
        return self.in_downlink_band(freq), 8 <= datarate <= 13


def region_named(name, beacon_interval):
    region = {"EU868": EU868, "US915": US915}[name]()
    region.beacon_interval = beacon_interval
    return region


class Window:
    """A class A receive window: a frame must start at its opening on its
    channel and datarate; the radio listens for a preamble a few symbols long."""

    def __init__(self, region, kind, opens, freq, datarate):
        self.kind = kind
        self.opens = opens
        self.closes = opens + WINDOW_TOLERANCE_S
        self.listens_until = opens + PREAMBLE_TIMEOUT_SYMBOLS * region.symbol_s(datarate)
        self.freq = freq
        self.datarate = datarate

    def takes(self, start, freq, datarate):
        return (self.opens - WINDOW_TOLERANCE_S <= start <= self.closes and abs(self.freq - freq) < 1e-4
                and self.datarate == datarate)

    def busy_at(self, at):
        """Whether the radio is held by this window at `at`."""
        return self.opens - WINDOW_TOLERANCE_S <= at <= self.listens_until
