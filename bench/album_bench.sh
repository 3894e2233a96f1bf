#!/usr/bin/env bash
# Album download benchmark: `sonavo-cli album` against one curl process, both over HTTPS with
# keep-alive from one local sonavo-sim on 127.0.0.1.
#
# The album has 10 pages of 20 tracks of 256 KiB. sonavo-cli loads pages 1 to 10: 10 track
# lists, 200 audio queries and 200 audio files, each file written under a temporary name and
# renamed. curl makes the same 410 requests in the same order from one configuration file,
# so it reuses its connection throughout. Both runs are checked: 410 requests each in the
# simulator's request log, 200 files each, byte for byte the same.
#
# Prints the median wall time of each (and user+sys CPU) and the ratio sonavo-cli / curl;
# the target is a ratio of at most 1.3.
#
# Usage: bench/album_bench.sh [BUILD_DIR]   (default: build beside this folder)
#   RUNS   runs per tool, alternating; the median is reported (default 5)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
cli=$build/bin/sonavo-cli
sim=$build/bin/sonavo-sim
runs=${RUNS:-5}
pages=10
per_page=20
size=262144
album_id=16218431
first_track=500000001

for program in "$cli" "$sim"; do
    [ -x "$program" ] || { echo "bench: no $program (build it, or pass the build folder)" >&2; exit 2; }
done
for tool in curl cmp awk; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (run scripts/setup)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (run scripts/setup)" >&2; exit 2; }
case "$runs" in '' | *[!0-9]* | 0) echo "bench: RUNS must be a positive number" >&2; exit 2 ;; esac

work=$(mktemp -d /tmp/sonavo-album-bench-XXXXXX)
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
    --request-log "$work/requests.log" >"$work/sim.out" 2>"$work/sim.err" &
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

# curl's requests, in the order the album job makes them: each page's track list, then per
# track its audio query and its audio file.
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
# run NAME COMMAND...: runs once; prints "wall user+sys", checks the request count.
run() {
    local name=$1
    shift
    local before after start end
    before=$(wc -l <"$work/requests.log")
    start=$(date +%s%N)
    if ! /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" >"$work/$name.log" 2>&1; then
        echo "bench: $name failed:" >&2
        tail -5 "$work/$name.log" >&2
        failed=1
    fi
    end=$(date +%s%N)
    after=$(wc -l <"$work/requests.log")
    if [ $((after - before)) != "$requests" ]; then
        echo "bench: $name made $((after - before)) requests, not $requests" >&2
        failed=1
    fi
    awk -v ns=$((end - start)) '{ printf "%.3f %.2f\n", ns / 1e9, $1 + $2 }' "$work/cpu"
}

: >"$work/sonavo.times"
: >"$work/curl.times"
for ((r = 1; r <= runs; r++)); do
    rm -rf "$work/run" "$curl_out"
    mkdir -p "$curl_out"
    SONAVO_PLATFORM_HOST=$host SONAVO_CA_FILE=$work/ca.pem \
        run sonavo "$cli" album "https://$host/bench/$album_id/" 1 "$pages" --run-dir "$work/run" >>"$work/sonavo.times"
    run curl curl -sS --fail --cacert "$work/ca.pem" -K "$work/curl.cfg" >>"$work/curl.times"

    # Both stored the same audio: track i of a page is "i.第n集Trackn.m4a", n counted over the album.
    stored=$(find "$work/run/bench" -name '*.m4a' -type f | wc -l)
    if [ "$stored" != "$tracks" ]; then
        echo "bench: sonavo-cli left $stored files, expected $tracks" >&2
        failed=1
    fi
    for ((n = 0; n < tracks; n++)); do
        file="$work/run/bench/$((n % per_page + 1)).第$((n + 1))集Track$((n + 1)).m4a"
        if ! cmp -s "$file" "$curl_out/$((first_track + n)).m4a"; then
            echo "bench: $file differs from curl's copy" >&2
            failed=1
        fi
    done
    curl_files=$(find "$curl_out" -name '*.m4a' -type f -size "${size}c" | wc -l)
    if [ "$curl_files" != "$tracks" ]; then
        echo "bench: curl stored $curl_files whole files, expected $tracks" >&2
        failed=1
    fi
done

median() { sort -n "$1" | sed -n "$(((runs + 1) / 2))p"; }
read -r sonavo_wall sonavo_cpu < <(median "$work/sonavo.times")
read -r curl_wall curl_cpu < <(median "$work/curl.times")
ratio=$(awk -v a="$sonavo_wall" -v b="$curl_wall" 'BEGIN { printf "%.2f", a / b }')

echo "album: $pages pages x $per_page tracks x $((size / 1024)) KiB, $requests requests over HTTPS, median of $runs runs"
printf '%-12s %8s %10s\n' tool "wall s" "cpu s"
printf '%-12s %8s %10s\n' sonavo-cli "$sonavo_wall" "$sonavo_cpu"
printf '%-12s %8s %10s\n' curl "$curl_wall" "$curl_cpu"
echo "ratio sonavo-cli / curl: $ratio (target: at most 1.3)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$failed"
