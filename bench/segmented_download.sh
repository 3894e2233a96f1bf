#!/usr/bin/env bash
# Segmented download benchmark: `sonavo-cli fetch` against the tools a user would pick instead
# (aria2c, axel and single-connection curl), in one run, from local servers on 127.0.0.1:
#   (https) a 64 MiB file from sonavo-sim over HTTPS with 20 ms before every reply
#           (--latency-ms 20); sonavo, aria2c and curl, each trusting the simulator's CA
#   (a) a 1 GiB file from nginx over plain HTTP, unthrottled
#   (b) a 256 MiB file from a location held to 20 MiB/s per request (nginx limit_rate 20m)
#   (c) the same file through a TCP proxy that holds each connection to 20 MiB/s, whatever
#       number of requests it carries (nginx stream proxy_download_rate 20m)
# limit_rate grants every request its first second at full speed, so it never holds requests
# of 1 MiB: in (b) the tools that ask for 1 MiB blocks run unthrottled and beat the "ideal".
# (c) holds connections, which is what a per-connection limit of a real server does; it grants
# each connection one second of credit too, so its floor is 256 / (3 x 20) - 1 s. nginx grants
# that allowance in steps at whole seconds of the clock, though, so a run's own floor lies
# between 3 and 4 s depending on where in the second it starts: (c) is also judged against that.
#
# The runs of a case alternate between the tools (sonavo, aria2c, axel, curl, sonavo, ...), so
# a change in the load of the shared machine falls on all of them alike. For each tool the run
# with the median wall time is reported: wall time (beside the fastest and the slowest run),
# throughput, user+sys CPU and peak memory (/usr/bin/time -v), the requests the server saw
# (nginx access log, simulator request log), and the ratios to aria2c. Every download is
# compared byte for byte with the served file; in (https) with a copy fetched once by curl
# before the runs.
# In (https) and (c) sonavo and aria2c download once more, untimed, under strace, which counts
# the connections they open to the server's port (connect calls to 127.0.0.1 that succeed or
# go on in the background; --seccomp-bpf stops the program at those calls alone); the requests
# of that run are counted too.
#
# The targets print PASS or FAIL. The exit status is 1 only when a check failed (a tool's exit
# status, a download that differs, a server that did not start), 2 for a bad setting.
#
# Usage: bench/segmented_download.sh [PATH_TO_SONAVO_CLI]
#   SONAVO_CLI  the program (default: build/bin/sonavo-cli beside this folder)
#   SONAVO_SIM  the simulator for (https) (default: sonavo-sim beside sonavo-cli)
#   RUNS        timed runs per tool and case (default 1)
#   CASES       the cases to run, any of "https a b c" (default all four)
#   TIME_LIMIT  seconds one download may take before it is stopped (default 300)
#   KEEP_WORK=1 keeps the work folder (logs, traces, files)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
cli=${1:-${SONAVO_CLI:-$here/../build/bin/sonavo-cli}}
sim=${SONAVO_SIM:-$(dirname "$cli")/sonavo-sim}
runs=${RUNS:-1}
cases=${CASES:-https a b c}
time_limit=${TIME_LIMIT:-300}
connections=3
rate_mib=20 # limit_rate 20m and proxy_download_rate 20m: 20 MiB/s
https_mib=64
https_latency_ms=20
most_connections=$((connections + 1)) # one per connection and one for the size query
# (c): the floor of a client whose connections were allowed 20 MiB/s smoothly after a first
# second of credit, and the whole-second steps of nginx's allowance that 256 MiB takes.
floor=$(awk -v r="$rate_mib" -v n="$connections" 'BEGIN { printf "%.3f", 256 / (r * n) - 1 }')
steps=$(awk -v r="$rate_mib" -v n="$connections" 'BEGIN { k = 256 / (r * n) - 1; printf "%d", (k == int(k) ? k : int(k) + 1) }')

bench_require_positive RUNS "$runs"
bench_require_positive TIME_LIMIT "$time_limit"
for label in $cases; do
    case "$label" in
        https | a | b | c) ;;
        *) bench_die 2 "unknown case \"$label\" in CASES (choose from: https a b c)" ;;
    esac
done
has_case() { [[ " $cases " == *" $1 "* ]]; }
selected=()
for label in https a b c; do
    has_case "$label" && selected+=("$label")
done
[ ${#selected[@]} -gt 0 ] || bench_die 2 "CASES names no case"
uses_nginx=""
for label in a b c; do
    has_case "$label" && uses_nginx=1
done

bench_require_programs "pass the path of sonavo-cli or set SONAVO_CLI" "$cli"
bench_require_tools aria2c curl cmp strace timeout /usr/bin/time
[ -z "$uses_nginx" ] || bench_require_tools nginx axel
has_case https && bench_require_programs "build it, or set SONAVO_SIM" "$sim"

first_line() { "$@" 2>&1 | head -n 1 || true; }
echo "tools: sonavo-cli $("$cli" --version 2>&1 | head -n 1 | sed 's/^[^0-9]*//'), $(first_line aria2c --version)," \
    "$(first_line axel --version | cut -d' ' -f1-2), $(first_line curl --version | cut -d' ' -f1-2)," \
    "$(first_line nginx -v | sed 's/^nginx version: //'), $(first_line strace -V | sed 's/ -- version//')"

bench_make_work sonavo-bench
work=$bench_work
failed=0

declare -A url source port_of log_of tools_of mib description
declare -A wall cpu peak requests highest_peak spread bad counted_connections counted_requests served_connections

# The files and the servers.
mkdir -p "$work/www/slow" "$work/tmp" "$work/out"
echo "bench: making the files in $work" >&2
if has_case a; then head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"; fi
if has_case b || has_case c; then
    head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/www/slow/medium.bin"
    ln "$work/www/slow/medium.bin" "$work/www/medium.bin" # outside /slow/ for the proxy case
fi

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

if [ -n "$uses_nginx" ]; then
    port=$(free_port) || bench_die 1 "no free port"
    stream_port=$(free_port) || bench_die 1 "no free port"
    [ "$port" != "$stream_port" ] || stream_port=$(free_port)
    access_log=$work/access.log
    echo ready >"$work/www/ready.txt" # what the start-up probe asks for
    user_line=""
    [ "$(id -u)" = 0 ] && user_line="user $(id -un);"
    # The copy logs every request, one line each, for the request counts: the number of the
    # connection it came on, its status and its request line.
    sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$port|g" -e "s|@STREAM_PORT@|$stream_port|g" -e "s|@USER_LINE@|$user_line|" \
        -e "s|access_log off;|log_format bench '\$connection \$status \$request'; access_log $access_log bench;|" \
        "$here/nginx/segmented_download.conf.in" >"$work/nginx.conf"
    grep -q "access_log $access_log bench;" "$work/nginx.conf" ||
        bench_die 1 "nginx/segmented_download.conf.in no longer has \"access_log off;\" to replace"
    nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" -g 'daemon off;' &
    bench_track_pid $!
    ready=""
    for _ in $(seq 1 50); do
        if curl -q -sf --max-time 2 -r 0-0 -o /dev/null "http://127.0.0.1:$port/ready.txt" 2>/dev/null &&
            curl -q -sf --max-time 2 -r 0-0 -o /dev/null "http://127.0.0.1:$stream_port/ready.txt" 2>/dev/null; then
            ready=1
            break
        fi
        sleep 0.1
    done
    if [ -z "$ready" ]; then
        echo "bench: nginx did not start" >&2
        cat "$work/error.log" >&2
        exit 1
    fi
fi

if has_case https; then
    bench_start_sim "$sim" https --latency-ms "$https_latency_ms"
    https_ca=$bench_sim_ca
    url[https]=${bench_sim_base}blob/$((https_mib * 1024 * 1024)).bin
    port_of[https]=${bench_sim_host##*:}
    log_of[https]=$bench_sim_log
    source[https]=$work/www/blob.bin
    tools_of[https]="sonavo aria2c curl"
    mib[https]=$https_mib
    description[https]="sonavo-sim over HTTPS, $https_latency_ms ms before every reply"
    # The simulator makes its bytes up; one curl download, before the runs, is the reference.
    if ! timeout -k 10 "$time_limit" curl -q -sS --cacert "$https_ca" -o "${source[https]}" "${url[https]}" ||
        [ "$(stat -c %s "${source[https]}" 2>/dev/null)" != $((https_mib * 1024 * 1024)) ]; then
        echo "bench: (https) the reference download failed; the case is left out" >&2
        failed=1
        selected=("${selected[@]/https/}")
    fi
fi
if [ -n "$uses_nginx" ]; then
    for label in a b c; do
        log_of[$label]=$access_log
        tools_of[$label]="sonavo aria2c axel curl"
    done
    url[a]=http://127.0.0.1:$port/big.bin source[a]=$work/www/big.bin port_of[a]=$port mib[a]=1024
    description[a]="nginx, unthrottled"
    url[b]=http://127.0.0.1:$port/slow/medium.bin source[b]=$work/www/slow/medium.bin port_of[b]=$port mib[b]=256
    description[b]="nginx, limit_rate 20m (per request)"
    url[c]=http://127.0.0.1:$stream_port/medium.bin source[c]=$work/www/medium.bin port_of[c]=$stream_port mib[c]=256
    description[c]="nginx stream proxy, proxy_download_rate 20m (per connection)"
fi

# tool_command LABEL TOOL OUTPUT: sets cmd to TOOL's command line that downloads the file of
# case LABEL to OUTPUT.
tool_command() {
    local label=$1 tool=$2 output=$3
    local address=${url[$label]}
    case "$tool" in
        sonavo)
            cmd=("$cli" fetch "$address" "$output" --connections "$connections")
            [ "$label" != https ] || cmd=(env "SONAVO_CA_FILE=$https_ca" "${cmd[@]}")
            ;;
        aria2c)
            cmd=(aria2c --no-conf -x"$connections" -s"$connections" -k1M -q --allow-overwrite=true
                --auto-file-renaming=false -d "$(dirname "$output")" -o "$(basename "$output")")
            [ "$label" != https ] || cmd+=(--ca-certificate="$https_ca")
            cmd+=("$address")
            ;;
        axel) cmd=(axel -n "$connections" -q -o "$output" "$address") ;;
        curl)
            cmd=(curl -q -sS -o "$output")
            [ "$label" != https ] || cmd+=(--cacert "$https_ca")
            cmd+=("$address")
            ;;
        *) bench_die 2 "tool_command: unknown tool $tool" ;;
    esac
}

# server_connections LABEL FROM: the connections that carried the requests after line FROM of
# case LABEL's request log, as the server numbers them; "-" when the log does not number them.
# The stream proxy of (c) opens one connection to nginx for each connection of a client.
server_connections() {
    local label=$1 from=$2
    tail -n +"$((from + 1))" "${log_of[$label]}" | awk -v sim="$([ "$label" = https ] && echo 1)" '
        sim && match($0, /"connection":[0-9]+/) { seen[substr($0, RSTART, RLENGTH)] = 1; next }
        !sim && $1 ~ /^[0-9]+$/ { seen[$1] = 1 }
        END { n = 0; for (c in seen) n++; if (n) print n; else print "-" }'
}

# run_once LABEL TOOL timed|counted: one download of case LABEL by TOOL into an empty folder,
# stopped after TIME_LIMIT seconds, its exit status and its bytes checked (a failure sets
# failed and counts in bad). "timed" appends "wall user sys peak_kib requests" to
# $work/LABEL.TOOL.times; "counted" runs it under strace and sets counted_connections,
# counted_requests and served_connections (server_connections).
run_once() {
    local label=$1 tool=$2 mode=$3 status=0 before after start end note=""
    local output=$work/out/$tool.bin log=${log_of[$label]}
    rm -rf "$work/out"
    mkdir "$work/out"
    tool_command "$label" "$tool" "$output"
    before=$(bench_line_count "$log")
    if [ "$mode" = timed ]; then
        start=$(date +%s%N)
        timeout -k 10 "$time_limit" /usr/bin/time -v -o "$work/time" "${cmd[@]}" >"$work/log" 2>&1 || status=$?
        end=$(date +%s%N)
    else
        timeout -k 10 "$time_limit" strace -f -qq --seccomp-bpf -e trace=connect -o "$work/$label.$tool.trace" "${cmd[@]}" \
            >"$work/log" 2>&1 || status=$?
    fi
    bench_wait_settled "$log"
    after=$(bench_line_count "$log")
    if [ "$status" != 0 ]; then
        [ "$status" != 124 ] || note=" (stopped after $time_limit s)"
        echo "bench: ($label) $tool failed with exit status $status$note:" >&2
        tail -n 5 "$work/log" >&2
        bad[$label,$tool]=$((${bad[$label,$tool]:-0} + 1))
        failed=1
    elif ! cmp -s "${source[$label]}" "$output"; then
        echo "bench: ($label) $tool stored a different file" >&2
        bad[$label,$tool]=$((${bad[$label,$tool]:-0} + 1))
        failed=1
    fi
    if [ "$mode" = timed ]; then
        # The floor of this run in (c): nginx grants a connection its allowance in steps at whole
        # seconds of the clock (rate x (whole seconds since its first second + 1)), so a client
        # that needs K steps beyond the first ends right after the K-th whole second from its
        # start: between K - 1 and K seconds, depending on where in the second it began.
        awk -F': ' -v ns=$((end - start)) -v r=$((after - before)) -v st="$start" -v k="$([ "$label" = c ] && echo "$steps")" '
            /User time/ { u = $2 } /System time/ { s = $2 } /Maximum resident/ { m = $2 }
            END {
                phase = (substr(st, length(st) - 8) + 0) / 1e9
                printf "%.3f %.2f %.2f %d %d %.3f\n", ns / 1e9, u, s, m, r, (k == "" ? 0 : k - phase)
            }' "$work/time" >>"$work/$label.$tool.times"
    else
        counted_connections[$label,$tool]=$(bench_count_connects "$work/$label.$tool.trace" "${port_of[$label]}")
        counted_requests[$label,$tool]=$((after - before))
        served_connections[$label,$tool]=$(server_connections "$label" "$before")
    fi
    rm -rf "$work/out"
    mkdir "$work/out"
}

# run_case LABEL: RUNS rounds of one timed download per tool, then the table; in (https) and
# (c) the counted downloads of sonavo and aria2c.
run_case() {
    local label=$1 round tool line w u s m r
    local size_mib=${mib[$label]}
    for tool in ${tools_of[$label]}; do : >"$work/$label.$tool.times"; done
    for ((round = 1; round <= runs; round++)); do
        for tool in ${tools_of[$label]}; do
            run_once "$label" "$tool" timed
        done
    done
    for tool in ${tools_of[$label]}; do
        line=$(bench_median "$work/$label.$tool.times" "$runs")
        read -r w u s m r _ <<<"$line"
        wall[$label,$tool]=$w
        cpu[$label,$tool]=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
        peak[$label,$tool]=$m
        requests[$label,$tool]=$r
        highest_peak[$label,$tool]=$(cut -d' ' -f4 "$work/$label.$tool.times" | sort -n | tail -n 1)
        spread[$label,$tool]=$(sort -n "$work/$label.$tool.times" | awk 'NR == 1 { low = $1 } { high = $1 }
            END { printf "%.2f-%.2f", low, high }')
    done

    echo
    echo "($label) $size_mib MiB, ${description[$label]}, $connections connections (runs: $runs, alternating; median shown)"
    printf '%-8s %8s %11s %9s %8s %9s %9s %11s %10s\n' tool "wall s" "range s" "MiB/s" "cpu s" "peak MiB" requests \
        "wall/aria2" "cpu/aria2"
    for tool in ${tools_of[$label]}; do
        awk -v t="$tool" -v w="${wall[$label,$tool]}" -v c="${cpu[$label,$tool]}" -v m="${peak[$label,$tool]}" \
            -v r="${requests[$label,$tool]}" -v aw="${wall[$label,aria2c]}" -v ac="${cpu[$label,aria2c]}" \
            -v s="$size_mib" -v f="${bad[$label,$tool]:-0}" -v sp="${spread[$label,$tool]}" 'BEGIN {
                printf "%-8s %8.3f %11s %9.1f %8.2f %9.1f %9d %11.2f %10.2f%s\n", t, w, sp, (w > 0 ? s / w : 0), c, m / 1024, r,
                    (aw > 0 ? w / aw : 0), (ac > 0 ? c / ac : 0), (f > 0 ? "   (" f " failed)" : "")
            }'
    done
    [ "$label" != b ] ||
        echo "note: (b) limits requests, not connections; requests of 1 MiB are not held there, so (c) is the fair test"

    case "$label" in https | c) ;; *) return 0 ;; esac
    for tool in sonavo aria2c; do
        run_once "$label" "$tool" counted
    done
    echo "one more download each, untimed: connect calls to port ${port_of[$label]} under strace; the requests and"
    echo "the connections that carried them, as the server saw them"
    printf '%-8s %11s %9s %13s\n' tool connections requests "server conns"
    for tool in sonavo aria2c; do
        printf '%-8s %11d %9d %13s\n' "$tool" "${counted_connections[$label,$tool]}" "${counted_requests[$label,$tool]}" \
            "${served_connections[$label,$tool]}"
    done
}

for label in "${selected[@]}"; do
    [ -z "$label" ] || run_case "$label"
done

# target CONDITION TEXT [LABEL TOOL...]: "PASS TEXT" when the awk expression CONDITION holds and
# no download of the named tools in case LABEL failed, else "FAIL TEXT".
target() {
    local condition=$1 text=$2 label=${3:-} tool verdict=PASS
    shift 3 || shift $#
    awk "BEGIN { exit !($condition) }" || verdict=FAIL
    for tool in "$@"; do
        if [ "${bad[$label,$tool]:-0}" != 0 ]; then
            verdict=FAIL
            text="$text; $tool failed"
        fi
    done
    echo "  $verdict  $text"
}
not_run() { echo "  --    $1: case not run"; }
ran() { [[ " ${selected[*]} " == *" $1 "* ]]; }

floor_limit=$(awk -v f="$floor" 'BEGIN { printf "%.3f", f * 1.05 }')
echo
echo "targets"
if ran https; then
    target "${wall[https,sonavo]} <= ${wall[https,aria2c]}" \
        "(https) sonavo no slower than aria2c: ${wall[https,sonavo]} s <= ${wall[https,aria2c]} s" https sonavo aria2c
else
    not_run "(https) sonavo no slower than aria2c"
fi
if ran a; then
    target "${wall[a,sonavo]} <= ${wall[a,curl]} * 0.7" \
        "(a) sonavo at most 0.7 x curl: ${wall[a,sonavo]} s <= $(awk -v c="${wall[a,curl]}" 'BEGIN { printf "%.3f", c * 0.7 }') s ($(bench_ratio "${wall[a,sonavo]}" "${wall[a,curl]}") x)" \
        a sonavo curl
else
    not_run "(a) sonavo at most 0.7 x curl"
fi
if ran c; then
    target "${wall[c,sonavo]} <= $floor_limit && ${counted_connections[c,sonavo]} <= $most_connections" \
        "(c) sonavo within 5% of the $floor s floor with at most $most_connections connections: ${wall[c,sonavo]} s <= $floor_limit s, ${counted_connections[c,sonavo]} connections <= $most_connections" \
        c sonavo
    # The same run against the floor its own start allowed (nginx's whole-second steps).
    run_floor=$(grep -F "${wall[c,sonavo]} " "$work/c.sonavo.times" | head -n 1 | cut -d' ' -f6)
    target "${wall[c,sonavo]} <= $run_floor * 1.05" \
        "(c) sonavo within 5% of the floor of its own start ($steps whole-second steps): ${wall[c,sonavo]} s <= $(awk -v f="$run_floor" 'BEGIN { printf "%.3f", f * 1.05 }') s" \
        c sonavo
else
    not_run "(c) sonavo within 5% of the $floor s floor with at most $most_connections connections"
fi
if ran a; then
    target "${highest_peak[a,sonavo]} < 32768" \
        "(a) sonavo peak memory under 32 MiB: $(awk -v m="${highest_peak[a,sonavo]}" 'BEGIN { printf "%.1f", m / 1024 }') MiB (the highest of $runs run(s))" \
        a sonavo
else
    not_run "(a) sonavo peak memory under 32 MiB"
fi
for label in https c; do
    if ran "$label"; then
        target "${counted_connections[$label,sonavo]} <= $most_connections" \
            "($label) sonavo at most $most_connections connections: ${counted_connections[$label,sonavo]} connections, ${counted_requests[$label,sonavo]} requests (aria2c: ${counted_connections[$label,aria2c]} connections, ${counted_requests[$label,aria2c]} requests)" \
            "$label" sonavo
    else
        not_run "($label) sonavo at most $most_connections connections"
    fi
done
bench_load_average

exit "$failed"
