#!/usr/bin/env bash
# Runs fuzz targets from their seed corpus under the sanitizers; fails when any target reports a
# crash, a sanitizer error, a broken property, a time-out or running out of memory.
# Usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]   (default: every target, nproc at a time)
# New inputs go to BUILD_DIR/fuzz-work/<target>/corpus, never into the tree; a failing input is
# kept as BUILD_DIR/fuzz-work/<target>/crash-* and its log printed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
seconds="$2"
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(dns_message dns_name request_head response_head chunked url gzip_body connection)
fi
parallel=$(nproc)

# Leaks are looked for at the end of each run; UBSan reports stop the run like ASan's do.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local t="$1" work="$build/fuzz-work/$1"
  mkdir -p "$work/corpus"
  local dict=()
  case "$t" in
    request_head | response_head | chunked | connection) dict=(-dict="$here/http.dict") ;;
  esac
  # The connection target holds a whole connection per input; larger inputs only repeat requests.
  local len=4096
  [ "$t" = connection ] && len=2048
  local rc=0
  "$build/fuzz/fuzz_$t" "$work/corpus" "$here/corpus/$t" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -max_len="$len" \
    -print_final_stats=1 -artifact_prefix="$work/" >"$work/log" 2>&1 || rc=$?
  echo "$rc" >"$work/status"
}

status=0
for t in "${targets[@]}"; do
  [ -x "$build/fuzz/fuzz_$t" ] || { echo "fuzz: no target fuzz_$t in $build/fuzz" >&2; exit 2; }
  rm -f "$build/fuzz-work/$t/status"
  run_one "$t" &
  # Keep at most `parallel` targets running.
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
done
wait
for t in "${targets[@]}"; do
  if [ "$(cat "$build/fuzz-work/$t/status" 2>/dev/null)" = 0 ]; then
    stats=$(grep -E '^stat::(number_of_executed_units|peak_rss_mb)|cov: .*ft:' \
      "$build/fuzz-work/$t/log" | tail -3 | tr '\n' ' ')
    echo "fuzz $t: ok  $stats" >&2
  else
    echo "fuzz $t: FAILED; log follows" >&2
    tail -n 80 "$build/fuzz-work/$t/log" >&2
    status=1
  fi
done
exit $status
