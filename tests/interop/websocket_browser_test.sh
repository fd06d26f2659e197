#!/usr/bin/env bash
# Debian's chromium against quorvin-serve's WebSockets: websocket_browser_test.mjs, over ws://
# with and without --websocket-deflate and over wss:// with it, the servers started here.
# Usage: websocket_browser_test.sh BIN-DIR BINDING
bin=$1
binding=$2
# shellcheck source=tests/interop/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/interop/pki.sh
source "$here/pki.sh"
[[ -d "$here/node_modules/playwright-core" ]] || fail "playwright-core is not installed in $here/node_modules (run $here/setup.sh)"
[[ -x /usr/bin/chromium ]] || fail "/usr/bin/chromium is missing (run $here/setup.sh)"
command -v openssl > /dev/null || fail "openssl is missing"
make_pki "$work/pki"
spki=$(spki_sha256 "$pki/server.key")

# scheme, server options
configs=(
  "http"
  "http --websocket-deflate"
  "https --tls-cert $pki/server.pem --tls-key $pki/server.key --websocket-deflate"
)
for config in "${configs[@]}"; do
  read -r -a options <<< "$config"
  scheme=${options[0]}
  options=("${options[@]:1}")
  start_serve "${options[@]}"
  deflate=0
  [[ " ${options[*]} " == *" --websocket-deflate "* ]] && deflate=1
  node "$here/websocket_browser_test.mjs" "$scheme://127.0.0.1:$port" "$deflate" "$spki" "$binding" ||
    fail "websocket_browser_test.mjs ($scheme, deflate $deflate)"
  passed=$((passed + 1))
  stop_serve
done
summary "websocket browser"
