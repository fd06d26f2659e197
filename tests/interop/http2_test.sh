#!/usr/bin/env bash
# HTTP/2 against quorvin-serve, in clear by prior knowledge (h2c) and over TLS by ALPN: curl for
# every file of the site byte for byte, ranges, conditional GETs, HEAD, an error page, a large
# POST to /echo, /stream and /events, each answer's head compared with what HTTP/1.1 gets from
# the same server; nghttp and h2load with many streams on one connection; http2_check.py for
# flow control and the defences at the frame level. Last, --no-http2: neither ALPN nor the
# preface gets HTTP/2.
# Usage: http2_test.sh BIN-DIR BINDING
bin=$1
binding=$2
# shellcheck source=tests/interop/lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=tests/interop/pki.sh
source "$here/pki.sh"
for tool in openssl curl nghttp h2load; do
  command -v "$tool" > /dev/null || fail "$tool is missing (scripts/install-deps interop)"
done
curl --version | grep -q '^Features:.* HTTP2' || fail "this curl has no HTTP/2"
# Debian's h2 is for Debian's Python, whatever python3 comes first on the PATH.
/usr/bin/python3 -c 'import h2' 2> /dev/null || fail "python3-h2 is missing (scripts/install-deps interop)"

make_pki "$work/pki"
mkdir -p "$work/root"
cp -R "$site/." "$work/root/"
head -c $((4 * 1024 * 1024)) /dev/urandom > "$work/root/big.bin"
line=0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!
yes "$line" | head -c 5000000 > "$work/stream.want" || true
head -c 2500000 /dev/urandom | base64 -w 0 > "$work/post.txt"  # 3.3 MB of text for /echo
# slice FILE FIRST LAST: the bytes FIRST..LAST of FILE.
slice() { dd if="$1" bs=1M iflag=skip_bytes,count_bytes skip="$2" count=$(($3 - $2 + 1)) status=none; }

# h2_head WHAT FILE: a heading curl wrote (-D) for an HTTP/2 answer: its fields lower case, and
# none of those that belong to one HTTP/1.1 connection.
h2_head() {
  local fields
  fields=$(tr -d '\r' < "$2" | sed -n '2,$p' | sed '/^$/d')
  expect_grep "$1: status line" '^HTTP/2 [0-9]{3} ?'$'\r?$' "$2"
  if grep -Ev '^[a-z0-9!#$%&*+.^_`|~-]+: ' <<< "$fields" | grep -q .; then
    fail "$1: a field not lower case: $(grep -Ev '^[a-z0-9!#$%&*+.^_`|~-]+: ' <<< "$fields")"
  fi
  if grep -Eiq '^(connection|keep-alive|transfer-encoding|upgrade|proxy-connection):' <<< "$fields"; then
    fail "$1: a field of HTTP/1.1's connection: $fields"
  fi
  passed=$((passed + 1))
}
# fields FILE NAMES-ONLY: a heading's fields, names lower case, sorted, without Date and the
# fields of one HTTP/1.1 connection; only the names when NAMES-ONLY is 1 (values that carry the
# time of the answer).
fields() {
  tr -d '\r' < "$1" | sed -n '2,$p' | sed '/^$/d' |
    awk -v names="$2" -F': ' '{ n = tolower($1) }
      n ~ /^(date|connection|keep-alive|transfer-encoding)$/ { next }
      { sub(/^[^:]*: /, ""); print names == 1 ? n : n ": " $0 }' | sort
}

# Faults found by the frame-level cases and the checks marked so below: the script goes on past
# them, so that one fault does not hide the others, and fails at its end naming them all.
faults=()
# later WHAT EXPECTED GOT: a check whose failure is reported at the end.
later() {
  if [[ "$2" == "$3" ]]; then passed=$((passed + 1)); else faults+=("$1: expected [$2], got [$3]"); fi
}

# Each transport: a server for curl, nghttp, h2load and the frame-level cases, and one with a
# short keep-alive time for the idle cases. A send timeout of 2 s lets a stream without window
# be reset soon; the long keep-alive keeps idle time out of the other cases.
touch -d 2000-01-01 "$work/old"
for scheme in http https; do
  c=(curl -sS --max-time 60)
  tls=()
  if [[ "$scheme" == https ]]; then
    tls=(--tls-cert "$pki/server.pem" --tls-key "$pki/server.key")
    h2=(--http2)
  else
    h2=(--http2-prior-knowledge)
  fi
  start_serve --root "$work/root" --etag --send-timeout 2 --keep-alive-timeout 30 "${tls[@]}"
  if [[ "$scheme" == https ]]; then
    # The certificate names localhost; curl checks that name but connects to 127.0.0.1 only.
    b=https://localhost:$port
    c+=(--cacert "$pki/ca.pem" --resolve "localhost:$port:127.0.0.1")
  else
    b=$base
  fi
  echo "$scheme ($binding):"

  # Every file of the site, byte for byte, with a head that HTTP/2 may carry.
  mapfile -t files < <(site_files)
  for f in "${files[@]}" big.bin; do
    got=$("${c[@]}" "${h2[@]}" -D "$work/head" -o "$work/got" -w '%{http_code} %{http_version}' "$b/$f")
    expect "$scheme GET /$f: status and version" "200 2" "$got"
    expect_file "$scheme GET /$f" "$work/root/$f" "$work/got"
    h2_head "$scheme GET /$f" "$work/head"
  done

  # The same requests over HTTP/1.1 and HTTP/2 get the same status, fields and body (the
  # fields of actions that carry the time of the answer, by name only).
  "${c[@]}" "${h2[@]}" --etag-save "$work/etag" -o /dev/null "$b/style.css"
  etag=$(cat "$work/etag")
  [[ -n "$etag" ]] || fail "$scheme GET /style.css: no etag"
  rows=(
    # names only, path, curl options
    "0 /index.htm"
    "0 /missing.htm"
    "0 /docs/ -I"
    "0 /style.css -r -500"
    "0 /big.bin -r 1000000-1099999"
    "0 /style.css -r 99999-"
    "0 /style.css -z $work/old"
    "0 /style.css -H If-None-Match:$etag"
    "0 /hello"
    "0 /status?code=418"
    "0 /status?code=304"
    "1 /headers"
    "1 /cookies"
    "0 /stream?n=5000000"
  )
  for row in "${rows[@]}"; do
    read -r names path opts <<< "$row"
    read -r -a opts <<< "$opts"
    what="$scheme GET $path ${opts[*]}"
    "${c[@]}" --http1.1 "${opts[@]}" -D "$work/h1.head" -o "$work/h1.body" "$b$path"
    "${c[@]}" "${h2[@]}" "${opts[@]}" -D "$work/h2.head" -o "$work/h2.body" "$b$path"
    h2_head "$what" "$work/h2.head"
    expect "$what: status as over HTTP/1.1" "$(head -n 1 "$work/h1.head" | cut -d ' ' -f 2)" \
      "$(head -n 1 "$work/h2.head" | cut -d ' ' -f 2)"
    expect "$what: fields as over HTTP/1.1" "$(fields "$work/h1.head" "$names")" "$(fields "$work/h2.head" "$names")"
    # (curl -I writes the heading where the body would go.)
    [[ " ${opts[*]} " == *" -I "* ]] || expect_file "$what: body as over HTTP/1.1" "$work/h1.body" "$work/h2.body"
  done
  expect_file "$scheme GET /stream?n=5000000" "$work/stream.want" "$work/h2.body"

  # Ranges: 206 with its Content-Range and the bytes of the file.
  for range in "4000000-4100000 4000000 4100000" "-500 $((4 * 1024 * 1024 - 500)) $((4 * 1024 * 1024 - 1))"; do
    read -r asked first last <<< "$range"
    code=$("${c[@]}" "${h2[@]}" -r "$asked" -D "$work/head" -o "$work/got" -w '%{http_code}' "$b/big.bin")
    expect "$scheme GET /big.bin bytes=$asked: status" 206 "$code"
    expect_grep "$scheme GET /big.bin bytes=$asked: content-range" \
      "^content-range: bytes $first-$last/$((4 * 1024 * 1024))"$'\r?$' "$work/head"
    slice "$work/root/big.bin" "$first" "$last" > "$work/want"
    expect_file "$scheme GET /big.bin bytes=$asked" "$work/want" "$work/got"
  done

  # Conditional GETs: the ETag curl saved, and the file's own Last-Modified.
  got=$("${c[@]}" "${h2[@]}" --etag-compare "$work/etag" -D "$work/head" -o "$work/got" \
    -w '%{http_code} %{size_download}' "$b/style.css")
  expect "$scheme If-None-Match: $etag" "304 0" "$got"
  h2_head "$scheme If-None-Match" "$work/head"
  modified=$(sed -n 's/^last-modified: //p' "$work/head" | tr -d '\r')
  [[ -n "$modified" ]] || fail "$scheme 304 without last-modified: $(cat "$work/head")"
  got=$("${c[@]}" "${h2[@]}" -H "If-Modified-Since: $modified" -o /dev/null -w '%{http_code} %{size_download}' \
    "$b/style.css")
  expect "$scheme If-Modified-Since: $modified" "304 0" "$got"

  # A web action that answers 204 and sets content, as /status?code=204 does: the client gets a
  # 204 it can read, with neither a body nor a content-length.
  # (A content-length of 0 is tolerated by clients; any other is not.)
  rc=0
  got=$("${c[@]}" "${h2[@]}" -D "$work/head" -o "$work/got" -w '%{http_code} %{size_download}' \
    "$b/status?code=204" 2> "$work/err") || rc=$?
  length=$(sed -n 's/^content-length: //p' "$work/head" | tr -d '\r')
  [[ "$length" == "" || "$length" == 0 ]] && length=none
  later "$scheme GET /status?code=204: curl's exit status, status, bytes, content-length ($(cat "$work/err"))" \
    "0 204 0 none" "$rc $got $length"

  # HEAD: the length of the file, and no body.
  got=$("${c[@]}" "${h2[@]}" -I -D "$work/head" -o "$work/got" -w '%{http_code} %{size_download}' "$b/index.htm")
  expect "$scheme HEAD /index.htm" "200 0" "$got"
  expect_grep "$scheme HEAD /index.htm: content-length" "^content-length: $(stat -c %s "$site/index.htm")"$'\r?$' \
    "$work/head"

  # A POST of 3.3 MB: far beyond a stream's window, read as it comes.
  got=$("${c[@]}" "${h2[@]}" -H 'Content-Type: text/plain' --data-binary @"$work/post.txt" -o "$work/echo" \
    -w '%{http_code} %{http_version}' "$b/echo")
  expect "$scheme POST /echo of 3.3 MB: status and version" "200 2" "$got"
  expect "$scheme POST /echo of 3.3 MB: method" "0=POST" "$(grep '^0=' "$work/echo")"
  grep '^25=' "$work/echo" | cut -c 4- | head -c -1 > "$work/echo.body" || true
  expect_file "$scheme POST /echo of 3.3 MB: body" "$work/post.txt" "$work/echo.body"

  # Server-Sent Events, endless: the first event and a tick arrive before curl gives up.
  rc=0
  "${c[@]}" "${h2[@]}" -N --max-time 4 -D "$work/head" -o "$work/events" "$b/events" 2> /dev/null || rc=$?
  expect "$scheme GET /events: curl stopped by --max-time" 28 "$rc"
  h2_head "$scheme GET /events" "$work/head"
  expect_grep "$scheme GET /events: content type" '^content-type: text/event-stream' "$work/head"
  expect_grep "$scheme GET /events: first event" '^data: listening$' "$work/events"
  expect_grep "$scheme GET /events: a tick" '^data: tick [0-9]+ at ' "$work/events"

  # Many streams at once on one connection: nghttp with 100 of one file, and with several
  # paths; h2load with 1000 requests on two connections, 50 at a time on each. (nghttp checks
  # the certificate against the system's store, here the test's CA, and only warns.)
  export SSL_CERT_FILE=$pki/ca.pem
  nghttp -n -s -m 100 "$b/style.css" > "$work/nghttp" || fail "$scheme nghttp -m 100: $(tail -n 5 "$work/nghttp")"
  # The table of statistics: id, end, start, time, status, size, path.
  statuses() { awk '$1 ~ /^[0-9]+$/ { print $7, $5 }' "$work/nghttp" | sort | uniq -c | xargs; }
  expect "$scheme nghttp -m 100: statuses" "100 /style.css 200" "$(statuses)"
  paths=(/index.htm /hello /missing.htm "/stream?n=100000" /big.bin "/status?code=202")
  nghttp -n -s "${paths[@]/#/$b}" > "$work/nghttp" || fail "$scheme nghttp, six paths: $(tail -n 5 "$work/nghttp")"
  expect "$scheme nghttp, six paths: statuses" \
    "1 /big.bin 200 1 /hello 200 1 /index.htm 200 1 /missing.htm 404 1 /status?code=202 202 1 /stream?n=100000 200" \
    "$(statuses)"
  for row in "1000 50 /style.css" "200 20 /stream?n=300000"; do
    read -r n m path <<< "$row"
    h2load -n "$n" -c 2 -m "$m" "$b$path" > "$work/h2load" 2>&1 || fail "$scheme h2load $path: $(cat "$work/h2load")"
    expect_grep "$scheme h2load -n $n -c 2 -m $m $path: all succeeded" \
      "^requests: $n total, $n started, $n done, $n succeeded, 0 failed, 0 errored, 0 timeout$" "$work/h2load"
    expect_grep "$scheme h2load -n $n -c 2 -m $m $path: all 200" "^status codes: $n 2xx, 0 3xx, 0 4xx, 0 5xx$" \
      "$work/h2load"
  done

  # Frames made by hand, against this server and one that lets connections idle for 2 s.
  main=("$serve_pid" "$serve_fd" "$port")
  start_serve --root "$work/root" --keep-alive-timeout 2 "${tls[@]}"
  ca=""
  [[ "$scheme" == https ]] && ca=$pki/ca.pem
  if QUORVIN_PORT=${main[2]} QUORVIN_IDLE_PORT=$port QUORVIN_IDLE=2 QUORVIN_SEND_TIMEOUT=2 \
    QUORVIN_ROOT=$work/root QUORVIN_CA=$ca /usr/bin/python3 "$here/http2_check.py"; then
    passed=$((passed + 1))
  else
    faults+=("http2_check.py over $scheme: see its output above")
  fi
  stop_serve
  serve_pid=${main[0]} serve_fd=${main[1]}
  stop_serve
done

# A worker that drains (its supervisor got SIGTERM) says GOAWAY at once on an HTTP/2 connection
# whose stream is still open, naming that stream as the last it takes; the stream goes on, and
# the worker ends once the client has gone.
start_serve --workers 2
drain_rc=0
/usr/bin/python3 - "$port" "$serve_pid" > "$work/drain" 2>&1 <<'PY' || drain_rc=$?
import os, signal, socket, sys, time
import h2.config, h2.connection, h2.events
port, pid = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=10)
c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
c.initiate_connection()
c.send_headers(1, [(":method", "GET"), (":path", "/events"), (":scheme", "http"), (":authority", "x")],
               end_stream=True)
s.sendall(c.data_to_send())
signalled = goaway = None
end = time.time() + 20
while goaway is None and time.time() < end:
    data = s.recv(65536)
    assert data, "the connection ended before a GOAWAY"
    for e in c.receive_data(data):
        if isinstance(e, h2.events.DataReceived) and signalled is None:
            signalled = time.time()
            os.kill(pid, signal.SIGTERM)
        if isinstance(e, h2.events.ConnectionTerminated):
            goaway = (e.error_code, e.last_stream_id, time.time() - signalled)
    s.sendall(c.data_to_send())
assert goaway and goaway[:2] == (0, 1) and goaway[2] < 5, goaway
# The stream's events go on after the GOAWAY (frames the client no longer parses: bytes will do).
more = b""
while len(more) < 20 and time.time() < end:
    more += s.recv(65536)
assert len(more) >= 20, "the stream stopped with the GOAWAY"
s.close()
PY
later "drain: GOAWAY at once, the stream goes on ($(cat "$work/drain"))" 0 "$drain_rc"
# The check signalled the supervisor; again here in case it failed before (a second SIGTERM
# changes nothing), so that the supervisor ends either way.
kill -TERM "$serve_pid" 2> /dev/null || true
rc=0
wait "$serve_pid" || rc=$?
rest=$(cat <&"$serve_fd")
later "drain: the supervisor's exit status (output: $rest)" 0 "$rc"

# --no-http2: a client that offers h2 by ALPN gets HTTP/1.1, and the preface in clear is read as
# an HTTP/1.x request (PRI * HTTP/2.0), answered in HTTP/1.x.
start_serve --no-http2 --tls-cert "$pki/server.pem" --tls-key "$pki/server.key"
got=$(curl -sS --max-time 30 --cacert "$pki/ca.pem" --resolve "localhost:$port:127.0.0.1" --http2 -o "$work/got" \
  -w '%{http_code} %{http_version}' "https://localhost:$port/style.css")
expect "--no-http2, curl --http2 over TLS: status and version" "200 1.1" "$got"
expect_file "--no-http2, curl --http2 over TLS: GET /style.css" "$site/style.css" "$work/got"
openssl s_client -connect "127.0.0.1:$port" -alpn h2 < /dev/null > "$work/s_client" 2>&1 || true
expect_grep "--no-http2, openssl s_client -alpn h2" '^No ALPN negotiated' "$work/s_client"
stop_serve

start_serve --no-http2
rc=0
got=$(curl -sS --max-time 30 --http2-prior-knowledge -o /dev/null -w '%{http_version}' "$base/style.css" \
  2> /dev/null) || rc=$?
[[ "$rc" -ne 0 && "$got" != 2 ]] || fail "--no-http2: curl --http2-prior-knowledge got HTTP/$got (exit status $rc)"
passed=$((passed + 1))
exec {raw}<> "/dev/tcp/127.0.0.1/$port"
# The server may answer the request line and close before the rest has arrived: a write after
# that must not end the script with SIGPIPE.
# (The preface, then an empty SETTINGS frame.)
(trap '' PIPE; printf 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0') 1>&"$raw" 2> /dev/null || true
timeout 10 head -c 200 <&"$raw" > "$work/pri" || true
exec {raw}>&-
expect_grep "--no-http2: the preface answered in HTTP/1.x" $'^HTTP/1\\.[01] [0-9]{3} ' "$work/pri"
code=$(curl -sS --max-time 30 -o "$work/got" -w '%{http_code} %{http_version}' "$base/style.css")
expect "--no-http2: HTTP/1.1 served" "200 1.1" "$code"
stop_serve
for f in "${faults[@]}"; do echo "FAIL: $f" >&2; done
[[ ${#faults[@]} -eq 0 ]] || fail "${#faults[@]} of the checks above failed"
summary "http2"
