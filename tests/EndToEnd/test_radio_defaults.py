"""Radio settings left to their defaults: ADR on the datarate limits the
server completes itself, the RX2 datarate of the 72-channel plans and their
sub-band, and the AS923 downlink dwell time. Every downlink is opened and its
MIC checked with the test's own LoRaWAN code."""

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
SUCCESS = '{"status":"success"}\n'
AS923_CHANNEL = 923.2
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


def spreading_factor(txpk):
    datr = txpk["datr"]
    return int(datr[2:datr.index("BW")])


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


    def check_default_sub_band(self, band, freq, datr):
        """Without `frequencySubBand`: a start-up warning, and the masks the
        server sends enable the forwarder writer's sub-band 1 (channels 0-7
        and the 500 kHz channel 64): the join accept's CFList of a LoRaWAN
        1.0.3 device and the LinkADRReq commands of its first downlink."""
        self.config["lora"] = {"frequencyBand": band}
        device = EndDevice(bytes.fromhex("00800000a0000801"), bytes.fromhex("70b3d57ed0000043"),
                           bytes.fromhex("5e1ab7e516a0d2a6abf7158809cf4f3c"))
        self.config["whitelist"]["devices"].append(
            {"deveui": device.text, "appkey": device.app_key.hex(), "device_profile_id": "MAC-103"})
        console = self.start_with_console()
        self.assertIn("Setting ['lora']['frequencySubBand'] not found in config, using sub-band 1", self.server.log())
        self.assertEqual(console.reply(
            'profile device add {"device_profile_id":"MAC-103","supports_class_b":false,"supports_class_c":false,'
            '"mac_version":"1.0.3","reg_params_revision":"B","supports_join":true,"max_eirp":30,'
            '"rf_region":"%s"}' % band), SUCCESS)
        gateway = self.forwarder(GATEWAY)

        accept = self.join(device, gateway, freq=freq, datr=datr)[4]
        # ChMask of channels 0-31, 32-63 and 64-71, then CFListType 1.
        self.assertEqual(accept.cf_list.hex(), "ff000000" "00000000" "0100" "0000000000" "01")
        uplink = self.uplink(device, gateway, b"up", freq=freq, datr=datr)
        _, frame = self.answer_to(device, gateway, uplink)
        masks = [(payload[1] | payload[2] << 8, payload[3] >> 4)
                 for cid, payload in lorawan.mac_commands(frame) if cid == LINK_ADR_REQ]
        # All 125 kHz channels off but channel 64 (ChMaskCntl 7), then 0-7.
        self.assertEqual(masks, [(0x0001, 7), (0x00FF, 0)], self.server.log())

    def test_us915_without_sub_band_enables_the_forwarders_sub_band(self):
        self.check_default_sub_band("US915", 902.3, "SF10BW125")

    def test_au915_without_sub_band_enables_the_forwarders_sub_band(self):
        self.check_default_sub_band("AU915", 915.2, "SF12BW125")

    def test_as923_default_answers_sf12_uplinks_in_rx1_at_dr2(self):
        # Downlink dwell time is on by default: no frame may last over
        # 400 ms, so an answer to an SF12 uplink goes at DR2 (SF10) or
        # faster. The join accept keeps the uplink's datarate.
        self.config["lora"] = {"frequencyBand": "AS923"}
        self.server.start()
        gateway = self.forwarder(GATEWAY)
        device = EndDevice(bytes.fromhex("00800000a0000701"), self.NETWORK_EUI, self.NETWORK_KEY)
        join_txpk = self.join(device, gateway, freq=AS923_CHANNEL, datr="SF11BW125")[3]
        self.assertEqual(join_txpk["datr"], "SF11BW125")
        # The accept is on the air for a second: RX1 of an uplink sent now
        # would overlap it on the one gateway.
        time.sleep(1.2)
        for number in range(3):
            uplink = self.uplink(device, gateway, bytes([number]), confirmed=True, freq=AS923_CHANNEL,
                                 datr="SF12BW125")
            txpk, frame = self.answer_to(device, gateway, uplink, window=1)
            self.assertTrue(frame.ack)
            self.assertEqual(txpk["freq"], AS923_CHANNEL)
            self.assertLessEqual(spreading_factor(txpk), 10, txpk)

    def test_as923_default_class_c_downlink_goes_at_dr2_on_923_2_mhz(self):
        self.config["lora"] = {"frequencyBand": "AS923"}
        device, gateway = self.joined_class_c_device(freq=AS923_CHANNEL)
        self.assertEqual(completed_lora_section(self.server.log())["rx2Datarate"], 2)
        harness.publish(self.broker.port, "lora/%s/down" % device.text,
                        json.dumps({"data": base64.b64encode(b"\x01\x02").decode(), "port": 3}))
        answer = gateway.pull_resp(30)
        self.assertIsNotNone(answer, "no class C downlink\n" + self.server.log())
        txpk = answer[1]
        self.assertEqual(txpk["twnd"], 4)
        self.assertEqual(txpk["freq"], AS923_CHANNEL)
        self.assertEqual(txpk["datr"], "SF10BW125")
        frame = device.session.open_downlink(harness.phy_of(txpk))
        self.assertTrue(frame.mic_ok)
        self.assertEqual((frame.port, frame.payload), (3, b"\x01\x02"))
        self.assertIsNone(self.mqtt.wait("lora/%s/packet_drop" % device.text, timeout=1), self.server.log())

if __name__ == "__main__":
    unittest.main()
