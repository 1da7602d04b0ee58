# Debian 12 packages of the build. Sourced by the scripts.

# What the program needs: its build (the libraries, the virtual scanner, the
# program; file for CPack's Debian packages) and its run (fonts for the
# offscreen platform; xdg-open for the targets that hand a page on).
DRAVEX_PACKAGES=(
  build-essential cmake ninja-build pkg-config file
  libusb-1.0-0-dev libplist-dev
  libjpeg62-turbo-dev libpng-dev libtiff-dev zlib1g-dev liblcms2-dev libqpdf-dev
  qt6-base-dev fonts-dejavu-core xdg-utils
)

# What the tests add: GoogleTest and Google Benchmark, clang for the fuzzers,
# the independent readers of the output files, the X server with its window
# manager and outside tools, the programs the application hands pages to
# (OCR, printing, the desktop's), a locale maker, and the checkers of the
# installed files and packages.
DRAVEX_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  poppler-utils libtiff-tools qpdf libplist-utils xvfb xauth
  openbox xdotool x11-utils x11-apps libx11-dev
  libglib2.0-bin tesseract-ocr tesseract-ocr-eng tesseract-ocr-deu tesseract-ocr-fra
  cups cups-client cups-filters
  locales
  desktop-file-utils appstream lintian devscripts strace git
)

# Only for scripts/bench: the reference programs and libraries the benchmarks
# measure against. Never needed by the build or the tests.
DRAVEX_BENCH_PACKAGES=(imagemagick libleptonica-dev libjpeg-turbo-progs img2pdf)

# Installs what is missing of the packages named as arguments: with apt-get
# when run as root, else it prints the line to run as root and fails.
dravex_install_missing() {
  local missing=() p
  declare -A seen=()
  for p in "$@"; do
    [ -n "${seen[$p]:-}" ] && continue
    seen[$p]=1
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    return
  fi
  local sudo=
  command -v sudo >/dev/null 2>&1 && sudo="sudo "
  echo "Missing packages. Run this line as root, then this script again:" >&2
  echo "  ${sudo}apt-get update && ${sudo}apt-get install -y --no-install-recommends ${missing[*]}" >&2
  return 1
}

# The number of build jobs: DRAVEX_JOBS when set (a machine shared with
# others), else every core.
dravex_jobs() {
  local jobs=${DRAVEX_JOBS:-}
  case $jobs in
    '' | *[!0-9]* | 0) nproc ;;
    *) echo "$jobs" ;;
  esac
}

# Configures one tree and builds it, or the named targets of it:
# dravex_build <dir> [cmake options...] [-- targets...]
dravex_build() {
  local dir=$1 options=() targets=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  targets=("$@")
  cmake -S "$DRAVEX_TOP" -B "$dir" -G Ninja "${options[@]}" >/dev/null &&
    cmake --build "$dir" ${targets[@]:+--target "${targets[@]}"} -- -j"$(dravex_jobs)"
}
