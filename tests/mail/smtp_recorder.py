"""A real SMTP server for the mail tests: aiosmtpd on a free loopback port.

Writes the port it listens on to DIR/port, then records every message it accepts as
DIR/msg-N.eml (the data as received, transparency removed) and DIR/msg-N.meta (one
"name value" line each: helo, esmtp, auth, from, and one rcpt line per envelope
recipient), the meta file last. With --user and --password it offers AUTH LOGIN on the
plain connection and accepts exactly those credentials. Stops on SIGTERM, or when
the process that started it is gone.
"""
import argparse
import asyncio
import os
import signal
import sys

try:
    from aiosmtpd.smtp import SMTP, AuthResult
except ImportError as error:
    print(f"smtp_recorder: aiosmtpd is missing (Debian package python3-aiosmtpd): {error}", file=sys.stderr)
    sys.exit(3)


def write_atomically(path, data):
    temporary = path + ".part"
    with open(temporary, "wb") as out:
        out.write(data)
    os.rename(temporary, path)


class Recorder:
    def __init__(self, directory, reject_rcpt, forward_rcpt, reject_data):
        self.directory = directory
        self.reject_rcpt = set(reject_rcpt)
        self.forward_rcpt = set(forward_rcpt)
        self.reject_data = reject_data
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.reject_rcpt:
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        if address in self.forward_rcpt:
            return "251 2.1.5 User not local; will forward"
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.reject_data:
            return "554 5.6.0 Message refused by the test server"
        self.count += 1
        base = os.path.join(self.directory, f"msg-{self.count}")
        auth = session.auth_data.decode("latin-1") if session.authenticated else ""
        lines = [f"helo {session.host_name}", f"esmtp {int(bool(session.extended_smtp))}", f"auth {auth}",
                 f"from {envelope.mail_from}"]
        lines += [f"rcpt {address}" for address in envelope.rcpt_tos]
        write_atomically(base + ".eml", envelope.original_content)
        write_atomically(base + ".meta", ("\n".join(lines) + "\n").encode("latin-1"))
        return "250 2.0.0 Message accepted"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--user")
    parser.add_argument("--password")
    parser.add_argument("--reject-rcpt", action="append", default=[])
    parser.add_argument("--forward-rcpt", action="append", default=[])
    parser.add_argument("--reject-data", action="store_true")
    args = parser.parse_args()

    # Long AUTH LOGIN answers (up to the client's 2046 characters) must fit one line.
    SMTP.line_length_limit = 4096
    recorder = Recorder(args.dir, args.reject_rcpt, args.forward_rcpt, args.reject_data)

    def authenticate(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "LOGIN" and auth_data.login == args.user.encode("latin-1")
              and auth_data.password == args.password.encode("latin-1"))
        if not ok:
            return AuthResult(success=False, handled=False)  # the server answers 535
        return AuthResult(success=True, auth_data=auth_data.login)

    def factory():
        if args.user is None:
            return SMTP(recorder, hostname="recorder.test", decode_data=False)
        return SMTP(recorder, hostname="recorder.test", decode_data=False, authenticator=authenticate,
                    auth_require_tls=False)

    async def serve():
        loop = asyncio.get_running_loop()
        server = await loop.create_server(factory, host="127.0.0.1", port=0)
        port = server.sockets[0].getsockname()[1]
        write_atomically(os.path.join(args.dir, "port"), str(port).encode())
        stop = asyncio.Event()
        loop.add_signal_handler(signal.SIGTERM, stop.set)
        # A test that dies without stopping its server must not leave it running.
        parent = os.getppid()
        while not stop.is_set() and os.getppid() == parent:
            try:
                await asyncio.wait_for(stop.wait(), timeout=1)
            except asyncio.TimeoutError:
                pass
        server.close()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
