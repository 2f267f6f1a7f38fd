#!/usr/bin/env bash
# Memory that large answers cost and leave behind, run by hand. A local stand-in for Ollama, a
# cloud endpoint and the adapters serves 8 MiB tag lists and 8 MiB chat answers in two shapes:
# "long strings" (tag entries of a few hundred bytes, one long message text) and "small
# objects" ({"name":"qwen"} entries, a short text beside 8 MiB of {"a":1} objects). In each
# shape, with and without a client that polls /_core/update-status every 200 ms as the boot
# page does while an update downloads, a fresh gateway serves 20 model-status requests side by
# side, then 18 cloud calls side by side (fresh connections, so they spread over the loops).
# Then one 64 MiB image answer and one 15.5 MiB speech-recognition answer, both of small
# objects. Prints for each the gateway's resident memory at its start, its peak (the kernel's
# high-water mark) and two seconds after the last answer.
# Goals: after - start within 64 MB everywhere; peak - start at most 4x the answer bytes in
# flight for the small objects; the image answer peaks under 300 MB, the speech answer under 80 MB.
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

def filled(size, item):  # a JSON list of copies of `item`, about `size` bytes long
    return "[" + ",".join([item] * (size // (len(item) + 1))) + "]"

def long_tags(size):
    models, length = [], 0
    while length < size:
        model = json.dumps({"name": "model-%d:latest" % len(models), "size": 123456789, "digest": "%064x" % len(models),
                            "details": {"family": "llama", "parameter_size": "7B", "quantization_level": "Q4_0"}})
        models.append(model)
        length += len(model) + 1
    return '{"models":[' + ",".join(models) + "]}"

size = mib << 20
shapes = {
    "long": {"tags": long_tags(size).encode(),
             "chat": json.dumps({"model": "m", "choices": [{"message": {"role": "assistant", "content": "x" * size}}],
                                 "usage": {"total_tokens": 1}}).encode()},
    "small": {"tags": ('{"models":' + filled(size, '{"name":"qwen"}') + "}").encode(),
              "chat": ('{"model":"m","choices":[{"message":{"content":"x"}}],"pad":' + filled(size, '{"a":1}') + "}").encode()},
}
image = ('{"created":1,"data":' + filled(64 << 20, '{"b64_json":"aW1n","revised_prompt":"p"}') + "}").encode()
speech = ('{"text":"hi","segments":' + filled(int(15.5 * (1 << 20)), '{"start":0,"end":1,"text":"w"}') + "}").encode()
shape = "long"

class Peer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        global shape
        if self.path.startswith("/shape/"):
            shape = self.path[len("/shape/"):]
            return self.answer(b"{}")
        self.answer(shapes[shape]["tags"])
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path.startswith("/v1/images/"): return self.answer(image)
        if self.path.startswith("/v1/audio/"): return self.answer(speech)
        self.answer(shapes[shape]["chat"])
    def log_message(self, *args): pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Peer).serve_forever()
PY
python3 "$work/peer.py" "$peer_port" "$answer_mib" &
pids+=($!)
wait_for_answer "http://127.0.0.1:$peer_port/shape/long" "the stand-in peer"

rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$gw_pid/status"; }
peak_mb() { awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$gw_pid/status"; }

invoke() {  # capability, mode: one capability call, with the adapters and the cloud at the peer
  curl -fs -H 'Content-Type: application/json' "http://127.0.0.1:$gw_port/v1/capabilities/invoke" -d '{"capability":"'"$1"'",
    "executionMode":"'"$2"'","cloudAuthorized":true,"cloudEndpoint":"http://127.0.0.1:'"$peer_port"'",
    "adapterEndpoint":"http://127.0.0.1:'"$peer_port"'","input":{"prompt":"hi"}}'
}
# Each answer says whether the large body came through: the list's length, the text's length.
status() { curl -fs "http://127.0.0.1:$gw_port/_core/models/status" |
  python3 -c 'import json,sys; sys.stdout.write("status %s\n" % (len(json.load(sys.stdin)["models"]) > 0))'; }
cloud() { invoke text.generate cloud-only |
  python3 -c 'import json,sys; d=json.load(sys.stdin); sys.stdout.write("cloud %s\n" % (len(d.get("output", {}).get("text", "")) > 0))'; }
export -f status cloud invoke
export peer_port

poller=
start_poll() { while :; do curl -fso /dev/null "http://127.0.0.1:$gw_port/_core/update-status"; sleep 0.2; done & poller=$!; }
stop_poll() { [ -z "$poller" ] || kill "$poller" 2>/dev/null || true; poller=; }

# Runs `load` (a function) on a fresh gateway, with the poll when asked; prints one line.
measure() {  # name, poll (yes/no), bytes in flight (MiB), load
  local name=$1 poll=$2 flight=$3 load=$4
  gw_port=
  start_gateway OLLAMA_HOST="127.0.0.1:$peer_port"
  export gw_port
  local start
  start=$(rss_mb)
  [ "$poll" = yes ] && start_poll
  : >"$work/codes"
  "$load" >>"$work/codes"  # appends: each line one write
  sleep 2
  local after peak
  after=$(rss_mb)
  peak=$(peak_mb)
  stop_poll
  stop_gateway
  printf '%-28s poll %-3s start %6.1f MB  peak %7.1f MB  2 s after %6.1f MB  after-start %6.1f MB  (peak-start)/in flight %5.2f  answers: %s\n' \
    "$name" "$poll" "$start" "$peak" "$after" "$(echo "$after - $start" | bc)" \
    "$(echo "scale=2; ($peak - $start) / ($flight * 1.048576)" | bc)" "$(sort "$work/codes" | uniq -c | tr -s ' ' | paste -sd ',')"
}

many() {
  seq "$status_requests" | xargs -P "$status_requests" -I{} bash -c status
  seq "$cloud_calls" | xargs -P "$cloud_calls" -I{} bash -c cloud
}
image() { invoke image.generate local-only |
  python3 -c 'import json,sys; sys.stdout.write("image %s\n" % (len(json.load(sys.stdin).get("output", {}).get("images", [])) > 0))'; }
speech() { invoke audio.transcribe local-only |
  python3 -c 'import json,sys; sys.stdout.write("speech %s\n" % (len(json.load(sys.stdin).get("output", {}).get("segments", [])) > 0))'; }

in_flight=$(( (status_requests > cloud_calls ? status_requests : cloud_calls) * answer_mib ))
echo "answers of ${answer_mib} MiB: ${status_requests} status requests, then ${cloud_calls} cloud calls; ${in_flight} MiB in flight at most"
for shape in long small; do
  curl -fso /dev/null "http://127.0.0.1:$peer_port/shape/$shape"
  for poll in no yes; do measure "$shape: status + cloud" "$poll" "$in_flight" many; done
done
measure "64 MiB image of small objects" no 64 image
measure "15.5 MiB speech of small objects" no 15.5 speech
echo "goals: after-start within 64 MB; (peak-start)/in flight at most 4 for small objects; image peak < 300 MB; speech peak < 80 MB"
