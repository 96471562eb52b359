#!/usr/bin/env bash
# Times whole conversions by vorrel and by the conversion floor, then runs the
# micro-benchmarks.
#
# Builds Release, writes random libraries with make-library (noisy float and
# whole-number intensities, for each size), and converts each library with every
# program in turn, RUNS rounds over (each round converts every library with every
# program), so that all see the same machine load. Prints medians of wall and CPU
# time, spectra and input megabytes per second, peak resident memory against input
# plus output size, and the ratios between the programs and between the sizes.
#
#   bench/run_benchmarks.sh [SCRATCH_DIR]
#
# Environment:
#   VORREL_BENCH_DIR     scratch directory for libraries and databases, if no
#                        argument is given (default: a new directory in $TMPDIR)
#   VORREL_BENCH_BUILD   build directory (default: build-bench in the checkout)
#   VORREL_BENCH_COUNTS  library sizes (default: "100000 1000000")
#   VORREL_BENCH_RUNS    runs per program and library (default: 5)
#   VORREL_BASELINE      another vorrel executable (an older build) timed in the
#                        same rounds, named "baseline" in the tables
#   VORREL_BENCH_MICRO   0 to skip the micro-benchmarks
# The run fails when a conversion ends with a status other than 0, when the floor's
# database holds anything other than vorrel's (the creation time and the LSID's path
# aside), or when a micro-benchmark reports an error.
#
# The default run takes about 40 minutes; VORREL_BENCH_COUNTS=100000
# VORREL_BENCH_RUNS=1 takes about 2.
# Libraries already in the scratch directory are reused; databases are removed
# after each run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORREL_BENCH_BUILD:-$root/build-bench}
counts=${VORREL_BENCH_COUNTS:-100000 1000000}
runs=${VORREL_BENCH_RUNS:-5}
scratch=${1:-${VORREL_BENCH_DIR:-}}
if [ -z "$scratch" ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorrel-bench.XXXXXX")
fi
mkdir -p "$scratch"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --parallel --target vorrel make-library conversion_floor measure \
  compare-databases vorrel_bench >/dev/null

declare -A programs=([vorrel]="$build/src/vorrel" [floor]="$build/bench/conversion_floor")
order=(vorrel floor)
if [ -n "${VORREL_BASELINE:-}" ]; then
  programs[baseline]=$VORREL_BASELINE
  order+=(baseline)
fi

echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "scratch: $scratch"

results="$scratch/results.tsv"
: >"$results"
libraries=()
for count in $counts; do
  for kind in noisy whole; do
    library="$scratch/library-$kind-$count.old"
    if [ ! -f "$library" ]; then
      flags=()
      [ "$kind" = whole ] && flags=(--whole-intensities)
      "$build/tools/make-library" --count "$count" --seed "$count" "${flags[@]}" "$library"
    fi
    libraries+=("$kind $count $library")
  done
done

# Rounds go over every library and program in turn, so that load that comes and goes
# on the machine falls on all of them alike.
for run in $(seq "$runs"); do
  for entry in "${libraries[@]}"; do
    read -r kind count library <<<"$entry"
    input=$(stat -c %s "$library")
    for name in "${order[@]}"; do
      # Names of one length, so that the LSIDs, which end in the path, differ in place
      # and the byte counts below compare like with like.
      tag=$(printf '%-8s' "$name" | tr ' ' _)
      db="$scratch/out-$tag.db"
      rm -f "$db" "$db-journal"
      read -r wall user sys rss status < <("$build/bench/measure" "${programs[$name]}" "$library" "$db")
      if [ "$status" != 0 ]; then
        echo "run_benchmarks.sh: $name ended with status $status on $kind $count" >&2
        exit 1
      fi
      output=$(stat -c %s "$db" 2>/dev/null || echo 0)
      differing=0
      if [ "$name" = vorrel ]; then
        kept=$db
      elif [ -f "$db" ]; then
        differing=$(cmp -l "$kept" "$db" 2>/dev/null | wc -l || true)
        # The floor is only a floor while it writes what vorrel writes.
        if [ "$name" = floor ] && ! "$build/tools/compare-databases" "$kept" "$db"; then
          echo "run_benchmarks.sh: the floor's database differs from vorrel's ($kind $count)" >&2
          exit 1
        fi
        rm -f "$db"
      fi
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$count" "$name" "$run" \
        "$wall" "$user" "$sys" "$rss" "$status" "$input" "$output" "$differing" >>"$results"
      echo "  round $run, $kind $count, $name: wall $wall s, cpu $user+$sys s, rss $rss KiB, status $status"
    done
    rm -f "$kept"
  done
done

# Medians per library and program, then the ratios.
median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
column() {  # kind count name field
  awk -F'\t' -v k="$1" -v c="$2" -v n="$3" -v f="$4" '$1 == k && $2 == c && $3 == n {print $f}' "$results"
}
cpu() { awk -F'\t' -v k="$1" -v c="$2" -v n="$3" '$1 == k && $2 == c && $3 == n {print $6 + $7}' "$results"; }
# Per round, CPU of program $3 over CPU of program $4: runs next to each other share the load.
paired() {
  paste <(cpu "$1" "$2" "$3") <(cpu "$1" "$2" "$4") | awk '{print $1 / $2}' | median
}
# Per round, vorrel's wall time (field 5) or CPU on the large library over the small one.
sizeRatio() {  # kind small large
  paste <(column "$1" "$3" vorrel 5) <(column "$1" "$2" vorrel 5) | awk '{print $1 / $2}' | median
}
sizeRatioCpu() {
  paste <(cpu "$1" "$3" vorrel) <(cpu "$1" "$2" vorrel) | awk '{print $1 / $2}' | median
}

echo
echo "Medians of $runs runs (CPU = user + system; MB = 10^6 bytes; RSS ratio = peak RSS / (input + output))"
echo
echo "| library | program | wall s | CPU s | spectra/s | input MB/s | peak RSS MB | RSS ratio | status |"
echo "|---|---|---|---|---|---|---|---|---|"
for entry in "${libraries[@]}"; do
  read -r kind count library <<<"$entry"
  for name in "${order[@]}"; do
    wall=$(column "$kind" "$count" "$name" 5 | median)
    cpuTime=$(cpu "$kind" "$count" "$name" | median)
    rss=$(column "$kind" "$count" "$name" 8 | median)
    input=$(column "$kind" "$count" "$name" 10 | head -1)
    output=$(column "$kind" "$count" "$name" 11 | median)
    status=$(column "$kind" "$count" "$name" 9 | sort -u | tr '\n' ' ')
    awk -v k="$kind" -v c="$count" -v n="$name" -v w="$wall" -v t="$cpuTime" -v r="$rss" \
      -v i="$input" -v o="$output" -v s="$status" 'BEGIN {
        printf "| %s %d | %s | %.2f | %.2f | %.0f | %.1f | %.0f | %.3f | %s|\n",
          k, c, n, w, t, c / w, i / 1e6 / w, r * 1024 / 1e6, r * 1024 / (i + o), s }'
  done
done

echo
echo "Ratios are medians over the rounds of the two figures taken in the same round."
echo "The last column is the largest number of bytes by which a program's database differed"
echo "from vorrel's of the same round (the creation time differs by the second, the LSID by"
echo "the program's name in the path)."
echo
echo "| library | CPU vorrel / floor | CPU baseline / vorrel | wall baseline / vorrel | bytes differing from vorrel's database |"
echo "|---|---|---|---|---|"
for entry in "${libraries[@]}"; do
  read -r kind count library <<<"$entry"
  floorRatio=$(paired "$kind" "$count" vorrel floor)
  baselineRatio=-
  wallRatio=-
  if [ -n "${VORREL_BASELINE:-}" ]; then
    baselineRatio=$(printf '%.2f' "$(paired "$kind" "$count" baseline vorrel)")
    wallRatio=$(paste <(column "$kind" "$count" baseline 5) <(column "$kind" "$count" vorrel 5) |
      awk '{print $1 / $2}' | median)
    wallRatio=$(printf '%.2f' "$wallRatio")
  fi
  differing=$(for name in "${order[@]}"; do
    [ "$name" = vorrel ] || echo "$name: $(column "$kind" "$count" "$name" 12 | sort -n | tail -1)"
  done | paste -sd' ')
  printf '| %s %s | %.3f | %s | %s | %s |\n' "$kind" "$count" "$floorRatio" "$baselineRatio" \
    "$wallRatio" "$differing"
done

set -- $counts
if [ $# -ge 2 ]; then
  small=$1
  large=${!#}
  echo
  echo "| library | vorrel wall $large / $small | vorrel CPU $large / $small |"
  echo "|---|---|---|"
  for kind in noisy whole; do
    printf '| %s | %.2f | %.2f |\n' "$kind" "$(sizeRatio "$kind" "$small" "$large")" \
      "$(sizeRatioCpu "$kind" "$small" "$large")"
  done
fi

if [ "${VORREL_BENCH_MICRO:-1}" != 0 ]; then
  echo
  # A benchmark that calls SkipWithError prints "ERROR OCCURRED" but leaves the exit
  # status 0; its JSON record says so.
  micro="$scratch/micro.json"
  "$build/bench/vorrel_bench" --benchmark_out="$micro" --benchmark_out_format=json
  if grep -q '"error_occurred": true' "$micro"; then
    echo "run_benchmarks.sh: a micro-benchmark reported an error (ERROR OCCURRED above)" >&2
    exit 1
  fi
fi
