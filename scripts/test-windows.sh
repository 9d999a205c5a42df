#!/usr/bin/env bash
# The Windows stage of ./test: builds tamsel-proxy.exe and the unit test programs for Windows
# (scripts/build-windows.sh --tests: OpenSSL from the cache, or built once), runs the unit programs
# under Wine (ctest, one Wine start per program), then runs the end-to-end programs of the native
# build against the .exe: TAMSEL_PROXY_COMMAND makes them start it through scripts/wine-run.sh,
# inside the network namespaces they make.
# Usage: scripts/test-windows.sh [NATIVE_BUILD_DIR]   (default build/release, built by ./test)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
native=${1:-build/release}
scripts/deps.sh windows
t0=$(date +%s)
status=0

echo "== Windows: build (mingw-w64, static)" >&2
exe=$(scripts/build-windows.sh --tests | tail -1)
t1=$(date +%s)

echo "== Windows: unit programs under Wine" >&2
scripts/wine-run.sh --prepare
ctest --test-dir build/windows --output-on-failure -j 2 --timeout 600 || status=1
t2=$(date +%s)

# The end-to-end tests that start the proxy program, run against the .exe. The other end-to-end
# tests run the proxy's code inside the test program itself (they test this machine's build); where
# such a test checks a rule the .exe must keep too, it has a row that starts the program (those
# filters below also run the in-process row, which takes milliseconds).
# Left out, each with its reason:
#   StartUp.RunningOutOfDescriptorsBacksOffAndRecovers, DnsBounds.RunningOutOfDescriptors*: set
#     RLIMIT_NOFILE on the child; Windows has no descriptor limit to run into.
#   StartUp.BindDeviceNeedsAnInterface*: SO_BINDTODEVICE with Linux interface names.
#   AccessLog.Sighup*, AccessLogOff.Sighup*: SIGHUP; Windows has no such signal.
#   Drain.*: SIGTERM and SIGINT with TAMSEL_DRAIN_SECONDS; a console stop on Windows ends the
#     process at once.
#   StartUpChecks.*: rows that set a lower-case variable beside an upper-case one, or expect the
#     name as it was written: Windows' environment names are case-insensitive (HTTP_PROXY and
#     http_proxy are one variable, named as the program asks for it) and its environment block is
#     sorted, so warnings about unknown names come in another order.
#   DnsBounds.ManyNames*, DnsFaultMatrix.*, FaultMatrix.*, ForwardingLoop.*: read the proxy's
#     descriptors and memory from /proc; under Wine the sockets are held by the wineserver and the
#     memory is Wine's (ForwardingLoop's refusals themselves pass under Wine).
#   TunnelTest.CarriesSixtyFourMebibytes*: 64 MiB each way takes about 20 s under Wine; the copy
#     loop's integrity is checked by HttpsThroughTunnel's 8 MiB download.
#   e2e_load (all): load and soak runs measuring descriptors, memory and TIME_WAIT through /proc,
#     with timings that Wine's start-up and emulated calls do not keep.
#   e2e_install (all): the install tree and the Debian package of this machine's build.
#   Every other test of these programs runs the proxy's code inside the test program (no row
#     starts the program), so it tests this machine's build only.
e2e_runs=(
  "e2e_startup CommandLine.*:StartUp.FailedChecks*:StartUp.AnInvalidSetting*:StartUp.Banner*:StartUp.ListenAddressInUse*:Interfaces.*"
  "e2e_http AccessLog.OneLinePerRequest*:AccessLogStart.*:AllowClients.*:HeadBounds.*:IdleTimeout.*:IdleTimeoutOff.*:OriginReuse.*"
  "e2e_tunnel ConnectPorts.*:HttpsThroughTunnel.*:TunnelTest.HalfClose*"
  "e2e_dns DnsBounds.ConcurrentRequestsForOneNewName*:BoundDialE2E.ThroughTheBuiltProgram*"
  "e2e_transport SystemTrustStore.*"
  "e2e_upstream FakeUpstream.TunnelSendsExact*:FakeUpstream.PlainRequests*:FakeUpstream.UserWithoutPassword*:FakeUpstream.HttpsThroughTheUpstream*"
  "e2e_metrics KnownLoad.*:MetricsStartUp.*"
)
echo "== Windows: end-to-end tests against the .exe under Wine" >&2
# The program is named in Windows' own form (drive Z: is the root of this machine under Wine), so
# the name it sees as argv[0], which its usage text shows, is the one the tests expect.
export TAMSEL_PROXY_COMMAND="$here/scripts/wine-run.sh Z:$(echo "$exe" | tr / '\\')"
# Two programs at a time (most of a run is Wine starting the program); each writes its own log.
run_one() {
  local prog=$1 filter=$2 rc=0
  timeout 1200 "$native/tests/$prog" --gtest_filter="$filter" >"build/windows/$prog.log" 2>&1 ||
    rc=$?
  echo $rc >"build/windows/$prog.rc"
}
for run in "${e2e_runs[@]}"; do
  rm -f "build/windows/${run%% *}.rc"
  while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n || true; done
  run_one ${run%% *} "${run#* }" &
done
wait
passed=0
failed=0
for run in "${e2e_runs[@]}"; do
  prog=${run%% *}
  log="build/windows/$prog.log"
  if [ "$(cat "build/windows/$prog.rc" 2>/dev/null)" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    cat "$log" >&2
    status=1
  fi
  grep -E '^\[  (PASSED|FAILED|SKIPPED) ' "$log" | sed "s/^/$prog: /" >&2 || true
done
t3=$(date +%s)

echo "== Windows: packages (zip, MSI)" >&2
scripts/package-windows.sh >/dev/null || status=1
t4=$(date +%s)
echo "Windows stage: build $((t1 - t0)) s, unit programs $((t2 - t1)) s, end-to-end $((t3 - t2)) s," \
  "packages $((t4 - t3)) s" >&2
echo "windows e2e programs: $passed passed, $failed failed" >&2
exit $status
