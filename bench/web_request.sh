#!/usr/bin/env bash
# WebRequest benchmark: 200 small audio files fetched one after another from sonavo-sim over
# HTTPS, (1) through WebRequest (bench program web_request_bench, the album job's address-only
# GET) and (2) with curl in one process over one kept-alive connection (-K with 200 url/output
# pairs). Prints both wall times (whole process, median of RUNS), and the ratio.
# Every file of both tools is compared byte for byte.
#
# Usage: bench/web_request.sh [BUILD_DIR]
#   BUILD_DIR  holds bin/web_request_bench and bin/sonavo-sim (default: build beside this folder)
#   RUNS       runs per tool, alternating; the median is reported (default 5)
#   COUNT      number of files (default 200); SIZE bytes each (default 65536)
#   LATENCY_MS added by the simulator before every reply (default 0)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
bench="$build/bin/web_request_bench"
sim="$build/bin/sonavo-sim"
runs=${RUNS:-5}
count=${COUNT:-200}
size=${SIZE:-65536}
latency=${LATENCY_MS:-0}

for program in "$bench" "$sim"; do
    [ -x "$program" ] || { echo "bench: $program is missing (build the targets web_request_bench and sonavo-sim)" >&2; exit 2; }
done
for tool in curl cmp; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/sonavo-bench-web-XXXXXX)
sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A catalogue of COUNT single tracks of SIZE bytes each.
{
    printf '{"tracks": ['
    for i in $(seq 1 "$count"); do
        [ "$i" = 1 ] || printf ','
        printf '{"trackId": %d, "title": "t%d", "size": %d}' $((500000000 + i)) "$i" "$size"
    done
    printf ']}\n'
} >"$work/catalogue.json"

"$sim" --port 0 --catalogue "$work/catalogue.json" --ca-out "$work/ca.pem" --latency-ms "$latency" \
    >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
base=""
for _ in $(seq 1 100); do
    base=$(head -n 1 "$work/sim.out" 2>/dev/null || true)
    [ -n "$base" ] && grep -q '^ca: ' "$work/sim.out" && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
case "$base" in
https://*) ;;
*) echo "bench: sonavo-sim did not start" >&2; cat "$work/sim.err" >&2; exit 1 ;;
esac

: >"$work/urls"
: >"$work/curl.cfg"
for i in $(seq 1 "$count"); do
    url="${base}audio/$((500000000 + i)).m4a"
    echo "$url" >>"$work/urls"
    printf 'url = "%s"\noutput = "%s/curl/%d.m4a"\n' "$url" "$work" "$i" >>"$work/curl.cfg"
done

now() { date +%s.%N; }
failed=0
: >"$work/times.webrequest"
: >"$work/times.curl"

run_webrequest() {
    rm -rf "$work/wr" && mkdir "$work/wr"
    local t0 t1
    t0=$(now)
    if ! SONAVO_CA_FILE="$work/ca.pem" "$bench" "$work/urls" "$work/wr" >"$work/wr.log" 2>&1; then
        echo "bench: web_request_bench failed:" >&2
        tail -5 "$work/wr.log" >&2
        failed=1
    fi
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >>"$work/times.webrequest"
}

run_curl() {
    rm -rf "$work/curl" && mkdir "$work/curl"
    local t0 t1
    t0=$(now)
    if ! curl -sS --fail --cacert "$work/ca.pem" -K "$work/curl.cfg" >"$work/curl.log" 2>&1; then
        echo "bench: curl failed:" >&2
        tail -5 "$work/curl.log" >&2
        failed=1
    fi
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >>"$work/times.curl"
}

same_files() {
    local i
    for i in $(seq 1 "$count"); do
        if ! cmp -s "$work/wr/$i.m4a" "$work/curl/$i.m4a" || [ "$(stat -c %s "$work/wr/$i.m4a")" != "$size" ]; then
            echo "bench: file $i differs between WebRequest and curl (or has the wrong size)" >&2
            failed=1
            return
        fi
    done
}

for run in $(seq 1 "$runs"); do
    if [ $((run % 2)) = 1 ]; then run_webrequest; run_curl; else run_curl; run_webrequest; fi
    same_files
done

median() { sort -n "$1" | sed -n "$(((runs + 1) / 2))p"; }
wr=$(median "$work/times.webrequest")
cu=$(median "$work/times.curl")
echo "$count files of $size bytes over HTTPS from sonavo-sim (latency ${latency} ms), $runs runs, median wall time:"
echo "  WebRequest  $wr s   (runs: $(tr '\n' ' ' <"$work/times.webrequest"))"
echo "  curl        $cu s   (runs: $(tr '\n' ' ' <"$work/times.curl"))"
ratio=$(awk -v a="$wr" -v b="$cu" 'BEGIN { printf "%.2f", a / b }')
echo "  ratio WebRequest/curl: $ratio"
if awk -v r="$ratio" 'BEGIN { exit !(r <= 1.3) }'; then
    echo "  met:    within 1.3 times curl"
else
    echo "  MISSED: within 1.3 times curl"
fi
exit "$failed"
