"""A frame handed to its forwarder keeps its air. One gateway: once a frame
was handed over (an answer carrying only a MAC answer, which gives way to a
firmer frame while it is only planned; a class C frame; a multicast frame),
a confirmed uplink whose RX1 would start inside that frame's air gets its
answer in another window or not at all, never over the frame: no two frames
handed to the gateway share its air."""

import base64
import json
import time
import unittest

import harness
import lorawan

GATEWAY = bytes.fromhex("00800000a0000a01")
LINK_CHECK_REQ = b"\x02"


def abp(number, dev_addr):
    return {"eui": bytes.fromhex("00800000a0000a%02x" % number), "dev_addr": dev_addr,
            "nwk_skey": bytes(range(number, number + 16)), "app_skey": bytes(range(number + 32, number + 48))}


MAC_ANSWERER = abp(0x11, 0x26010a11)
PROBE = abp(0x12, 0x26010a12)
CLASS_C = abp(0x13, 0x26010a13)
GROUP = abp(0x90, 0x26010a90)


class HandedOverFramesTest(harness.EndToEndCase):

    def setUp(self):
        super().setUp()
        self.console = self.start_with_console()
        self.sessions = {}
        for device, klass in ((MAC_ANSWERER, "A"), (PROBE, "A"), (CLASS_C, "C")):
            self.add_device(device, klass)
        self.add_multicast_group(self.console, harness.eui_text(GROUP["eui"]), GROUP["dev_addr"], GROUP["nwk_skey"],
                                 GROUP["app_skey"])
        # Counter times below 2.5 s are sent at once: the counter starts past them.
        self.gateway = self.forwarder(GATEWAY, counter_start=50000000)
        # The frames handed to the gateway: (air start, air end, arrival, txpk).
        self.on_air = []
        # The class C device sends the uplinks that let its class C frames start.
        for payload in (b"0", b"1"):
            self.send(CLASS_C, payload)
        self.collect(2.5)

    def add_device(self, device, klass):
        text = harness.eui_text(device["eui"])
        self.assertIn("success", self.console.reply(
            'device add {"deveui":"%s","name":"d%s","class":"%s"}' % (text, text[-2:], klass)))
        self.assertIn("success", self.console.reply(
            'session add {"deveui":"%s","dev_addr":"%08x","appeui":"%s","joineui":"%s","net_id":"000000",'
            '"app_senc_key":"%s","fnwk_sint_key":"%s"}' % (
                text, device["dev_addr"], self.NETWORK_EUI.hex(), self.NETWORK_EUI.hex(), device["app_skey"].hex(),
                device["nwk_skey"].hex())))
        self.sessions[device["dev_addr"]] = harness.EndDevice(device["eui"], self.NETWORK_EUI, None)
        self.sessions[device["dev_addr"]].session = lorawan.Session(device["dev_addr"], device["nwk_skey"],
                                                                    device["app_skey"])

    def device(self, spec):
        return self.sessions[spec["dev_addr"]]

    def send(self, spec, payload=b"", confirmed=False, fopts=b"", datr="SF7BW125", ended=None):
        """The device's next uplink, ended now (or at the monotonic time
        `ended`, reported now as after a slow backhaul), heard by the
        gateway; its rxpk."""
        device = self.device(spec)
        phy = self.next_uplink(device, payload, confirmed=confirmed, fopts=fopts)
        reception = harness.rxpk(phy, self.gateway.tmst(ended), datr=datr)
        self.gateway.push([reception])
        return reception

    def collect(self, seconds, until=None):
        """Takes the PULL_RESP that come within `seconds` (or until one
        `until` accepts), noting each frame's air; the last taken."""
        deadline = time.monotonic() + seconds
        while True:
            answer = self.gateway.pull_resp(max(0.0, deadline - time.monotonic()))
            if answer is None:
                return None
            arrived, txpk = answer
            self.on_air.append((harness.air_start(self.gateway, arrived, txpk),
                                harness.air_end(self.gateway, arrived, txpk), arrived, txpk))
            if until is not None and until(txpk):
                return self.on_air[-1]

    def expect_no_shared_air(self):
        frames = sorted(self.on_air, key=lambda frame: frame[0])
        for number, frame in enumerate(frames[1:], start=1):
            earlier = max(frames[:number], key=lambda other: other[1])
            self.assertGreaterEqual(frame[0], earlier[1], "two frames on one air:\n%s\n%s\n%s" % (
                json.dumps(earlier[3]), json.dumps(frame[3]), self.server.log()))

    def handed_over(self, kind, datr):
        """Makes the server hand the gateway a frame of `kind`; its air
        (start, end)."""
        if kind == "MAC answer":
            uplink = self.send(MAC_ANSWERER, fopts=LINK_CHECK_REQ, datr=datr)
            wanted = (uplink["tmst"] + 1000000) & 0xFFFFFFFF
            frame = self.collect(5.0, lambda txpk: txpk.get("tmst") == wanted)
        else:
            target = harness.eui_text((CLASS_C if kind == "class C frame" else GROUP)["eui"])
            harness.publish(self.broker.port, "lora/%s/down" % target,
                            json.dumps({"data": base64.b64encode(b"lamp off 42").decode(), "port": 9}))
            frame = self.collect(8.0, lambda txpk: txpk.get("twnd") == 4)
        self.assertIsNotNone(frame, "no %s handed over\n%s" % (kind, self.server.log()))
        return frame[0], frame[1]

    def check(self, kind, handed_datr, probe_datr):
        self.on_air = []
        start, end = self.handed_over(kind, handed_datr)
        # The probe's confirmed uplink ends so that its RX1 opens inside the
        # frame's air; right after the hand-over a MAC answer's air is
        # already that close, and the uplink is reported late.
        ended = start + min(0.3, (end - start) / 2) - 1.0
        time.sleep(max(0.0, ended - time.monotonic()))
        uplink = self.send(PROBE, b"?", confirmed=True, datr=probe_datr, ended=min(ended, time.monotonic()))
        rx1 = (uplink["tmst"] + 1000000) & 0xFFFFFFFF
        self.collect(3.5)
        self.expect_no_shared_air()
        probe = PROBE["dev_addr"].to_bytes(4, "little")
        self.assertFalse([txpk for _, _, _, txpk in self.on_air
                          if txpk.get("tmst") == rx1 and harness.phy_of(txpk)[1:5] == probe],
                         "%s: answered in RX1 over it\n%s" % (kind, self.server.log()))

    def test_confirmed_uplink_gets_no_answer_over_a_frame_handed_to_the_forwarder(self):
        # The handed-over frame, its datarate, the probe's datarate.
        cases = [
            ("MAC answer", "SF12BW125", "SF7BW125"),
            ("MAC answer", "SF12BW125", "SF12BW125"),
            ("MAC answer", "SF11BW125", "SF9BW125"),
            ("class C frame", None, "SF7BW125"),
            ("multicast frame", None, "SF7BW125"),
        ]
        for kind, handed_datr, probe_datr in cases:
            with self.subTest(kind=kind, handed=handed_datr, probe=probe_datr):
                self.check(kind, handed_datr, probe_datr)


if __name__ == "__main__":
    unittest.main()
