"""The EU868 radio rules the simulated fleet lives by (tests/EndToEnd/fleet.py):
datarates and time on air, the receive windows and the class B timing of a
LoRaWAN 1.0.x device, the beacon, and the names of what becomes of a frame at
the device it is addressed to."""

import struct

import harness

GPS_EPOCH_OFFSET = 315964782  # Unix seconds minus GPS seconds, leap seconds included

# EU868: datarate -> spreading factor (all at 125 kHz).
SPREADING_FACTORS = {0: 12, 1: 11, 2: 10, 3: 9, 4: 8, 5: 7}
MAX_DATARATE = 5
DEFAULT_CHANNELS = (868.1, 868.3, 868.5)
RX2_FREQUENCY, RX2_DATARATE = 869.525, 0
PING_SLOT_FREQUENCY, PING_SLOT_DATARATE = 869.525, 3
BEACON_FREQUENCY, BEACON_DATARATE = 869.525, 3
BEACON_SIZE = 17
BAND_MHZ = (863.0, 870.0)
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


def datr(datarate):
    return "SF%dBW125" % SPREADING_FACTORS[datarate]


def datarate_of(datr_text):
    sf = int(datr_text[2:].split("BW")[0])
    return next(dr for dr, value in SPREADING_FACTORS.items() if value == sf)


def airtime(datarate, size, crc=True):
    return harness.airtime_s(size, SPREADING_FACTORS[datarate], crc=crc)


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


def beacon_payload(beacon_time):
    """An EU868 beacon: RFU, GPS time and its CRC, the gateway's part and its CRC."""
    common = bytes(2) + struct.pack("<I", beacon_time)
    gateway = bytes(7)
    return common + struct.pack("<H", crc16(common)) + gateway + struct.pack("<H", crc16(gateway))


def beacon_time_of(payload):
    """The GPS second a beacon carries, or None when its CRC fails."""
    if len(payload) != BEACON_SIZE or struct.unpack("<H", payload[6:8])[0] != crc16(payload[:6]):
        return None
    return struct.unpack("<I", payload[2:6])[0]


class Window:
    """A class A receive window: a frame must start at its opening on its
    channel and datarate; the radio listens for a preamble a few symbols long."""

    def __init__(self, kind, opens, freq, datarate):
        self.kind = kind
        self.opens = opens
        self.closes = opens + WINDOW_TOLERANCE_S
        self.listens_until = opens + PREAMBLE_TIMEOUT_SYMBOLS * (1 << SPREADING_FACTORS[datarate]) / 125000.0
        self.freq = freq
        self.datarate = datarate

    def takes(self, start, freq, datarate):
        return (self.opens - WINDOW_TOLERANCE_S <= start <= self.closes and abs(self.freq - freq) < 1e-4
                and self.datarate == datarate)

    def busy_at(self, at):
        """Whether the radio is held by this window at `at`."""
        return self.opens - WINDOW_TOLERANCE_S <= at <= self.listens_until
