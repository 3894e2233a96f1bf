#!/usr/bin/env bash
# Album download under faults: `sonavo-cli album` of a 200-track album (10 pages of 20 tracks of
# 256 KiB) once from a plain sonavo-sim and once from one started with
# `--chaos 30 --seed 7 --stall-seconds 1`: about 30 % of the requests are reset, stalled for a
# second, cut short or answered 503 with Retry-After: 1. Both runs use the default retries and
# --jobs, each in a fresh run folder.
#
# The fault-free run is checked against curl's copies of the 200 audio files (one curl process,
# same simulator) and must make exactly 410 requests. The chaos run must exit 0, log no
# "下载失败" and no "曲目列表读取失败", leave no .part file, and store every one of the 200
# files byte for byte like the fault-free run.
#
# Prints both wall times, the ratio chaos / fault-free (target: at most 2.0), the requests the
# chaos simulator answered with a fault ("chaos" entries in its request log) and the retry lines
# of the log ("秒后重试"), with the waits they announce. The exit status is 1 when a check
# fails; the target only decides PASS or FAIL in the output.
#
# Usage: bench/chaos_album_bench.sh [BUILD_DIR]   (default: build beside this folder)
#   TIME_LIMIT  seconds either sonavo-cli run may take before it is stopped (default 900)
#   KEEP_WORK=1 keeps the work folder (logs, request logs, files) for a look afterwards
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
cli=$build/bin/sonavo-cli
sim=$build/bin/sonavo-sim
time_limit=${TIME_LIMIT:-900}
pages=10
per_page=20
size=262144
album_id=16218431
first_track=500000001
chaos_percent=30
chaos_seed=7
target_ratio=2.0

for program in "$cli" "$sim"; do
    [ -x "$program" ] || { echo "bench: no $program (build it, or pass the build folder)" >&2; exit 2; }
done
for tool in curl cmp awk grep find timeout; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup)" >&2; exit 2; }
done
case "$time_limit" in '' | *[!0-9]* | 0) echo "bench: TIME_LIMIT must be a positive number" >&2; exit 2 ;; esac

work=$(mktemp -d /tmp/sonavo-chaos-bench-XXXXXX)
sim_pids=()
cleanup() {
    local pid
    for pid in "${sim_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ "${KEEP_WORK:-}" = 1 ]; then
        echo "bench: work folder kept: $work" >&2
    else
        rm -rf "$work"
    fi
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

# start_sim NAME OPTION...: starts a simulator with its own CA and request log; sets sim_host.
sim_host=""
start_sim() {
    local name=$1
    shift
    "$sim" --port 0 --bind 127.0.0.1 --catalogue "$work/catalogue.json" --ca-out "$work/$name.ca.pem" \
        --request-log "$work/$name.requests.log" "$@" >"$work/$name.sim.out" 2>"$work/$name.sim.err" &
    local pid=$!
    sim_pids+=("$pid")
    local base=""
    for _ in $(seq 1 200); do
        base=$(head -n1 "$work/$name.sim.out" 2>/dev/null || true)
        if [ -n "$base" ] && [ -s "$work/$name.ca.pem" ]; then break; fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    case "$base" in
        https://*/) ;;
        *) echo "bench: the simulator ($name) did not start:" >&2; cat "$work/$name.sim.err" >&2; exit 1 ;;
    esac
    sim_host=${base#https://}
    sim_host=${sim_host%/}
}

failed=0
requests=$((pages * (1 + 2 * per_page)))
tracks=$((pages * per_page))

# album NAME: one `sonavo-cli album ... 1 10` against sim_host into the fresh folder
# $work/NAME.run; sets album_status and album_wall (seconds).
album() {
    local name=$1 start end
    album_status=0
    start=$(date +%s%N)
    SONAVO_PLATFORM_HOST=$sim_host SONAVO_CA_FILE=$work/$name.ca.pem \
        timeout -k 10 "$time_limit" "$cli" album "https://$sim_host/bench/$album_id/" 1 "$pages" \
        --run-dir "$work/$name.run" >"$work/$name.log" 2>"$work/$name.err" || album_status=$?
    end=$(date +%s%N)
    album_wall=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }')
}

# stored_file N: where the album job stores track N (0-based over the album):
# "i.第n集Trackn.m4a" with i the place on its page and n counted over the album.
stored_file() { echo "$1/bench/$(($2 % per_page + 1)).第$(($2 + 1))集Track$(($2 + 1)).m4a"; }

# --- the fault-free run, checked against curl's copies -------------------------------------
start_sim plain
album plain
plain_wall=$album_wall
plain_status=$album_status
if [ "$plain_status" != 0 ]; then
    echo "bench: the fault-free run exited with $album_status:" >&2
    tail -n 5 "$work/plain.log" "$work/plain.err" >&2
    failed=1
fi
plain_requests=$(wc -l <"$work/plain.requests.log")
if [ "$plain_requests" != "$requests" ]; then
    echo "bench: the fault-free run made $plain_requests requests, not $requests" >&2
    failed=1
fi

mkdir -p "$work/curl"
for ((n = 0; n < tracks; n++)); do
    printf 'url = "https://%s/audio/%d.m4a"\noutput = "%s/curl/%d.m4a"\n' "$sim_host" $((first_track + n)) "$work" $((first_track + n))
done >"$work/curl.cfg"
if ! curl -sS --fail --cacert "$work/plain.ca.pem" -K "$work/curl.cfg"; then
    echo "bench: curl could not fetch the reference copies" >&2
    exit 1
fi
bad=0
for ((n = 0; n < tracks; n++)); do
    cmp -s "$(stored_file "$work/plain.run" "$n")" "$work/curl/$((first_track + n)).m4a" || bad=$((bad + 1))
done
if [ "$bad" != 0 ]; then
    echo "bench: $bad files of the fault-free run differ from curl's copies (or are missing)" >&2
    failed=1
fi

# --- the chaos run ---------------------------------------------------------------------------
start_sim chaos --chaos "$chaos_percent" --seed "$chaos_seed" --stall-seconds 1
album chaos
chaos_wall=$album_wall
chaos_status=$album_status
if [ "$chaos_status" != 0 ]; then
    echo "bench: the chaos run exited with $chaos_status (124: stopped after $time_limit s); last lines:" >&2
    tail -n 5 "$work/chaos.log" "$work/chaos.err" >&2
    failed=1
fi
for text in 下载失败 曲目列表读取失败; do
    lines=$(grep -c "$text" "$work/chaos.log" || true)
    if [ "$lines" != 0 ]; then
        echo "bench: the chaos run's log has $lines lines with \"$text\":" >&2
        grep -n -B3 "$text" "$work/chaos.log" | head -40 >&2
        failed=1
    fi
done
stored=$(find "$work/chaos.run/bench" -name '*.m4a' -type f 2>/dev/null | wc -l)
if [ "$stored" != "$tracks" ]; then
    echo "bench: the chaos run left $stored .m4a files, expected $tracks" >&2
    failed=1
fi
parts=$(find "$work/chaos.run" -name '*.part' 2>/dev/null | wc -l)
if [ "$parts" != 0 ]; then
    echo "bench: the chaos run left $parts .part files" >&2
    failed=1
fi
bad=0
for ((n = 0; n < tracks; n++)); do
    file=$(stored_file "$work/chaos.run" "$n")
    if ! cmp -s "$file" "$(stored_file "$work/plain.run" "$n")"; then
        echo "bench: ${file#"$work"/} differs from the fault-free run's copy (or is missing)" >&2
        bad=$((bad + 1))
    fi
done
[ "$bad" = 0 ] || failed=1

chaos_requests=$(wc -l <"$work/chaos.requests.log")
faulted=$(grep -c '"chaos":"' "$work/chaos.requests.log" || true)
fault_kinds=$(grep -o '"chaos":"[a-z0-9]*"' "$work/chaos.requests.log" | sed 's/"chaos":"\(.*\)"/\1/' |
    sort | uniq -c | awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }')
retry_lines=$(grep -c '秒后重试' "$work/chaos.log" || true)
retry_wait=$(grep -o '[0-9]*秒后重试' "$work/chaos.log" | awk '{ s += $0 + 0 } END { print s + 0 }')
ratio=$(awk -v a="$chaos_wall" -v b="$plain_wall" 'BEGIN { printf "%.2f", a / b }')
verdict=$(awk -v r="$ratio" -v t="$target_ratio" 'BEGIN { print (r <= t ? "PASS" : "FAIL") }')

echo "album: $pages pages x $per_page tracks x $((size / 1024)) KiB over HTTPS, default --jobs and --retries"
printf '%-34s %8s %9s %7s\n' run "wall s" requests "exit"
printf '%-34s %8s %9s %7s\n' fault-free "$plain_wall" "$plain_requests" "$plain_status"
printf '%-34s %8s %9s %7s\n' "chaos $chaos_percent % seed $chaos_seed stall 1 s" "$chaos_wall" "$chaos_requests" "$chaos_status"
echo "requests faulted by the simulator: $faulted of $chaos_requests (${fault_kinds:-none})"
echo "retry lines in the log: $retry_lines, announcing $retry_wait s of waits in all"
echo "files stored byte-exact in the chaos run: $((tracks - bad)) of $tracks"
echo "ratio chaos / fault-free: $ratio (target: at most $target_ratio) $verdict"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$failed"
