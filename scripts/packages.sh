# Debian packages the panel needs, by use. Sourced by scripts/run and scripts/test.
TARVO_BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config ca-certificates tzdata
  libboost-dev libsoci-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libssl-dev
  libcurl4-openssl-dev zlib1g-dev libzip-dev libarchive-dev libpcre2-dev libicu-dev
  libgumbo-dev libkainjow-mustache-dev libsqlite3-dev libpq-dev
)
TARVO_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev postgresql python3 openssl wireguard-tools
  util-linux
)

# ensure_packages NAME...: installs the named packages that are not installed yet.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends \
      "${missing[@]}"
  fi
}
