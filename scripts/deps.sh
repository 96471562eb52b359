# Sourced by the scripts here: makes sure the Debian packages they need are installed.
# As root it installs what is missing with apt-get; otherwise it prints the line to run.
vorrel_require_packages() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
    return
  fi
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  return 1
}

VORREL_BUILD_PACKAGES=(cmake make g++ libsqlite3-dev zlib1g-dev)
# The workflow engine of scripts/convert-archive (and of its tests); vorrel needs none.
VORREL_ARCHIVE_PACKAGES=(snakemake)
VORREL_TEST_PACKAGES=("${VORREL_BUILD_PACKAGES[@]}" googletest libgtest-dev libbenchmark-dev groff-base
                      "${VORREL_ARCHIVE_PACKAGES[@]}")
# clang with libc++; GoogleTest is then built from the sources of package googletest.
VORREL_LIBCXX_PACKAGES=("${VORREL_BUILD_PACKAGES[@]}" clang libc++-dev libc++abi-dev googletest groff-base
                        "${VORREL_ARCHIVE_PACKAGES[@]}")
