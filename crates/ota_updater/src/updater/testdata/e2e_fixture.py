#!/usr/bin/env python3
"""Loopback update service for the updater's end-to-end tests.

  e2e_fixture.py setup <work dir> <new build> [<release tool>]
                                      sign the build and start serving it
  e2e_fixture.py cleanup <work dir>   stop the server started by setup

setup makes a fresh Ed25519 key with the openssl command, signs the build's SHA-256 digest text
(the exact text an offer carries) and starts an HTTP server on 127.0.0.1 in its own process,
which serves the work dir's "serve" folder and ends by itself after SERVER_LIFETIME seconds at
the latest. It leaves <work dir>/offer.txt with one value per line: the build's URL, its digest,
the signature and the public key (hex), and the build's size in bytes. cleanup stops that server
by the process id that setup recorded.

With the release tool (quorvalen-npu-release), setup also makes a key with its keygen and has
its sign make the offer for the same build at the server's URL, served as "offer.json" beside
the build, and leaves <work dir>/release_offer.txt: the offer's URL, that key's public key (hex)
and the build's URL, one a line.
"""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time

SERVER_LIFETIME = 600  # seconds; a bound in case cleanup never runs

SERVER = r"""
import functools, http.server, sys, threading
directory, port_file, lifetime = sys.argv[1], sys.argv[2], float(sys.argv[3])
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
import os; os.replace(port_file + ".part", port_file)
threading.Timer(lifetime, server.shutdown).start()
server.serve_forever()
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)


def stop(work):
    pid_file = os.path.join(work, "server.pid")
    try:
        with open(pid_file) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    os.remove(pid_file)


def setup(work, build, tool=None):
    stop(work)
    shutil.rmtree(work, ignore_errors=True)
    serve = os.path.join(work, "serve")
    os.makedirs(serve)
    name = "build" + os.path.splitext(build)[1]
    shutil.copyfile(build, os.path.join(serve, name))
    with open(build, "rb") as f:
        data = f.read()
    digest = hashlib.sha256(data).hexdigest()

    key = os.path.join(work, "signer.pem")
    openssl("genpkey", "-algorithm", "ed25519", "-out", key)
    pub_der = os.path.join(work, "signer.pub.der")
    openssl("pkey", "-in", key, "-pubout", "-outform", "DER", "-out", pub_der)
    with open(pub_der, "rb") as f:
        public_key = f.read()[-32:]  # the raw key ends the SubjectPublicKeyInfo
    digest_file = os.path.join(work, "digest.txt")
    with open(digest_file, "w") as f:
        f.write(digest)  # no line feed: the signed message is the digest text exactly
    sig_file = os.path.join(work, "digest.sig")
    openssl("pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", digest_file, "-out", sig_file)
    with open(sig_file, "rb") as f:
        signature = f.read()

    port_file = os.path.join(work, "server.port")
    log = open(os.path.join(work, "server.log"), "w")
    server = subprocess.Popen(
        [sys.executable, "-c", SERVER, serve, port_file, str(SERVER_LIFETIME)],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    with open(os.path.join(work, "server.pid"), "w") as f:
        f.write(str(server.pid))
    deadline = time.monotonic() + 20
    while not os.path.exists(port_file):
        if server.poll() is not None or time.monotonic() > deadline:
            stop(work)
            sys.exit("the update server did not start; see server.log")
        time.sleep(0.02)
    with open(port_file) as f:
        port = int(f.read())

    build_url = f"http://127.0.0.1:{port}/{name}"
    with open(os.path.join(work, "offer.txt"), "w") as f:
        f.write("\n".join([build_url, digest, signature.hex(), public_key.hex(),
                           str(len(data))]) + "\n")
    if tool:
        try:
            release_offer(work, serve, tool, build, build_url, port)
        except (OSError, subprocess.SubprocessError) as e:
            stop(work)
            sys.exit(f"the release tool failed: {e}")


def release_offer(work, serve, tool, build, build_url, port):
    def run(*args):
        return subprocess.run([tool, *args], check=True, capture_output=True, text=True,
                              timeout=30).stdout
    key = os.path.join(work, "release.pem")
    public_key = run("keygen", "--out", key).strip()
    offer = run("sign", "--key", key, "--version", "0.2.0", "--url", build_url,
                "--expect-public-key", public_key, build)
    with open(os.path.join(serve, "offer.json"), "w") as f:
        f.write(offer)
    with open(os.path.join(work, "release_offer.txt"), "w") as f:
        f.write("\n".join([f"http://127.0.0.1:{port}/offer.json", public_key, build_url]) + "\n")


def main():
    if len(sys.argv) in (4, 5) and sys.argv[1] == "setup":
        setup(*sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "cleanup":
        stop(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
