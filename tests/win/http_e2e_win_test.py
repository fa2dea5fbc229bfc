#!/usr/bin/env python3
"""tavrik.exe under wine against HTTP servers on the Linux side.

The fixture server (tests/fixtures/http_server.py) runs natively on
127.0.0.1 at a port of the system's choosing; tavrik.exe runs under wine, as a
Windows user would run it, with its standard streams connected to this
program's pipes. Every run of either is bounded in time, and every fixture is
killed at the end of its test whatever happens.

Usage: http_e2e_win_test.py --wine WINE --tavrik TAVRIK.EXE --fixture
       http_server.py --version VERSION [unittest arguments]

wine takes its prefix and server from the environment (WINEPREFIX and the
rest), as every other test of the Windows suite does.
"""

import argparse
import ctypes
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# Set by main().
OPTIONS = None

RUN_LIMIT = 120  # seconds a tavrik.exe run may take, wine's start included
START_LIMIT = 30  # seconds the fixture may take to report its port

PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


def _die_with_parent():
    # A fixture left behind by a driver that was killed would serve forever.
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Fixture:
    """One fixture server with its own directory; stop() kills it."""

    def __init__(self, directory, script, tls=False):
        self.dir = directory
        script_path = os.path.join(directory, "script.json")
        self.record = os.path.join(directory, "record.jsonl")
        with open(script_path, "w", encoding="utf-8") as f:
            json.dump(script, f)
        argv = [sys.executable, OPTIONS.fixture, "--script", script_path, "--record", self.record]
        self.scheme = "http"
        if tls:
            argv += self._self_signed_certificate()
            self.scheme = "https"
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     preexec_fn=_die_with_parent)
        try:
            self.port = self._read_port()
        except BaseException:
            self.stop()
            raise

    def _self_signed_certificate(self):
        cert = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                       check=True, capture_output=True, timeout=60)
        return ["--cert", cert, "--key", key]

    def _read_port(self):
        line = b""
        fd = self.proc.stdout.fileno()
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([fd], [], [], START_LIMIT)
            if not ready:
                raise AssertionError("the fixture did not report its port in %d s" % START_LIMIT)
            chunk = os.read(fd, 64)
            if not chunk:
                raise AssertionError("the fixture ended before reporting its port")
            line += chunk
        return int(line)

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def entries(self):
        """Everything recorded so far: requests and disconnect events."""
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            # A line being written has no newline yet.
            return [json.loads(text) for text in f if text.endswith("\n")]

    def requests(self):
        """The requests recorded so far, without the disconnect events."""
        return [e for e in self.entries() if "event" not in e]

    def wait_for(self, matches, limit):
        """Whether an entry that `matches` is recorded within `limit` s."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if any(matches(e) for e in self.entries()):
                return True
            time.sleep(0.05)  # the record is a file: it is looked at again
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()


def closed_port():
    """A port on 127.0.0.1 that nothing listens on (it was just released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def count_rpc(requests, method):
    return sum(1 for r in requests if '"method":"%s"' % method in r["body"])


def header_values(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


def call(call_id, function, arguments):
    return {"id": call_id, "type": "function",
            "function": {"name": function, "arguments": arguments}}


def line(*calls):
    return json.dumps(list(calls), separators=(",", ":")) + "\n"


class Outcome:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def __repr__(self):
        return "status %d, out %r, err %r" % (self.status, self.out, self.err)


class RemoteServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tavrik-win-http-")
        self.addCleanup(self.tmp.cleanup)

    def start(self, script, tls=False):
        fixture = Fixture(tempfile.mkdtemp(dir=self.tmp.name), script, tls)
        self.addCleanup(fixture.stop)
        return fixture

    @staticmethod
    def run_env():
        """Ours without the proxy variables: tavrik.exe talks to 127.0.0.1
        directly, whatever the machine's proxy settings."""
        return {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}

    def run_tavrik(self, entry, args, stdin="", env=None):
        """tavrik.exe with one server "h" described by `entry`, run in the
        test's directory (so that the configuration's path is a plain
        relative one for Windows too)."""
        with open(os.path.join(self.tmp.name, "mcp.json"), "w", encoding="utf-8") as f:
            json.dump({"mcpServers": {"h": entry}}, f)
        run_env = self.run_env()
        run_env.update(env or {})
        r = subprocess.run([OPTIONS.wine, OPTIONS.tavrik] + args + ["--config", "mcp.json"],
                           input=stdin.encode("utf-8"), capture_output=True, cwd=self.tmp.name,
                           env=run_env, timeout=RUN_LIMIT)
        return Outcome(r.returncode, r.stdout.decode("utf-8", "replace"),
                       r.stderr.decode("utf-8", "replace"))

    # The three ways a server answers over HTTP: a JSON body, an event stream
    # per request (streamable HTTP), or the session's one SSE stream.
    TRANSPORTS = [
        ("streamable HTTP, JSON bodies", {"mode": "streamable"}, "/mcp", "http"),
        ("streamable HTTP, event streams", {"mode": "streamable", "stream": True}, "/mcp", "http"),
        ("SSE", {"mode": "sse"}, "/sse", "sse"),
    ]

    def test_tools_and_call_lines_over_each_transport(self):
        tools = [
            {"name": "lookup", "title": "Look up", "description": "Finds <things> & more",
             "inputSchema": {"type": "object",
                             "properties": {"q": {"type": "string", "maxLength": 1e3}}}},
            {"name": "add"},
        ]
        for name, script, path, kind in self.TRANSPORTS:
            with self.subTest(name):
                server = self.start(dict(script, tools=tools))
                entry = {"url": server.url(path), "type": kind}

                listing = self.run_tavrik(entry, ["tools"])
                self.assertEqual(listing.status, 0, listing)
                self.assertEqual(listing.err, "")
                self.assertEqual(
                    listing.out,
                    '[{"type":"function","function":{"name":"h__add","description":"",'
                    '"parameters":{}}},'
                    '{"type":"function","function":{"name":"h__lookup",'
                    '"description":"Finds \\u003cthings\\u003e \\u0026 more",'
                    '"parameters":{"properties":{"q":{"maxLength":1000,"type":"string"}},'
                    '"type":"object"}}}]\n')

                # Two lines through one session; the fixture answers "fail"
                # with a tool error and echoes any other tool's arguments.
                calls = self.run_tavrik(
                    entry, [],
                    line(call("c1", "h__lookup", '{"q":"<&>","n":[1.0,1e3]}'),
                         call("c2", "h__fail", "")) +
                    line(call("c3", "h__add", "")))
                self.assertEqual(calls.status, 0, calls)
                self.assertEqual(calls.err, "")
                self.assertEqual(
                    calls.out,
                    '[{"role":"tool","tool_call_id":"c1",'
                    '"content":"{\\"n\\":[1.0,1000.0],\\"q\\":\\"\\u003c\\u0026\\u003e\\"}"},'
                    '{"role":"tool","tool_call_id":"c2","content":"Error: failed"}]\n'
                    '[{"role":"tool","tool_call_id":"c3","content":"{}"}]\n')

                requests = server.requests()
                # One session for each of the two runs.
                self.assertEqual(count_rpc(requests, "initialize"), 2)
                self.assertEqual(count_rpc(requests, "tools/call"), 3)

    def test_https_with_insecure_tls_over_each_transport(self):
        # Schannel under wine accepts a certificate it cannot verify even
        # without the flag, so only the flag's side is shown here: the
        # handshake, and the session over it.
        for name, script, path, kind in (self.TRANSPORTS[0], self.TRANSPORTS[2]):
            with self.subTest(name):
                server = self.start(script, tls=True)
                entry = {"url": server.url(path), "type": kind}
                self.assertTrue(entry["url"].startswith("https://"))

                listing = self.run_tavrik(entry, ["tools", "--insecure-tls"])
                self.assertEqual(listing.status, 0, listing)
                self.assertEqual(listing.err, "")
                self.assertEqual(
                    listing.out,
                    '[{"type":"function","function":{"name":"h__echo",'
                    '"description":"Echoes its arguments","parameters":{"type":"object"}}}]\n')

                calls = self.run_tavrik(entry, ["--insecure-tls"],
                                        line(call("c1", "h__echo", '{"ok":true}')))
                self.assertEqual(calls.status, 0, calls)
                self.assertEqual(calls.err, "")
                self.assertEqual(calls.out,
                                 '[{"role":"tool","tool_call_id":"c1","content":"{\\"ok\\":true}"}]\n')

    def test_interrupt_cancels_the_running_call_and_ends_the_run(self):
        # Ctrl+C reaches a Windows console program under wine as SIGINT does
        # on Linux. The call hangs until its client goes away; standard
        # input stays open, so only the interrupt can end the run.
        server = self.start({"rules": [{"rpc": "tools/call", "hang": True}]})
        with open(os.path.join(self.tmp.name, "mcp.json"), "w", encoding="utf-8") as f:
            json.dump({"mcpServers": {"h": {"url": server.url("/mcp")}}}, f)
        proc = subprocess.Popen([OPTIONS.wine, OPTIONS.tavrik, "--config", "mcp.json"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.tmp.name, env=self.run_env())
        self.addCleanup(lambda: proc.poll() is not None or (proc.kill(), proc.wait(30)))
        proc.stdin.write(line(call("c1", "h__echo", '{"n":1}')).encode("utf-8"))
        proc.stdin.flush()
        self.assertTrue(server.wait_for(lambda r: "tools/call" in r.get("body", ""), RUN_LIMIT),
                        "the call never reached the server")

        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=RUN_LIMIT)
        proc.stdin.close()
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(out.decode("utf-8"),
                         '[{"role":"tool","tool_call_id":"c1",'
                         '"content":"Error: server \'h\': context canceled"}]\n')
        self.assertEqual(err.decode("utf-8"), "")
        # The server was told, and the request's connection closed.
        self.assertTrue(server.wait_for(
            lambda r: r.get("event") == "disconnect" and r["method"] == "POST", RUN_LIMIT))
        cancels = [json.loads(r["body"]) for r in server.requests()
                   if '"method":"notifications/cancelled"' in r["body"]]
        self.assertEqual([c["params"]["reason"] for c in cancels], ["context canceled"])

    def test_configured_headers_reach_the_server(self):
        # The token comes from tavrik.exe's environment, under a name in
        # another letter case than the reference's: Windows finds it.
        cases = [
            ("the program's own User-Agent", {},
             "orvane-aide/%s (tavrik)" % OPTIONS.version),
            ("a configured User-Agent", {"user-agent": "custom/1"}, "custom/1"),
        ]
        for name, extra, agent in cases:
            for _, script, path, kind in (self.TRANSPORTS[0], self.TRANSPORTS[2]):
                with self.subTest(name, transport=kind):
                    server = self.start(script)
                    headers = dict({"x-api-key": "k-${TAVRIK_WIN_TOKEN}"}, **extra)
                    entry = {"url": server.url(path), "type": kind, "headers": headers}
                    r = self.run_tavrik(entry, [], line(call("c1", "h__echo", "")),
                                        env={"tavrik_win_Token": "s3cret-7"})
                    self.assertEqual(r.status, 0, r)
                    self.assertEqual(r.out, '[{"role":"tool","tool_call_id":"c1","content":"{}"}]\n')
                    requests = server.requests()
                    # The session's GET, initialize, its notice and the call
                    # at least.
                    self.assertGreaterEqual(len(requests), 4)
                    for req in requests:
                        what = "%s %s" % (req["method"], req["body"])
                        self.assertEqual(header_values(req, "x-api-key"), ["k-s3cret-7"], what)
                        # Sent under its canonical name.
                        self.assertIn(["X-Api-Key", "k-s3cret-7"], req["headers"], what)
                        self.assertEqual(header_values(req, "user-agent"), [agent], what)

    def test_failures_reach_the_caller_as_on_linux(self):
        refused = closed_port()
        cases = [
            {
                "name": "initialize refused with 401",
                "script": {"rules": [{"rpc": "initialize", "status": 401, "body": "who?\n"}]},
                "url": None,
                "call": re.escape('Error: server \'h\': connect: calling \\"initialize\\": '
                                  'sending \\"initialize\\": Unauthorized'),
                "tools": re.escape('server "h": list tools: connect: calling "initialize": '
                                   'sending "initialize": Unauthorized'),
            },
            {
                "name": "every call answered 500",
                "script": {"rules": [{"rpc": "tools/call", "status": 500, "body": "oops\n"},
                                     {"rpc": "tools/list", "status": 500, "body": "oops\n"}]},
                "url": None,
                "call": re.escape('Error: server \'h\': calling \\"tools/call\\": '
                                  'rejected by transport: sending \\"tools/call\\": '
                                  'Internal Server Error'),
                "tools": re.escape('server "h": list tools: calling "tools/list": '
                                   'rejected by transport: sending "tools/list": '
                                   'Internal Server Error'),
            },
            {
                "name": "nothing listening",
                "script": None,
                "url": "http://127.0.0.1:%d/mcp" % refused,
                "call": re.escape('Error: server \'h\': connect: calling \\"initialize\\": '
                                  'sending \\"initialize\\": rejected by transport: Post \\"'
                                  'http://127.0.0.1:%d/mcp\\": Failed to connect to 127.0.0.1 '
                                  'port %d ' % (refused, refused)) + r"[^\"]*",
                "tools": re.escape('server "h": list tools: connect: calling "initialize": '
                                   'sending "initialize": rejected by transport: Post "'
                                   'http://127.0.0.1:%d/mcp": Failed to connect to 127.0.0.1 '
                                   'port %d ' % (refused, refused)) + ".*",
            },
        ]
        for c in cases:
            with self.subTest(c["name"]):
                url = c["url"]
                if c["script"] is not None:
                    url = self.start(c["script"]).url("/mcp")
                entry = {"url": url, "type": "http"}

                calls = self.run_tavrik(entry, [], line(call("c1", "h__echo", '{"n":1}')))
                self.assertEqual(calls.status, 0, calls)
                self.assertEqual(calls.err, "")
                self.assertRegex(
                    calls.out,
                    r'\A\[\{"role":"tool","tool_call_id":"c1","content":"' + c["call"] +
                    r'"\}\]\n\Z')

                listing = self.run_tavrik(entry, ["tools"])
                self.assertEqual(listing.status, 1, listing)
                self.assertEqual(listing.out, "")
                self.assertRegex(listing.err, r"\A" + c["tools"] + r"\n\Z")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--tavrik", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--version", required=True)
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
