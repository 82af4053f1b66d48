#!/usr/bin/env bash
# A private Dovecot POP3 instance to compare with in the TLS benchmark:
# POP3 over TLS only (ssl = required) on 127.0.0.1:PORT with the given
# certificate, Dovecot's high-performance login mode (login processes serve
# many clients, pop3 processes are reused), and the users of pop3_load's
# sessions run: user0..user48, password PASSWORD, ten 2 KB messages each.
#
#   bench/dovecot_tls.sh start DIR CERT KEY PORT [PASSWORD]
#   bench/dovecot_tls.sh stop DIR
#
# Needs root (Dovecot's master does) and Debian's dovecot-core and
# dovecot-pop3d. Everything lives in DIR; the mail belongs to uid/gid 5000.
set -euo pipefail

command=${1:?start or stop}
dir=${2:?folder}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
base=$dir/base

if [[ $command == stop ]]; then
  [[ -f $base/master.pid ]] && kill "$(cat "$base/master.pid")"
  exit 0
fi

certificate=$(realpath "${3:?certificate}")
key=$(realpath "${4:?key}")
port=${5:?port}
password=${6:-pw}
mail_id=5000

mkdir -p "$dir/mail" "$dir/log" "$dir/state"
: > "$dir/users"
for n in $(seq 0 48); do
  user=user$n
  echo "$user:{PLAIN}$password:$mail_id:$mail_id::$dir/mail/$user::" >> "$dir/users"
  maildir=$dir/mail/$user/Maildir
  mkdir -p "$maildir"/{cur,new,tmp}
  for m in $(seq 0 9); do
    {
      printf 'From: load@example.org\nSubject: message %d\n\n' "$m"
      for line in $(seq 27); do printf '%070d\n' 0; done
    } > "$maildir/cur/$((1000000 + m)).M$m.bench:2,S"
  done
done
chown -R "$mail_id:$mail_id" "$dir/mail"

cat > "$dir/dovecot.conf" <<CONF
instance_name = tarnel-bench-dovecot
base_dir = $base
state_dir = $dir/state
protocols = pop3
listen = 127.0.0.1
ssl = required
ssl_cert = <$certificate
ssl_key = <$key
auth_mechanisms = plain
log_path = $dir/log/dovecot.log
mail_location = maildir:$dir/mail/%u/Maildir
first_valid_uid = $mail_id
last_valid_uid = $mail_id
first_valid_gid = $mail_id
last_valid_gid = $mail_id
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u $dir/users
}
userdb {
  driver = passwd-file
  args = username_format=%u $dir/users
}
default_process_limit = 500
default_client_limit = 5000
service pop3-login {
  inet_listener pop3 {
    port = 0
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $port
  }
  # High-performance mode: each login process serves many connections.
  service_count = 0
  process_min_avail = 2
  client_limit = 1000
}
service pop3 {
  service_count = 0
  process_min_avail = 8
  process_limit = 500
}
service auth {
  client_limit = 5000
}
protocol pop3 {
  mail_max_userip_connections = 10000
}
CONF

dovecot -c "$dir/dovecot.conf"
for _ in $(seq 50); do
  [[ -f $base/master.pid ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
echo "dovecot $(dovecot --version) on 127.0.0.1:$port (TLS), pid $(cat "$base/master.pid")"
