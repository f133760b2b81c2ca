"""An application's downlink text, through MQTT and through the UDP
application port, is sent whole or refused whole: a text that is clean base64
(padded or not, or empty: a frame with its port and no payload) reaches the device as its
bytes; any other, and one of more bytes than a queued downlink carries, is
refused with a `down_dropped` event that names the reason (the sizes, for one
too long), and nothing of it is sent."""

import base64
import json
import socket
import unittest

import harness

OUTSIDE = "Unable parse 'data' as base64: a character outside the base64 alphabet"
PADDING = "Unable parse 'data' as base64: padding that does not end the text or does not complete its last group"

# The `data` member as JSON text, and the payload the device receives or the
# reason of the refusal.
DATA_TEXTS = [
    ("clean", '"AQID"', b"\x01\x02\x03", None),
    ("padded", '"AQI="', b"\x01\x02", None),
    ("unpadded", '"AQ"', b"\x01", None),
    ("empty", '""', b"", None),
    ("NUL inside", '"AQ\\u0000ID"', None, OUTSIDE),
    ("NUL first", '"\\u0000AQID"', None, OUTSIDE),
    ("padding inside", '"AQ=ID"', None, PADDING),
    ("padding short of the group", '"AQ="', None, PADDING),
    ("space", '"AQ ID"', None, OUTSIDE),
    ("not base64", '"!!!!"', None, OUTSIDE),
    ("no text", "12345", None, "Unable parse 'data' as base64: not a text"),
]


def too_long(size):
    """A clean text of `size` bytes, more than a queued downlink carries, and its refusal."""
    data = base64.b64encode((bytes(range(256)) * 41)[:size]).decode()
    return ("%d bytes" % size, '"%s"' % data, None,
            "Unable to queue 'data': %d bytes, at most 242 for a queued downlink" % size)


DATA_TEXTS += [too_long(size) for size in (243, 300, 10240)]

# Sent after the table: the next frame on the air must be this one.
LAST = ("last", '"/w=="', b"\xff", None)

PORT = 9


class DownlinkTextsTest(harness.EndToEndCase):

    def test_data_texts_on_mqtt_and_udp_are_sent_whole_or_refused_with_their_event(self):
        device, gateway = self.joined_class_c_device()
        topic = "lora/%s/down" % device.text
        application = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(application.close)
        routes = [
            ("MQTT", lambda payload: harness.publish(self.broker.port, topic, payload)),
            ("UDP", lambda payload: application.sendto((topic + " " + payload).encode(),
                                                       ("127.0.0.1", self.config["udp"]["appPortDown"]))),
        ]
        queued_topic = "lora/%s/down_queued" % device.text
        dropped_topic = "lora/%s/down_dropped" % device.text
        for route, send in routes:
            for name, data, payload, reason in DATA_TEXTS + [LAST]:
                case = "%s %s" % (route, name)
                queued = len(self.mqtt.received(queued_topic))
                dropped = len(self.mqtt.received(dropped_topic))
                send('{"data":%s,"port":%d}' % (data, PORT))
                if reason is not None:
                    events = self.mqtt.wait(dropped_topic, dropped + 1, 20)
                    self.assertIsNotNone(events, case + "\n" + self.server.log())
                    event = json.loads(events[-1][1])
                    self.assertEqual(event["error"], reason, case)
                    self.assertEqual(event["data"], json.loads(data), case)
                    self.assertEqual(len(self.mqtt.received(queued_topic)), queued, case)
                    continue
                events = self.mqtt.wait(queued_topic, queued + 1, 20)
                self.assertIsNotNone(events, case + "\n" + self.server.log())
                self.assertEqual(json.loads(events[-1][1])["data_size"], len(payload), case)
                # The frames of the refused texts before it never come: the
                # next frame on the air is this one's.
                answer = gateway.pull_resp(10)
                self.assertIsNotNone(answer, case + "\n" + self.server.log())
                frame = device.session.open_downlink(harness.phy_of(answer[1]))
                self.assertTrue(frame.mic_ok, case)
                self.assertEqual(frame.payload, payload, case)
                # An empty payload goes with its port all the same.
                self.assertEqual(frame.port, PORT, case)
                self.assertEqual(len(self.mqtt.received(dropped_topic)), dropped, case)


if __name__ == "__main__":
    unittest.main()
