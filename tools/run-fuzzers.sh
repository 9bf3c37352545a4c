#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from the seed corpora in fuzz/corpus. Fails on any finding.
#   tools/run-fuzzers.sh [SECONDS_PER_TARGET] [TARGET...]
# For a long run: tools/run-fuzzers.sh 3600 fuzz_filter_proc
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLORAN_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"${JOBS:-$(nproc)}" >/dev/null

rm -rf build-fuzz/findings
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=()
  for binary in build-fuzz/fuzz/fuzz_*; do [[ -x $binary ]] && targets+=("$(basename "$binary")"); done
fi

for target in "${targets[@]}"; do
  seeds=fuzz/corpus/${target#fuzz_}
  work=build-fuzz/corpus/${target#fuzz_}
  log=build-fuzz/logs/$target.log
  mkdir -p "$work" build-fuzz/findings build-fuzz/logs
  echo "fuzzing $target for ${seconds}s (seeds: $seeds, corpus: $work)"
  # The seeds are read, never written; new inputs go to the work corpus.
  dictionary=()
  [[ -f fuzz/${target#fuzz_}.dict ]] && dictionary=(-dict="fuzz/${target#fuzz_}.dict")
  status=0
  "build-fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=16384 -print_final_stats=1 -artifact_prefix=build-fuzz/findings/ \
    "${dictionary[@]}" "$work" "$seeds" >"$log" 2>&1 || status=$?
  grep -E "^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY|INFO: a leak)" "$log" || true
  # A crash in start-up leaves no finding behind, only a failed status. An
  # input that merely ran long (slow-unit-*) on a busy machine is no finding;
  # one past the timeout is.
  if ((status != 0)) || ls build-fuzz/findings | grep -qv '^slow-unit-'; then
    tail -n 40 "$log" >&2
    echo "$target: failed (status $status); findings in build-fuzz/findings/, log in $log" >&2
    exit 1
  fi
done
