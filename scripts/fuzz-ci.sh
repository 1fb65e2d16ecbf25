#!/usr/bin/env bash
# A short run of every libFuzzer target, for CI: each target starts from the
# corpus kept in the repository (fuzz/corpus/TARGET) and runs for
# KAMVIO_FUZZ_SECONDS (default 60). A finding fails the run and the log says
# where the crashing input was left (BUILD/findings/TARGET/); replay it with
# BUILD/fuzz/fuzz_replay_TARGET FILE. New inputs the run finds go to
# BUILD/corpus/TARGET, never into the repository.
#
#   scripts/fuzz-ci.sh [BUILD]     (default build-fuzz; needs clang and
#                                   libclang-rt-14-dev)
#
# To refresh the kept corpus now and then (minimised, so it stays small):
#   BUILD/fuzz/TARGET_fuzz -merge=1 fuzz/corpus/TARGET.new fuzz/corpus/TARGET BUILD/corpus/TARGET
#   rm -r fuzz/corpus/TARGET && mv fuzz/corpus/TARGET.new fuzz/corpus/TARGET
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-fuzz}")
seconds=${KAMVIO_FUZZ_SECONDS:-60}
jobs=${KAMVIO_JOBS:-2}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DKAMVIO_FUZZ=ON -DKAMVIO_BUILD_BENCH=OFF \
  -DKAMVIO_BUILD_CLI=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target exports_fuzz camera_fuzz

status=0
for target in exports camera; do
  corpus=$build/corpus/$target
  findings=$build/findings/$target
  mkdir -p "$corpus" "$findings"
  log=$build/fuzz-$target.log
  echo "fuzzing $target for ${seconds} s (log: $log)"
  # -timeout: an input that takes this long counts as a finding (a hang).
  if (cd "$build" && "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$root/fuzz/corpus/$target") >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$target: ${runs:-?} executions, no finding"
  else
    status=1
    echo "$target: FINDING. The fuzzer's report (end of $log):"
    tail -n 40 "$log"
    for f in "$findings"/*; do
      [ -e "$f" ] && echo "$target: crashing input left at $f (replay: $build/fuzz/fuzz_replay_$target $f)"
    done
  fi
done
exit $status
