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
build=${1:-$here/../build}
cli=$build/bin/sonavo-cli
sim=$build/bin/sonavo-sim
runs=${RUNS:-1}
time_limit=${TIME_LIMIT:-300}
pages=10
per_page=20
size=262144
album_id=16218431
first_track=500000001
latency_ms=50
parallel=4

for program in "$cli" "$sim"; do
    [ -x "$program" ] || { echo "bench: no $program (build it, or pass the build folder)" >&2; exit 2; }
done
for tool in curl cmp awk find timeout; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (run scripts/setup)" >&2; exit 2; }
case "$runs" in '' | *[!0-9]* | 0) echo "bench: RUNS must be a positive number" >&2; exit 2 ;; esac
case "$time_limit" in '' | *[!0-9]* | 0) echo "bench: TIME_LIMIT must be a positive number" >&2; exit 2 ;; esac
curl --help all 2>/dev/null | grep -q -- '--parallel-max' ||
    { echo "bench: this curl cannot make requests in parallel (-Z, --parallel-max)" >&2; exit 2; }

work=$(mktemp -d /tmp/sonavo-parallel-bench-XXXXXX)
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

# The catalogue: one album, pages of tracks with consecutive ids.
{
    printf '{"albums":[{"category":"bench","albumId":"%s","pages":[' "$album_id"
    for ((p = 0; p < pages; p++)); do
        ((p > 0)) && printf ','
        printf '['
        for ((i = 0; i < per_page; i++)); do
            ((i > 0)) && printf ','
            n=$((p * per_page + i))
            printf '{"trackId":"%d","title":"第%d集 Track %d","size":%d}' $((first_track + n)) $((n + 1)) $((n + 1)) "$size"
        done
        printf ']'
    done
    printf ']}]}\n'
} >"$work/catalogue.json"

"$sim" --port 0 --bind 127.0.0.1 --catalogue "$work/catalogue.json" --ca-out "$work/ca.pem" \
    --request-log "$work/requests.log" --latency-ms "$latency_ms" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
base=""
for _ in $(seq 1 200); do
    base=$(head -n1 "$work/sim.out" 2>/dev/null || true)
    if [ -n "$base" ] && [ -s "$work/ca.pem" ]; then break; fi
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
done
case "$base" in
    https://*/) ;;
    *) echo "bench: the simulator did not start:" >&2; cat "$work/sim.err" >&2; exit 1 ;;
esac
host=${base#https://}
host=${host%/}

# curl's requests: the album job's, each page's track list and per track its audio query and
# its audio file; with -Z they go out up to $parallel at once.
curl_out=$work/curl
{
    for ((p = 1; p <= pages; p++)); do
        printf 'url = "%srevision/album/v1/getTracksList?albumId=%s&pageNum=%d"\n' "$base" "$album_id" "$p"
        printf 'output = "%s/page%d.json"\n' "$curl_out" "$p"
        for ((i = 0; i < per_page; i++)); do
            id=$((first_track + (p - 1) * per_page + i))
            printf 'url = "%srevision/play/v1/audio?id=%d&ptype=1"\n' "$base" "$id"
            printf 'output = "%s/audio%d.json"\n' "$curl_out" "$id"
            printf 'url = "%saudio/%d.m4a"\n' "$base" "$id"
            printf 'output = "%s/%d.m4a"\n' "$curl_out" "$id"
        done
    done
} >"$work/curl.cfg"
requests=$((pages * (1 + 2 * per_page)))
tracks=$((pages * per_page))

failed=0
# run NAME COMMAND...: runs once; prints "wall user+sys", checks the exit status and the
# request count.
run() {
    local name=$1 status=0
    shift
    local before after start end
    before=$(wc -l <"$work/requests.log")
    start=$(date +%s%N)
    /usr/bin/time -f '%U %S' -o "$work/cpu" timeout -k 10 "$time_limit" "$@" >"$work/$name.log" 2>"$work/$name.err" ||
        status=$?
    end=$(date +%s%N)
    if [ "$status" != 0 ]; then
        echo "bench: $name failed with exit status $status (124: stopped after $time_limit s):" >&2
        tail -n 5 "$work/$name.log" "$work/$name.err" >&2
        failed=1
    fi
    after=$(wc -l <"$work/requests.log")
    if [ $((after - before)) != "$requests" ]; then
        echo "bench: $name made $((after - before)) requests, not $requests" >&2
        failed=1
    fi
    awk -v ns=$((end - start)) '{ printf "%.3f %.2f\n", ns / 1e9, $1 + $2 }' "$work/cpu"
}

# check_album NAME: the album job's 200 files in $work/NAME.run are curl's, and nothing else.
check_album() {
    local name=$1 n file bad=0 stored
    stored=$(find "$work/$name.run/bench" -type f 2>/dev/null | wc -l)
    if [ "$stored" != "$tracks" ]; then
        echo "bench: $name left $stored files, expected $tracks .m4a files" >&2
        failed=1
    fi
    # Track i of a page is "i.第n集Trackn.m4a", n counted over the album.
    for ((n = 0; n < tracks; n++)); do
        file="$work/$name.run/bench/$((n % per_page + 1)).第$((n + 1))集Track$((n + 1)).m4a"
        cmp -s "$file" "$curl_out/$((first_track + n)).m4a" || bad=$((bad + 1))
    done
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
    run curl curl -sS --fail -Z --parallel-max "$parallel" --cacert "$work/ca.pem" -K "$work/curl.cfg" \
        >>"$work/curl.times"
    curl_files=$(find "$curl_out" -name '*.m4a' -type f -size "${size}c" | wc -l)
    if [ "$curl_files" != "$tracks" ]; then
        echo "bench: curl stored $curl_files whole files, expected $tracks" >&2
        failed=1
    fi
    for jobs in 1 "$parallel"; do
        SONAVO_PLATFORM_HOST=$host SONAVO_CA_FILE=$work/ca.pem \
            run "jobs$jobs" "$cli" album "https://$host/bench/$album_id/" 1 "$pages" --jobs "$jobs" \
            --run-dir "$work/jobs$jobs.run" >>"$work/jobs$jobs.times"
        check_album "jobs$jobs"
    done
    if ! cmp -s "$work/jobs1.log" "$work/jobs$parallel.log"; then
        echo "bench: the logs of --jobs 1 and --jobs $parallel differ:" >&2
        diff "$work/jobs1.log" "$work/jobs$parallel.log" | head -20 >&2 || true
        failed=1
    fi
done

median() { sort -n "$1" | sed -n "$(((runs + 1) / 2))p"; }
read -r jobs1_wall jobs1_cpu < <(median "$work/jobs1.times")
read -r jobs4_wall jobs4_cpu < <(median "$work/jobs4.times")
read -r curl_wall curl_cpu < <(median "$work/curl.times")
floor=$(awk -v n="$requests" -v ms="$latency_ms" 'BEGIN { printf "%.1f", n * ms / 1000 }')
# ratio A B: A / B to two places; verdict RATIO TARGET: PASS when the ratio is at most the target.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t ? "PASS" : "FAIL") }'; }
ratio4=$(ratio "$jobs4_wall" "$curl_wall")
ratio1=$(ratio "$jobs1_wall" "$floor")

echo "album: $pages pages x $per_page tracks x $((size / 1024)) KiB, $requests requests over HTTPS," \
    "$latency_ms ms before every reply, median of $runs runs"
printf '%-26s %8s %8s\n' tool "wall s" "cpu s"
printf '%-26s %8s %8s\n' "sonavo-cli --jobs 1" "$jobs1_wall" "$jobs1_cpu"
printf '%-26s %8s %8s\n' "sonavo-cli --jobs $parallel" "$jobs4_wall" "$jobs4_cpu"
printf '%-26s %8s %8s\n' "curl -Z --parallel-max $parallel" "$curl_wall" "$curl_cpu"
echo "ratio --jobs $parallel / curl: $ratio4 (target: at most 1.2) $(verdict "$ratio4" 1.2)"
echo "ratio --jobs 1 / latency floor ${floor} s: $ratio1 (target: at most 1.1) $(verdict "$ratio1" 1.1)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$failed"
