"""A join server over HTTP on 127.0.0.1 for the tests: it knows the AppKeys
of the devices that join through it and grants their requests, late or
never when a test says so."""

import http.server
import json
import os
import threading

import lorawan

SILENT = None


class JoinServer:
    """A join server over HTTP on 127.0.0.1 that knows the AppKeys of the
    joining devices: it answers a join request with its join accept `delay`
    seconds after it came, or, with `delay` SILENT, never (it reads the
    request and holds the connection); `delays` (DevEUI: seconds) sets the
    delay of single devices. The empty request of start-up is answered at
    once."""

    def __init__(self):
        self.keys = {}
        self.delay = 0.0
        self.delays = {}
        self.closing = threading.Event()
        join_server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}")
                answer = join_server.answer(body)
                if answer is None:
                    self.close_connection = True
                    return
                text = json.dumps(answer).encode()
                try:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(text)))
                    self.end_headers()
                    self.wfile.write(text)
                except OSError:
                    # The exchange gave up and closed the connection.
                    self.close_connection = True

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/api/join" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, body):
        if "PHYPayload" not in body:
            return {}
        request = bytes.fromhex(body["PHYPayload"])
        dev_eui, dev_nonce = request[9:17][::-1], int.from_bytes(request[17:19], "little")
        delay = self.delays.get(dev_eui, self.delay)
        if delay is SILENT:
            self.closing.wait()
            return None
        if self.closing.wait(delay):
            return None
        app_key = self.keys[dev_eui]
        phy = lorawan.join_accept(app_key, os.urandom(3), b"\x00\x00\x00", int(body["DevAddr"], 16))
        nwk_skey, app_skey = lorawan.JoinAccept(app_key, phy).session_keys(app_key, dev_nonce)
        return {"Result": {"ResultCode": "Success"}, "PHYPayload": phy.hex(),
                "NwkSKey": {"AESKey": nwk_skey.hex()}, "AppSKey": {"AESKey": app_skey.hex()}}

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()
