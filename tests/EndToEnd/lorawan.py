"""LoRaWAN 1.0.x as an end device sees it, written apart from the server's own
code: join requests, join accepts, session keys and data frames in both
directions. AES and AES-CMAC come from the cryptography package.

EUIs and keys are bytes, EUIs most significant byte first (as printed)."""

import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.cmac import CMAC

UP = 0
DOWN = 1

MTYPE_JOIN_REQUEST = 0
MTYPE_JOIN_ACCEPT = 1
MTYPE_UNCONFIRMED_UP = 2
MTYPE_UNCONFIRMED_DOWN = 3
MTYPE_CONFIRMED_UP = 4
MTYPE_CONFIRMED_DOWN = 5

FCTRL_ADR = 0x80
FCTRL_ADR_ACK_REQ = 0x40  # uplinks: the device asks for a downlink to know its link holds
FCTRL_ACK = 0x20
FCTRL_FPENDING = 0x10
FCTRL_CLASS_B = 0x10  # the same bit in uplinks: the device listens in ping slots


def aes_encrypt(key, block):
    encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return encryptor.update(block) + encryptor.finalize()


def cmac4(key, message):
    mac = CMAC(algorithms.AES(key))
    mac.update(message)
    return mac.finalize()[:4]


def join_request(app_key, join_eui, dev_eui, dev_nonce):
    """PHYPayload of a join request (MHDR 0x00)."""
    message = bytes([MTYPE_JOIN_REQUEST << 5]) + join_eui[::-1] + dev_eui[::-1] + struct.pack("<H", dev_nonce)
    return message + cmac4(app_key, message)


def join_accept(app_key, app_nonce, net_id, dev_addr, dl_settings=0, rx_delay=1):
    """PHYPayload of a join accept as a join server makes it: the MIC under
    the AppKey, then everything after the MHDR run through AES decryption,
    which the device's encryption undoes. `app_nonce` and `net_id`: 3 bytes
    each, as they go on the air."""
    plain = bytes([MTYPE_JOIN_ACCEPT << 5]) + app_nonce + net_id + struct.pack("<IBB", dev_addr, dl_settings, rx_delay)
    body = plain[1:] + cmac4(app_key, plain)
    decryptor = Cipher(algorithms.AES(app_key), modes.ECB()).decryptor()
    return plain[:1] + decryptor.update(body) + decryptor.finalize()


class JoinAccept:
    """A join accept as the device opens it: deciphered under the AppKey (the
    device runs AES encryption over it) and its MIC checked."""

    def __init__(self, app_key, phy):
        if len(phy) not in (17, 33) or phy[0] >> 5 != MTYPE_JOIN_ACCEPT:
            raise ValueError("not a join accept: %s" % phy.hex())
        body = b"".join(aes_encrypt(app_key, phy[i:i + 16]) for i in range(1, len(phy), 16))
        plain = phy[:1] + body
        self.mic_ok = cmac4(app_key, plain[:-4]) == plain[-4:]
        self.app_nonce = plain[1:4]
        self.net_id = plain[4:7]
        self.dev_addr = struct.unpack("<I", plain[7:11])[0]
        self.dl_settings = plain[11]
        self.rx_delay = plain[12]
        self.cf_list = plain[13:-4]

    def session_keys(self, app_key, dev_nonce):
        """(NwkSKey, AppSKey) of LoRaWAN 1.0.x."""
        tail = self.app_nonce + self.net_id + struct.pack("<H", dev_nonce) + bytes(7)
        return aes_encrypt(app_key, b"\x01" + tail), aes_encrypt(app_key, b"\x02" + tail)


def _block(first, direction, dev_addr, fcnt, last):
    return bytes([first, 0, 0, 0, 0, direction]) + struct.pack("<II", dev_addr, fcnt) + bytes([0, last])


def crypt_payload(key, direction, dev_addr, fcnt, payload):
    """FRMPayload cipher (its own inverse)."""
    stream = b""
    for i in range((len(payload) + 15) // 16):
        stream += aes_encrypt(key, _block(0x01, direction, dev_addr, fcnt, i + 1))
    return bytes(a ^ b for a, b in zip(payload, stream))


def data_mic(nwk_skey, direction, dev_addr, fcnt, message):
    return cmac4(nwk_skey, _block(0x49, direction, dev_addr, fcnt, len(message)) + message)


class Session:
    """An activated device: its address, keys and both frame counters."""

    def __init__(self, dev_addr, nwk_skey, app_skey, fcnt_up=0):
        self.dev_addr = dev_addr
        self.nwk_skey = nwk_skey
        self.app_skey = app_skey
        self.fcnt_up = fcnt_up

    def uplink(self, payload, port=1, confirmed=False, ack=False, fcnt=None, adr=False, fopts=b"", class_b=False,
               adr_ack_req=False):
        """The next data uplink (or one with the given 32-bit counter), with
        MAC commands `fopts` (up to 15 bytes, sent in the clear)."""
        if fcnt is None:
            fcnt = self.fcnt_up
            self.fcnt_up += 1
        mtype = MTYPE_CONFIRMED_UP if confirmed else MTYPE_UNCONFIRMED_UP
        fctrl = (FCTRL_ACK if ack else 0) | (FCTRL_ADR if adr else 0) | (FCTRL_CLASS_B if class_b else 0)
        fctrl |= FCTRL_ADR_ACK_REQ if adr_ack_req else 0
        fctrl |= len(fopts)
        message = bytes([mtype << 5]) + struct.pack("<IBH", self.dev_addr, fctrl, fcnt & 0xFFFF) + fopts
        key = self.nwk_skey if port == 0 else self.app_skey
        message += bytes([port]) + crypt_payload(key, UP, self.dev_addr, fcnt, payload)
        return message + data_mic(self.nwk_skey, UP, self.dev_addr, fcnt, message)

    def open_downlink(self, phy, fcnt_high=0):
        """Takes a data downlink apart; the 32-bit counter is the frame's 16
        bits under `fcnt_high`."""
        frame = DataDown()
        frame.mtype = phy[0] >> 5
        frame.dev_addr, frame.fctrl, fcnt16 = struct.unpack("<IBH", phy[1:8])
        frame.fcnt = (fcnt_high << 16) | fcnt16
        fopts_length = frame.fctrl & 0x0F
        frame.fopts = phy[8:8 + fopts_length]
        rest = phy[8 + fopts_length:-4]
        frame.mic_ok = data_mic(self.nwk_skey, DOWN, self.dev_addr, frame.fcnt, phy[:-4]) == phy[-4:]
        frame.port = rest[0] if rest else None
        frame.payload = b""
        if rest:
            key = self.nwk_skey if frame.port == 0 else self.app_skey
            frame.payload = crypt_payload(key, DOWN, self.dev_addr, frame.fcnt, rest[1:])
        return frame


# Payload lengths of the MAC commands a network server sends, by CID.
DOWNLINK_MAC_LENGTHS = {0x02: 2, 0x03: 4, 0x04: 1, 0x05: 4, 0x06: 0, 0x07: 5, 0x08: 1, 0x09: 1, 0x0A: 4,
                        0x0D: 5, 0x10: 0, 0x11: 4, 0x13: 3}


def mac_commands(frame, strict=True):
    """The MAC commands of a data downlink (FOpts, or the FRMPayload on port
    0) as (CID, payload) pairs. Not `strict`: the commands before the first
    one not understood, as a device reads them (it stops there)."""
    data = frame.payload if frame.port == 0 else frame.fopts
    commands = []
    i = 0
    while i < len(data):
        cid = data[i]
        length = DOWNLINK_MAC_LENGTHS.get(cid)
        if length is None or i + 1 + length > len(data):
            if not strict:
                return commands
            raise ValueError("MAC commands not understood: %s" % data.hex())
        commands.append((cid, data[i + 1:i + 1 + length]))
        i += 1 + length
    return commands


def ping_offset(beacon_time, dev_addr, ping_period):
    """A class B device's ping offset in the beacon period that starts at GPS
    second `beacon_time`: AES under the all-zero key of the beacon time and
    the DevAddr, its first two bytes modulo the ping period."""
    block = aes_encrypt(bytes(16), struct.pack("<II", beacon_time, dev_addr) + bytes(8))
    return (block[0] + 256 * block[1]) % ping_period


class DataDown:
    mtype = None
    dev_addr = None
    fctrl = 0
    fcnt = None
    fopts = b""
    port = None
    payload = b""
    mic_ok = False

    @property
    def ack(self):
        return bool(self.fctrl & FCTRL_ACK)
