#!/usr/bin/env bash
# Real WebSocket clients (python3-websockets and wsproto, websocket_check.py) against
# quorvin-serve's /ws/echo and /ws/chat, over ws:// and wss://, with and without
# --websocket-deflate: messages, fragments, pings, closes, refused frames and upgrades; and
# quorvin-fetch (ws:// and wss:// URLs) against it and against a python3-websockets echo server.
# Usage: websocket_test.sh BIN-DIR BINDING
bin=$1
binding=$2
# shellcheck source=tests/interop/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/interop/pki.sh
source "$here/pki.sh"
# Debian's websockets and wsproto are for Debian's Python, whatever python3 comes first on the PATH.
/usr/bin/python3 -c 'import websockets, wsproto' 2> /dev/null ||
  fail "python3-websockets or python3-wsproto is missing (scripts/install-deps interop)"
command -v openssl > /dev/null || fail "openssl is missing"
make_pki "$work/pki"

# Lines for quorvin-fetch: of every kind, CR LF and a last one without its end among them, and
# more than the client's high-water mark in all, so that it stops reading its input while
# messages wait.
/usr/bin/python3 - "$work/lines.in" "$work/lines.want" <<'PY'
import random, sys
rnd = random.Random(7)
block = bytes(rnd.randrange(32, 127) for _ in range(6000))
lines = [b"hello", b"", "grüße, 世界 😀".encode(), block * 30, b"\xff\xfe not UTF-8, sent as binary"]
lines += [b"line %d " % i + block[: i % 2000] for i in range(2000)]
crlf = b"sent with CR LF"
with open(sys.argv[1], "wb") as f:
    f.write(b"\n".join(lines[:3]) + b"\n" + crlf + b"\r\n" + b"\n".join(lines[3:]) + b"\nno end of line")
with open(sys.argv[2], "wb") as f:
    f.write(b"\n".join(lines[:3] + [crlf] + lines[3:] + [b"no end of line"]) + b"\n")
PY

# scheme, server options
configs=(
  "ws"
  "ws --websocket-deflate"
  "wss --tls-cert $pki/server.pem --tls-key $pki/server.key"
  "wss --tls-cert $pki/server.pem --tls-key $pki/server.key --websocket-deflate"
)
for config in "${configs[@]}"; do
  read -r -a options <<< "$config"
  scheme=${options[0]}
  options=("${options[@]:1}")
  start_serve "${options[@]}"
  deflate=0
  [[ " ${options[*]} " == *" --websocket-deflate "* ]] && deflate=1
  echo "$scheme, deflate $deflate:"
  QUORVIN_WS=$scheme://127.0.0.1:$port QUORVIN_DEFLATE=$deflate QUORVIN_CA=$pki/ca.pem \
    /usr/bin/python3 "$here/websocket_check.py" || fail "websocket_check.py ($scheme, deflate $deflate)"
  passed=$((passed + 1))

  # quorvin-fetch sends the file of lines at once and closes at its end: quorvin-serve echoes each
  # message as it reads it, so every line is back before the answer to the close. From a pipe
  # and from a file (read by different paths), offering deflate or not.
  for input in pipe file; do
    fetch_options=()
    [[ "$scheme" == wss ]] && fetch_options+=(--cacert "$pki/ca.pem")
    [[ "$input" == file ]] && fetch_options+=(--websocket-deflate)
    what="quorvin-fetch $scheme:// from a $input (server deflate $deflate, ${fetch_options[*]:-no options})"
    url=$scheme://127.0.0.1:$port/ws/echo
    rc=0
    if [[ "$input" == pipe ]]; then
      # shellcheck disable=SC2002  # a pipe, not a file, is what this case is about
      cat "$work/lines.in" | "$fetch" --max-time 60 "${fetch_options[@]}" "$url" > "$work/lines.out" 2> "$work/fetch.err" ||
        rc=$?
    else
      "$fetch" --max-time 60 "${fetch_options[@]}" "$url" < "$work/lines.in" > "$work/lines.out" 2> "$work/fetch.err" ||
        rc=$?
    fi
    expect "$what: exit status ($(head -c 500 "$work/fetch.err"))" 0 "$rc"
    expect_file "$what: lines back" "$work/lines.want" "$work/lines.out"
  done
  stop_serve
done

# quorvin-fetch against a python3-websockets echo server (websocket_fetch_check.py); the client
# side alone is at stake there, so one binding's run is enough.
if [[ "$binding" == scktcomp ]]; then
  echo "quorvin-fetch against python3-websockets:"
  QUORVIN_FETCH=$fetch QUORVIN_PKI=$pki /usr/bin/python3 "$here/websocket_fetch_check.py" ||
    fail "websocket_fetch_check.py"
  passed=$((passed + 1))
fi
summary "websocket"
