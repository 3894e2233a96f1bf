# shellcheck shell=bash
# Shared parts of the benchmark scripts beside this file. A script sources it after its own
# `set -euo pipefail`:
#     here=$(cd "$(dirname "$0")" && pwd)
#     . "$here/lib.sh"
# Servers are started on 127.0.0.1 only, every wait here is bounded, and everything a script
# starts through bench_start_sim or bench_track_pid is stopped when it exits.
#
# Globals set here: bench_cli and bench_sim (bench_use_build); pages, per_page, size, album_id,
# first_track, tracks and requests (bench_album_settings); bench_work (bench_make_work);
# bench_sim_base, bench_sim_host, bench_sim_ca and bench_sim_log (bench_start_sim).
#
# KEEP_WORK=1 keeps the work folder (logs, request logs, files) for a look afterwards.

bench_work=""
bench_pids=()

# bench_die STATUS MESSAGE...: prints "bench: MESSAGE" on stderr and exits with STATUS.
bench_die() {
    local status=$1
    shift
    echo "bench: $*" >&2
    exit "$status"
}

# bench_require_programs HINT PROGRAM...: every PROGRAM is an executable file; else exit 2,
# saying HINT (how to get it).
bench_require_programs() {
    local hint=$1 program
    shift
    for program in "$@"; do
        [ -x "$program" ] || bench_die 2 "no $program ($hint)"
    done
}

# bench_require_tools TOOL...: every TOOL is a command; a TOOL with a slash (/usr/bin/time,
# which bash's `time` keyword would hide) must be an executable file there. Else exit 2.
bench_require_tools() {
    local tool
    for tool in "$@"; do
        case "$tool" in
            */*) [ -x "$tool" ] ;;
            *) command -v "$tool" >/dev/null ;;
        esac || bench_die 2 "$tool is missing (run scripts/setup)"
    done
}

# bench_require_positive NAME VALUE: VALUE (of the setting NAME) is a whole number above 0.
bench_require_positive() {
    case "$2" in '' | *[!0-9]* | 0) bench_die 2 "$1 must be a positive number" ;; esac
}

# bench_use_build DIR: the programs of the build folder DIR, bench_cli (sonavo-cli) and bench_sim
# (sonavo-sim); exits 2 when one is missing.
bench_use_build() {
    bench_cli=$1/bin/sonavo-cli
    bench_sim=$1/bin/sonavo-sim
    bench_require_programs "build it, or pass the build folder" "$bench_cli" "$bench_sim"
}

# bench_album_settings: the album of the album benchmarks, 10 pages of 20 tracks of 256 KiB:
# sets pages, per_page, size, album_id, first_track (the id of its first track; the others
# follow it), tracks, and requests (those of the album job: per page its track list, per track
# its audio query and its audio file).
# shellcheck disable=SC2034 # read by the scripts
bench_album_settings() {
    pages=10
    per_page=20
    size=262144
    album_id=16218431
    first_track=500000001
    tracks=$((pages * per_page))
    requests=$((pages * (1 + 2 * per_page)))
}

# bench_make_work NAME: makes the work folder /tmp/NAME-XXXXXX (in bench_work) and sets the
# traps: bench_cleanup at exit, an interrupt exits with 130.
bench_make_work() {
    bench_work=$(mktemp -d "/tmp/$1-XXXXXX")
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}

# bench_track_pid PID: a server the cleanup stops.
bench_track_pid() { bench_pids+=("$1"); }

# bench_cleanup: stops the tracked servers and removes the work folder (kept with KEEP_WORK=1).
bench_cleanup() {
    local pid
    for pid in "${bench_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    [ -n "$bench_work" ] || return 0
    if [ "${KEEP_WORK:-}" = 1 ]; then
        echo "bench: work folder kept: $bench_work" >&2
    else
        rm -rf "$bench_work"
    fi
}

# bench_start_sim PROGRAM NAME [--no-request-log] [SIM_OPTION...]: starts sonavo-sim (PROGRAM)
# over HTTPS on a free port of 127.0.0.1 with its CA in $bench_work/NAME.ca.pem and, unless
# --no-request-log, its request log in $bench_work/NAME.requests.log; waits up to 10 s for its
# "ca:" line, printed once it listens. Sets bench_sim_base (https://127.0.0.1:PORT/),
# bench_sim_host (127.0.0.1:PORT), bench_sim_ca and bench_sim_log (empty without a log).
# Exits 1, with the simulator's errors, when it does not start.
bench_start_sim() {
    local program=$1 name=$2 pid base ca attempt
    local out=$bench_work/$name.sim.out err=$bench_work/$name.sim.err
    local log_options=()
    shift 2
    bench_sim_log=""
    if [ "${1:-}" = --no-request-log ]; then
        shift
    else
        bench_sim_log=$bench_work/$name.requests.log
        log_options=(--request-log "$bench_sim_log")
    fi
    "$program" --port 0 --bind 127.0.0.1 --ca-out "$bench_work/$name.ca.pem" "${log_options[@]}" "$@" \
        >"$out" 2>"$err" &
    pid=$!
    bench_track_pid "$pid"
    for ((attempt = 0; attempt < 200; attempt++)); do
        grep -q '^ca: ' "$out" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    base=$(head -n 1 "$out" 2>/dev/null || true)
    ca=$(sed -n 's/^ca: //p' "$out" 2>/dev/null || true)
    case "$base" in
        https://127.0.0.1:*/) ;;
        *) base="" ;;
    esac
    if [ -z "$base" ] || [ ! -s "$ca" ]; then
        echo "bench: the simulator ($name) did not start:" >&2
        cat "$err" >&2
        exit 1
    fi
    # shellcheck disable=SC2034 # read by the scripts
    bench_sim_base=$base
    bench_sim_host=${base#https://}
    bench_sim_host=${bench_sim_host%/}
    # shellcheck disable=SC2034
    bench_sim_ca=$ca
}

# bench_album_catalogue PAGES PER_PAGE SIZE ALBUM FIRST_TRACK: prints a simulator catalogue of
# one album ALBUM (category "bench") of PAGES pages of PER_PAGE tracks of SIZE bytes; track n
# (from 0 over the album) has the id FIRST_TRACK + n and the title "第N集 Track N", N = n + 1.
bench_album_catalogue() {
    local pages=$1 per_page=$2 size=$3 album=$4 first_track=$5 p i n
    printf '{"albums":[{"category":"bench","albumId":"%s","pages":[' "$album"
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
}

# bench_curl_album_config BASE OUT_DIR PAGES PER_PAGE ALBUM FIRST_TRACK: prints a curl
# configuration (-K) with the album job's requests in its order: each page's track list, then
# per track its audio query and its audio file. Files go to OUT_DIR: pageP.json, audioID.json
# and ID.m4a.
bench_curl_album_config() {
    local base=$1 out=$2 pages=$3 per_page=$4 album=$5 first_track=$6 p i id
    for ((p = 1; p <= pages; p++)); do
        printf 'url = "%srevision/album/v1/getTracksList?albumId=%s&pageNum=%d"\n' "$base" "$album" "$p"
        printf 'output = "%s/page%d.json"\n' "$out" "$p"
        for ((i = 0; i < per_page; i++)); do
            id=$((first_track + (p - 1) * per_page + i))
            printf 'url = "%srevision/play/v1/audio?id=%d&ptype=1"\n' "$base" "$id"
            printf 'output = "%s/audio%d.json"\n' "$out" "$id"
            printf 'url = "%saudio/%d.m4a"\n' "$base" "$id"
            printf 'output = "%s/%d.m4a"\n' "$out" "$id"
        done
    done
}

# bench_curl_audio_config BASE OUT_DIR FIRST_TRACK COUNT: prints a curl configuration that
# fetches the audio files of the tracks FIRST_TRACK .. FIRST_TRACK + COUNT - 1 to OUT_DIR/ID.m4a.
bench_curl_audio_config() {
    local base=$1 out=$2 first_track=$3 count=$4 n
    for ((n = 0; n < count; n++)); do
        printf 'url = "%saudio/%d.m4a"\noutput = "%s/%d.m4a"\n' "$base" $((first_track + n)) "$out" $((first_track + n))
    done
}

# bench_album_differences RUN_DIR TRACKS PER_PAGE curl CURL_DIR FIRST_TRACK
# bench_album_differences RUN_DIR TRACKS PER_PAGE run OTHER_RUN_DIR
#   Prints, one a line, each of the TRACKS files the album job stored under RUN_DIR that is
#   missing or differs from its reference: curl's copy CURL_DIR/ID.m4a, or the same file of
#   another album run. The album job stores track n (from 0 over the album) as
#   "bench/i.第N集TrackN.m4a", i its place on its page, N = n + 1.
bench_album_differences() {
    local run_dir=$1 tracks=$2 per_page=$3 kind=$4 reference=$5 first_track=${6:-0} n name other
    for ((n = 0; n < tracks; n++)); do
        name="bench/$((n % per_page + 1)).第$((n + 1))集Track$((n + 1)).m4a"
        case "$kind" in
            curl) other=$reference/$((first_track + n)).m4a ;;
            run) other=$reference/$name ;;
            *) bench_die 2 "bench_album_differences: unknown reference kind $kind" ;;
        esac
        cmp -s "$run_dir/$name" "$other" || echo "$run_dir/$name"
    done
}

# bench_count_lines TEXT: the number of lines of TEXT, 0 when it is empty.
bench_count_lines() {
    if [ -z "$1" ]; then echo 0; else printf '%s\n' "$1" | wc -l; fi
}

# bench_count_files DIR [FIND_TEST...]: the number of files under DIR that pass the find tests
# (0 when DIR is missing).
bench_count_files() {
    local dir=$1
    shift
    find "$dir" -type f "$@" 2>/dev/null | wc -l || true
}

# bench_timed_run NAME REQUESTS TIME_LIMIT COMMAND...: runs COMMAND once, its output in
# $bench_work/NAME.log and NAME.err, stopped after TIME_LIMIT seconds unless TIME_LIMIT is "-";
# prints "WALL CPU" (seconds; CPU = user + sys). Returns 1 when it failed or when the request
# log (bench_sim_log) did not grow by exactly REQUESTS lines.
bench_timed_run() {
    local name=$1 requests=$2 time_limit=$3 status=0 result=0 before after start end
    local limit=() note=""
    shift 3
    if [ "$time_limit" != - ]; then
        limit=(timeout -k 10 "$time_limit")
        note=" (124: stopped after $time_limit s)"
    fi
    before=$(wc -l <"$bench_sim_log")
    start=$(date +%s%N)
    /usr/bin/time -f '%U %S' -o "$bench_work/$name.cpu" "${limit[@]}" "$@" \
        >"$bench_work/$name.log" 2>"$bench_work/$name.err" || status=$?
    end=$(date +%s%N)
    if [ "$status" != 0 ]; then
        echo "bench: $name failed with exit status $status$note:" >&2
        tail -n 5 "$bench_work/$name.log" "$bench_work/$name.err" >&2
        result=1
    fi
    after=$(wc -l <"$bench_sim_log")
    if [ $((after - before)) != "$requests" ]; then
        echo "bench: $name made $((after - before)) requests, not $requests" >&2
        result=1
    fi
    # After a failure time writes "Command exited with non-zero status N" before the times.
    awk -v ns=$((end - start)) '/^[0-9.]+ [0-9.]+$/ { cpu = $1 + $2 }
        END { printf "%.3f %.2f\n", ns / 1e9, cpu }' "$bench_work/$name.cpu"
    return "$result"
}

# bench_seconds NANOSECONDS DECIMALS: the time in seconds to DECIMALS places.
bench_seconds() { awk -v ns="$1" -v d="$2" 'BEGIN { printf "%." d "f", ns / 1e9 }'; }

# bench_median FILE COUNT [FIELD]: the median line of FILE's COUNT lines, sorted by number; with
# FIELD, the median of that space-separated field alone.
bench_median() {
    if [ -n "${3:-}" ]; then
        cut -d' ' -f"$3" "$1" | sort -n | sed -n "$((($2 + 1) / 2))p"
    else
        sort -n "$1" | sed -n "$((($2 + 1) / 2))p"
    fi
}

# bench_ratio A B: A / B to two places (0 when B is 0).
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# bench_verdict VALUE TARGET: PASS when VALUE is at most TARGET, else FAIL.
bench_verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t ? "PASS" : "FAIL") }'; }

# bench_load_average: the line every benchmark ends its figures with; the machine is shared.
bench_load_average() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }

# bench_line_count FILE: the number of lines of FILE, 0 when it is missing.
bench_line_count() {
    if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi
}

# bench_wait_settled FILE [QUIET_SECONDS] [LIMIT_SECONDS]: waits until FILE has not grown for
# QUIET_SECONDS (default 0.2), at most LIMIT_SECONDS (default 5). nginx writes a request's
# access log line when the request ends, which can be just after the client has gone.
bench_wait_settled() {
    local file=$1 quiet=${2:-0.2} longest=${3:-5} size last="" steps step
    steps=$(awk -v q="$quiet" -v l="$longest" 'BEGIN { n = int(l / q); print (n < 1 ? 1 : n) }')
    for ((step = 0; step <= steps; step++)); do
        size=$(stat -c %s "$file" 2>/dev/null || echo 0)
        [ "$size" = "$last" ] && return 0
        last=$size
        sleep "$quiet"
    done
}

# bench_count_connects TRACE PORT: the connections to 127.0.0.1:PORT in TRACE, the output of
# `strace -f -e trace=connect -o TRACE`: connect calls that succeeded or went on in the
# background (EINPROGRESS), a call split into "<unfinished ...>" and "<... connect resumed>"
# lines counted by its result.
bench_count_connects() {
    awk -v port="$2" '
        function made(line) { return line ~ /= 0$/ || line ~ /= -1 EINPROGRESS/ }
        /connect\(/ && index($0, "sin_port=htons(" port ")") && index($0, "inet_addr(\"127.0.0.1\")") {
            if ($0 ~ /<unfinished \.\.\.>$/) { pending[$1] = 1; next }
            if (made($0)) n++
            next
        }
        /<\.\.\. connect resumed>/ && ($1 in pending) {
            delete pending[$1]
            if (made($0)) n++
        }
        END { print n + 0 }' "$1"
}
