#!/usr/bin/env bash
# WebRequest benchmark: 200 small audio files fetched one after another from sonavo-sim over
# HTTPS, (1) through WebRequest (bench program web_request_bench, the album job's address-only
# GET) and (2) with curl in one process over one kept-alive connection (-K with 200 url/output
# pairs). Prints the wall times (whole process: median and best of RUNS), the median CPU
# times and the ratios; the target is a wall time within 1.3 times curl's.
# Every file of both tools is compared byte for byte.
#
# Usage: bench/web_request.sh [BUILD_DIR]
#   BUILD_DIR  holds bin/web_request_bench and bin/sonavo-sim (default: build beside this folder)
#   RUNS       runs per tool, alternating; the median is reported (default 5)
#   COUNT      number of files (default 200); SIZE bytes each (default 65536)
#   LATENCY_MS added by the simulator before every reply (default 0)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
build=$(cd "${1:-$here/../build}" && pwd)
bench="$build/bin/web_request_bench"
sim="$build/bin/sonavo-sim"
runs=${RUNS:-5}
count=${COUNT:-200}
size=${SIZE:-65536}
latency=${LATENCY_MS:-0}

bench_require_programs "build the targets web_request_bench and sonavo-sim" "$bench" "$sim"
bench_require_tools curl diff find

bench_make_work sonavo-bench-web
work=$bench_work

# A catalogue of COUNT single tracks of SIZE bytes each.
{
    printf '{"tracks": ['
    for i in $(seq 1 "$count"); do
        [ "$i" = 1 ] || printf ','
        printf '{"trackId": %d, "title": "t%d", "size": %d}' $((500000000 + i)) "$i" "$size"
    done
    printf ']}\n'
} >"$work/catalogue.json"
bench_start_sim "$sim" sim --no-request-log --catalogue "$work/catalogue.json" --latency-ms "$latency"
base=$bench_sim_base

: >"$work/urls"
: >"$work/curl.cfg"
for i in $(seq 1 "$count"); do
    url="${base}audio/$((500000000 + i)).m4a"
    echo "$url" >>"$work/urls"
    printf 'url = "%s"\noutput = "%s/curl/%d.m4a"\n' "$url" "$work" "$i" >>"$work/curl.cfg"
done

failed=0
declare -A wall_median wall_best cpu_median
: >"$work/times.webrequest"
: >"$work/times.curl"

# timed NAME COMMAND...: appends "wall cpu" (seconds, cpu = user + sys) to times.NAME.
timed() {
    local name=$1
    shift
    local TIMEFORMAT='%3R %3U %3S' # bash's own timer: milliseconds
    if ! { time "$@" >"$work/$name.log" 2>&1; } 2>"$work/time"; then
        echo "bench: $name failed:" >&2
        tail -5 "$work/$name.log" >&2
        failed=1
    fi
    awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time" >>"$work/times.$name"
}

run_webrequest() {
    rm -rf "$work/wr" && mkdir "$work/wr"
    timed webrequest env SONAVO_CA_FILE="$bench_sim_ca" "$bench" "$work/urls" "$work/wr"
}

run_curl() {
    rm -rf "$work/curl" && mkdir "$work/curl"
    timed curl curl -sS --fail --cacert "$bench_sim_ca" -K "$work/curl.cfg"
}

same_files() {
    if ! diff -rq "$work/wr" "$work/curl" >&2; then
        echo "bench: WebRequest and curl stored different files" >&2
        failed=1
    elif [ "$(find "$work/wr" -type f -size "${size}c" | wc -l)" != "$count" ]; then
        echo "bench: not every file has $size bytes" >&2
        failed=1
    fi
}

for run in $(seq 1 "$runs"); do
    if [ $((run % 2)) = 1 ]; then run_webrequest; run_curl; else run_curl; run_webrequest; fi
    same_files
done

best() { cut -d' ' -f"$2" "$1" | sort -n | head -n 1; }
runs_of() { cut -d' ' -f"$2" "$1" | tr '\n' ' '; }
for tool in webrequest curl; do
    wall_median[$tool]=$(bench_median "$work/times.$tool" "$runs" 1)
    wall_best[$tool]=$(best "$work/times.$tool" 1)
    cpu_median[$tool]=$(bench_median "$work/times.$tool" "$runs" 2)
done
echo "$count files of $size bytes over HTTPS from sonavo-sim (latency ${latency} ms), $runs runs each:"
printf '  %-11s %13s %11s %13s   %s\n' tool "median wall s" "best wall s" "median cpu s" "wall of each run"
for tool in webrequest curl; do
    printf '  %-11s %13.3f %11.3f %13.3f   %s\n' "$tool" "${wall_median[$tool]}" "${wall_best[$tool]}" \
        "${cpu_median[$tool]}" "$(runs_of "$work/times.$tool" 1)"
done
best_ratio=$(bench_ratio "${wall_best[webrequest]}" "${wall_best[curl]}")
median_ratio=$(bench_ratio "${wall_median[webrequest]}" "${wall_median[curl]}")
echo "  WebRequest/curl: best wall $best_ratio, median wall $median_ratio, median cpu $(bench_ratio "${cpu_median[webrequest]}" "${cpu_median[curl]}")"
# On a shared machine the fastest run is the one least disturbed by other work.
verdict() { # TEXT RATIO
    if awk -v r="$2" 'BEGIN { exit !(r <= 1.3) }'; then echo "  met:    $1"; else echo "  MISSED: $1"; fi
}
verdict "best wall time within 1.3 times curl's ($best_ratio)" "$best_ratio"
verdict "median wall time within 1.3 times curl's ($median_ratio)" "$median_ratio"
exit "$failed"
