#!/usr/bin/env bash
# Parallel album download: `sonavo-cli album` with --jobs 1 and with --jobs 4 against one
# `curl -Z --parallel-max 4` process, all over HTTPS from one local sonavo-sim on 127.0.0.1 that
# waits 50 ms before every reply (--latency-ms 50), so the time goes to waiting, not to work.
#
# The album has 10 pages of 20 tracks of 256 KiB: 10 track lists, 200 audio queries and 200
# audio files, 410 requests. curl makes the same 410 requests from one configuration file, up
# to 4 at once. Each run is checked: 410 requests in the simulator's request log and 200 files
# byte for byte like curl's; the two sonavo-cli runs must also write byte for byte the same log.
#
# Prints the wall times (median of RUNS) and the ratios --jobs 4 / curl (target: at most 1.2) and
# --jobs 1 / its latency floor of 410 x 50 ms = 20.5 s (target: at most 1.1). The exit status is
# 1 when a check fails; the targets only decide PASS or FAIL in the output.
#
# Usage: bench/parallel_album_bench.sh [BUILD_DIR]   (default: build beside this folder)
#   RUNS        runs per tool, alternating; the median is reported (default 1)
#   TIME_LIMIT  seconds one run may take before it is stopped (default 300)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_use_build "${1:-$here/../build}"
bench_album_settings
runs=${RUNS:-1}
time_limit=${TIME_LIMIT:-300}
latency_ms=50
parallel=4

bench_require_tools curl cmp awk find timeout /usr/bin/time
bench_require_positive RUNS "$runs"
bench_require_positive TIME_LIMIT "$time_limit"
curl --help all 2>/dev/null | grep -q -- '--parallel-max' ||
    bench_die 2 "this curl cannot make requests in parallel (-Z, --parallel-max)"

bench_make_work sonavo-parallel-bench
work=$bench_work
bench_album_catalogue "$pages" "$per_page" "$size" "$album_id" "$first_track" >"$work/catalogue.json"
bench_start_sim "$bench_sim" sim --catalogue "$work/catalogue.json" --latency-ms "$latency_ms"
host=$bench_sim_host

# curl makes the album job's requests; with -Z they go out up to $parallel at once.
curl_out=$work/curl
bench_curl_album_config "$bench_sim_base" "$curl_out" "$pages" "$per_page" "$album_id" "$first_track" >"$work/curl.cfg"

failed=0
# check_album NAME: the album job's 200 files in $work/NAME.run are curl's, and nothing else.
check_album() {
    local name=$1 bad stored
    stored=$(bench_count_files "$work/$name.run/bench" -name '*.m4a')
    if [ "$stored" != "$tracks" ]; then
        echo "bench: $name left $stored files, expected $tracks .m4a files" >&2
        failed=1
    fi
    bad=$(bench_count_lines "$(bench_album_differences "$work/$name.run" "$tracks" "$per_page" curl "$curl_out" "$first_track")")
    if [ "$bad" != 0 ]; then
        echo "bench: $bad files of $name differ from curl's copies (or are missing)" >&2
        failed=1
    fi
}

: >"$work/jobs1.times"
: >"$work/jobs4.times"
: >"$work/curl.times"
for ((r = 1; r <= runs; r++)); do
    rm -rf "$work/jobs1.run" "$work/jobs4.run" "$curl_out"
    mkdir -p "$curl_out"
    bench_timed_run curl "$requests" "$time_limit" \
        curl -sS --fail -Z --parallel-max "$parallel" --cacert "$bench_sim_ca" -K "$work/curl.cfg" \
        >>"$work/curl.times" || failed=1
    curl_files=$(bench_count_files "$curl_out" -name '*.m4a' -size "${size}c")
    if [ "$curl_files" != "$tracks" ]; then
        echo "bench: curl stored $curl_files whole files, expected $tracks" >&2
        failed=1
    fi
    for jobs in 1 "$parallel"; do
        SONAVO_PLATFORM_HOST=$host SONAVO_CA_FILE=$bench_sim_ca \
            bench_timed_run "jobs$jobs" "$requests" "$time_limit" "$bench_cli" album "https://$host/bench/$album_id/" \
            1 "$pages" --jobs "$jobs" --run-dir "$work/jobs$jobs.run" >>"$work/jobs$jobs.times" || failed=1
        check_album "jobs$jobs"
    done
    if ! cmp -s "$work/jobs1.log" "$work/jobs$parallel.log"; then
        echo "bench: the logs of --jobs 1 and --jobs $parallel differ:" >&2
        diff "$work/jobs1.log" "$work/jobs$parallel.log" | head -20 >&2 || true
        failed=1
    fi
done

read -r jobs1_wall jobs1_cpu < <(bench_median "$work/jobs1.times" "$runs")
read -r jobs4_wall jobs4_cpu < <(bench_median "$work/jobs4.times" "$runs")
read -r curl_wall curl_cpu < <(bench_median "$work/curl.times" "$runs")
floor=$(awk -v n="$requests" -v ms="$latency_ms" 'BEGIN { printf "%.1f", n * ms / 1000 }')
ratio4=$(bench_ratio "$jobs4_wall" "$curl_wall")
ratio1=$(bench_ratio "$jobs1_wall" "$floor")

echo "album: $pages pages x $per_page tracks x $((size / 1024)) KiB, $requests requests over HTTPS," \
    "$latency_ms ms before every reply, median of $runs runs"
printf '%-26s %8s %8s\n' tool "wall s" "cpu s"
printf '%-26s %8s %8s\n' "sonavo-cli --jobs 1" "$jobs1_wall" "$jobs1_cpu"
printf '%-26s %8s %8s\n' "sonavo-cli --jobs $parallel" "$jobs4_wall" "$jobs4_cpu"
printf '%-26s %8s %8s\n' "curl -Z --parallel-max $parallel" "$curl_wall" "$curl_cpu"
echo "ratio --jobs $parallel / curl: $ratio4 (target: at most 1.2) $(bench_verdict "$ratio4" 1.2)"
echo "ratio --jobs 1 / latency floor ${floor} s: $ratio1 (target: at most 1.1) $(bench_verdict "$ratio1" 1.1)"
bench_load_average
exit "$failed"
