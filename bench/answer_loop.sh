#!/usr/bin/env bash
# Does a large answer hold up the other connections of its loop? The gateway runs one
# connection loop, so every connection shares it; a client asks /_core/health again and again
# on one kept-alive connection, first alone, then while answers of about 15 MiB of small
# objects come through the same loop one after the other: a tag list, a cloud chat answer, a
# local chat reply and a speech-recognition answer handed on. Prints the health latency of
# each window (p50, p99, worst) and the answers' own times.
# Goal: worst within 5 ms while the large answers come.
# Run by hand (not by ctest): bench/answer_loop.sh [answers per road] [answer MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
answer_mib=${2:-15}

source bench/release_gateway.sh

peer_port=$(free_port)
cat >"$work/peer.py" <<'PY'
import http.server, sys
port, mib = int(sys.argv[1]), int(sys.argv[2])
size = mib << 20
def filled(item):  # a JSON list of copies of `item`, about `size` bytes long
    return "[" + ",".join([item] * (size // (len(item) + 1))) + "]"
answers = {
    "/api/tags": '{"models":' + filled('{"name":"qwen"}') + "}",
    "/v1/chat/completions": '{"model":"m","choices":[{"message":{"content":"x"}}],"pad":' + filled('{"a":1}') + "}",
    "/api/chat": '{"message":{"role":"assistant","content":"x"},"pad":' + filled('{"a":1}') + "}",
    "/v1/audio/transcriptions": '{"text":"hi","segments":' + filled('{"start":0,"end":1,"text":"w"}') + "}",
}
answers = {path: body.encode() for path, body in answers.items()}
class Peer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        body = answers.get(self.path, b"{}")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self): self.answer()
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer()
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Peer).serve_forever()
PY
python3 "$work/peer.py" "$peer_port" "$answer_mib" &
pids+=($!)
wait_for_answer "http://127.0.0.1:$peer_port/api/tags" "the stand-in peer"
TERNIVALDO_BENCH_LOOPS=1 start_gateway OLLAMA_HOST="127.0.0.1:$peer_port"

# Polls health until the file `stop` appears; prints p50, p99, the worst latency in ms and how
# many took longer than 5 ms.
cat >"$work/health.py" <<'PY'
import http.client, os, sys, time
port, stop = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPConnection("127.0.0.1", port)
times = []
while not os.path.exists(stop):
    started = time.perf_counter()
    conn.request("GET", "/_core/health")
    conn.getresponse().read()
    times.append((time.perf_counter() - started) * 1000)
times.sort()
print("%d requests, p50 %.3f ms, p99 %.3f ms, worst %.3f ms, over 5 ms: %d" % (len(times), times[len(times) // 2],
      times[int(len(times) * 0.99)], times[-1], sum(t > 5 for t in times)))
PY

window() {  # name, then the command that makes the window's load
  local name=$1; shift
  rm -f "$work/stop"
  python3 "$work/health.py" "$gw_port" "$work/stop" >"$work/health" &
  local poller=$!
  "$@"
  touch "$work/stop"
  wait "$poller"
  echo "$name: health $(cat "$work/health")"
}

url=http://127.0.0.1:$gw_port
invoke() {  # capability, mode
  curl -fso /dev/null -w '%{time_total} ' -H 'Content-Type: application/json' "$url/v1/capabilities/invoke" \
    -d '{"capability":"'"$1"'","executionMode":"'"$2"'","cloudAuthorized":true,"cloudEndpoint":"http://127.0.0.1:'"$peer_port"'",
         "adapterEndpoint":"http://127.0.0.1:'"$peer_port"'","input":{"prompt":"hi"}}'
}
large_answers() {
  local times=""
  for _ in $(seq "$rounds"); do
    times+=$(curl -fso /dev/null -w '%{time_total} ' "$url/_core/models/status")
    times+=$(invoke text.generate cloud-only)
    times+=$(curl -fso /dev/null -w '%{time_total} ' -H 'Content-Type: application/json' "$url/_core/models/chat" \
      -d '{"messages":[{"role":"user","content":"hi"}]}')
    times+=$(invoke audio.transcribe local-only)
  done
  echo "answers of $answer_mib MiB took (s): $times" >&2
}

echo "one connection loop; $rounds answers of ~$answer_mib MiB on each of four roads"
window "alone" sleep 3
window "beside the large answers" large_answers
echo "goal: worst within 5 ms beside the large answers"
