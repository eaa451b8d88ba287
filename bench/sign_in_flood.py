#!/usr/bin/env python3
"""A failed-login flood against a panel on loopback, and what it does to the admin.

FLOODERS clients, each from a source address of its own (127.0.1.1, 127.0.1.2, ...), post
wrong passwords to /login one after another for DURATION seconds: for the admin's name
(NAMES=admin) or a new name each time (NAMES=random). Meanwhile, from 127.0.0.1, a browser that
signed in as the admin before the flood (and so carries whatever cookies the panel gave it)
signs in again every SIGN_IN_PACE seconds, and a signed-in browser reads PAGE every READ_PACE
seconds. Each of the three runs in a process of its own, so their timings do not wait for each
other. Prints key=value lines: the flooders' answers by kind, the sign-in times (median, max)
and the page's times (median, p99, max).

    sign_in_flood.py PORT PASSWORD FLOODERS DURATION NAMES [PAGE] [SIGN_IN_PACE] [READ_PACE]
"""
import http.client
import multiprocessing
import re
import secrets
import sys
import threading
import time
import urllib.parse

TOKEN = re.compile(r'name="csrf-token" content="([0-9a-f]+)"')


class Browser:
    """One keep-alive connection from a source address, with the cookies the panel set."""

    def __init__(self, port, source="127.0.0.1"):
        self.port, self.source = port, source
        self.cookies = {}
        self.connection = None

    def request(self, method, path, form=None):
        headers = {}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        for attempt in (0, 1):
            if self.connection is None:
                self.connection = http.client.HTTPConnection(
                    "127.0.0.1", self.port, timeout=60, source_address=(self.source, 0))
            try:
                self.connection.request(method, path, body=body, headers=headers)
                response = self.connection.getresponse()
                text = response.read().decode("utf-8", "replace")
                break
            except (OSError, http.client.HTTPException):
                self.connection.close()
                self.connection = None
                if attempt:
                    raise
        for cookie in response.msg.get_all("Set-Cookie") or []:
            name, _, rest = cookie.partition("=")
            value = rest.split(";", 1)[0]
            if value:
                self.cookies[name] = value
            else:
                self.cookies.pop(name, None)
        return response.status, text

    def sign_in(self, name, password):
        """Opens a new session (the device cookie kept) and posts the login form; the post's
        status, body and time in seconds."""
        self.cookies.pop("session", None)
        _, page = self.request("GET", "/login")
        match = TOKEN.search(page)
        token = match.group(1) if match else ""
        start = time.perf_counter()
        status, body = self.request(
            "POST", "/login", {"csrf_token": token, "username": name, "password": password})
        return status, body, time.perf_counter() - start


def kind_of(status, body):
    if status == 302:
        return "signed_in"
    if "Too many sign-in attempts right now" in body:
        return "busy"
    if "Too many failed login attempts" in body:
        return "locked"
    if "Invalid credentials provided." in body:
        return "invalid"
    return f"other_{status}"


def flood(port, sources, deadline, names, out):
    counts = {}
    lock = threading.Lock()

    def one(source):
        browser = Browser(port, source)
        mine = {}
        while time.monotonic() < deadline:
            name = "admin" if names == "admin" else "guess-" + secrets.token_hex(4)
            try:
                status, body, _ = browser.sign_in(name, "wrong-" + secrets.token_hex(4))
                kind = kind_of(status, body)
            except (OSError, http.client.HTTPException):
                kind = "failed"
            mine[kind] = mine.get(kind, 0) + 1
        with lock:
            for k, v in mine.items():
                counts[k] = counts.get(k, 0) + v

    threads = [threading.Thread(target=one, args=(s,)) for s in sources]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put(("flood", counts))


def admin_sign_ins(port, password, deadline, pace, browser, out):
    times, kinds = [], {}
    while time.monotonic() < deadline:
        status, body, took = browser.sign_in("admin", password)
        kind = kind_of(status, body)
        kinds[kind] = kinds.get(kind, 0) + 1
        if kind == "signed_in":
            times.append(took)
        time.sleep(pace)
    out.put(("sign_in", (times, kinds)))


def page_reads(port, path, deadline, pace, browser, out):
    times, failed = [], 0
    while time.monotonic() < deadline:
        start = time.perf_counter()
        try:
            status, _ = browser.request("GET", path)
        except (OSError, http.client.HTTPException):
            status = 0
        if status == 200:
            times.append(time.perf_counter() - start)
        else:
            failed += 1
        time.sleep(pace)
    out.put(("read", (times, failed)))


def quantile(values, q):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def main():
    port, password = int(sys.argv[1]), sys.argv[2]
    flooders, duration, names = int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
    page = sys.argv[6] if len(sys.argv) > 6 else "/"
    sign_in_pace = float(sys.argv[7]) if len(sys.argv) > 7 else 0.25
    read_pace = float(sys.argv[8]) if len(sys.argv) > 8 else 0.05

    # Both browsers sign in before the flood: the admin's device, and the reader's session.
    device = Browser(port)
    status, _, _ = device.sign_in("admin", password)
    reader = Browser(port)
    status2, _, _ = reader.sign_in("admin", password)
    if status != 302 or status2 != 302:
        sys.exit("the admin could not sign in before the flood")
    print(f"device_cookie={'yes' if 'device' in device.cookies else 'no'}")

    deadline = time.monotonic() + duration
    out = multiprocessing.Queue()
    sources = [f"127.0.1.{i}" for i in range(1, flooders + 1)]
    groups = [sources[i::4] for i in range(4)]
    workers = [multiprocessing.Process(target=flood, args=(port, g, deadline, names, out))
               for g in groups if g]
    workers.append(multiprocessing.Process(
        target=admin_sign_ins, args=(port, password, deadline, sign_in_pace, device, out)))
    workers.append(multiprocessing.Process(
        target=page_reads, args=(port, page, deadline, read_pace, reader, out)))
    for w in workers:
        w.start()
    results = [out.get() for _ in workers]
    for w in workers:
        w.join()

    counts = {}
    for kind, value in results:
        if kind == "flood":
            for k, v in value.items():
                counts[k] = counts.get(k, 0) + v
        elif kind == "sign_in":
            times, kinds = value
            print(f"admin_sign_ins={len(times)} admin_sign_in_answers={kinds}")
            print(f"admin_sign_in_median_s={quantile(times, 0.5):.3f} "
                  f"admin_sign_in_max_s={max(times) if times else float('nan'):.3f}")
        else:
            times, failed = value
            print(f"page_reads={len(times)} page_reads_failed={failed}")
            print(f"page_median_s={quantile(times, 0.5):.3f} page_p99_s={quantile(times, 0.99):.3f} "
                  f"page_max_s={max(times) if times else float('nan'):.3f}")
    print("flood_answers=" + " ".join(f"{k}:{v}" for k, v in sorted(counts.items())))
    print(f"flood_posts_per_s={sum(counts.values()) / duration:.1f}")


if __name__ == "__main__":
    main()
