# SPDX-License-Identifier: Apache-2.0
# Shared by scripts/test, scripts/sandbox and scripts/package: dependencies and the build.
# Each script has its own build folder, so that the options of one never leak into another.

VIMO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Debian packages the build, the tests and the sandbox need.
VIMO_PACKAGES=(
  build-essential cmake pkg-config
  libssl-dev openssl libsqlite3-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon dbus-bin dbus-system-bus-common systemd
  dpkg-dev file lintian abigail-tools
  clang libclang-rt-14-dev libfuzzer-14-dev clang-format
)

# Installs the missing packages with apt-get. VIMO_SKIP_INSTALL=1 skips this on a machine
# that already has everything (or gets it another way).
vimo_install_dependencies() {
  [ "${VIMO_SKIP_INSTALL:-0}" = 1 ] && return 0
  local missing=()
  local pkg
  for pkg in "${VIMO_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "vimo is built on Debian 12. Missing Debian packages: ${missing[*]}" >&2
    echo "This machine has no apt-get: install their equivalents, then run again with VIMO_SKIP_INSTALL=1." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]} (VIMO_SKIP_INSTALL=1 skips this)"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Debian's build flags as CMake arguments, in VIMO_DEBIAN_FLAGS: stack protector,
# _FORTIFY_SOURCE and full RELRO with BIND_NOW (hardening=+all). For the package and the
# normal test build; the sanitizer and fuzz builds keep their own flags, because
# _FORTIFY_SOURCE needs optimisation and gets in the sanitizers' way.
vimo_debian_flags() {
  local get="env DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all} dpkg-buildflags --get"
  local cxxflags ldflags
  # In the source folder: the flags map its path away (-ffile-prefix-map).
  cxxflags="$(cd "$VIMO_ROOT" && $get CPPFLAGS) $(cd "$VIMO_ROOT" && $get CXXFLAGS)"
  ldflags=$(cd "$VIMO_ROOT" && $get LDFLAGS)
  VIMO_DEBIAN_FLAGS=(-DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags")
}

# vimo_build DIR [CMAKE ARGS...]: configure, then build incrementally (only
# $VIMO_BUILD_TARGETS when set).
vimo_build() {
  local dir=$1
  shift
  cmake -S "$VIMO_ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)" ${VIMO_BUILD_TARGETS:+--target $VIMO_BUILD_TARGETS}
}
