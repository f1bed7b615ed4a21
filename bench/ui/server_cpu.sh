#!/usr/bin/env bash
# CPU use of the whole skelcastServer. Prints the server's CPU time per second
# of wall time (100 % = one core fully busy), per thread, and, when this script
# started the X server, Xvfb's.
#
#   bench/ui/server_cpu.sh [build-dir] [seconds] [case]    (defaults: build, 20, tracking)
#
# Cases:
#   tracking  the simulated sensor's demo scene at 30 frames per second (window
#             drawing every frame) while skelcastProbe polls the channels at 30 Hz
#   starting  OpenNI still starting (skelcastServer.xml is a FIFO nobody writes):
#             the window shows "waiting for tracker ..."
#   error     start-up failed (skelcastServer.xml is not XML): the error box is
#             open over the waiting window
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"
build="$(cd "${1:-${SKELCAST_ROOT}/build}" && pwd)"
seconds="${2:-20}"
case_name="${3:-tracking}"
case "${case_name}" in tracking|starting|error) ;; *) echo "unknown case: ${case_name}" >&2; exit 2 ;; esac

xvfb_pid=""
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  start_xvfb
  xvfb_pid="${SKELCAST_XVFB_PID}"
fi

run_dir="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "${server_pid}" ] && kill "${server_pid}" 2>/dev/null || true
  rm -rf "${run_dir}"
  [ -n "${xvfb_pid}" ] && kill "${xvfb_pid}" 2>/dev/null || true
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '[Setting]\nPort=%s\nSmoothing=0.1\n' "${port}" > "${run_dir}/skelcastServer.ini"
case "${case_name}" in
  tracking) cp "${SKELCAST_ROOT}/demo/skelcastServer.xml" "${run_dir}/skelcastServer.xml" ;;
  starting) mkfifo "${run_dir}/skelcastServer.xml" ;;
  error) echo "not XML" > "${run_dir}/skelcastServer.xml" ;;
esac

# CPU seconds (user + system) used so far by a process, all threads.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

# "thread-id name cpu-seconds" for every thread of a process.
thread_seconds() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v hz="$(getconf CLK_TCK)" -v tid="${task##*/}" '{
      match($0, /\(.*\)/); name = substr($0, RSTART + 1, RLENGTH - 2); gsub(/ /, "_", name)
      rest = substr($0, RSTART + RLENGTH + 1); split(rest, f, " ")
      print tid, name, (f[12] + f[13]) / hz }' "${task}/stat" 2>/dev/null || true
  done
}

cd "${run_dir}"
OPEN_NI_INSTALL_PATH="${build}/openni" "${build}/bin/skelcastServer" >server.out 2>server.err &
server_pid=$!
say "skelcastServer (pid ${server_pid}) on port ${port}; letting the tracker start"
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/${port}") 2>/dev/null && break
  sleep 0.1
done
probe_pid=""
if [ "${case_name}" = tracking ]; then
  sleep 3  # past start-up: users detected, calibrated and tracked
  "${build}/bin/skelcastProbe" -q -r 30 -d "${seconds}" -c /dev/null "localhost:${port}" &
  probe_pid=$!
  sleep 1  # connected and polling
else
  sleep 3  # window shown (and the error box open)
fi
thread_seconds "${server_pid}" >threads0; s0=$(cpu_seconds "${server_pid}"); x0=0; [ -n "${xvfb_pid}" ] && x0=$(cpu_seconds "${xvfb_pid}")
t0=$(date +%s.%N)
sleep $((seconds - 2))
thread_seconds "${server_pid}" >threads1; s1=$(cpu_seconds "${server_pid}"); x1=0; [ -n "${xvfb_pid}" ] && x1=$(cpu_seconds "${xvfb_pid}")
t1=$(date +%s.%N)
if [ -n "${probe_pid}" ]; then
  wait "${probe_pid}" || { echo "skelcastProbe failed (status $?)" >&2; exit 1; }
fi
kill -0 "${server_pid}" 2>/dev/null || { echo "skelcastServer ended early:" >&2; cat server.err >&2; exit 1; }

echo "case: ${case_name}"
awk -v s0="$s0" -v s1="$s1" -v x0="$x0" -v x1="$x1" -v t0="$t0" -v t1="$t1" -v xv="${xvfb_pid}" 'BEGIN {
  wall = t1 - t0
  printf "wall time measured: %.1f s\n", wall
  printf "skelcastServer CPU: %.1f %% of one core (%.2f CPU s)\n", 100 * (s1 - s0) / wall, s1 - s0
  if (xv != "") printf "Xvfb CPU:           %.1f %% of one core\n", 100 * (x1 - x0) / wall
}'
echo "per thread (id name: % of one core; threads under 0.5 % left out):"
awk -v t0="$t0" -v t1="$t1" 'NR == FNR { before[$1] = $3; next }
  { used = 100 * ($3 - before[$1]) / (t1 - t0); if (used >= 0.5) printf "  %s %s: %.1f %%\n", $1, $2, used }' threads0 threads1
