"""A small SMTP server on 127.0.0.1 that keeps what it receives.

It speaks just enough SMTP for smtplib's send_message: greeting, EHLO/HELO,
MAIL, RCPT, DATA, RSET, NOOP and QUIT.  Every connection has a time-out, so
a test that goes wrong cannot hang on it.
"""

import email
import email.policy
import queue
import socketserver
import threading

# Only a hang reaches it: a sender or a reader that a busy machine starves
# for a while still gets through.
TIMEOUT = 120


class Received:
    def __init__(self, sender, recipients, data):
        self.sender = sender
        self.recipients = recipients
        self.message = email.message_from_bytes(data, policy=email.policy.default)

    @property
    def body(self):
        return self.message.get_content()


class _Session(socketserver.StreamRequestHandler):
    timeout = TIMEOUT

    def reply(self, text):
        self.wfile.write(text.encode("ascii") + b"\r\n")
        self.wfile.flush()

    def handle(self):
        self.reply("220 sink ready")
        sender, recipients = None, []
        while True:
            line = self.rfile.readline()
            if not line:
                return
            command = line.decode("ascii", "replace").strip()
            verb = command[:4].upper()
            if verb in ("EHLO", "HELO"):
                self.reply("250 sink")
            elif verb == "MAIL":
                sender, recipients = command.split(":", 1)[1].strip().strip("<>"), []
                self.reply("250 ok")
            elif verb == "RCPT":
                recipients.append(command.split(":", 1)[1].strip().strip("<>"))
                self.reply("250 ok")
            elif verb == "DATA":
                self.reply("354 end with .")
                lines = []
                while True:
                    data = self.rfile.readline()
                    if not data or data == b".\r\n":
                        break
                    data = data[1:] if data.startswith(b"..") else data
                    lines.append(data[:-2] + b"\n" if data.endswith(b"\r\n") else data)
                self.server.sink.received.put(Received(sender, recipients, b"".join(lines)))
                self.reply("250 queued")
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            elif verb in ("RSET", "NOOP"):
                self.reply("250 ok")
            else:
                self.reply("502 not implemented")


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class SmtpSink:
    """Start with `with SmtpSink() as sink:`; `sink.port`, `sink.next()`."""

    def __init__(self):
        self.received = queue.Queue()
        self._server = _Server(("127.0.0.1", 0), _Session)
        self._server.sink = self
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(TIMEOUT)

    def next(self, timeout=TIMEOUT):
        """The next message received; raises queue.Empty after `timeout`."""
        return self.received.get(timeout=timeout)

    def all(self):
        out = []
        while True:
            try:
                out.append(self.received.get_nowait())
            except queue.Empty:
                return out
