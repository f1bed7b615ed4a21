# Shared by scripts/demo and scripts/test: package installation, the build,
# and a virtual display. Sourced, not run.

SKELCAST_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

say() { printf '==> %s\n' "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the named Debian packages that are not installed yet.
install_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    say "Debian packages: all ${#} present"
    return 0
  fi
  say "Installing Debian packages: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building and running skelcastServer with the simulated sensor needs.
# (fluid: FLTK's CMake package refers to it, although nothing here uses it.)
RUNTIME_PACKAGES=(
  cmake make g++ pkg-config
  libopenni-dev openni-utils
  libfltk1.3-dev fluid libgl-dev libglu1-mesa-dev libgl1-mesa-dri
  libsimpleini-dev libicu-dev libpng-dev zlib1g-dev libtinyxml-dev
  liblo-dev
  xvfb xauth x11-utils
)

# Starts Xvfb on a display number it picks itself (so parallel runs never
# share one) and exports DISPLAY; it is stopped when the calling script exits.
# -noreset: by default Xvfb resets whenever its last client disconnects (our
# own xdpyinfo probe is the first), and a client connecting during the reset
# is refused with "Can't open display".
start_xvfb() {
  local number_file
  number_file="$(mktemp)"
  Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset >"${number_file}" 2>/dev/null &
  SKELCAST_XVFB_PID=$!
  trap 'kill "${SKELCAST_XVFB_PID}" 2>/dev/null || true' EXIT
  local i
  for i in $(seq 1 100); do
    if [ -s "${number_file}" ]; then
      export DISPLAY=":$(head -n 1 "${number_file}")"
      if xdpyinfo >/dev/null 2>&1; then
        rm -f "${number_file}"
        return 0
      fi
    fi
    kill -0 "${SKELCAST_XVFB_PID}" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "${number_file}"
  echo "Xvfb did not start" >&2
  return 1
}

# configure_and_build BUILD_DIR [cmake options...] -- [targets...]
configure_and_build() {
  local dir="$1"; shift
  local opts=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  say "Configuring ${dir} ${opts[*]}"
  cmake -S "${SKELCAST_ROOT}" -B "${SKELCAST_ROOT}/${dir}" "${opts[@]}" >/dev/null
  say "Building ${dir} ${targets[*]:-(all)}"
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "${SKELCAST_ROOT}/${dir}" -j "$(nproc)" --target "${targets[@]}"
  else
    cmake --build "${SKELCAST_ROOT}/${dir}" -j "$(nproc)"
  fi
}
