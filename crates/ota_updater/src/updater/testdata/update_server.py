#!/usr/bin/env python3
"""Loopback update server for the download tests.

  update_server.py start DIR   make test keys, certificates and builds in DIR, start the server in
                               the background, write DIR/manifest and return
  update_server.py stop DIR    stop the server started for DIR (by the process id in the manifest)
  update_server.py serve DIR   the server itself (what start runs)
  update_server.py start DIR --soak SEED BASE BUDGET_MS SECONDS
                               the same, with the soak's random-behaviour mode (see Soak below),
                               for SECONDS plus a margin instead of LIFETIME

The server listens on 127.0.0.1 only, on ports chosen by the system: plain HTTP; HTTPS with a
self-signed certificate; HTTPS with certificates from a test CA (DIR/ca.pem), one naming this
machine, one naming another host, one naming localhost only in its common name (no
subjectAltName), and one offered over TLS 1.0 and 1.1 only; and a "proxy" that answers anything
with a wrong body. It ends by itself after LIFETIME seconds. Every request path is appended to
DIR/requests.log (DIR/proxy.log for the proxy) before it is answered, so a test can tell whether
a URL was ever asked for.

Everything secret is generated here at test time with the openssl command line: the Ed25519 key
that signs the test builds, and the TLS keys. The manifest is one "key value" pair per line.
"""

import hashlib
import http.server
import json
import os
import random
import signal
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import warnings

# TLS 1.0 and 1.1 are offered on purpose, by one server.
warnings.filterwarnings("ignore", category=DeprecationWarning)

LIFETIME = 600          # seconds; the server never outlives this
STALL = 3.0             # seconds a stalling scenario waits before it gives up
MAX_DOWNLOAD = 157286400
BLOCK = 1 << 20


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], check=True, input=stdin, capture_output=True).stdout


def good_build():
    return random.Random(20260101).randbytes(100003)


def cap_block():
    return random.Random(150).randbytes(BLOCK)


def make_tls(d):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    san = "subjectAltName=DNS:localhost,IP:127.0.0.1"
    openssl("req", "-x509", *ec, "-keyout", f"{d}/self_signed.key", "-out", f"{d}/self_signed.pem",
            "-days", "2", "-subj", "/CN=localhost", "-addext", san)
    openssl("req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2",
            "-subj", "/CN=Quorvalen Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr",
            "-subj", "/CN=localhost")
    with open(f"{d}/server.ext", "w") as f:
        f.write(f"{san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey",
            f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/server.pem", "-days", "2",
            "-extfile", f"{d}/server.ext")
    # Leaves from the same CA that must not pass for this machine.
    for name, subject, ext in [
            ("other_host", "/CN=other.example", "subjectAltName=DNS:other.example\n"),
            ("cn_only", "/CN=localhost", "")]:
        openssl("req", *ec, "-keyout", f"{d}/{name}.key", "-out", f"{d}/{name}.csr",
                "-subj", subject)
        with open(f"{d}/{name}.ext", "w") as f:
            f.write(f"{ext}basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/ca.pem", "-CAkey",
                f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/{name}.pem", "-days", "2",
                "-extfile", f"{d}/{name}.ext")
    # An OpenSSL configuration whose defaults allow TLS 1.0: a client must refuse old versions
    # by its own settings, as it has to on platforms whose defaults are older.
    with open(f"{d}/legacy_openssl.cnf", "w") as f:
        f.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                "[sys]\nMinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n")


def make_signatures(d, manifest):
    key = f"{d}/signer.key"
    openssl("genpkey", "-algorithm", "ed25519", "-out", key)
    der = openssl("pkey", "-in", key, "-pubout", "-outform", "DER")
    manifest["public_key_hex"] = der[-32:].hex()

    def sign(message):
        path = f"{d}/message.bin"
        with open(path, "wb") as f:
            f.write(message)
        return openssl("pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", path).hex()

    good = good_build()
    digest = hashlib.sha256(good).hexdigest()
    manifest["good.size"] = str(len(good))
    manifest["good.sha256"] = digest
    manifest["good.sig"] = sign(digest.encode())
    manifest["good.sha256_upper"] = digest.upper()
    manifest["good.sig_upper"] = sign(digest.upper().encode())
    manifest["good.sig_newline"] = sign((digest + "\n").encode())
    manifest["good.sig_raw"] = sign(good)
    manifest["good.sig_binary"] = sign(bytes.fromhex(digest))

    empty = hashlib.sha256(b"").hexdigest()
    manifest["empty.sha256"] = empty
    manifest["empty.sig"] = sign(empty.encode())

    h = hashlib.sha256()
    block = cap_block()
    for _ in range(MAX_DOWNLOAD // BLOCK):
        h.update(block)
    manifest["cap.sha256"] = h.hexdigest()
    manifest["cap.sig"] = sign(h.hexdigest().encode())


def soak_build(base, version):
    """The build that the soak offers as `version`: the soak host's own bytes with a trailer
    naming the version (trailing bytes do not stop an ELF or PE file from starting), so every
    version is a distinct file that still starts and serves as the next host."""
    return base + b"\n#qv-soak-build " + version.encode() + b"\n"


# The soak's fault table: what one offer and the requests for its build do. A build that the
# updater may accept is served whole, with the right digest and signature, only by the
# DELIVERABLE kinds; every other kind must end without a swap.
SOAK_KINDS = ["good", "cut-body", "stall", "over-cap", "wrong-digest", "no-signature",
              "bad-signature", "redirect-good", "redirect-over", "http-404", "http-500",
              "slow-drip", "redirect-endless-body"]
SOAK_DELIVERABLE = {"good", "redirect-good", "slow-drip", "redirect-endless-body"}
MAX_REDIRECTS = 10  # what the updater's client follows; one more fails the request
OVER_CAP_LENGTHS = [MAX_DOWNLOAD + 1, 2**63, 2**64 - 1, 10**24 + 7]


class Soak:
    """The random-behaviour mode. GET /soak/offer/<cycle>/<slot>/<version> draws one kind from
    SOAK_KINDS with a generator seeded from the run's seed and the request path (so a replay with
    the same seed draws the same kinds, whatever the timing), appends "<cycle> <slot> <version>
    <kind>" to DIR/soak.log, and answers with the offer (JSON) for the build of `version`. Its
    download URL, /soak/build/<kind>/<version>/<parameter>, carries everything its requests
    need, so they are answered without state. Every wait is bounded by the download budget."""

    def __init__(self, d, config):
        self.seed = config["seed"]
        self.budget = config["budget_ms"] / 1000.0
        with open(config["base"], "rb") as f:
            self.base = f.read()
        self.key = f"{d}/signer.key"
        self.log_path = f"{d}/soak.log"
        self.lock = threading.Lock()
        self.signatures = {}

    def build(self, version):
        return soak_build(self.base, version)

    def signature(self, text):
        with self.lock:
            if text not in self.signatures:
                path = f"{os.path.dirname(self.key)}/soak_message.bin"
                with open(path, "wb") as f:
                    f.write(text.encode())
                self.signatures[text] = openssl("pkeyutl", "-sign", "-rawin", "-inkey", self.key,
                                                "-in", path).hex()
            return self.signatures[text]

    def offer(self, handler, cycle, slot, version):
        rng = random.Random(f"{self.seed}/{cycle}/{slot}/{version}")
        kind = rng.choice(SOAK_KINDS)
        build = self.build(version)
        digest = hashlib.sha256(build).hexdigest()
        parameter = {
            "good": rng.choice(["length", "chunked", "close"]),
            "cut-body": str(rng.randrange(len(build))),
            "over-cap": str(rng.choice(OVER_CAP_LENGTHS)),
            "wrong-digest": str(rng.randrange(len(build))),
            "redirect-good": str(rng.randint(1, MAX_REDIRECTS)),
            "redirect-over": str(rng.randint(MAX_REDIRECTS + 1, MAX_REDIRECTS + 3)),
        }.get(kind, "-")
        record = {"version_available": version,
                  "download_url": f"http://127.0.0.1:{Handler.ports['http']}/soak/build/"
                                  f"{kind}/{version}/{parameter}",
                  "sha256": digest, "signature_hex": self.signature(digest),
                  "mandatory": rng.random() < 0.5}
        if kind == "no-signature":
            if rng.random() < 0.5:
                del record["signature_hex"]
            else:
                record["signature_hex"] = None
        elif kind == "bad-signature":
            # A valid signature, but over another text than the digest the offer carries.
            record["signature_hex"] = self.signature(rng.choice([digest.upper(), digest + "\n",
                                                                 hashlib.sha256(b"").hexdigest()]))
        with self.lock, open(self.log_path, "a") as f:
            f.write(f"{cycle} {slot} {version} {kind}\n")
        handler.send_bytes(200, json.dumps(record).encode())

    def serve_build(self, handler, kind, version, parameter):
        build = self.build(version)
        port = Handler.ports["http"]
        past_budget = self.budget + 0.5
        if kind == "good":
            handler.send_bytes(200, build, parameter)
        elif kind == "cut-body":
            handler.send_head(200, len(build))
            handler.wfile.write(build[:int(parameter)])
            handler.close_connection = True
        elif kind in ("stall", "over-cap"):
            handler.send_head(200, len(build) if kind == "stall" else int(parameter))
            handler.wfile.write(build[:1000])
            handler.wfile.flush()
            time.sleep(past_budget)
            handler.close_connection = True
        elif kind == "wrong-digest":
            at = int(parameter)
            handler.send_bytes(200, build[:at] + bytes([build[at] ^ 1]) + build[at + 1:])
        elif kind in ("no-signature", "bad-signature"):
            handler.send_bytes(200, build)
        elif kind in ("redirect-good", "redirect-over"):
            left = int(parameter)
            if left == 0:
                handler.send_bytes(200, build)
                return
            target = [f"/soak/build/{kind}/{version}/{left - 1}",
                      f"http://127.0.0.1:{port}/soak/build/{kind}/{version}/{left - 1}",
                      f"//localhost:{port}/soak/build/{kind}/{version}/{left - 1}"][left % 3]
            handler.redirect([301, 302, 303, 307, 308][left % 5], target)
        elif kind in ("http-404", "http-500"):
            handler.send_bytes(int(kind[5:]), b"no build here\n")
        elif kind == "slow-drip":
            # The whole build in 16 pieces over a third of the budget: slow, still in time.
            handler.send_head(200, len(build))
            step = -(-len(build) // 16)
            for i in range(0, len(build), step):
                handler.wfile.write(build[i:i + step])
                handler.wfile.flush()
                time.sleep(self.budget / 48)
        elif kind == "redirect-endless-body":
            # A redirect to the good build whose own body never ends (until past the budget).
            handler.send_head(302, headers=[
                ("Location", f"/soak/build/good/{version}/length")])
            deadline = time.monotonic() + past_budget
            while time.monotonic() < deadline:
                handler.wfile.write(b"x" * 16384)
                handler.wfile.flush()
                time.sleep(0.01)
            handler.close_connection = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    good = good_build()
    block = cap_block()
    log_path = None
    log_lock = threading.Lock()
    ports = {}
    soak = None

    def log_message(self, *args):
        pass

    def record(self):
        with Handler.log_lock, open(Handler.log_path, "a") as f:
            f.write(self.path + "\n")

    def send_head(self, status, length=None, chunked=False, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if length is not None:
            self.send_header("Content-Length", str(length))
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        if length is None and not chunked:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def send_bytes(self, status, body, mode="length"):
        if mode == "length":
            self.send_head(status, len(body))
            self.wfile.write(body)
        elif mode == "chunked":
            self.send_head(status, chunked=True)
            for i in range(0, len(body), 7001):
                piece = body[i:i + 7001]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\nX-Trailer: ignored\r\n\r\n")
        else:
            self.send_head(status)
            self.wfile.write(body)

    def send_cap(self, mode, extra=b""):
        blocks = MAX_DOWNLOAD // BLOCK
        if mode == "length":
            self.send_head(200, MAX_DOWNLOAD + len(extra))
        elif mode == "chunked":
            self.send_head(200, chunked=True)
        else:
            self.send_head(200)
        for i in range(blocks):
            piece = self.block + (extra if i == blocks - 1 else b"")
            if mode == "chunked":
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)
        if mode == "chunked":
            self.wfile.write(b"0\r\n\r\n")

    def redirect(self, status, location):
        self.send_head(status, 9, headers=[("Location", location)])
        self.wfile.write(b"redirect\n")

    def send_raw_head(self, *fields):
        self.wfile.write(b"HTTP/1.1 200 OK\r\n" + b"".join(f.encode() + b"\r\n" for f in fields)
                         + b"Connection: close\r\n\r\n")
        self.close_connection = True

    def do_GET(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = urllib.parse.parse_qs(url.query)
        kind = parts[0]
        http_port = Handler.ports["http"]
        try:
            if kind == "build":            # /build/<good|empty|cap>/<length|chunked|close>
                name, mode = parts[1], parts[2]
                if name == "good":
                    self.send_bytes(200, self.good, mode)
                elif name == "empty":
                    self.send_head(204)
                elif name == "cap":
                    self.send_cap(mode)
                elif name == "cap-plus-one":
                    self.send_cap(mode, b"!")
            elif kind == "status":         # /status/<code>
                self.send_bytes(int(parts[1]), b"no build here\n")
            elif kind == "chain":          # /chain/<hops left>: each hop a different redirect
                left = int(parts[1])
                if left == 0:
                    self.send_bytes(200, self.good)
                    return
                status = [301, 302, 303, 307, 308][left % 5]
                target = [f"/chain/{left - 1}", f"{left - 1}",
                          f"http://127.0.0.1:{http_port}/chain/{left - 1}",
                          f"//localhost:{http_port}/chain/{left - 1}"][left % 4]
                self.redirect(status, target)
            elif kind == "slow-chain":     # /slow-chain/<hops left>, each hop 0.4 s late
                time.sleep(0.4)
                left = int(parts[1])
                if left == 0:
                    self.send_bytes(200, self.good)
                else:
                    self.redirect(302, f"/slow-chain/{left - 1}")
            elif kind == "redirect":       # /redirect?to=<url>
                self.redirect(302, query["to"][0])
            elif kind == "no-location":    # a 302 that names no target is a final response
                self.send_bytes(302, b"nowhere\n")
            elif kind == "declared-over":  # declares one byte over the cap, then sends nothing
                self.send_head(200, MAX_DOWNLOAD + 1)
                self.wfile.flush()
                time.sleep(STALL)
                self.close_connection = True
            elif kind == "declared":       # /declared/<digits>: that length, then nothing
                self.send_raw_head(f"Content-Length: {parts[1]}")
                self.wfile.flush()
                time.sleep(STALL)
            elif kind == "lengths":        # /lengths/<twice|conflict|list-conflict>, then the build
                n = len(self.good)
                fields = {"twice": [f"Content-Length: {n}", f"Content-Length: {n}"],
                          "conflict": [f"Content-Length: {n}", f"Content-Length: {n + 1}"],
                          "list-conflict": [f"Content-Length: {n}, {n + 1}"]}[parts[1]]
                self.send_raw_head(*fields)
                self.wfile.write(self.good)
            elif kind == "redirect-endless":  # a 302 whose body goes on for as long as it is read
                self.send_head(302, headers=[("Location", "/build/good/length")])
                deadline = time.monotonic() + 10 * STALL
                while time.monotonic() < deadline:
                    self.wfile.write(b"x" * 65536)
            elif kind == "slow-redirect":  # 1.2 s to a redirect, then a body that takes 1.2 s
                time.sleep(1.2)
                self.redirect(302, "/trickle")
            elif kind == "trickle":
                self.send_head(200, len(self.good))
                piece = len(self.good) // 12 + 1
                for i in range(0, len(self.good), piece):
                    self.wfile.write(self.good[i:i + piece])
                    self.wfile.flush()
                    time.sleep(0.1)
            elif kind == "truncated":      # /truncated/<length|chunked>: the body stops halfway
                if parts[1] == "length":
                    self.send_head(200, len(self.good))
                    self.wfile.write(self.good[: len(self.good) // 2])
                else:
                    self.send_head(200, chunked=True)
                    self.wfile.write(b"%x\r\n" % 5000 + self.good[:5000] + b"\r\n")
                self.close_connection = True
            elif kind == "cut-head":       # the connection closes inside the head
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Le")
                self.close_connection = True
            elif kind == "stall-head":     # never answers
                time.sleep(STALL)
                self.close_connection = True
            elif kind == "stall-body":     # answers, sends a little, then stalls
                self.send_head(200, len(self.good))
                self.wfile.write(self.good[:1000])
                self.wfile.flush()
                time.sleep(STALL)
                self.close_connection = True
            elif kind == "canary":         # /canary/<token>: a target no test may reach
                self.send_bytes(200, self.good)
            elif kind == "soak" and Handler.soak and parts[1] == "offer":
                Handler.soak.offer(self, *parts[2:5])
            elif kind == "soak" and Handler.soak and parts[1] == "build":
                Handler.soak.serve_build(self, *parts[2:5])
            else:
                self.send_bytes(404, b"unknown scenario\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True


class ProxyHandler(Handler):
    """Stands for a proxy that must never be asked: records, then answers with a wrong body."""

    def do_GET(self):
        with Handler.log_lock, open(Handler.proxy_log_path, "a") as f:
            f.write(self.path + "\n")
        self.send_bytes(200, b"answered by the proxy\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def tls_server(d, cert, key, legacy=False):
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if legacy:
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    context.load_cert_chain(f"{d}/{cert}", f"{d}/{key}")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def serve(d):
    Handler.log_path = f"{d}/requests.log"
    Handler.proxy_log_path = f"{d}/proxy.log"
    open(Handler.log_path, "w").close()
    open(Handler.proxy_log_path, "w").close()
    lifetime = LIFETIME
    if os.path.exists(f"{d}/soak.json"):
        with open(f"{d}/soak.json") as f:
            config = json.load(f)
        Handler.soak = Soak(d, config)
        lifetime = config["seconds"] + LIFETIME
    servers = {
        "http": Server(("127.0.0.1", 0), Handler),
        "self_signed": tls_server(d, "self_signed.pem", "self_signed.key"),
        "test_ca": tls_server(d, "server.pem", "server.key"),
        "other_host": tls_server(d, "other_host.pem", "other_host.key"),
        "cn_only": tls_server(d, "cn_only.pem", "cn_only.key"),
        "tls11": tls_server(d, "server.pem", "server.key", legacy=True),
        "proxy": Server(("127.0.0.1", 0), ProxyHandler),
    }
    Handler.ports = {name: s.server_address[1] for name, s in servers.items()}
    for s in servers.values():
        threading.Thread(target=s.serve_forever, daemon=True).start()
    with open(f"{d}/ports.tmp", "w") as f:
        for name, port in Handler.ports.items():
            f.write(f"port.{name} {port}\n")
    os.replace(f"{d}/ports.tmp", f"{d}/ports")
    time.sleep(lifetime)
    os._exit(0)


def start(d, soak=None):
    os.makedirs(d, exist_ok=True)
    stop(d)
    for name in ("manifest", "ports", "soak.json", "soak.log"):
        if os.path.exists(f"{d}/{name}"):
            os.remove(f"{d}/{name}")
    if soak:
        seed, base, budget_ms, seconds = soak
        with open(f"{d}/soak.json", "w") as f:
            json.dump({"seed": int(seed), "base": os.path.abspath(base),
                       "budget_ms": int(budget_ms), "seconds": float(seconds)}, f)
    manifest = {"ca_file": f"{d}/ca.pem", "request_log": f"{d}/requests.log",
                "proxy_log": f"{d}/proxy.log", "legacy_openssl_conf": f"{d}/legacy_openssl.cnf"}
    make_tls(d)
    make_signatures(d, manifest)
    with open(f"{d}/server.log", "w") as log:
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", d],
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                 start_new_session=True)
    deadline = time.monotonic() + 20
    while not os.path.exists(f"{d}/ports"):
        if child.poll() is not None or time.monotonic() > deadline:
            child.kill()
            sys.exit("the update server did not start; see server.log")
        time.sleep(0.02)
    manifest["pid"] = str(child.pid)
    with open(f"{d}/ports") as f:
        lines = [line.split() for line in f]
    manifest.update({k: v for k, v in lines})
    with open(f"{d}/manifest.tmp", "w") as f:
        for k, v in manifest.items():
            f.write(f"{k} {v}\n")
    os.replace(f"{d}/manifest.tmp", f"{d}/manifest")


def stop(d):
    try:
        with open(f"{d}/manifest") as f:
            pid = int(dict(line.split(" ", 1) for line in f)["pid"])
    except (OSError, KeyError, ValueError):
        return
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        return
    # Only the server this script started for this directory, never a process that reused the id.
    if os.path.abspath(__file__).encode() in argv and d.encode() in argv and b"serve" in argv:
        os.kill(pid, signal.SIGTERM)


if __name__ == "__main__":
    command, directory = sys.argv[1], os.path.abspath(sys.argv[2])
    if command == "start" and sys.argv[3:4] == ["--soak"] and len(sys.argv) == 8:
        start(directory, sys.argv[4:8])
    else:
        {"start": start, "stop": stop, "serve": serve}[command](directory)
