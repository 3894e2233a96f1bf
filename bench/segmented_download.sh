#!/usr/bin/env bash
# Segmented download benchmark: `sonavo-cli fetch` against aria2c, axel and single-connection
# curl, all fetching from one local nginx over plain HTTP on 127.0.0.1, in one run.
#   (a) a 1 GiB file, unthrottled
#   (b) a 256 MiB file from a location held to 20 MiB/s per request (nginx limit_rate 20m)
#   (c) the same file through a TCP proxy that holds each connection to 20 MiB/s, whatever
#       number of requests it carries (nginx stream proxy_download_rate 20m)
# limit_rate grants every request its first second at full speed, so it never holds requests
# of 1 MiB: in (b) the tools that ask for 1 MiB blocks run unthrottled and beat the "ideal".
# (c) holds connections, which is what a per-connection limit of a real server does; it grants
# each connection one second of credit too, so its floor is 256 / (3 x 20) - 1 s.
# For each tool: wall time, throughput, user+sys CPU and peak memory (/usr/bin/time -v), and
# the ratios to aria2c. Every download is compared byte for byte with the served file.
#
# Usage: bench/segmented_download.sh [PATH_TO_SONAVO_CLI]
#   SONAVO_CLI  the program (default: build/bin/sonavo-cli beside this folder)
#   RUNS        runs per tool and case; the run with the median wall time is reported (default 1)
#   CASES       the cases to run (default "a b c")
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
cli=${1:-${SONAVO_CLI:-$here/../build/bin/sonavo-cli}}
runs=${RUNS:-1}
cases=${CASES:-a b c}
connections=3
rate_mib=20 # limit_rate 20m: 20 MiB/s per connection

bench_require_programs "pass the path of sonavo-cli or set SONAVO_CLI" "$cli"
bench_require_tools nginx aria2c axel curl cmp /usr/bin/time

bench_make_work sonavo-bench
work=$bench_work

mkdir -p "$work/www/slow" "$work/tmp" "$work/out"
echo "bench: making the files in $work" >&2
if [[ " $cases " == *" a "* ]]; then head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"; fi
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/www/slow/medium.bin"
ln "$work/www/slow/medium.bin" "$work/www/medium.bin" # outside /slow/ for the proxy case

# A free port: nothing answers on it.
free_port() {
    local candidate
    for _ in $(seq 1 50); do
        candidate=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}
port=$(free_port) || { echo "bench: no free port" >&2; exit 1; }
stream_port=$(free_port) || { echo "bench: no free port" >&2; exit 1; }
[ "$port" != "$stream_port" ] || stream_port=$(free_port)

user_line=""
[ "$(id -u)" = 0 ] && user_line="user $(id -un);"
sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$port|g" -e "s|@STREAM_PORT@|$stream_port|g" -e "s|@USER_LINE@|$user_line|" \
    "$here/nginx/segmented_download.conf.in" >"$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" -g 'daemon off;' &
bench_track_pid $!
ready=""
for _ in $(seq 1 50); do
    if curl -sf -r 0-0 -o /dev/null "http://127.0.0.1:$port/medium.bin" &&
        curl -sf -r 0-0 -o /dev/null "http://127.0.0.1:$stream_port/medium.bin"; then
        ready=1
        break
    fi
    sleep 0.1
done
[ -n "$ready" ] || { echo "bench: nginx did not start" >&2; cat "$work/error.log" >&2; exit 1; }

failed=0

# measure NAME SOURCE_FILE OUTPUT_FILE COMMAND...: prints "wall user sys peak_kib" of the
# median run, after checking the download byte for byte.
measure() {
    local name=$1 source=$2 output=$3
    shift 3
    : >"$work/times"
    for _ in $(seq 1 "$runs"); do
        rm -f "$work/out/"*
        if ! /usr/bin/time -v -o "$work/time" "$@" >"$work/log" 2>&1; then
            echo "bench: $name failed:" >&2
            tail -5 "$work/log" >&2
            failed=1
        elif ! cmp -s "$source" "$output"; then
            echo "bench: $name stored a different file" >&2
            failed=1
        fi
        awk -F': ' '
            /Elapsed \(wall clock\)/ { n = split($2, p, ":"); w = 0; for (i = 1; i <= n; i++) w = w * 60 + p[i] }
            /User time/ { u = $2 } /System time/ { s = $2 } /Maximum resident/ { m = $2 }
            END { printf "%.3f %.2f %.2f %d\n", w, u, s, m }' "$work/time" >>"$work/times"
        rm -f "$work/out/"*
    done
    bench_median "$work/times" "$runs"
}

declare -A wall cpu peak

run_case() { # LABEL PORT PATH SIZE_MIB DESCRIPTION
    local label=$1 server_port=$2 path=$3 size_mib=$4 description=$5
    local url="http://127.0.0.1:$server_port/$path" source="$work/www/$path"
    local line
    line=$(measure sonavo "$source" "$work/out/sonavo.bin" \
        "$cli" fetch "$url" "$work/out/sonavo.bin" --connections "$connections")
    record "$label" sonavo "$line"
    line=$(measure aria2c "$source" "$work/out/aria2c.bin" \
        aria2c -x"$connections" -s"$connections" -k1M -q --allow-overwrite=true \
        --auto-file-renaming=false -d "$work/out" -o aria2c.bin "$url")
    record "$label" aria2c "$line"
    line=$(measure axel "$source" "$work/out/axel.bin" axel -n "$connections" -q -o "$work/out/axel.bin" "$url")
    record "$label" axel "$line"
    line=$(measure curl "$source" "$work/out/curl.bin" curl -sS -o "$work/out/curl.bin" "$url")
    record "$label" curl "$line"

    echo
    echo "($label) $size_mib MiB, $description, $connections connections (runs: $runs)"
    printf '%-8s %8s %9s %8s %9s %11s %10s\n' tool "wall s" "MiB/s" "cpu s" "peak MiB" "wall/aria2" "cpu/aria2"
    local tool
    for tool in sonavo aria2c axel curl; do
        awk -v t="$tool" -v w="${wall[$label,$tool]}" -v c="${cpu[$label,$tool]}" -v m="${peak[$label,$tool]}" \
            -v aw="${wall[$label,aria2c]}" -v ac="${cpu[$label,aria2c]}" -v s="$size_mib" 'BEGIN {
                printf "%-8s %8.3f %9.1f %8.2f %9.1f %11.2f %10.2f\n", t, w, s / w, c, m / 1024, w / aw, (ac > 0 ? c / ac : 0)
            }'
    done
}

record() {
    local label=$1 tool=$2
    read -r w u s m <<<"$3"
    wall[$label,$tool]=$w
    cpu[$label,$tool]=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
    peak[$label,$tool]=$m
}

verdict() { # TEXT CONDITION_AS_AWK_EXPRESSION
    if awk "BEGIN { exit !($2) }"; then echo "  met:    $1"; else echo "  MISSED: $1"; fi
}

has_case() { [[ " $cases " == *" $1 "* ]]; }
has_case a && run_case a "$port" big.bin 1024 "unthrottled"
has_case b && run_case b "$port" slow/medium.bin 256 "limit_rate 20m (per request)"
has_case c && run_case c "$stream_port" medium.bin 256 "proxy_download_rate 20m (per connection)"

ideal=$(awk -v r="$rate_mib" -v n="$connections" 'BEGIN { printf "%.3f", 256 / (r * n) }')
echo
echo "targets (ideal for (b) and (c): 256 MiB / ($connections x $rate_mib MiB/s) = $ideal s)"
has_case b && echo "  note: (b) limits requests, not connections; sonavo's 1 MiB requests are not held there, so (c) is the fair test"
for label in b c; do
    has_case "$label" || continue
    verdict "($label) sonavo within 5% of ideal: ${wall[$label,sonavo]} s <= $(awk -v i="$ideal" 'BEGIN { printf "%.3f", i * 1.05 }') s" \
        "${wall[$label,sonavo]} <= $ideal * 1.05"
    verdict "($label) sonavo no slower than axel: ${wall[$label,sonavo]} s <= ${wall[$label,axel]} s" \
        "${wall[$label,sonavo]} <= ${wall[$label,axel]}"
    verdict "($label) sonavo less CPU than aria2c: ${cpu[$label,sonavo]} s < ${cpu[$label,aria2c]} s" \
        "${cpu[$label,sonavo]} < ${cpu[$label,aria2c]}"
done
has_case a && verdict "(a) sonavo within 15% of curl: ${wall[a,sonavo]} s <= $(awk -v c="${wall[a,curl]}" 'BEGIN { printf "%.3f", c * 1.15 }') s" \
    "${wall[a,sonavo]} <= ${wall[a,curl]} * 1.15"
for label in $cases; do
    verdict "($label) sonavo peak memory under 16 MiB: $(awk -v m="${peak[$label,sonavo]}" 'BEGIN { printf "%.1f", m / 1024 }') MiB" \
        "${peak[$label,sonavo]} < 16384"
done

exit "$failed"
