"""Plain-text notification e-mails, sent over SMTP.

The SMTP host and port come from the configuration keys "email.smtp.host"
and "email.smtp.port", read at every send.
"""

import smtplib
from email.message import EmailMessage

from korvel import configuration


def _addresses(value, what):
    if isinstance(value, str):
        value = [part.strip() for part in value.split(",")]
    addresses = [address for address in (value or ()) if address]
    if not addresses:
        raise ValueError("no %s address" % what)
    return addresses


class EmailMsg:
    def __init__(self, from_addrs, to_addrs, subject, body):
        self.from_addrs = from_addrs
        self.to_addrs = to_addrs
        self.subject = subject
        self.mailbody = body

    def send(self):
        sender = _addresses(self.from_addrs, "sender")[0]
        recipients = _addresses(self.to_addrs, "recipient")
        message = EmailMessage()
        message["Subject"] = self.subject
        message["From"] = sender
        message["To"] = ", ".join(recipients)
        message.set_content(self.mailbody)
        host = configuration.get("email.smtp.host", "localhost")
        port = configuration.get("email.smtp.port", 25)
        try:
            smtp = smtplib.SMTP(host, port, timeout=30)
        except OSError as error:
            # Said with the server it was meant for, and where that is set.
            kind = type(error) if type(error).__module__ == "builtins" else OSError
            raise kind("cannot reach the SMTP server %s port %s (%s): the server is set by the configuration keys "
                       "email.smtp.host and email.smtp.port of korvel.configuration"
                       % (host, port, error.strerror or error)) from error
        with smtp:
            smtp.send_message(message, from_addr=sender, to_addrs=recipients)
