#!/usr/bin/env python3
"""The slow clients of bench/slow_flood.sh, and the well-behaved ones beside them.

usage: slow_flood.py <port> <slow bodies> <slow heads> <seconds>

Opens <slow bodies> connections that each announce a 1 MB ingest and send one byte of it every
30 s, and <slow heads> that send a request head one byte every 10 s; meanwhile asks for
/_core/health every 250 ms and runs a small search every 2 s, each on a connection of its own.
Prints one line of figures: how health and the searches fared, and what became of the slow
connections (still open, ended by the gateway, refused at the connect).
"""
import asyncio
import statistics
import sys
import time

HOST = "127.0.0.1"
SLOW_BODY = (b"POST /v1/knowledge/ingest HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n")
SLOW_HEAD = b"GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
SEARCH_BODY = b'{"queryText":"apple"}'
SEARCH = (b"POST /v1/knowledge/search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          b"Connection: close\r\nContent-Length: " + str(len(SEARCH_BODY)).encode() + b"\r\n\r\n" + SEARCH_BODY)
HEALTH = b"GET /_core/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


class Tally:
    def __init__(self):
        self.open = 0
        self.ended = 0
        self.refused = 0


async def slow(port, first, rest, gap, tally, stop):
    """Sends `first`, then `rest` one byte every `gap` seconds until `stop` or the gateway ends it."""
    try:
        reader, writer = await asyncio.open_connection(HOST, port)
    except OSError:
        tally.refused += 1
        return
    tally.open += 1
    ended = asyncio.ensure_future(reader.read(1))
    stopped = asyncio.ensure_future(stop.wait())
    try:
        writer.write(first)
        await writer.drain()
        for byte in rest:
            done, _ = await asyncio.wait({ended, stopped}, timeout=gap, return_when=asyncio.FIRST_COMPLETED)
            if ended in done or stopped in done:
                break
            writer.write(bytes([byte]))
            await writer.drain()
    except OSError:
        pass
    stopped.cancel()
    if ended.done():
        tally.open -= 1
        tally.ended += 1
    else:
        ended.cancel()
    writer.close()


async def exchange(port, request):
    """Seconds until the whole answer came and its status line, or None when none came in 5 s."""
    started = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 5)
        writer.write(request)
        answer = await asyncio.wait_for(reader.read(), 5 - (time.monotonic() - started))
        writer.close()
    except (OSError, asyncio.TimeoutError):
        return None, b""
    return time.monotonic() - started, answer.split(b"\r\n", 1)[0]


async def every(period, seconds, port, request, results):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        results.append(await exchange(port, request))
        await asyncio.sleep(period)


async def main():
    port, bodies, heads, seconds = (int(a) for a in sys.argv[1:5])
    stop = asyncio.Event()
    bodies_tally, heads_tally = Tally(), Tally()
    floods = [asyncio.ensure_future(slow(port, SLOW_BODY, b" " * 1000, 30, bodies_tally, stop))
              for _ in range(bodies)]
    floods += [asyncio.ensure_future(slow(port, SLOW_HEAD[:1], SLOW_HEAD[1:], 10, heads_tally, stop))
               for _ in range(heads)]
    health, searches = [], []
    await asyncio.gather(every(0.25, seconds, port, HEALTH, health), every(2, seconds, port, SEARCH, searches))
    stop.set()
    await asyncio.gather(*floods)

    answered = [t for t, status in health if t is not None and status.endswith(b"200 OK")]
    served = sum(1 for t, status in searches if status.endswith(b"200 OK"))
    worst = max(answered) * 1000 if answered else float("nan")
    median = statistics.median(answered) * 1000 if answered else float("nan")
    print(f"health {len(answered)}/{len(health)} answered, p50 {median:.1f} ms, worst {worst:.1f} ms; "
          f"searches {served}/{len(searches)}; slow bodies open {bodies_tally.open}, ended by the gateway "
          f"{bodies_tally.ended}, refused {bodies_tally.refused}; slow heads open {heads_tally.open}, "
          f"ended {heads_tally.ended}, refused {heads_tally.refused}")


asyncio.run(main())
