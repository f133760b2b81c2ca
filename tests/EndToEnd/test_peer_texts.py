"""Texts from peers stay on one log line and read back to the peer's bytes: a
join server's answer to a join request with an error status or in a form
that is no join answer, and a packet forwarder's TX_ACK error. Each hostile text (a line
break that starts a forged line, ESC sequences, literal backslash sequences,
NUL, 10 KB) gives exactly one line, escaped."""

import http.server
import json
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

    def join_server_lines(self, cases, status, marker):
        """Sends one join request per case to a join server that answers with
        `status` and the case's body; the log lines holding `marker`."""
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
                                               and len(self.lines_with(marker)) > index, 30), self.server.log())
        return self.lines_with(marker)

    def test_join_server_error_bodies_are_one_escaped_line_each(self):
        marker = "POST failed CODE:500"
        lines = self.join_server_lines(JOIN_SERVER_BODIES, 500, marker)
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


if __name__ == "__main__":
    unittest.main()
