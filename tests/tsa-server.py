#!/usr/bin/env python3
"""tsa-server.py DIR - an RFC 3161 timestamp authority for the tests, on
127.0.0.1 only. DIR holds tsa.cnf (OpenSSL's [tsa] section naming the
signer's certificate, key and chain); each POSTed request is answered by
`openssl ts -reply`. The port (chosen by the system) is written to
DIR/port once the listener is ready; the server runs until it is killed."""
import http.server
import os
import subprocess
import sys
import tempfile

folder = sys.argv[1]


class Authority(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory(dir=folder) as scratch:
            request, reply = os.path.join(scratch, "q.tsq"), os.path.join(scratch, "r.tsr")
            with open(request, "wb") as f:
                f.write(query)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(folder, "tsa.cnf"),
                                   "-queryfile", request, "-out", reply], capture_output=True)
            if made.returncode != 0:
                self.send_error(500, made.stderr.decode(errors="replace")[:200])
                return
            with open(reply, "rb") as f:
                body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Authority)
with open(os.path.join(folder, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(folder, "port.tmp"), os.path.join(folder, "port"))
server.serve_forever()
