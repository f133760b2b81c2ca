#!/usr/bin/env bash
# Installs what is missing, builds nimbra and runs it on a local default
# configuration until Ctrl-C: EU868, packet forwarders on the loopback ports
# 1780/1782, application events on the local MQTT broker (a mosquitto of its
# own is started when nothing listens on 127.0.0.1:1883) and on UDP 1784, the
# database and everything else under ./run/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./scripts/install-deps.sh
./scripts/build.sh build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBRA_TESTS=OFF

run="$root/run"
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

broker_pid=""
cleanup() { if [ -n "$broker_pid" ]; then kill "$broker_pid" 2>/dev/null || true; fi; }
trap cleanup EXIT
if ! (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null; then
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' > "$run/mosquitto.conf"
  mosquitto -c "$run/mosquitto.conf" > "$run/mosquitto.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done
fi

# Fixed platform paths (/var/run, /etc, /sys/...) resolve under ./run/platform.
NIMBRA_PLATFORM_ROOT="$run/platform" ./build-run/nimbra -c "$config" --var-run "$run/var" "$@"
