# Sourced by the scripts here: makes sure the Debian packages they need are installed.
# As root it installs what is missing with apt-get, whose output goes to a log file
# so that it does not bury what the script prints; otherwise it prints the line to
# run as root (a fresh Debian has no sudo).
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
    local log
    log=$(mktemp "${TMPDIR:-/tmp}/vorrel-apt.XXXXXX")
    echo "Installing ${missing[*]} with apt-get (its output: $log)" >&2
    if ! { DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"; } </dev/null >"$log" 2>&1; then
      tail -n 20 "$log" >&2
      echo "apt-get failed; its whole output is in $log" >&2
      return 1
    fi
    rm -f "$log"
    return 0
  fi
  echo "Missing packages. Install them as root with:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  return 1
}

# The Snakemake on the PATH, Debian's or another (conda, a module, pip), must be at
# least the oldest that the workflow and its profiles were run with.
VORREL_SNAKEMAKE_MINIMUM=7.21
vorrel_require_snakemake() {
  local version
  if ! version=$(snakemake --version 2>/dev/null); then
    echo "snakemake --version failed: $(command -v snakemake) does not run" >&2
    return 1
  fi
  if [ "$(printf '%s\n' "$VORREL_SNAKEMAKE_MINIMUM" "$version" | sort -V | head -n 1)" != \
    "$VORREL_SNAKEMAKE_MINIMUM" ]; then
    echo "$(command -v snakemake) is Snakemake $version; the archive workflow needs" \
      "$VORREL_SNAKEMAKE_MINIMUM or later" >&2
    return 1
  fi
}

VORREL_BUILD_PACKAGES=(cmake make g++ libsqlite3-dev zlib1g-dev)
# The workflow engine of scripts/convert-archive (and of its tests); vorrel needs none.
VORREL_ARCHIVE_PACKAGES=(snakemake)
# A one-node SLURM cluster, which the tests of the cluster profile start themselves.
VORREL_CLUSTER_TEST_PACKAGES=(slurm-wlm munge)
# clang with libc++; GoogleTest is then built from the sources of package googletest.
VORREL_LIBCXX_PACKAGES=("${VORREL_BUILD_PACKAGES[@]}" clang libc++-dev libc++abi-dev googletest groff-base
                        "${VORREL_ARCHIVE_PACKAGES[@]}" chromium strace "${VORREL_CLUSTER_TEST_PACKAGES[@]}")
# scripts/build-windows: mingw-w64 on POSIX threads, its zlib, and what makes SQLite's
# amalgamation from Debian's source package (dpkg-source; configure and make, tclsh).
VORREL_WINDOWS_BUILD_PACKAGES=(cmake make gcc g++-mingw-w64-x86-64 libz-mingw-w64-dev
                               dpkg-dev tcl zip groff-base)
# The Windows tests: GoogleTest's sources, and Wine to run the programs.
VORREL_WINDOWS_TEST_PACKAGES=(googletest wine wine64)
# The archive tests render the summary page in a real browser and read the order
# of a job's renames and syncs with strace; the Windows build is tested under Wine.
VORREL_TEST_PACKAGES=("${VORREL_BUILD_PACKAGES[@]}" googletest libgtest-dev libbenchmark-dev groff-base
                      "${VORREL_ARCHIVE_PACKAGES[@]}" chromium strace "${VORREL_CLUSTER_TEST_PACKAGES[@]}"
                      "${VORREL_WINDOWS_BUILD_PACKAGES[@]}" "${VORREL_WINDOWS_TEST_PACKAGES[@]}")
