# Sourced by the scripts here: makes sure the Debian packages they need are installed.
# As root it installs what is missing with apt-get, without the packages that those
# recommend (the tests need none of them: the one recommended package they use,
# chromium-sandbox, is asked for by name). apt-get's output goes to one log file,
# kept until the next install, so that it does not bury what the script prints; what
# is installed and how long it took are printed. Otherwise it prints the one line to
# run as root (a fresh Debian has no sudo) and fails.
VORREL_APT_LOG=/var/log/vorrel-apt.log
vorrel_require_packages() {
  local missing=()
  local package
  for package in "$@"; do
    [[ " ${missing[*]} " == *" $package "* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them as root with:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
  local started=$SECONDS
  echo "Installing ${missing[*]} with apt-get (its output: $VORREL_APT_LOG)" >&2
  if ! vorrel_apt_get update </dev/null >"$VORREL_APT_LOG" 2>&1; then
    vorrel_apt_failed
    return 1
  fi
  # apt-get's own count of what it adds, dependencies included.
  vorrel_apt_get install -s --no-install-recommends "${missing[@]}" 2>/dev/null |
    grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' >&2 || true
  if ! vorrel_apt_get install -y --no-install-recommends "${missing[@]}" </dev/null \
    >>"$VORREL_APT_LOG" 2>&1; then
    vorrel_apt_failed
    return 1
  fi
  local seconds=$((SECONDS - started))
  grep -E '^After this operation' "$VORREL_APT_LOG" >&2 || true
  printf 'Installed in %d min %02d s\n' $((seconds / 60)) $((seconds % 60)) >&2
}

vorrel_apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -q "$@"
}

vorrel_apt_failed() {
  tail -n 20 "$VORREL_APT_LOG" >&2
  echo "apt-get failed; its whole output is in $VORREL_APT_LOG" >&2
}

# The Snakemake on the PATH, Debian's or another (conda, a module, pip), must be at
# least the oldest that the workflow and its profiles were run with.
VORREL_SNAKEMAKE_MINIMUM=7.21

VORREL_BUILD_PACKAGES=(cmake make g++ libsqlite3-dev zlib1g-dev)
# The workflow engine of scripts/convert-archive (and of its tests); vorrel needs none.
VORREL_ARCHIVE_PACKAGES=(snakemake)
# A one-node SLURM cluster, which the tests of the cluster profile start themselves.
VORREL_CLUSTER_TEST_PACKAGES=(slurm-wlm munge)
# scripts/build-windows: mingw-w64 on POSIX threads, its zlib, and what makes SQLite's
# amalgamation from Debian's source package (dpkg-source; configure and make, tclsh).
VORREL_WINDOWS_BUILD_PACKAGES=(cmake make gcc g++-mingw-w64-x86-64 libz-mingw-w64-dev
                               dpkg-dev tcl zip groff-base)
# The Windows tests: GoogleTest's sources, and Wine to run the programs.
VORREL_WINDOWS_TEST_PACKAGES=(googletest wine wine64)
# The script tests are Python 3; the archive tests render the summary page in a
# real browser, with the setuid sandbox that it needs where user namespaces are not
# allowed, and read the order of a job's renames and syncs with strace; the Windows
# build is tested under Wine.
VORREL_BROWSER_PACKAGES=(chromium chromium-sandbox)
VORREL_TEST_PACKAGES=("${VORREL_BUILD_PACKAGES[@]}" python3 googletest libgtest-dev libbenchmark-dev
                      groff-base "${VORREL_ARCHIVE_PACKAGES[@]}" "${VORREL_BROWSER_PACKAGES[@]}" strace
                      "${VORREL_CLUSTER_TEST_PACKAGES[@]}" "${VORREL_WINDOWS_BUILD_PACKAGES[@]}"
                      "${VORREL_WINDOWS_TEST_PACKAGES[@]}")
# clang with libc++; GoogleTest is then built from the sources of package googletest.
VORREL_LIBCXX_PACKAGES=("${VORREL_BUILD_PACKAGES[@]}" clang libc++-dev libc++abi-dev googletest groff-base
                        "${VORREL_ARCHIVE_PACKAGES[@]}" "${VORREL_BROWSER_PACKAGES[@]}" strace
                        "${VORREL_CLUSTER_TEST_PACKAGES[@]}")
# All that .ci/run needs, asked for at once: the tests (the Windows build's among
# them), the libc++ build and the fuzzer.
VORREL_CI_PACKAGES=("${VORREL_TEST_PACKAGES[@]}" "${VORREL_LIBCXX_PACKAGES[@]}" clang libclang-rt-dev)
