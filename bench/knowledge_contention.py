"""The clients and the other program of bench/knowledge_contention.sh.

  fill DB ITEMS DIMS                          items with little-endian float32 vectors, as ingest writes them
  race PORT DB SECONDS DIMS                   12 searchers on kept connections beside a commit every 5 ms
  first GATEWAY DB WORK CPUS ROUNDS DIMS      the first search after a start, quiet and on busy CPUs
  writes PORT DB COUNT                        COUNT ingests at once behind a held write lock
"""
import array
import http.client
import json
import os
import random
import socket
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

WORDS = ["w%d" % i for i in range(500)]


def fill(db, items, dims):
    rng = random.Random(42)
    vectors = [array.array("f", (rng.gauss(0, 1) for _ in range(dims))).tobytes() for _ in range(97)]
    con = sqlite3.connect(db)
    with con:
        con.executemany(
            "INSERT OR REPLACE INTO evidence_items (id, source_id, modality, content, model_id, model_version, "
            "simulated, created_at) VALUES (?, 's', 'note', ?, 'm', 'v', 0, 1)",
            ((str(i), " ".join(rng.choice(WORDS) for _ in range(40))) for i in range(items)))
        con.executemany("INSERT OR REPLACE INTO evidence_vectors VALUES (?, ?, ?)",
                        ((str(i), dims, vectors[i % len(vectors)]) for i in range(items)))
    con.close()


def search_body(dims):
    rng = random.Random(7)
    return json.dumps({"queryText": "w1 w2 w3", "queryVector": [rng.gauss(0, 1) for _ in range(dims)], "topK": 5})


def post(conn, path, body):
    conn.request("POST", path, body, {"Content-Type": "application/json"})
    answer = conn.getresponse()
    return answer.status, answer.read()


def race(port, db, seconds, dims):
    body = search_body(dims)
    end = time.monotonic() + seconds
    lock = threading.Lock()
    counts = {"answered": 0, "failed": 0, "commits": 0}
    failures = {}

    def searcher():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        while time.monotonic() < end:
            status, data = post(conn, "/v1/knowledge/search", body)
            ok = status == 200 and json.loads(data)["hits"]
            with lock:
                if ok:
                    counts["answered"] += 1
                else:
                    counts["failed"] += 1
                    key = "%d %s" % (status, data[:80].decode(errors="replace"))
                    failures[key] = failures.get(key, 0) + 1

    def committer():
        con = sqlite3.connect(db, timeout=5, isolation_level=None)
        while time.monotonic() < end:
            con.execute("INSERT INTO benchmark_runs (model_id, capability, backend, chip, ram_gb, ttft_ms, "
                        "tokens_per_sec, peak_memory_mb, recorded_at) VALUES ('m', 'c', 'b', 'x', 1, 1, 1, 1, 1)")
            counts["commits"] += 1
            time.sleep(0.005)
        con.close()

    threads = [threading.Thread(target=searcher) for _ in range(12)] + [threading.Thread(target=committer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("  searches answered with hits %d, failed %d; other program's commits %d"
          % (counts["answered"], counts["failed"], counts["commits"]))
    for key, n in sorted(failures.items(), key=lambda kv: -kv[1]):
        print("    %5d x %s" % (n, key))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def busy_loops(cpus):
    loop = [sys.executable, "-c", "while True: pass"]
    return [subprocess.Popen(["taskset", "-c", cpu] + loop) for cpu in cpus.split(",")]


# Seconds from the gateway's start to the first search's answer, and from the search's sending.
def first_search(gateway, db, work, cpus, body):
    port = free_port()
    env = {"PATH": os.environ["PATH"], "HOME": work, "TERNIVALDO_CORE_PORT": str(port),
           "TERNIVALDO_KNOWLEDGE_DB": db, "TERNIVALDO_WEB_UPSTREAM": ""}
    started = time.monotonic()
    proc = subprocess.Popen(["taskset", "-c", cpus, gateway], env=env)
    try:
        while True:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                conn.connect()
                break
            except OSError:
                time.sleep(0.002)
        sent = time.monotonic()
        status, data = post(conn, "/v1/knowledge/search", body)
        done = time.monotonic()
        if status != 200 or not json.loads(data)["hits"]:
            raise SystemExit("the first search failed: %d %s" % (status, data[:100]))
        return done - started, done - sent
    finally:
        proc.terminate()
        proc.wait()


def first(gateway, db, work, cpus, rounds, dims):
    body = search_body(dims)
    figures = {"quiet": [], "busy": []}
    for _ in range(rounds):
        for mode in ("quiet", "busy"):
            loops = busy_loops(cpus) if mode == "busy" else []
            try:
                figures[mode].append(first_search(gateway, db, work, cpus, body))
            finally:
                for p in loops:
                    p.kill()
                    p.wait()
    for mode, runs in figures.items():
        print("  %-5s from the start %s s, from the search's sending %s s" % (
            mode, " ".join("%.2f" % r[0] for r in runs), " ".join("%.2f" % r[1] for r in runs)))
    quiet = statistics.median(r[0] for r in figures["quiet"])
    busy = statistics.median(r[0] for r in figures["busy"])
    print("  median from the start: quiet %.2f s, busy %.2f s, busy/quiet %.2fx (goal <= 2x)" % (quiet, busy, busy / quiet))


def writes(port, db, count):
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    answers = []
    lock = threading.Lock()

    def ingest(n):
        body = json.dumps({"id": "late%d" % n, "sourceId": "s", "modality": "note", "content": "queued"})
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
        asked = time.monotonic()
        status, data = post(conn, "/v1/knowledge/ingest", body)
        with lock:
            answers.append((time.monotonic() - asked, status, json.loads(data).get("error", "")))

    threads = [threading.Thread(target=ingest, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    holder.execute("ROLLBACK")
    answers.sort()
    locked = sum(1 for a in answers if a[2].endswith("database is locked"))
    print("  %d of %d answered \"database is locked\"; seconds after asking: %s"
          % (locked, count, " ".join("%.2f" % a[0] for a in answers)))
    print("  latest answer %.2f s (goal <= 10 s)" % answers[-1][0])


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "fill":
        fill(args[0], int(args[1]), int(args[2]))
    elif command == "race":
        race(int(args[0]), args[1], float(args[2]), int(args[3]))
    elif command == "first":
        first(args[0], args[1], args[2], args[3], int(args[4]), int(args[5]))
    elif command == "writes":
        writes(int(args[0]), args[1], int(args[2]))
    else:
        raise SystemExit(__doc__)
