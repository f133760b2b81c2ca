"""Texts from outside stay on one log line and read back to the sender's
bytes: a join server's answer to a join request with an error status or in a
form that is no join answer, a packet forwarder's TX_ACK error, PUSH_DATA body
(TRACE) and refused rxpk data, an application's downlink message through MQTT
and the UDP port (DEBUG), and a console line (TRACE). Each hostile text (a
line break that starts a forged line, ESC sequences, literal backslash
sequences, NUL, invalid UTF-8, 10 KB) gives exactly one line, escaped and
bounded."""

import http.server
import json
import socket
import struct
import threading
import unittest

import harness

JOIN_EUI = bytes.fromhex("70b3d57ed0000042")
APP_KEY = bytes.fromhex("c0fe7e1516a0d2a6abf7158809cf4f3c")
GATEWAY = bytes.fromhex("00800000a0000b01")
FORGED = "2026-01-01T00:00:00.000Z|ERROR|FORGED"

# A join server's error body and what the log shows of it between
# "POST failed CODE:500 BODY:[" and "]".
JOIN_SERVER_BODIES = [
    ("line break", b"busy\n" + FORGED.encode(), "busy\\x0a" + FORGED),
    ("carriage return", b"busy\r" + FORGED.encode(), "busy\\x0d" + FORGED),
    ("ESC sequences", b"\x1b[2J\x1b[31mred\x1b[0m", "\\x1b[2J\\x1b[31mred\\x1b[0m"),
    ("literal backslash sequences", b"\\x0aFAKE \\n \\\\", "\\\\x0aFAKE \\\\n \\\\\\\\"),
    ("NUL", b"a\x00b\x00", "a\\x00b\\x00"),
    ("non-ASCII and DEL", b"\xc3\xa4\xff\x7f", "\\xc3\\xa4\\xff\\x7f"),
    ("JSON with escapes, shown compact", b'{"error":"a\\u001bb\\nc\\\\"}', '{"error":"a\\\\u001bb\\\\nc\\\\\\\\"}'),
    ("10 KB with line breaks", (b"x" * 99 + b"\n") * 103, ("x" * 99 + "\\x0a") * 10 + "x" * 24 + "..."),
]

# A join server's answer with status 200 that is JSON but no join answer, and
# what the log shows of it between "Invalid response from Join Server [" and
# "]": compact, its escapes kept and its backslashes doubled.
JOIN_SERVER_FORMS = [
    ("escaped line break and ESC", b'{"error":"busy\\n' + FORGED.encode() + b'\\u001b"}',
     '{"error":"busy\\\\n' + FORGED + '\\\\u001b"}'),
    ("raw line breaks between members", b'{\n"a":1,\n"b":[2,\n3]}\n', '{"a":1,"b":[2,3]}'),
]

# A TX_ACK body and what the log shows of it after "|TX-ACK|ERROR: ".
TX_ACK_BODIES = [
    ("error with a line break", json.dumps({"txpk_ack": {"error": "LATE\n" + FORGED}}).encode(),
     "LATE\\x0a" + FORGED),
    ("error with ESC", json.dumps({"txpk_ack": {"error": "\x1b[2JLATE"}}).encode(), "\\x1b[2JLATE"),
    ("error with a literal escape sequence", json.dumps({"txpk_ack": {"error": "\\x0aFAKE"}}).encode(),
     "\\\\x0aFAKE"),
    ("error with a NUL", json.dumps({"txpk_ack": {"error": "A\x00B"}}).encode(), "A\\x00B"),
    ("10 KB error", json.dumps({"txpk_ack": {"error": "E" * 10240}}).encode(), "E" * 64 + "..."),
    ("body that is no JSON", b"\x1b]0;t\x07\nFAKE\\x0a", "unreadable body: \\x1b]0;t\\x07\\x0aFAKE\\\\x0a"),
    ("body cut by a NUL", b"AB\x00\nFAKE", "unreadable body: AB"),
]


# The most a log line shows of an application's message, a PUSH_DATA body or
# a console line before "...".
MESSAGE_LOG_LIMIT = 4096


def shown_cut(text):
    return text[:MESSAGE_LOG_LIMIT] + "..."


# An application's downlink message and what the log shows of it after
# "|DOWNLINK|Queue ".
DOWNLINK_MESSAGES = [
    ("line break", b'{"data":"AQID"}\n' + FORGED.encode(), '{"data":"AQID"}\\x0a' + FORGED),
    ("ESC sequences", b'{"data":"AQID","note":"\x1b[2J\x1b[31m"}', '{"data":"AQID","note":"\\x1b[2J\\x1b[31m"}'),
    ("literal backslash sequences", b'{"data":"AQID","note":"\\x0aFAKE \\u001b"}',
     '{"data":"AQID","note":"\\\\x0aFAKE \\\\u001b"}'),
    ("NUL", b'{"data":"AQID"}\x00' + FORGED.encode(), '{"data":"AQID"}\\x00' + FORGED),
    ("invalid UTF-8", b'{"data":"AQID","note":"\xc3\x28\xff"}', '{"data":"AQID","note":"\\xc3(\\xff"}'),
    ("10 KB", b'{"data":"AQID","note":"' + b"x" * 10240 + b'"}', shown_cut('{"data":"AQID","note":"' + "x" * 10240)),
]

# A console datagram (a comment line: nothing runs) and what the log shows of
# it between "line: '" and "' <length>".
CONSOLE_LINES = [
    ("line break", b"# busy\n" + FORGED.encode(), "# busy\\x0a" + FORGED),
    ("ESC sequences", b"# \x1b[2J\x1b[31mred", "# \\x1b[2J\\x1b[31mred"),
    ("literal backslash sequences", b"# \\x0aFAKE \\n", "# \\\\x0aFAKE \\\\n"),
    # The command text ends at its first zero byte.
    ("NUL", b"# a\x00\n" + FORGED.encode(), "# a"),
    ("invalid UTF-8", b"# \xc3\x28\xff", "# \\xc3(\\xff"),
    ("10 KB", b"# " + b"x" * 10240, shown_cut("# " + "x" * 10240)),
]

# A PUSH_DATA body and what the log shows of it after "|PUSH-DATA|".
PUSH_DATA_BODIES = [
    ("line break", b'{"stat":{},\n"' + FORGED.encode() + b'":1}', '{"stat":{},\\x0a"' + FORGED + '":1}'),
    ("escaped ESC", b'{"stat":{"desc":"\\u001b[2J"}}', '{"stat":{"desc":"\\\\u001b[2J"}}'),
    ("literal backslash sequences", b'{"stat":{"desc":"\\\\x0aFAKE"}}',
     '{"stat":{"desc":"\\\\\\\\x0aFAKE"}}'),
    # The body ends at its first zero byte.
    ("NUL", b'{"stat":{}}\x00\n' + FORGED.encode(), '{"stat":{}}'),
    ("invalid UTF-8", b'{"stat":{"desc":"\xc3\x28\xff"}}', '{"stat":{"desc":"\\xc3(\\xff"}}'),
    ("10 KB", b'{"stat":{"desc":"' + b"y" * 10240 + b'"}}', shown_cut('{"stat":{"desc":"' + "y" * 10240)),
]


class JoinServer:
    """An HTTP join server that answers every request with `status` and the
    next body of `bodies`, in order."""

    def __init__(self, bodies, status=500):
        answers = iter(bodies)
        self.requests = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(handler):
                handler.rfile.read(int(handler.headers.get("Content-Length", 0)))
                body = next(answers)
                self.requests += 1
                handler.send_response(status)
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)

            def log_message(handler, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return "http://127.0.0.1:%d/api/join" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class PeerTextsTest(harness.EndToEndCase):

    def lines_with(self, text):
        return [line for line in self.server.log().splitlines() if text in line]

    def join_server_lines(self, cases, status, marker, startup_lines=0):
        """Sends one join request per case to a join server that answers with
        `status` and the case's body; the log lines holding `marker`, of
        which the start-up request's answer gives the first `startup_lines`."""
        # The start-up request, whose answer is not read, takes the first
        # answer; each join request the next.
        join_server = JoinServer([b"start-up"] + [body for _, body, _ in cases], status)
        self.addCleanup(join_server.close)
        self.config["whitelist"] = {"enabled": False, "devices": []}
        self.config["network"]["joinServer"] = join_server.url()
        self.server.start()
        gateway = self.forwarder(GATEWAY)
        for index in range(len(cases)):
            dev_eui = bytes.fromhex("00800000a0000b%02x" % index)
            gateway.push([harness.rxpk(harness.lorawan.join_request(APP_KEY, JOIN_EUI, dev_eui, 1), gateway.tmst())])
            self.assertTrue(harness.wait_until(lambda: join_server.requests > index + 1
                                               and len(self.lines_with(marker)) > startup_lines + index, 30),
                            self.server.log())
        return self.lines_with(marker)

    def test_join_server_error_bodies_are_one_escaped_line_each(self):
        marker = "POST failed CODE:500"
        lines = self.join_server_lines(JOIN_SERVER_BODIES, 500, marker, startup_lines=1)
        # The start-up request's answer is logged too.
        self.assertEqual(len(lines), len(JOIN_SERVER_BODIES) + 1, "\n".join(lines))
        for (name, _, shown), line in zip(JOIN_SERVER_BODIES, lines[1:]):
            self.assertTrue(line.endswith("|ERROR|%s BODY:[%s]" % (marker, shown)), "%s: %s" % (name, line))
        self.assertEqual(self.lines_with("FORGED"), [line for line in lines if "FORGED" in line])

    def test_join_server_answers_in_no_join_form_are_one_escaped_line_each(self):
        marker = "Invalid response from Join Server"
        lines = self.join_server_lines(JOIN_SERVER_FORMS, 200, marker)
        self.assertEqual(len(lines), len(JOIN_SERVER_FORMS), "\n".join(lines))
        for (name, _, shown), line in zip(JOIN_SERVER_FORMS, lines):
            self.assertTrue(line.endswith("|WARNING|%s [%s]" % (marker, shown)), "%s: %s" % (name, line))
        # The answer's TRACE line shows it too, as escaped: no line is forged.
        self.assertEqual([line for line in self.server.log().splitlines() if line.startswith(FORGED)], [])

    def test_tx_ack_errors_are_one_escaped_line_each(self):
        self.server.start()
        gateway = self.forwarder(GATEWAY)
        marker = "GW:%s|TX-ACK|ERROR: " % harness.eui_text(GATEWAY)
        for index, (_, body, _) in enumerate(TX_ACK_BODIES):
            gateway.down.sendto(struct.pack(">BHB", harness.PROTOCOL_VERSION, index, harness.TX_ACK) + GATEWAY + body,
                                gateway.downstream)
            self.assertTrue(harness.wait_until(lambda: len(self.lines_with(marker)) > index, 30), self.server.log())
        lines = self.lines_with(marker)
        self.assertEqual(len(lines), len(TX_ACK_BODIES), "\n".join(lines))
        for (name, _, shown), line in zip(TX_ACK_BODIES, lines):
            self.assertTrue(line.endswith("|WARNING|" + marker + shown), "%s: %s" % (name, line))
        self.assertEqual(self.lines_with("FORGED"), [line for line in lines if "FORGED" in line])
        self.assertEqual(self.lines_with("FAKE"), [line for line in lines if "FAKE" in line])

    def sent_lines(self, cases, send, marker):
        """Sends each case's bytes with `send` and waits for its line holding
        `marker`; those lines."""
        before = len(self.lines_with(marker))
        for index, (_, sent, _) in enumerate(cases):
            send(sent)
            self.assertTrue(harness.wait_until(lambda: len(self.lines_with(marker)) > before + index, 30),
                            self.server.log())
        return self.lines_with(marker)[before:]

    def assert_no_forged_line(self):
        self.assertEqual([line for line in self.server.log().splitlines() if line.startswith(FORGED)], [])

    def test_application_downlinks_are_one_escaped_line_each(self):
        console = self.start_with_console()
        dev_eui = "00800000a0000c01"
        self.add_session(console, dev_eui, 0x26000c01, bytes(range(16)), bytes(range(16, 32)))
        topic = "lora/%s/down" % dev_eui
        marker = "|DEBUG|ED:%s|DOWNLINK|Queue " % harness.eui_text(bytes.fromhex(dev_eui))
        application = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(application.close)
        routes = [
            ("MQTT", lambda payload: harness.publish(self.broker.port, topic, payload)),
            ("UDP", lambda payload: application.sendto(topic.encode() + b" " + payload,
                                                       ("127.0.0.1", self.config["udp"]["appPortDown"]))),
        ]
        for route, send in routes:
            lines = self.sent_lines(DOWNLINK_MESSAGES, send, marker)
            self.assertEqual(len(lines), len(DOWNLINK_MESSAGES), "\n".join(lines))
            for (name, _, shown), line in zip(DOWNLINK_MESSAGES, lines):
                self.assertTrue(line.endswith(marker + shown), "%s %s: %s" % (route, name, line))
        self.assert_no_forged_line()

    def test_console_lines_are_one_escaped_line_each(self):
        console = self.start_with_console()
        marker = "|TRACE|line: '"
        lines = self.sent_lines(CONSOLE_LINES, lambda line: console.socket.sendto(line, console.address), marker)
        self.assertEqual(len(lines), len(CONSOLE_LINES), "\n".join(lines))
        for (name, sent, shown), line in zip(CONSOLE_LINES, lines):
            length = len(sent.split(b"\x00")[0])
            self.assertTrue(line.endswith("%s%s' %d" % (marker, shown, length)), "%s: %s" % (name, line))
        self.assert_no_forged_line()

    def test_push_data_bodies_and_refused_data_are_one_escaped_line_each(self):
        self.server.start()
        gateway = self.forwarder(GATEWAY)
        marker = "|TRACE|GW:%s|PUSH-DATA|" % harness.eui_text(GATEWAY)
        lines = self.sent_lines(PUSH_DATA_BODIES, gateway.push_body, marker)
        self.assertEqual(len(lines), len(PUSH_DATA_BODIES), "\n".join(lines))
        for (name, _, shown), line in zip(PUSH_DATA_BODIES, lines):
            self.assertTrue(line.endswith(marker + shown), "%s: %s" % (name, line))

        # Frame data that is refused is shown in the rejection, escaped too.
        reception = harness.rxpk(b"\x40" * 12, gateway.tmst())
        reception["data"] = "AQ\n" + FORGED
        gateway.push([reception])
        refused = "|WARNING|Message rejected - Data invalid :AQ\\x0a" + FORGED
        self.assertTrue(harness.wait_until(lambda: self.lines_with(refused), 30), self.server.log())
        self.assertTrue(self.lines_with(refused)[0].endswith(refused), self.lines_with(refused))
        self.assert_no_forged_line()


if __name__ == "__main__":
    unittest.main()
