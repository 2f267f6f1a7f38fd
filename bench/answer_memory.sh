#!/usr/bin/env bash
# Memory that large answers leave behind, run by hand: a local stand-in for Ollama serves an
# 8 MiB tag list and a cloud endpoint an 8 MiB chat answer; 20 model-status requests and 18
# cloud calls run side by side on fresh connections (so they spread over the loops). Prints the
# gateway's resident memory before, at its peak and two seconds after the last answer.
# Goal: after - before within 64 MB.
#   bench/answer_memory.sh [status requests] [cloud calls] [answer MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
status_requests=${1:-20}
cloud_calls=${2:-18}
answer_mib=${3:-8}

source bench/release_gateway.sh

peer_port=$(free_port)
cat >"$work/peer.py" <<'PY'
import http.server, json, sys
port, mib = int(sys.argv[1]), int(sys.argv[2])
size = mib << 20
models, length = [], 0
while length < size:
    model = json.dumps({"name": "model-%d:latest" % len(models), "size": 123456789, "digest": "%064x" % len(models),
                        "details": {"family": "llama", "parameter_size": "7B", "quantization_level": "Q4_0"}})
    models.append(model)
    length += len(model) + 1
tags = ('{"models":[' + ",".join(models) + "]}").encode()
chat = json.dumps({"model": "m", "choices": [{"message": {"role": "assistant", "content": "x" * size}}],
                   "usage": {"total_tokens": 1}}).encode()
class Peer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self): self.answer(tags)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.answer(chat)
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Peer).serve_forever()
PY
python3 "$work/peer.py" "$peer_port" "$answer_mib" &
pids+=($!)
start_gateway OLLAMA_HOST="127.0.0.1:$peer_port"
wait_for_answer "http://127.0.0.1:$peer_port/" "the stand-in peer"

rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$gw_pid/status"; }
before=$(rss_mb)
peak=$before
sample() { while :; do r=$(rss_mb); awk -v r="$r" -v p="$peak" 'BEGIN { exit !(r > p) }' && peak=$r; echo "$peak" >"$work/peak"; sleep 0.1; done; }
sample &
sampler=$!
pids+=($sampler)

invoke='{"capability":"text.generate","executionMode":"cloud-only","cloudAuthorized":true,
  "cloudEndpoint":"http://127.0.0.1:'"$peer_port"'","input":{"prompt":"hi"}}'
# Each answer says whether the large body came through: the list's length, the text's length.
status() { curl -fs "http://127.0.0.1:$gw_port/_core/models/status" |
  python3 -c 'import json,sys; print("status", len(json.load(sys.stdin)["models"]) > 0)'; }
cloud() { curl -fs -H 'Content-Type: application/json' -d "$invoke" "http://127.0.0.1:$gw_port/v1/capabilities/invoke" |
  python3 -c 'import json,sys; d=json.load(sys.stdin); print("cloud", len(d.get("output", {}).get("text", "")) > 0)'; }
export -f status cloud
export gw_port invoke
{ seq "$status_requests" | xargs -P "$status_requests" -I{} bash -c status
  seq "$cloud_calls" | xargs -P "$cloud_calls" -I{} bash -c cloud; } >>"$work/codes"  # appends: each line one write
sleep 2
after=$(rss_mb)
kill "$sampler" 2>/dev/null || true
echo "answers: $(sort "$work/codes" | uniq -c | tr -s ' ' | paste -sd ',')"
echo "gateway RSS before ${before} MB, peak $(cat "$work/peak") MB, 2 s after the last answer ${after} MB" \
     "(after - before $(echo "$after - $before" | bc) MB; goal: within 64 MB)"
