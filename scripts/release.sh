# Sourced by scripts/run and scripts/convert-archive after deps.sh: sets vorrel_bin to
# the folder that holds vorrel and vorrel-check. VORREL_BIN_DIR names a build to take
# as it is (the tests pass the build under test); otherwise build-release/ is
# configured when new and brought up to date.
vorrel_release_bin() {
  if [ -n "${VORREL_BIN_DIR:-}" ]; then
    vorrel_bin=$(cd "$VORREL_BIN_DIR" && pwd)
    return
  fi
  vorrel_require_packages "${VORREL_BUILD_PACKAGES[@]}"
  local build="$root/build-release"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORREL_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --parallel >/dev/null
  vorrel_bin="$build/src"
}
