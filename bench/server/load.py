#!/usr/bin/env python3
"""Side loads for bench/server/run.sh, each kept up until SIGTERM.

  load.py idle URL COUNT [SOURCES]
                             opens COUNT connections that send nothing
  load.py slow URL COUNT     COUNT clients ask for URL with a small receive
                             buffer and then read 1 byte every 2 s
  load.py halfheads URL COUNT BYTES [SOURCES]
                             COUNT connections each send BYTES of a request
                             head without its end, and then nothing
  load.py nonreaders URL COUNT [SOURCES]
                             COUNT clients ask for URL and never read
  load.py touch FOLDER MS    sets the time of another file of FOLDER's
                             subfolders every MS milliseconds

With SOURCES the connections come from that many loopback addresses in turn
(127.0.0.2 on), as a flood from many hosts does; without it from one.
Each prints one line on the standard output once it is under way (the
connections open and, for slow, those that got the first byte); touch
prints the touches done when it is stopped.
"""
import os
import select
import signal
import socket
import sys
import time
import urllib.parse

READ_EVERY_S = 2.0
RECEIVE_BUFFER = 2048  # the kernel doubles it and keeps a floor of its own


def stop_on_term():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))


def address(url):
    parts = urllib.parse.urlsplit(url)
    return (parts.hostname, parts.port or 80), parts.path + ("?" + parts.query if parts.query else "")


def say(line):
    print(line, flush=True)


def connect(where, i, sources, receive_buffer=0):
    """A connection from the i-th of the sources (none: the system's choice)."""
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    if sources > 1:
        client.bind((f"127.0.{(2 + i % sources) // 256}.{(2 + i % sources) % 256}", 0))
    client.connect(where)
    return client


def still_open(held):
    """The connections that the server has not ended."""
    ended = 0
    watch = select.poll()
    for client in held:
        watch.register(client, select.POLLRDHUP)
    for _, events in watch.poll(0):
        ended += 1 if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR) else 0
    return len(held) - ended


def hold(held):
    """Keeps the connections; says how many the server holds open a second on."""
    time.sleep(1)
    say(f"{len(held)} opened, {still_open(held)} still open")
    while True:
        time.sleep(3600)


def idle(url, count, sources=1):
    where, _ = address(url)
    held = [connect(where, i, sources) for i in range(count)]
    hold(held)


def halfheads(url, count, size, sources=1):
    where, target = address(url)
    head = f"GET {target} HTTP/1.0\r\nX-Filler: ".encode()
    head += b"f" * max(0, size - len(head))
    held = []
    for i in range(count):
        client = connect(where, i, sources)
        try:
            client.sendall(head)
        except OSError:
            pass
        held.append(client)
    hold(held)


def nonreaders(url, count, sources=1):
    where, target = address(url)
    request = f"GET {target} HTTP/1.0\r\n\r\n".encode()
    held = []
    for i in range(count):
        client = connect(where, i, sources)
        try:
            client.sendall(request)
        except OSError:
            pass
        held.append(client)
    hold(held)


def slow(url, count):
    where, target = address(url)
    request = f"GET {target} HTTP/1.0\r\n\r\n".encode()
    readers = []
    for _ in range(count):
        reader = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        reader.connect(where)
        reader.sendall(request)
        reader.setblocking(False)
        readers.append(reader)
    got = [0] * count
    told = False
    while True:
        started = time.monotonic()
        for i, reader in enumerate(readers):
            if got[i] < 0:
                continue
            try:
                byte = reader.recv(1)
                got[i] = got[i] + 1 if byte else -1
            except BlockingIOError:
                pass
            except OSError:
                got[i] = -1
        if not told and all(n != 0 for n in got):
            reading = sum(1 for n in got if n > 0)
            say(f"{reading} reading, {count - reading} cut off")
            told = True
        time.sleep(max(0.0, READ_EVERY_S - (time.monotonic() - started)))


def touch(folder, every_ms):
    names = sorted(
        os.path.join(sub, name)
        for sub in os.listdir(folder)
        if os.path.isdir(os.path.join(folder, sub))
        for name in os.listdir(os.path.join(folder, sub))
    )
    # One file of each subfolder in turn, each time with a later time, so that
    # every touch changes the list.
    names.sort(key=lambda name: (os.path.basename(name), name))
    stamp = int(time.time()) - 86400
    done = 0
    started = time.monotonic()

    def report(*_):
        say(f"{done} touches in {time.monotonic() - started:.1f} s")
        sys.exit(0)

    signal.signal(signal.SIGTERM, report)
    say("touching")
    next_at = time.monotonic()
    while True:
        stamp += 1
        os.utime(os.path.join(folder, names[done % len(names)]), (stamp, stamp))
        done += 1
        next_at += every_ms / 1000.0
        time.sleep(max(0.0, next_at - time.monotonic()))


def main():
    command, where, number = sys.argv[1], sys.argv[2], int(sys.argv[3])
    more = [int(value) for value in sys.argv[4:]]
    if command == "touch":
        touch(where, number)
        return
    stop_on_term()
    {"idle": idle, "slow": slow, "halfheads": halfheads, "nonreaders": nonreaders}[command](
        where, number, *more)


if __name__ == "__main__":
    main()
