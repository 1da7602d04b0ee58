# Debian 12 packages the build and the tests need. Sourced by the scripts.
DRAVEX_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libusb-1.0-0-dev libplist-dev libpng-dev
  clang libclang-rt-14-dev
  libjpeg62-turbo-dev libpng-dev libtiff-dev zlib1g-dev liblcms2-dev libqpdf-dev
  qt6-base-dev fonts-dejavu-core
  poppler-utils libtiff-tools qpdf libplist-utils xvfb xauth
  openbox xdotool x11-utils x11-apps libx11-dev
  xdg-utils libglib2.0-bin tesseract-ocr tesseract-ocr-eng tesseract-ocr-deu tesseract-ocr-fra
  cups cups-client cups-filters
  desktop-file-utils appstream lintian strace
)

# Only for scripts/bench: the reference programs and libraries the benchmarks
# measure against. Never needed by the build or the tests.
DRAVEX_BENCH_PACKAGES=(imagemagick libleptonica-dev libjpeg-turbo-progs img2pdf)

# Installs what is missing of the packages and of any named as arguments: with apt-get when run as root, else it prints the
# line to run and fails.
dravex_install_missing() {
  local missing=()
  local p
  for p in "${DRAVEX_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages. Run:"
    echo "  sudo apt-get install -y ${missing[*]}"
    return 1
  fi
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

# Configures and builds one tree: dravex_build <dir> [cmake options...]
dravex_build() {
  local dir=$1
  shift
  cmake -S "$DRAVEX_TOP" -B "$dir" -G Ninja "$@" >/dev/null &&
    cmake --build "$dir" -- -j"$(dravex_jobs)"
}
