"""Radio settings left to their defaults: ADR on the datarate limits the
server completes itself, and the RX2 datarate of the 72-channel plans."""

import base64
import json
import time
import unittest

import harness
import lorawan
from harness import EndDevice

GATEWAY = bytes.fromhex("00800000a0000001")
JOIN_DELAY_US = 5000000
LINK_ADR_REQ = 0x03
UPLINK_ROUNDS = 7
ROUND_SECONDS = 2.0
# Window of uplinks that ADR needs before it picks a datarate: 11 / 2 + 1.
ADR_VOTES = 6


def join_all(case, forwarder, receptions):
    """Joins every (device, freq, datr) of `receptions` through `forwarder`
    at once and opens each device's join accept; returns the accepts by
    device text."""
    pending = {}
    for device, freq, datr in receptions:
        device.dev_nonce += 1
        phy = lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
        uplink = harness.rxpk(phy, forwarder.tmst(), freq=freq, datr=datr)
        forwarder.push([uplink])
        device.last_uplink = time.monotonic()
        # Its accept comes for RX1 of the join, five seconds later.
        pending[(uplink["tmst"] + JOIN_DELAY_US) & 0xFFFFFFFF] = device
        time.sleep(0.3)
    accepts = {}
    deadline = time.monotonic() + 10
    while pending and time.monotonic() < deadline:
        answer = forwarder.pull_resp(deadline - time.monotonic())
        case.assertIsNotNone(answer, "join accepts missing\n" + case.server.log())
        txpk = answer[1]
        device = pending.pop(txpk.get("tmst"), None)
        if device is None:
            continue
        accept = lorawan.JoinAccept(device.app_key, harness.phy_of(txpk))
        case.assertTrue(accept.mic_ok)
        nwk_skey, app_skey = accept.session_keys(device.app_key, device.dev_nonce)
        device.session = lorawan.Session(accept.dev_addr, nwk_skey, app_skey)
        accepts[device.text] = (txpk, accept)
    case.assertFalse(pending, case.server.log())
    return accepts


def completed_lora_section(log):
    """The `lora` section of the configuration the server logged once it had
    completed it at start-up."""
    start = log.index("{", log.index("Network Server Config"))
    document, _ = json.JSONDecoder().raw_decode(log[start:])
    return document["lora"]


class RadioDefaultsTest(harness.EndToEndCase):

    def adr_requests(self):
        """Runs the server on the current configuration with two EU868
        devices sending uplinks with the ADR bit: a strong one at SF7 (SNR 9.5
        dB) and a weak one at SF12 (SNR -12.5 dB). Returns the server's log
        and, per device, the (uplink number, LinkADRReq payload) pairs it was
        sent."""
        self.server.start()
        gateway = self.forwarder(GATEWAY)
        strong = (EndDevice(bytes.fromhex("00800000a0000501"), self.NETWORK_EUI, self.NETWORK_KEY),
                  "SF7BW125", 9.5)
        weak = (EndDevice(bytes.fromhex("00800000a0000502"), self.NETWORK_EUI, self.NETWORK_KEY),
                "SF12BW125", -12.5)
        devices = (strong, weak)
        join_all(self, gateway, [(device, 868.1, datr) for device, datr, _ in devices])
        requests = {device.text: [] for device, _, _ in devices}
        # Uplink number and device by the time of an answer to it (RX1 or RX2).
        answered = {}

        for number in range(1, UPLINK_ROUNDS + 1):
            started = time.monotonic()
            # The answers come in RX1, a second after each uplink: the weak
            # device's (1.2 s of air at SF12) must not overlap the strong
            # one's on the one gateway, nor the next round's.
            for device, datr, lsnr in devices:
                uplink = harness.rxpk(device.session.uplink(b"\x01", adr=True), gateway.tmst(), datr=datr,
                                      lsnr=lsnr)
                for window in (1, 2):
                    answered[(uplink["tmst"] + window * 1000000) & 0xFFFFFFFF] = (number, device)
                gateway.push([uplink])
                time.sleep(0.3)
            while time.monotonic() - started < ROUND_SECONDS:
                answer = gateway.pull_resp(max(0.0, started + ROUND_SECONDS - time.monotonic()))
                if answer is None:
                    break
                answered_number, device = answered[answer[1]["tmst"]]
                frame = device.session.open_downlink(harness.phy_of(answer[1]))
                self.assertTrue(frame.mic_ok, answer[1])
                for cid, payload in lorawan.mac_commands(frame):
                    if cid == LINK_ADR_REQ:
                        requests[device.text].append((answered_number, payload.hex()))
        log = self.server.log()
        self.assertEqual(self.server.stop(), 0)
        return log, requests[strong[0].text], requests[weak[0].text]

    def test_adr_on_default_limits_decides_as_on_the_limits_written_out(self):
        # The configuration scripts/run.sh writes: only the band.
        self.assertEqual(self.config["lora"], {"frequencyBand": "EU868"})
        log, strong, weak = self.adr_requests()

        # The strong device keeps DR5 and is told to lower its power once
        # seven uplinks agree; the weak one is moved up to the datarate its
        # SNR carries, (-125 + 200) / 30 = DR2, at full power, once six do.
        self.assertTrue(strong, log)
        number, payload = strong[0]
        self.assertGreaterEqual(number, ADR_VOTES + 1)
        self.assertEqual(int(payload[0], 16), 5, payload)
        self.assertGreater(int(payload[1], 16), 0, payload)
        self.assertEqual(payload[2:], "070001")
        self.assertTrue(weak, log)
        number, payload = weak[0]
        self.assertGreaterEqual(number, ADR_VOTES)
        self.assertEqual(payload, "20070001")

        # The same configuration with every key the server completed written
        # out, on a fresh database: the same decisions at the same uplinks.
        self.config["lora"] = completed_lora_section(log)
        self.assertEqual(self.config["lora"]["maxDatarate"], 5)
        self.config["db"] = self.config["db"] + ".written"
        _, strong_written, weak_written = self.adr_requests()
        self.assertEqual(strong_written, strong)
        self.assertEqual(weak_written, weak)

    def check_rx2_datarate(self, band, freq, datr):
        """With no `rx2Datarate`, the join accept's DLSettings and a downlink
        sent in RX2 both carry DR8 (500 kHz SF12)."""
        self.config["lora"] = {"frequencyBand": band}
        self.server.start()
        self.assertEqual(completed_lora_section(self.server.log())["rx2Datarate"], 8)
        gateway = self.forwarder(GATEWAY)
        device = EndDevice(bytes.fromhex("00800000a0000601"), self.NETWORK_EUI, self.NETWORK_KEY)
        accept = join_all(self, gateway, [(device, freq, datr)])[device.text][1]
        self.assertEqual(accept.dl_settings & 0x0F, 8)

        harness.publish(self.broker.port, "lora/%s/down" % device.text,
                        json.dumps({"data": base64.b64encode(b"late window").decode(), "port": 9, "rx_wnd": 2}))
        self.assertIsNotNone(self.mqtt.wait("lora/%s/down_queued" % device.text), self.server.log())
        phy = self.next_uplink(device, b"up")
        uplink = harness.rxpk(phy, gateway.tmst(), freq=freq, datr=datr)
        gateway.push([uplink])
        txpk, frame = self.answer_to(device, gateway, uplink, window=2)
        self.assertEqual(txpk["datr"], "SF12BW500")
        self.assertEqual(txpk["freq"], 923.3)
        self.assertEqual(frame.port, 9)
        self.assertEqual(frame.payload, b"late window")

    def test_us915_rx2_datarate_defaults_to_dr8(self):
        self.check_rx2_datarate("US915", 902.3, "SF10BW125")

    def test_au915_rx2_datarate_defaults_to_dr8(self):
        self.check_rx2_datarate("AU915", 916.8, "SF12BW125")


if __name__ == "__main__":
    unittest.main()
