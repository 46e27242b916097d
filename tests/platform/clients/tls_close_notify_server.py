#!/usr/bin/env python3
"""A TLS server for the HTTP client's tests that ends connections the hostile way: with
TLS's close_notify, while holding the TCP connection open.

    tls_close_notify_server.py CERTIFICATE KEY

Prints its port on 127.0.0.1, then serves each connection on a thread of its own. A
POST to /close is answered with close_notify, the TCP close held back for a minute; the
first POST to /close-once likewise, later ones as /ok; anything else with a kept-alive
200 whose body names the connection ("answered on connection N")."""

import socket
import ssl
import sys
import threading
import time

HOLD_SECONDS = 60


def read_request(tls):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = tls.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = tls.recv(4096)
        if not chunk:
            return None
        body += chunk
    return lines[0].split(b" ")[1].decode()


def serve(tls, number, state):
    try:
        while True:
            path = read_request(tls)
            if path is None:
                return
            with state["lock"]:
                closing = path == "/close" or (path == "/close-once" and not state["closed-once"])
                if path == "/close-once":
                    state["closed-once"] = True
            if closing:
                tls.settimeout(HOLD_SECONDS)
                try:
                    raw = tls.unwrap()  # sends close_notify; then waits for the peer's
                except (OSError, ssl.SSLError):
                    raw = None
                time.sleep(HOLD_SECONDS)
                if raw is not None:
                    raw.close()
                return
            body = ("answered on connection %d" % number).encode()
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                        % (len(body), body))
    except (OSError, ssl.SSLError):
        return


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    state = {"lock": threading.Lock(), "closed-once": False}
    number = 0
    while True:
        connection, _ = listener.accept()
        try:
            tls = context.wrap_socket(connection, server_side=True)
        except (OSError, ssl.SSLError):
            connection.close()
            continue
        number += 1
        threading.Thread(target=serve, args=(tls, number, state), daemon=True).start()


if __name__ == "__main__":
    main()
