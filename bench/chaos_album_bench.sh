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
# of the log ("秒后重试"), with the waits they announce.
#
# Then more faulted runs, each from a fresh simulator: 30 % of the requests faulted with
# `--retries 6` for the seeds 7, 8 and 9 (target: at most 20 s each), and 10 % faulted (seed 7)
# at the default settings. Each must exit 0, leave no .part file and store all 200 files byte for
# byte like the fault-free run. Beside each, one `curl -Z --parallel-max 3 --retry 3 --fail`
# process makes the album job's requests (track lists, audio queries, audio files) against a
# simulator started with the same faults and seed; its files that match the reference copies
# are counted, with its wall time. The connections each run made are read from the request log.
#
# The exit status is 1 when a check fails; the targets only decide PASS or FAIL in the output.
#
# Usage: bench/chaos_album_bench.sh [BUILD_DIR]   (default: build beside this folder)
#   TIME_LIMIT  seconds either sonavo-cli run may take before it is stopped (default 900)
#   KEEP_WORK=1 keeps the work folder (logs, request logs, files) for a look afterwards
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_use_build "${1:-$here/../build}"
bench_album_settings
time_limit=${TIME_LIMIT:-900}
chaos_percent=30
chaos_seed=7
target_ratio=2.0
retry_seeds=(7 8 9)
retry_percent=30
retry_limit=20
light_percent=10
light_seed=7
curl_parallel=3

bench_require_tools curl cmp awk grep find timeout sort
bench_require_positive TIME_LIMIT "$time_limit"

bench_make_work sonavo-chaos-bench
work=$bench_work
bench_album_catalogue "$pages" "$per_page" "$size" "$album_id" "$first_track" >"$work/catalogue.json"

failed=0

# album NAME DESCRIPTION [OPTION...]: one `sonavo-cli album ... 1 10 [OPTION...]` against the
# simulator last started into the fresh folder $work/NAME.run; sets album_status and album_wall
# (seconds), and failed when it does not exit 0.
album() {
    local name=$1 description=$2 start end
    shift 2
    album_status=0
    start=$(date +%s%N)
    SONAVO_PLATFORM_HOST=$bench_sim_host SONAVO_CA_FILE=$bench_sim_ca \
        timeout -k 10 "$time_limit" "$bench_cli" album "https://$bench_sim_host/bench/$album_id/" 1 "$pages" \
        --run-dir "$work/$name.run" "$@" >"$work/$name.log" 2>"$work/$name.err" || album_status=$?
    end=$(date +%s%N)
    album_wall=$(bench_seconds $((end - start)) 3)
    if [ "$album_status" != 0 ]; then
        echo "bench: $description exited with $album_status (124: stopped after $time_limit s); last lines:" >&2
        tail -n 5 "$work/$name.log" "$work/$name.err" >&2
        failed=1
    fi
}

# --- the fault-free run, checked against curl's copies -------------------------------------
bench_start_sim "$bench_sim" plain --catalogue "$work/catalogue.json"
album plain "the fault-free run"
plain_wall=$album_wall
plain_status=$album_status
plain_requests=$(wc -l <"$bench_sim_log")
if [ "$plain_requests" != "$requests" ]; then
    echo "bench: the fault-free run made $plain_requests requests, not $requests" >&2
    failed=1
fi

mkdir -p "$work/curl"
bench_curl_audio_config "$bench_sim_base" "$work/curl" "$first_track" "$tracks" >"$work/curl.cfg"
if ! curl -sS --fail --cacert "$bench_sim_ca" -K "$work/curl.cfg"; then
    echo "bench: curl could not fetch the reference copies" >&2
    exit 1
fi
differ=$(bench_album_differences "$work/plain.run" "$tracks" "$per_page" curl "$work/curl" "$first_track")
bad=$(bench_count_lines "$differ")
if [ "$bad" != 0 ]; then
    echo "bench: $bad files of the fault-free run differ from curl's copies (or are missing)" >&2
    failed=1
fi

# --- the chaos run ---------------------------------------------------------------------------
bench_start_sim "$bench_sim" chaos --catalogue "$work/catalogue.json" \
    --chaos "$chaos_percent" --seed "$chaos_seed" --stall-seconds 1
chaos_log=$bench_sim_log
album chaos "the chaos run"
chaos_wall=$album_wall
chaos_status=$album_status
for text in 下载失败 曲目列表读取失败; do
    lines=$(grep -c "$text" "$work/chaos.log" || true)
    if [ "$lines" != 0 ]; then
        echo "bench: the chaos run's log has $lines lines with \"$text\":" >&2
        grep -n -B3 "$text" "$work/chaos.log" | head -40 >&2
        failed=1
    fi
done
stored=$(bench_count_files "$work/chaos.run/bench" -name '*.m4a')
if [ "$stored" != "$tracks" ]; then
    echo "bench: the chaos run left $stored .m4a files, expected $tracks" >&2
    failed=1
fi
parts=$(bench_count_files "$work/chaos.run" -name '*.part')
if [ "$parts" != 0 ]; then
    echo "bench: the chaos run left $parts .part files" >&2
    failed=1
fi
differ=$(bench_album_differences "$work/chaos.run" "$tracks" "$per_page" run "$work/plain.run")
bad=$(bench_count_lines "$differ")
if [ "$bad" != 0 ]; then
    while IFS= read -r file; do
        echo "bench: ${file#"$work"/} differs from the fault-free run's copy (or is missing)" >&2
    done <<<"$differ"
    failed=1
fi

chaos_requests=$(wc -l <"$chaos_log")
faulted=$(grep -c '"chaos":"' "$chaos_log" || true)
fault_kinds=$(grep -o '"chaos":"[a-z0-9]*"' "$chaos_log" | sed 's/"chaos":"\(.*\)"/\1/' |
    sort | uniq -c | awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }')
retry_lines=$(grep -c '秒后重试' "$work/chaos.log" || true)
retry_wait=$(grep -o '[0-9]*秒后重试' "$work/chaos.log" | awk '{ s += $0 + 0 } END { print s + 0 }')
ratio=$(bench_ratio "$chaos_wall" "$plain_wall")
verdict=$(bench_verdict "$ratio" "$target_ratio")

echo "album: $pages pages x $per_page tracks x $((size / 1024)) KiB over HTTPS, default --jobs and --retries"
printf '%-34s %8s %9s %7s\n' run "wall s" requests "exit"
printf '%-34s %8s %9s %7s\n' fault-free "$plain_wall" "$plain_requests" "$plain_status"
printf '%-34s %8s %9s %7s\n' "chaos $chaos_percent % seed $chaos_seed stall 1 s" "$chaos_wall" "$chaos_requests" "$chaos_status"
echo "requests faulted by the simulator: $faulted of $chaos_requests (${fault_kinds:-none})"
echo "retry lines in the log: $retry_lines, announcing $retry_wait s of waits in all"
echo "files stored byte-exact in the chaos run: $((tracks - bad)) of $tracks"
echo "ratio chaos / fault-free: $ratio (target: at most $target_ratio) $verdict"

# --- more faulted runs, each beside curl -----------------------------------------------------

# connections LOG: the connections the simulator accepted, from the numbers in its request log.
connections() {
    grep -o '"connection":[0-9]*' "$1" | cut -d: -f2 | sort -n | tail -n 1 | grep . || echo "?"
}

# faulted NAME DESCRIPTION PERCENT SEED [OPTION...]: an album run (album) from a fresh simulator
# with PERCENT % of the requests faulted from SEED, checked like the chaos run above; then curl
# against a fresh simulator with the same faults. Prints a line for each.
faulted() {
    local name=$1 description=$2 percent=$3 seed=$4 stored parts differ bad target_verdict
    local curl_status=0 curl_start curl_end curl_wall curl_stored n id
    shift 4
    bench_start_sim "$bench_sim" "$name" --catalogue "$work/catalogue.json" \
        --chaos "$percent" --seed "$seed" --stall-seconds 1
    album "$name" "$description" "$@"
    stored=$(bench_count_files "$work/$name.run/bench" -name '*.m4a')
    parts=$(bench_count_files "$work/$name.run" -name '*.part')
    if [ "$parts" != 0 ]; then
        echo "bench: $description left $parts .part files" >&2
        failed=1
    fi
    differ=$(bench_album_differences "$work/$name.run" "$tracks" "$per_page" run "$work/plain.run")
    bad=$(bench_count_lines "$differ")
    if [ "$bad" != 0 ]; then
        echo "bench: $description: $bad of $tracks files missing or unlike the fault-free run's ($stored .m4a files)" >&2
        failed=1
    fi
    target_verdict=""
    if [ -n "${limit:-}" ]; then
        target_verdict=$(bench_verdict "$album_wall" "$limit")
        [ "$bad" = 0 ] || target_verdict=FAIL
    fi
    printf '%-34s %8s %9s %9s %6s %5s %s\n' "$description" "$album_wall" "$((tracks - bad))/$tracks" \
        "$(wc -l <"$bench_sim_log")" "$(connections "$bench_sim_log")" "$album_status" "$target_verdict"

    bench_start_sim "$bench_sim" "$name.curl" --catalogue "$work/catalogue.json" \
        --chaos "$percent" --seed "$seed" --stall-seconds 1
    mkdir -p "$work/$name.curl"
    bench_curl_album_config "$bench_sim_base" "$work/$name.curl" "$pages" "$per_page" "$album_id" "$first_track" \
        >"$work/$name.curl.cfg"
    curl_start=$(date +%s%N)
    timeout -k 10 "$time_limit" curl -sS --fail -Z --parallel-max "$curl_parallel" --retry 3 \
        --cacert "$bench_sim_ca" -K "$work/$name.curl.cfg" 2>"$work/$name.curl.err" || curl_status=$?
    curl_end=$(date +%s%N)
    curl_wall=$(bench_seconds $((curl_end - curl_start)) 3)
    curl_stored=0
    for ((n = 0; n < tracks; n++)); do
        id=$((first_track + n))
        if cmp -s "$work/$name.curl/$id.m4a" "$work/curl/$id.m4a"; then curl_stored=$((curl_stored + 1)); fi
    done
    printf '%-34s %8s %9s %9s %6s %5s\n' "  curl, same faults" "$curl_wall" "$curl_stored/$tracks" \
        "$(wc -l <"$bench_sim_log")" "$(connections "$bench_sim_log")" "$curl_status"
}

echo
echo "faulted runs, each from a fresh simulator (--stall-seconds 1), beside one" \
    "curl -Z --parallel-max $curl_parallel --retry 3 process making the same requests:"
printf '%-34s %8s %9s %9s %6s %5s %s\n' run "wall s" stored requests conns exit "target"
limit=$retry_limit
for seed in "${retry_seeds[@]}"; do
    faulted "retry6-seed$seed" "$retry_percent % seed $seed --retries 6" "$retry_percent" "$seed" --retries 6
done
limit=""
faulted "light" "$light_percent % seed $light_seed, defaults" "$light_percent" "$light_seed"
echo "target: at most $retry_limit s and all $tracks files for each run with --retries 6"
bench_load_average
exit "$failed"
