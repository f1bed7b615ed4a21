#!/usr/bin/env bash
# The Debian package as a user meets it, on this machine (run as root, or
# with sudo): install it with apt, check that OpenNI's module list names its
# modules, start skelcastServer in a fresh folder with the installed demo
# configuration and no OPEN_NI_INSTALL_PATH (under Xvfb), read tracked joints
# with skelcastProbe, then remove the package and check the module list no
# longer names them. The package, and any package apt pulled in for it, is
# removed again however the test ends.
#   tests/package/install_test.sh dist/skelcast_<version>_<arch>.deb
set -euo pipefail
source "$(dirname "$0")/../../scripts/common.sh"

deb="$(realpath "${1:?usage: install_test.sh PACKAGE.deb}")"
modules_xml=/var/lib/ni/modules.xml
module_names=(libnimSkelcastSim.so)
contents="$(dpkg-deb -c "${deb}")"
if [[ "${contents}" == *libnimSkelcastTracker.so* ]]; then module_names+=(libnimSkelcastTracker.so); fi

if dpkg-query -W -f='${Status}' skelcast 2>/dev/null | grep -q 'ok installed'; then
  echo "install_test: skelcast is already installed here; not touching it" >&2
  exit 1
fi

# (start_xvfb sets its own exit trap, so it comes before ours, which ends it too.)
SKELCAST_XVFB_PID=""
[ -n "${DISPLAY:-}" ] || start_xvfb
work="$(mktemp -d)"
server_pid=""
installed_before="${work}/installed-before"
dpkg-query -W -f='${Package}\n' | sort >"${installed_before}"

cleanup() {
  local status=$?
  if [ -n "${server_pid}" ]; then kill "${server_pid}" 2>/dev/null || true; wait "${server_pid}" 2>/dev/null || true; fi
  if dpkg-query -W -f='${Status}' skelcast 2>/dev/null | grep -q 'installed'; then
    say "Removing the package (clean-up)"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq skelcast >/dev/null || true
  fi
  # What apt installed for the package goes too: the machine stays as it was.
  local added
  added="$(dpkg-query -W -f='${Package}\n' | sort | comm -13 "${installed_before}" - || true)"
  if [ -n "${added}" ]; then
    say "Removing what the package pulled in: ${added//$'\n'/ }"
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ${added} >/dev/null || true
  fi
  rm -rf "${work}"
  if [ -n "${SKELCAST_XVFB_PID}" ]; then kill "${SKELCAST_XVFB_PID}" 2>/dev/null || true; fi
  exit "${status}"
}
trap cleanup EXIT

fail() { echo "install_test: FAILED: $*" >&2; exit 1; }

say "Installing ${deb##*/}"
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${deb}" >/dev/null
for name in "${module_names[@]}"; do
  grep -q "${name}" "${modules_xml}" || fail "${modules_xml} does not name ${name} after installing"
done
for program in skelcastServer skelcastProbe; do
  command -v "${program}" >/dev/null || fail "${program} is not on PATH after installing"
done
[ -f /usr/share/skelcast/skelcastServer.xml ] || fail "no demo configuration in /usr/share/skelcast"

say "Running skelcastServer from a fresh folder with the installed demo configuration"
stage="${work}/stage"
mkdir -p "${stage}"
cp /usr/share/skelcast/skelcastServer.xml "${stage}/"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
printf '[Setting]\nHost=127.0.0.1\nPort=%s\n' "${port}" >"${stage}/skelcastServer.ini"
(cd "${stage}" && exec env -u OPEN_NI_INSTALL_PATH skelcastServer >"${work}/server.out" 2>"${work}/server.err") &
server_pid=$!

# The demo's first person walks in and is calibrated after about 5 s.
csv="${work}/joints.csv"
tracked=0
for attempt in $(seq 1 6); do
  if ! kill -0 "${server_pid}" 2>/dev/null; then
    cat "${work}/server.err" >&2
    fail "skelcastServer ended early"
  fi
  if skelcastProbe -q -d 5 -r 10 --csv "${csv}" "127.0.0.1:${port}" 2>"${work}/probe.err"; then
    # Column 2 is Head_POS.x: non-zero once user 1 is tracked.
    if awk -F, 'NR > 1 && $2 != 0 && $2 != "" { found = 1 } END { exit !found }' "${csv}"; then
      tracked=1
      break
    fi
  else
    sleep 1
  fi
done
[ "${tracked}" = 1 ] || { cat "${work}/server.err" "${work}/probe.err" >&2; fail "no tracked joints in the stream"; }
say "skelcastProbe read tracked joints ($(($(wc -l <"${csv}") - 1)) polls)"
kill "${server_pid}"
wait "${server_pid}" 2>/dev/null || true
server_pid=""

say "Removing the package"
as_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq skelcast >/dev/null
for name in "${module_names[@]}"; do
  if grep -q "${name}" "${modules_xml}"; then fail "${modules_xml} still names ${name} after removal"; fi
done
[ ! -e /usr/bin/skelcastServer ] || fail "/usr/bin/skelcastServer is still there after removal"
say "Package test passed: installed, served tracked joints, removed cleanly"
