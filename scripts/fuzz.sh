#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The libFuzzer targets (exports, camera), built with clang in BUILD
# (default build-fuzz; needs clang and libclang-rt-14-dev). Two modes:
#
#   scripts/fuzz.sh ci [BUILD]
#       What the test command runs, the same way on every machine: each
#       target's replay driver runs the hand-made inputs and the kept corpus
#       (fuzz/corpus/TARGET), then a fixed count of inputs derived from them
#       by its fixed-seed generator (seed 1; KAMVIO_FUZZ_RUNS_TARGET, defaults
#       below). No coverage feedback steers it, so the inputs are the same
#       everywhere, and so is the verdict. The driver is the fuzz build's,
#       under AddressSanitizer and UBSan.
#
#   scripts/fuzz.sh explore [SECONDS] [BUILD]
#       Random exploration (default 300 s per target), a new seed each run,
#       from the kept corpus and what earlier explorations found
#       (BUILD/corpus/TARGET, kept between runs, never the repository's).
#       Run it before stopping when the protocol or camera code changed.
#
# Either mode fails on a finding and prints how to replay it: in ci mode
# the driver names the kept or derived input; in explore mode the file left
# in BUILD/findings/TARGET/ (crash-…, or timeout-… for an input that ran
# 30 s). Fix the fault, then add the input to fuzz/corpus/TARGET (named by
# its sha1sum, as the fuzzer names inputs) so that ci mode replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
case "$mode" in
  ci)
    build=$(realpath -m "${2:-$root/build-fuzz}")
    ;;
  explore)
    seconds=${2:-300}
    [[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: SECONDS must be a positive whole number, not '$seconds'" >&2; exit 2; }
    build=$(realpath -m "${3:-$root/build-fuzz}")
    ;;
  *)
    echo "usage: $0 ci [BUILD] | explore [SECONDS] [BUILD]" >&2
    exit 2
    ;;
esac
jobs=${KAMVIO_JOBS:-2}
# Derived inputs of the ci run per target: about 40 s and 20 s here.
declare -A ci_runs=([exports]=${KAMVIO_FUZZ_RUNS_EXPORTS:-20000} [camera]=${KAMVIO_FUZZ_RUNS_CAMERA:-20000})

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DKAMVIO_FUZZ=ON -DKAMVIO_BUILD_BENCH=OFF \
  -DKAMVIO_BUILD_CLI=OFF -DKAMVIO_WERROR="${KAMVIO_WERROR:-ON}" >/dev/null
if [ "$mode" = ci ]; then
  cmake --build "$build" -j"$jobs" --target fuzz_replay_exports fuzz_replay_camera
else
  cmake --build "$build" -j"$jobs" --target exports_fuzz camera_fuzz fuzz_replay_exports fuzz_replay_camera
fi

# -timeout: an input that takes this long counts as a finding (a hang).
common=(-timeout=30 -rss_limit_mb=2048 -print_final_stats=1)

# report TARGET LOG FINDINGS SINCE: the fuzzer's report and each input it
# left in FINDINGS after the file SINCE was made.
report() {
  echo "$1: FINDING. The fuzzer's report (end of $2):"
  tail -n 40 "$2"
  find "$3" -type f -newer "$4" | LC_ALL=C sort | while read -r f; do
    echo "$1: input left at $f (replay: $build/fuzz/fuzz_replay_$1 $f)"
  done
}

status=0
for target in exports camera; do
  kept=$root/fuzz/corpus/$target
  log=$build/fuzz-$target.log
  since=$build/fuzz-$target.start
  touch "$since"
  if [ "$mode" = ci ]; then
    runs=${ci_runs[$target]}
    echo "$target: the kept corpus, then $runs inputs derived from it with seed 1 (log: $log)"
    if "$build/fuzz/fuzz_replay_$target" --corpus "$kept" --seed 1 --count "$runs" >"$log" 2>&1; then
      tail -n 1 "$log"
    else
      status=1
      echo "$target: FINDING. The end of $log:"
      tail -n 40 "$log"
      echo "$target: a kept input replays alone with $build/fuzz/fuzz_replay_$target FILE; derived input N" \
        "is written to FILE by $build/fuzz/fuzz_replay_$target --corpus $kept --seed 1 --dump N FILE"
    fi
  else
    corpus=$build/corpus/$target
    findings=$build/findings/$target
    mkdir -p "$corpus" "$findings"
    echo "$target: exploring for $seconds s (log: $log)"
    if (cd "$build" && "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" "${common[@]}" \
        -artifact_prefix="$findings/" "$corpus" "$kept") >"$log" 2>&1; then
      echo "$target: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") executions," \
        "$(sed -n 's/^INFO: Seed: *//p' "$log" | head -n 1) as seed, no finding"
    else
      status=1
      report "$target" "$log" "$findings" "$since"
    fi
  fi
done
exit $status
