#!/usr/bin/env bash
# Real WebSocket clients (python3-websockets and wsproto, websocket_check.py) against
# quorvin-serve's /ws/echo and /ws/chat, over ws:// and wss://, with and without
# --websocket-deflate: messages, fragments, pings, closes, refused frames and upgrades.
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
  stop_serve
done
summary "websocket"
