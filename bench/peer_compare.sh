#!/bin/bash
# Tarnel side by side with Dovecot on this machine, measured with the same
# load generator (popload) in one sitting, in interleaved rounds:
#   - sessions/s and latency at 49 clients (connect, USER, PASS, STAT, QUIT);
#   - PASS+STAT on a mailbox of 10,000 and of 50,000 messages, cold (the
#     server has never seen the mailbox) and warm (medians of 7 logins);
#   - RETR of a 10 MB message, one client, TransferPause 1 (default) and 0;
#   - PSS of 50 idle logged-in sessions, and what the mailbox index of
#     50,000 messages adds to the service's PSS.
#
#   bench/peer_compare.sh KIT TARNELSVC [ROUNDS]
#
# KIT: a writable copy of the peer benchmark kit (popload.cpp,
# gen_messages.py, proctree.py, dovecot/*.sh) with popload built
# (g++ -O2 -std=c++17 -pthread -o popload popload.cpp) and its private
# Dovecot instance filled (dovecot/populate.sh small big large) and started
# (dovecot/setup.sh; POPBENCH_PORT, default 11110, says where it listens).
# TARNELSVC: a release build of the service. ROUNDS: rounds of the
# interleaved runs (default 3). Tarnel listens on TARNEL_PORT (default
# 11410) in a scratch folder under TMPDIR, removed at the end. Every
# popload run is bounded by --seconds (or --reps); the whole script takes
# about five minutes.
set -euo pipefail

KIT=$(cd "$1" && pwd)
SVC=$(realpath "$2")
CTL=$(dirname "$SVC")/../tools/tarnelctl
ROUNDS=${3:-3}
DPORT=${POPBENCH_PORT:-11110}
TPORT=${TARNEL_PORT:-11410}
POP="$KIT/popload"
DRUN="${POPBENCH_DOVECOT_RUN:-$KIT/dovecot/run}"
DPID=$(cat "$DRUN/base/master.pid" 2>/dev/null || cat "${TMPDIR:-/tmp}/popbench-dovecot-base/master.pid")
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tarnel-peer-XXXXXX")
TPID=

stop_tarnel() {
    if [ -n "$TPID" ]; then
        kill -TERM "$TPID" 2>/dev/null || true
        wait "$TPID" 2>/dev/null || true
        TPID=
    fi
}
trap 'stop_tarnel; rm -rf "$WORK"' EXIT

# A fresh service (so a fresh index) with TransferPause=$1.
start_tarnel() {
    stop_tarnel
    # Every client comes from 127.0.0.1: let one address hold all 50 places.
    printf '[TARNEL]\r\nMailBox=%s\r\nDrop=%s\r\nLogFile=%s\r\nTransferPause=%s\r\nMaxSessionsPerAddress=50\r\n' \
        "$WORK/MailBox" "$WORK/Drop" "$WORK/pop.log" "$1" > "$WORK/tarnel.ini"
    : > "$WORK/pop.log"
    "$SVC" --dir "$WORK" --port "$TPORT" 2>/dev/null &
    TPID=$!
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$TPORT") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "tarnelsvc did not start" >&2
    exit 1
}

# PSS in KiB of a server's whole process tree.
pss_kib() {
    python3 "$KIT/proctree.py" mem "$1" | python3 -c 'import json, sys; print(json.load(sys.stdin)["pss_kb"])'
}

# PASS+STAT time (ms) of `popload biglist` runs: the median line's PASS plus STAT.
pass_stat() {
    "$POP" biglist --port "$1" --user big --pass pass --reps "$2" |
        awk '$1 == "med" { printf "%.1f", $3 + $4 }'
}

sessions() {
    "$POP" sessions --port "$1" --clients 49 --users 49 --pass pass --seconds 5 --warmup 1 \
        --max-ops 200000 |
        awk '/completed sessions/ { gsub(/[()]/, ""); rate = $4 }
             /session latency/ { p99 = $7 }
             /^errors:/ { errors = $2 }
             END { printf "%s sessions/s, p99 %s ms, errors %s", rate, p99, errors }'
}

retr() {
    "$POP" retr --port "$1" --clients 1 --users 1 --user-prefix large --pass pass --msg 2 \
        --expect-bytes 10000000 --seconds 5 --warmup 1 --max-ops 100000 |
        awk '/MB\/s/ { for (i = 1; i < NF; ++i) if ($(i + 1) ~ /^MB\/s/) { gsub(/\(/, "", $i); print $i; exit } }'
}

# Both servers' mailbox "big" with $1 messages, never seen by either server.
make_big() {
    rm -rf "$WORK/MailBox/big" "$DRUN/mail/big"
    python3 "$KIT/gen_messages.py" --format eml --out "$WORK/MailBox" --set big --big-msgs "$1" > /dev/null
    python3 "$KIT/gen_messages.py" --format maildir --out "$DRUN/mail" --set big --big-msgs "$1" > /dev/null
    chown -R "${POPBENCH_MAIL_UID:-5000}:${POPBENCH_MAIL_GID:-5000}" "$DRUN/mail/big"
}

echo "# $(date -u '+%F %T') UTC; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$WORK/MailBox" "$WORK/Drop"
python3 "$KIT/gen_messages.py" --format eml --out "$WORK/MailBox" --set small --set large > /dev/null
# Every user's password is "pass", stored by the build's own tarnelctl.
for user in $(seq 0 63 | sed 's/^/user/') big large large0 large1 large2 large3; do
    echo pass | "$CTL" --dir "$WORK" user add "$user" --password-stdin
done

start_tarnel 1
for round in $(seq "$ROUNDS"); do
    echo "sessions, 49 clients, round $round: tarnel $(sessions "$TPORT")"
    echo "sessions, 49 clients, round $round: dovecot $(sessions "$DPORT")"
done

for count in 10000 50000; do
    make_big "$count"
    start_tarnel 1
    echo "PASS+STAT, $count messages, cold: tarnel $(pass_stat "$TPORT" 1) ms," \
         "dovecot $(pass_stat "$DPORT" 1) ms"
    for round in $(seq "$ROUNDS"); do
        echo "PASS+STAT, $count messages, warm, round $round: tarnel $(pass_stat "$TPORT" 7) ms," \
             "dovecot $(pass_stat "$DPORT" 7) ms"
    done
done

# The index's share of the service's memory: a fresh service, then one
# login (and QUIT) to the 50,000 messages; the session's own memory is gone
# by then.
start_tarnel 1
sleep 1
before=$(pss_kib "$TPID")
"$POP" biglist --port "$TPORT" --user big --pass pass --reps 1 > /dev/null
sleep 1
echo "PSS of tarnelsvc: $before KiB fresh, $(pss_kib "$TPID") KiB after one login to 50,000 messages"

for round in $(seq "$ROUNDS"); do
    for pause in 1 0; do
        start_tarnel "$pause"
        echo "RETR 10 MB, 1 client, round $round: tarnel TransferPause=$pause $(retr "$TPORT") MB/s"
    done
    echo "RETR 10 MB, 1 client, round $round: dovecot $(retr "$DPORT") MB/s"
done

for server in tarnel dovecot; do
    if [ "$server" = tarnel ]; then start_tarnel 1; port=$TPORT; pid=$TPID; else port=$DPORT; pid=$DPID; fi
    idle_before=$(pss_kib "$pid")
    "$POP" idle --port "$port" --clients 50 --users 50 --pass pass --seconds 6 > "$WORK/idle.out" 2>&1 &
    loader=$!
    for _ in $(seq 100); do grep -q IDLE_READY "$WORK/idle.out" && break; sleep 0.1; done
    sleep 1
    echo "50 idle sessions: $server PSS $(pss_kib "$pid") KiB (before: $idle_before KiB)"
    wait "$loader" || true
done
