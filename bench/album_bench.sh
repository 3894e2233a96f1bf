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
. "$here/lib.sh"
bench_use_build "${1:-$here/../build}"
bench_album_settings
runs=${RUNS:-5}

bench_require_tools curl cmp awk find /usr/bin/time
bench_require_positive RUNS "$runs"

bench_make_work sonavo-album-bench
work=$bench_work
bench_album_catalogue "$pages" "$per_page" "$size" "$album_id" "$first_track" >"$work/catalogue.json"
bench_start_sim "$bench_sim" sim --catalogue "$work/catalogue.json"
host=$bench_sim_host

# curl makes the album job's requests in its order over one kept-alive connection.
curl_out=$work/curl
bench_curl_album_config "$bench_sim_base" "$curl_out" "$pages" "$per_page" "$album_id" "$first_track" >"$work/curl.cfg"

failed=0
: >"$work/sonavo.times"
: >"$work/curl.times"
for ((r = 1; r <= runs; r++)); do
    rm -rf "$work/run" "$curl_out"
    mkdir -p "$curl_out"
    SONAVO_PLATFORM_HOST=$host SONAVO_CA_FILE=$bench_sim_ca \
        bench_timed_run sonavo "$requests" - "$bench_cli" album "https://$host/bench/$album_id/" 1 "$pages" \
        --run-dir "$work/run" >>"$work/sonavo.times" || failed=1
    bench_timed_run curl "$requests" - curl -sS --fail --cacert "$bench_sim_ca" -K "$work/curl.cfg" \
        >>"$work/curl.times" || failed=1

    # Both stored the same audio.
    stored=$(bench_count_files "$work/run/bench" -name '*.m4a')
    if [ "$stored" != "$tracks" ]; then
        echo "bench: sonavo-cli left $stored files, expected $tracks" >&2
        failed=1
    fi
    differ=$(bench_album_differences "$work/run" "$tracks" "$per_page" curl "$curl_out" "$first_track")
    if [ -n "$differ" ]; then
        while IFS= read -r file; do echo "bench: $file differs from curl's copy" >&2; done <<<"$differ"
        failed=1
    fi
    curl_files=$(bench_count_files "$curl_out" -name '*.m4a' -size "${size}c")
    if [ "$curl_files" != "$tracks" ]; then
        echo "bench: curl stored $curl_files whole files, expected $tracks" >&2
        failed=1
    fi
done

read -r sonavo_wall sonavo_cpu < <(bench_median "$work/sonavo.times" "$runs")
read -r curl_wall curl_cpu < <(bench_median "$work/curl.times" "$runs")
ratio=$(bench_ratio "$sonavo_wall" "$curl_wall")

echo "album: $pages pages x $per_page tracks x $((size / 1024)) KiB, $requests requests over HTTPS, median of $runs runs"
printf '%-12s %8s %10s\n' tool "wall s" "cpu s"
printf '%-12s %8s %10s\n' sonavo-cli "$sonavo_wall" "$sonavo_cpu"
printf '%-12s %8s %10s\n' curl "$curl_wall" "$curl_cpu"
echo "ratio sonavo-cli / curl: $ratio (target: at most 1.3)"
bench_load_average
exit "$failed"
