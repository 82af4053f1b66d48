#!/usr/bin/env bash
# Installs what is missing, builds Tarnel and runs the service in the
# foreground on a demo program folder (created when absent): POP3 on port
# 1110 and POP3 over TLS on port 1995 with a self-signed certificate for
# localhost, so no root is needed. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${TARNEL_DEMO_PORT:-1110}
tls_port=${TARNEL_DEMO_TLS_PORT:-1995}
demo=${TARNEL_DEMO_DIR:-$PWD/demo}

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target tarnelsvc tarnel-drop tarnelctl

if [[ ! -f $demo/tarnel.ini ]]; then
  mkdir -p "$demo"/{MailBox/demo,Drop,Backup}
  printf '[TARNEL]\r\nMailBox=%s\r\nDrop=%s\r\nBackup=%s\r\nLogFile=%s\r\n' \
    "$demo/MailBox" "$demo/Drop" "$demo/Backup" "$demo/pop.log" > "$demo/tarnel.ini"
  printf '[default]\r\ndemo\r\n' > "$demo/filter.txt"

  # A fresh random password for the demo user, kept beside the folder for
  # later runs; tarnelctl stores it scrambled in userlist.txt.
  password=$(python3 -c 'import secrets; print(secrets.token_urlsafe(9))')
  printf '%s\n' "$password" > "$demo/demo-password.txt"
  chmod 600 "$demo/demo-password.txt"
  printf '%s\n' "$password" |
    build/release/tools/tarnelctl --dir "$demo" user add demo --password-stdin

  for n in 1 2; do
    printf 'From: tarnel@localhost\r\nTo: demo@localhost\r\nSubject: Welcome %s\r\n\r\nThis is sample message %s of the Tarnel demo.\r\n' \
      "$n" "$n" > "$demo/MailBox/demo/sample$n.eml"
    touch -d "-$((3 - n)) minutes" "$demo/MailBox/demo/sample$n.eml"
  done
  echo "Created the demo folder $demo"
fi
password=$(cat "$demo/demo-password.txt")

if [[ ! -f $demo/tls.crt ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$demo/tls.key" -out "$demo/tls.crt" 2>/dev/null
  chmod 600 "$demo/tls.key"
fi
grep -qi '^TlsCertificate' "$demo/tarnel.ini" ||
  printf 'TlsCertificate=%s\r\nTlsKey=%s\r\n' "$demo/tls.crt" "$demo/tls.key" >> "$demo/tarnel.ini"

cat <<TEXT

Tarnel demo: POP3 on 127.0.0.1:$port (STLS), POP3 over TLS on 127.0.0.1:$tls_port,
program folder $demo
  user: demo   password: $password
Fetch the mail list from another terminal:
  curl -s pop3://127.0.0.1:$port/ -u 'demo:$password'
  curl -s pop3://127.0.0.1:$port/1 -u 'demo:$password'
  curl -s --insecure pop3s://127.0.0.1:$tls_port/ -u 'demo:$password'
  curl -s --cacert '$demo/tls.crt' --ssl-reqd pop3://127.0.0.1:$port/ -u 'demo:$password'
Drop a new message for the demo user:
  printf 'Subject: Hello\n\nHi there.\n' | build/release/tools/tarnel-drop --dir '$demo' -f me@example.org demo@localhost
The log is $demo/pop.log. Stop with Ctrl-C.

TEXT
exec build/release/service/tarnelsvc --dir "$demo" --port "$port" --pop3s-port "$tls_port"
