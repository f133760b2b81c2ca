#!/usr/bin/env bash
# Installs what is missing, builds nimbra and runs it on a local default
# configuration until Ctrl-C (or SIGINT or SIGTERM to this script): EU868,
# packet forwarders on the loopback ports 1780/1782, application events on the
# local MQTT broker (a mosquitto of its own is started when nothing listens at
# the configured port on 127.0.0.1) and on UDP 1784, the database and
# everything else under ./run/. On its way out it stops nimbra and the broker
# it started, and ends with nimbra's exit status.
#
# Environment: NIMBRA_RUN_DIR, the folder in place of ./run/; NIMBRA_BINARY, a
# nimbra already built (nothing is then installed or built).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
run=${NIMBRA_RUN_DIR:-$root/run}
binary=${NIMBRA_BINARY:-}

# --help and --version need no configuration and no broker, nor a fresh build
# when one exists.
usage=0
for argument in "$@"; do
  case "$argument" in -help|--help|--version) usage=1 ;; esac
done
if [ -z "$binary" ] && [ "$usage" -eq 1 ] && [ -x build-run/nimbra ]; then binary=$root/build-run/nimbra; fi
if [ -z "$binary" ]; then
  ./scripts/install-deps.sh
  ./scripts/build.sh build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_TESTS=OFF
  binary=$root/build-run/nimbra
fi
[ "$usage" -eq 0 ] || exec "$binary" "$@"

mkdir -p "$run/platform" "$run/var"
config="$run/nimbra.conf"
if [ ! -f "$config" ]; then
  # A network key of this installation's own, made once.
  key=$(openssl rand -hex 16)
  cat > "$config" <<CONF
{
  "db": "$run/nimbra.db",
  "log": { "console": true, "syslog": false, "level": 30 },
  "network": { "name": "nimbra-local-network", "key": "$key" },
  "lora": { "frequencyBand": "EU868" },
  "udp": { "upstreamPort": 1780, "downstreamPort": 1782, "appPortUp": 1784, "appPortDown": 1786 },
  "mqtt": { "enabled": true, "host": "127.0.0.1", "port": 1883 },
  "whitelist": { "enabled": true, "devices": [] }
}
CONF
  chmod 600 "$config"
fi

# The broker port when nimbra uses MQTT on this machine, else nothing. A file
# that is no plain JSON (nimbra also takes comments) counts as the default.
broker_port=$(python3 - "$config" <<'PY' 2>/dev/null || echo 1883
import json, sys
mqtt = json.load(open(sys.argv[1])).get("mqtt", {})
if mqtt.get("enabled") is True and mqtt.get("host", "127.0.0.1") in ("127.0.0.1", "localhost"):
    print(mqtt.get("port", 1883))
PY
)

broker_pid=""
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$broker_pid" ]; then
    kill -TERM "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
  fi
}
# A signal to this script alone stops nimbra, which then closes in order; the
# wait below sees it end. Before nimbra runs, the script just ends.
interrupted=0
stop() {
  if [ -z "$server_pid" ]; then exit 130; fi
  interrupted=1
  kill -TERM "$server_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap stop INT TERM

if [ -n "$broker_port" ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$broker_port") 2>/dev/null; then
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" > "$run/mosquitto.conf"
  mosquitto -c "$run/mosquitto.conf" > "$run/mosquitto.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$broker_port") 2>/dev/null && break; sleep 0.1; done
fi

# Fixed platform paths (/var/run, /etc, /sys/...) resolve under $run/platform.
# Standard input stays the terminal's: it is nimbra's console.
NIMBRA_PLATFORM_ROOT="$run/platform" "$binary" -c "$config" --var-run "$run/var" "$@" <&0 &
server_pid=$!
# A trapped signal ends `wait` early (status above 128) and runs `stop`; then
# wait again for nimbra's own status. A second wait for a nimbra already
# reported gives 127, which is not its status.
status=""
while :; do
  interrupted=0
  wait "$server_pid" 2>/dev/null && code=0 || code=$?
  if [ -z "$status" ] || [ "$code" -ne 127 ]; then status=$code; fi
  [ "$interrupted" -eq 1 ] || break
done
server_pid=""
exit "$status"
