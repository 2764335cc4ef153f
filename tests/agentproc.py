"""The agent as a process, for the Python tests and checks that drive it.

Starts an agent binary with a configuration file and an environment of its
own, collects its log (standard error) line by line, waits for the line that
says where it listens, and speaks MCP's streamable HTTP to it: one session,
initialized, then requests and tool calls. Standard library only: it runs on
the build host and inside the ZFS test guest, which sees the host's tree
read-only at the same path (so a script finds this file beside its own, or is
told where it is).

    agent = agentproc.Agent(binary, config, workdir)
    agent.wait_listening()
    mcp = agent.session(token)
    mcp.ok("agent.ping")
    agent.stop()
"""
import http.client
import json
import os
import re
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.request

PROTOCOL = "2025-06-18"
LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
# The server's line once it accepts connections; the address is the bound one
# (a configured port 0 is reported as the port the system chose).
LISTENING_AT = re.compile(r"^mcp: listening on (\S+) ")


def clean_env(**extra):
    """This process's environment without the agent's settings and without
    libzfs's pool filters, which would change what a test sees, plus extra."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QUARVEL_") and not k.startswith("__ZFS_POOL")}
    env.update(extra)
    return env


def bare(line):
    """A log line without its date prefix."""
    return LOG_PREFIX.sub("", line, count=1)


class Agent:
    """One agent process, `BINARY -config WORKDIR/NAME.json` with the config
    written there. Standard output is discarded; standard error is a pipe of
    our own, read by a thread into `raw` (lines as written, date prefix
    included). With `deadline` the process is killed once it has lived that
    many seconds, so a hung agent cannot hang the test run. preexec_fn runs
    in the child before the agent starts (e.g. to lower its limits or drop
    its privileges)."""

    def __init__(self, binary, config, workdir, env=None, name="agent", hold=False,
                 deadline=None, preexec_fn=None):
        self.config_path = os.path.join(workdir, name + ".json")
        with open(self.config_path, "w") as f:
            json.dump(config, f)
        self.addr = self.base = None
        self.raw = []
        self.cond = threading.Condition()
        self.eof = False
        # With hold set we keep the pipe's writing end, to fill it later (see
        # hold_log); otherwise the reader sees the end when the agent ends.
        self._r, self._w = os.pipe()
        self._flowing = threading.Event()
        self._flowing.set()
        self._parked = threading.Event()
        self.proc = subprocess.Popen([binary, "-config", self.config_path],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._w, env=env if env is not None else clean_env(),
                                     preexec_fn=preexec_fn)
        if not hold:
            os.close(self._w)
            self._w = None
        self._watchdog = None
        if deadline:
            self._watchdog = threading.Timer(deadline, self.proc.kill)
            self._watchdog.daemon = True
            self._watchdog.start()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b""
        while True:
            if not self._flowing.is_set():
                self._parked.set()
                self._flowing.wait()
            chunk = os.read(self._r, 65536)
            if not chunk:
                break
            *done, pending = (pending + chunk).split(b"\n")
            with self.cond:
                # Blank lines are hold_log's filler; the agent writes none.
                self.raw += [l.decode("utf-8", "replace") for l in done if l]
                self.cond.notify_all()
        with self.cond:
            if pending:
                self.raw.append(pending.decode("utf-8", "replace"))
            self.eof = True
            self.cond.notify_all()

    def hold_log(self):
        """Stops reading and fills the pipe: the agent's next log line blocks
        its writer until release_log. Needs hold set at the start."""
        self._flowing.clear()
        # A writing end of our own to the same pipe: non-blocking on the
        # agent's shared one would make the agent's own writes fail instead
        # of wait.
        w = os.open("/proc/self/fd/%d" % self._w, os.O_WRONLY | os.O_NONBLOCK)

        def fill():
            try:
                while True:
                    os.write(w, b"\n" * 4096)
            except BlockingIOError:
                pass

        fill()
        # The reader may have taken one chunk before it parked.
        assert self._parked.wait(5)
        fill()
        os.close(w)
        os.close(self._w)
        self._w = None

    def release_log(self):
        self._flowing.set()

    def lines(self):
        """The log lines so far without their date prefix."""
        with self.cond:
            return [bare(l) for l in self.raw]

    def wait_line(self, pattern, timeout=10):
        """The first line (prefix removed) matching the regular expression;
        AssertionError with the log when none came in time."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for l in self.raw:
                    if rx.search(bare(l)):
                        return bare(l)
                left = end - time.monotonic()
                if self.eof or left <= 0:
                    raise AssertionError("no line matching %r:\n%s"
                                         % (pattern, "\n".join(self.raw)))
                self.cond.wait(left)

    def wait_listening(self, timeout=10):
        """The listening line (prefix removed), once the server accepts
        connections; sets addr (host:port) and base (its URL, https:// when
        the agent serves TLS). An agent that does not get there is killed,
        and the error shows its log."""
        try:
            line = self.wait_line(LISTENING_AT.pattern, timeout)
        except AssertionError:
            ended = self.eof
            rc = self.stop(signal.SIGKILL)
            why = ("ended before listening (status %d)" % rc if ended
                   else "did not listen within %g s" % timeout)
            raise AssertionError("agent %s:\n%s" % (why, "\n".join(self.raw))) from None
        self.addr = LISTENING_AT.match(line).group(1)
        self.base = ("https://" if " [https] " in line else "http://") + self.addr
        return line

    def session(self, token, **kwargs):
        """A new initialized Session with the listening agent."""
        return Session(self.addr, token, **kwargs)

    def wait(self, timeout=20):
        """The exit status, after the last line was read; the process is
        killed if it has not ended within timeout."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        if self._w is not None:
            os.close(self._w)
            self._w = None
        self.release_log()
        with self.cond:
            self.cond.wait_for(lambda: self.eof, 5)
        if self._watchdog:
            self._watchdog.cancel()
        return rc

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends sig if the agent still runs and waits for its end (see wait);
        the exit status. Safe to call again."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rc = self.wait(timeout)
        if self._r is not None:
            os.close(self._r)
            self._r = None
        return rc


def post(url, body, token=None, session=None, headers=None, timeout=10, context=None):
    """(status, headers, text) of one JSON POST on a connection of its own; an
    HTTP error status is returned, not raised. context: the ssl.SSLContext
    for an https URL."""
    h = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
    if token is not None:
        h["Authorization"] = "Bearer " + token
    if session:
        h["Mcp-Session-Id"] = session
        h["MCP-Protocol-Version"] = PROTOCOL
    h.update(headers or {})
    req = urllib.request.Request(url, data=json.dumps(body).encode(), headers=h, method="POST")
    try:
        with urllib.request.urlopen(req, timeout=timeout, context=context) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        with e:
            return e.code, e.headers, e.read().decode("utf-8", "replace")


class Session:
    """An MCP session over streamable HTTP at http://ADDR/PATH, or with an
    ssl.SSLContext at https://ADDR/PATH, initialized by the constructor. Each
    POST has a connection of its own, or with keep_alive they all share one
    kept-alive connection."""

    def __init__(self, addr, token, client="process-test", path="/mcp", timeout=10,
                 keep_alive=False, context=None):
        self.url = "%s://%s%s" % ("https" if context else "http", addr, path)
        self.path, self.context = path, context
        self.token, self.timeout = token, timeout
        self.session, self.next_id = None, 0
        self._conn = None
        if keep_alive:
            host, port = addr.rsplit(":", 1)
            if context:
                self._conn = http.client.HTTPSConnection(host, int(port), timeout=timeout,
                                                         context=context)
            else:
                self._conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
        try:
            headers, _ = self.rpc("initialize", {"protocolVersion": PROTOCOL, "capabilities": {},
                                                 "clientInfo": {"name": client, "version": "1"}})
            self.session = headers.get("Mcp-Session-Id")
            assert self.session, dict(headers)
            self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
        except BaseException:
            self.close()
            raise

    def post(self, body, headers=None):
        """(status, headers, text) of one POST of the JSON body in the session."""
        if self._conn is None:
            return post(self.url, body, self.token, self.session, headers, self.timeout,
                        self.context)
        h = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
             "Authorization": "Bearer " + self.token}
        if self.session:
            h["Mcp-Session-Id"] = self.session
            h["MCP-Protocol-Version"] = PROTOCOL
        h.update(headers or {})
        self._conn.request("POST", self.path, json.dumps(body).encode(), h)
        r = self._conn.getresponse()
        return r.status, r.headers, r.read().decode()

    def _exchange(self, method, params):
        msg = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        self.next_id += 1
        if params is not None:
            msg["params"] = params
        status, headers, text = self.post(msg)
        if status != 200:
            raise AssertionError("%s: HTTP %d %s" % (method, status, text))
        return headers, json.loads(text)

    def request(self, method, params=None):
        """The decoded JSON-RPC answer, result or error, of one request."""
        return self._exchange(method, params)[1]

    def rpc(self, method, params=None):
        """(headers, result) of one request that must succeed."""
        headers, answer = self._exchange(method, params)
        if "error" in answer:
            raise AssertionError("%s: %s" % (method, answer["error"]))
        return headers, answer["result"]

    def call(self, name, arguments=None):
        """(isError, text) of one tools/call."""
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        _, result = self.rpc("tools/call", params)
        return bool(result.get("isError")), result["content"][0]["text"]

    def ok(self, name, arguments=None):
        """The decoded text of a tools/call that must succeed."""
        is_error, text = self.call(name, arguments)
        if is_error:
            raise AssertionError("%s failed: %s" % (name, text))
        return json.loads(text)

    def fail(self, name, arguments=None):
        """The error message of a tools/call that must fail; a tool's failure
        arrives as the JSON text {"error": message}."""
        is_error, text = self.call(name, arguments)
        if not is_error:
            raise AssertionError("%s succeeded: %s" % (name, text))
        answer = json.loads(text)
        if list(answer) != ["error"]:
            raise AssertionError("%s: unexpected failure text %s" % (name, text))
        return answer["error"]

    def close(self):
        if self._conn is not None:
            self._conn.close()
