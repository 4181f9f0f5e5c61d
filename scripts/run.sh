#!/usr/bin/env bash
# Installs what is missing, builds the client, starts the demo servers and runs the client
# against the demo world. On a display it runs there until you quit (Escape or the close
# button). With no display it starts its own Xvfb, walks a little over the debug port,
# saves a colour screenshot as PNG, prints its path and quits the client cleanly.
# Ctrl-C stops everything this script started, by process id.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > build.configure.log 2>&1 ||
  { cat build.configure.log; exit 1; }
cmake --build build -j "$(nproc)" --target linux_client game_shaders

# The client keeps its chunk cache beside the executable: give it a directory of its own.
run_dir=$root/build/run
mkdir -p "$run_dir"
cp build/linux_client build/mesh_vertex.spv build/mesh_pixel.spv "$run_dir/"
work=$(mktemp -d /tmp/game-run-XXXXXX)

pids=()
stop_all() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'echo; echo "stopping"; exit 130' INT TERM

wait_for_line() { # file, text, seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

/usr/bin/python3 tools/demo/demo_servers.py --env-file "$work/servers.env" > "$work/servers.log" 2>&1 &
pids+=($!)
if ! wait_for_line "$work/servers.log" '^ready' 30; then
  cat "$work/servers.log"; echo "the demo servers did not start"; exit 1
fi
# shellcheck disable=SC1091
set -a; . "$work/servers.env"; set +a
echo "demo servers up: game $GAME_SERVER, content $CONTENT_URL"

obd_port=1962
client_args=("--server-url=$GAME_SERVER" "--obd-port=$obd_port")

if [ -n "${DISPLAY:-}" ]; then
  echo "starting the client on $DISPLAY (Escape or the close button quits)"
  (cd "$run_dir" && exec ./linux_client "${client_args[@]}") &
  pids+=($!)
  status=0
  wait "${pids[-1]}" || status=$?
  echo "client exited with status $status"
  exit "$status"
fi

# No display: a private Xvfb with its own cookie on a free display number.
display=""
for n in $(seq 90 190); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free display number"; exit 1; }
touch "$work/xauth"
xauth -q -f "$work/xauth" add "$display" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
Xvfb "$display" -screen 0 1920x1080x24 -auth "$work/xauth" -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display XAUTHORITY=$work/xauth XDG_RUNTIME_DIR=$work
export VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.json
for _ in $(seq 100); do
  xprop -root > /dev/null 2>&1 && break
  sleep 0.1
done
echo "no display: started Xvfb on $display"

(cd "$run_dir" && exec ./linux_client "${client_args[@]}") > "$work/client.log" 2>&1 &
client_pid=$!
pids+=("$client_pid")
if ! wait_for_line "$work/client.log" 'vulkan renderer initialized' 60; then
  cat "$work/client.log"; echo "the client did not start"; exit 1
fi
echo "client running; a short walk over the debug port"

shots=$root/build/screenshots
mkdir -p "$shots"
obd=(/usr/bin/python3 tools/peers/obd_client.py --port "$obd_port" --out-dir "$shots")
"${obd[@]}" "query camera" "input key w down" "wait 0.8" "input key w up" \
  "input mouse 60 0" "input key d down" "wait 0.4" "input key d up" "wait 0.2" \
  "query camera" "query renderer screenshot color" | tee "$work/obd.log"
png=$(sed -n 's/^saved //p' "$work/obd.log" | tail -1)

# Quit as a user would: Escape held in the client's window.
window=""
for _ in $(seq 50); do
  window=$(xdotool search --name '^game$' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
xdotool windowfocus --sync "$window" keydown Escape
status=0
for _ in $(seq 300); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$client_pid" 2>/dev/null; then
  echo "the client did not quit on Escape; stopping it"
  kill -KILL "$client_pid" 2>/dev/null || true
fi
wait "$client_pid" || status=$?
xdotool keyup Escape 2>/dev/null || true
tail -1 "$work/client.log"
echo "client exited with status $status"
[ -n "$png" ] && echo "screenshot: $png"
exit "$status"
