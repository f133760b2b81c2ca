#!/usr/bin/env python3
"""A join storm after a power cut against the nimbra binary: devices ask to
join at random moments of a period, EU868 at SF12, each request heard by
gateway 0 first (the one that hears every device, so its air is booked solid)
and by one to three of the other gateways 0-50 ms later. The devices join
through the local join server, or through a join server of the script's own
that answers each request 0-6 s late (`--join-server late`; past 5.5 s the
answer comes too late) or never (`silent`). With `--stalls` the server is
held up (SIGSTOP) 0.55-0.95 s every 3-5 s, as a busy CPU or slow flash holds
a small gateway.

Every accept is judged as its device would: it counts when its gateway got it
before its air time, at RX1's or RX2's counter time, channel and datarate of
that gateway's reception, opened with the AppKey, and not overlapping another
frame on the same gateway's air. Prints the devices answered in RX1, in RX2
and not at all, the server's counters and its TOO-LATE lines.

    bench/join_storm.py --binary build/nimbra --seed 1 [--devices 120] [--seconds 60] [--gateways 4]
                        [--join-server local|late|silent] [--stalls]
"""

import argparse
import json
import os
import random
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "EndToEnd"))
import harness  # noqa: E402
import lorawan  # noqa: E402
from join_server import SILENT, JoinServer  # noqa: E402
from test_slow_join_server import DownlinkLog  # noqa: E402

JOIN_DELAY_US = 5000000
CHANNELS = (868.1, 868.3, 868.5)
DATR = "SF12BW125"
RX2 = (869.525, "SF12BW125")
JOIN_SERVER_EUI = bytes.fromhex("70b3d57ed00000aa")


def keep_alive(forwarders, stopping):
    """PULL_DATA every 5 s through each forwarder, as a forwarder keeps the
    server sending to it, until `stopping` is set."""
    while not stopping.wait(5):
        for forwarder in forwarders:
            forwarder.down.sendto(forwarder._datagram(harness.PULL_DATA), forwarder.downstream)


def stall_now_and_then(server, random_source, until, stalls):
    """Holds the server up 0.55-0.95 s every 3-5 s until `until`."""
    while time.monotonic() < until:
        time.sleep(random_source.uniform(3, 5))
        held = random_source.uniform(0.55, 0.95)
        os.kill(server.process.pid, signal.SIGSTOP)
        try:
            time.sleep(held)
        finally:
            os.kill(server.process.pid, signal.SIGCONT)
        stalls.append(held)


def accept_of(device, receptions, frames, taken):
    """The window (1 or 2) of the accept the device takes, or None: through a
    gateway that heard its request, at that gateway's RX1 or RX2 time,
    channel and datarate, before its air time, opened with the AppKey. The
    frame taken is added to `taken` (gateway index, frame index)."""
    for index, (tmst, freq) in receptions.items():
        forwarder, received = frames[index]
        for number, (arrived, txpk) in enumerate(received):
            for window, offset, channel in ((1, JOIN_DELAY_US, (freq, DATR)), (2, JOIN_DELAY_US + 1000000, RX2)):
                if txpk.get("tmst") != (tmst + offset) & 0xFFFFFFFF or (txpk["freq"], txpk["datr"]) != channel:
                    continue
                if arrived >= harness.air_start(forwarder, arrived, txpk):
                    continue
                if lorawan.JoinAccept(device.app_key, harness.phy_of(txpk)).mic_ok:
                    taken.add((index, number))
                    return window
    return None


def socket_drops(sockets):
    """The datagrams the kernel dropped for these sockets (a full receive
    queue), from /proc/net/udp."""
    ports = {sock.getsockname()[1] for sock in sockets}
    drops = 0
    with open("/proc/net/udp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) in ports:
                drops += int(fields[-1])
    return drops


def overlaps(frames):
    """Frames on one gateway's air at once (the gateway sends one of them)."""
    count = 0
    for forwarder, received in frames:
        spans = sorted((harness.air_start(forwarder, arrived, txpk), harness.air_end(forwarder, arrived, txpk))
                       for arrived, txpk in received)
        count += sum(1 for first, second in zip(spans, spans[1:]) if second[0] < first[1])
    return count


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default="build/nimbra")
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--devices", type=int, default=120)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--gateways", type=int, default=4)
    parser.add_argument("--join-server", choices=("local", "late", "silent"), default="local")
    parser.add_argument("--stalls", action="store_true")
    parser.add_argument("--log", help="file for the server's log (and FILE.frames for the frames the gateways got)")
    arguments = parser.parse_args()
    os.environ["NIMBRA_BINARY"] = os.path.abspath(arguments.binary)
    random_source = random.Random(arguments.seed)

    case = harness.EndToEndCase()
    case.setUp()
    try:
        join_server = None
        if arguments.join_server != "local":
            join_server = JoinServer()
            case.addCleanup(join_server.close)
            case.config["whitelist"] = {"enabled": False, "devices": []}
            case.config["network"]["joinServer"] = join_server.url
        console = case.start_with_console()
        forwarders = [case.forwarder(bytes.fromhex("00800000a00007%02x" % index),
                                     counter_start=1000000 + 600000000 * index)
                      for index in range(arguments.gateways)]
        for forwarder in forwarders:
            forwarder.stamp_arrivals()
        received = [DownlinkLog(forwarder) for forwarder in forwarders]
        stopping = threading.Event()
        threading.Thread(target=keep_alive, args=(forwarders, stopping), daemon=True).start()

        devices = []
        for number in range(arguments.devices):
            dev_eui = bytes.fromhex("00800000a008%04x" % number)
            if join_server is None:
                device = harness.EndDevice(dev_eui, case.NETWORK_EUI, case.NETWORK_KEY)
            else:
                device = harness.EndDevice(dev_eui, JOIN_SERVER_EUI, random_source.randbytes(16))
                join_server.keys[dev_eui] = device.app_key
                join_server.delays[dev_eui] = (random_source.uniform(0, 6) if arguments.join_server == "late"
                                               else SILENT)
            device.dev_nonce += 1
            others = random_source.sample(range(1, arguments.gateways), random_source.randint(1, 3))
            hearing = [(0, 0.0)] + sorted((index, random_source.uniform(0, 0.05)) for index in others)
            devices.append((random_source.uniform(0, arguments.seconds), device, random_source.choice(CHANNELS),
                            sorted(hearing, key=lambda heard: heard[1])))
        devices.sort(key=lambda planned: planned[0])

        started = time.monotonic()
        stalls = []
        if arguments.stalls:
            threading.Thread(target=stall_now_and_then, daemon=True,
                             args=(case.server, random.Random(arguments.seed + 1), started + arguments.seconds + 6,
                                   stalls)).start()
        sends = [(started + at + delay, index, device, freq)
                 for at, device, freq, hearing in devices for index, delay in hearing]
        sends.sort(key=lambda send: send[0])
        receptions = {device.dev_eui: {} for _, device, _, _ in devices}
        heard_at = {}
        for moment, index, device, freq in sends:
            time.sleep(max(0.0, moment - time.monotonic()))
            air_end = heard_at.setdefault(device.dev_eui, moment)
            forwarder = forwarders[index]
            tmst = forwarder.tmst(air_end)
            phy = lorawan.join_request(device.app_key, device.join_eui, device.dev_eui, device.dev_nonce)
            body = json.dumps({"rxpk": [harness.rxpk(phy, tmst, freq=freq, datr=DATR)]}).encode()
            forwarder.up.sendto(forwarder._datagram(harness.PUSH_DATA, body), forwarder.upstream)
            receptions[device.dev_eui][index] = (tmst, freq)
        # Every request's windows and its late verdicts are over.
        time.sleep(12)
        statistics = console.json("stats")
        dropped_by_sockets = socket_drops([forwarder.down for forwarder in forwarders])
        stopping.set()
        frames = [(forwarder, reader.stop()) for forwarder, reader in zip(forwarders, received)]
        taken = set()
        windows = [accept_of(device, receptions[device.dev_eui], frames, taken) for _, device, _, _ in devices]
        not_taken = [(index, txpk) for index, (_, sent) in enumerate(frames) for number, (_, txpk) in enumerate(sent)
                     if (index, number) not in taken]
        log = case.server.log()
        figures = {
            "devices": len(devices),
            "accepted_rx1": windows.count(1),
            "accepted_rx2": windows.count(2),
            "not_accepted": windows.count(None),
            "frames_sent": sum(len(sent) for _, sent in frames),
            "frames_overlapping_on_a_gateway": overlaps(frames),
            "frames_no_device_takes": ["gateway %d %s at %s %s %s" % (index, txpk.get("deveui"), txpk.get("tmst"),
                                                                     txpk["freq"], txpk["datr"])
                                       for index, txpk in not_taken],
            "frames_the_kernel_dropped_for_the_gateways": dropped_by_sockets,
            "frames_reaching_their_gateway_after_their_air_time": sum(
                1 for forwarder, sent in frames for arrived, txpk in sent
                if arrived >= harness.air_start(forwarder, arrived, txpk)),
            "stalls": len(stalls),
            "counters": {key: statistics[key] for key in (
                "tx_joins_1st_wnd", "tx_joins_2nd_wnd", "tx_joins_dropped", "rx_joins_too_late", "rx_join_dups")},
            "too_late_lines": log.count("|TOO-LATE|"),
            "no_gateway_free_lines": log.count("no gateway free for its accept"),
            "missed_rx1_lines": log.count("|TOO-LATE|Join Accept missed its window RX1"),
            "moved_to_rx2": log.count("|SCHED-TX|Join Accept missed its RX1 hand-over by"),
            "moved_to_rx2_through_another_gateway": log.count("moved to RX2, through GW:"),
        }
        case.server.stop()
        if arguments.log:
            with open(arguments.log, "w") as out:
                out.write(case.server.log())
            with open(arguments.log + ".frames", "w") as out:
                for index, (_, sent) in enumerate(frames):
                    for arrived, txpk in sent:
                        out.write("%d %.6f %s\n" % (index, arrived, json.dumps(txpk)))
    finally:
        case.doCleanups()
    print(json.dumps(figures, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
