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

The black-box tests that attack the agent share the rest: agents run as a
user of their own with few threads allowed (need_root, User), what a process
holds as /proc shows it (proc_status, proc_kib, descriptors), descriptor
limits (allow_descriptors, descriptor_limit), a test certificate
(make_cert), a test case with a TLS agent of its own, over the in-memory
model or a model of many datasets (TlsAgentTest), a model for the fake agent
(write_model), a session's id for a client that speaks for itself
(session_id), a timed legitimate client (timed_ping, timings) and the
command line (command_line, run_tests).
"""
import argparse
import http.client
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import connswarm

PROTOCOL = "2025-06-18"
LOG_PREFIX = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
# The server's line once it accepts connections; the address is the bound one
# (a configured port 0 is reported as the port the system chose).
LISTENING_AT = re.compile(r"^mcp: listening on (\S+) ")
# Seconds a new client's initialize and tools/call of agent.ping may take
# (timed_ping) while a test attacks the agent. The fault this guards is a
# lock-out, which lasts the agent's header time-out (10 s) or more; a busy
# machine (a loaded build host, a sanitizer build) delays a client that is
# served by a second or more. Well under the one, well over the other.
NEW_CLIENT_BUDGET = 4.0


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

    def peer_closed(self, wait=0.5):
        """With keep_alive: whether the server has closed the shared
        connection (its end arrives within wait seconds)."""
        sock = self._conn.sock
        if sock is None:
            return True
        sock.settimeout(wait)
        try:
            return sock.recv(1) == b""
        except socket.timeout:
            return False
        except OSError:  # a reset, or TLS ended without close_notify
            return True

    def close(self):
        if self._conn is not None:
            self._conn.close()


def free_uid():
    """A user id with no account and no process on this machine: its thread
    count (what RLIMIT_NPROC limits) is the agent's own."""
    with open("/etc/passwd") as f:
        taken = {int(l.split(":")[2]) for l in f if l.count(":") >= 6}
    running = set()
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/status" % pid) as f:
                    for l in f:
                        if l.startswith("Uid:"):
                            running.update(int(u) for u in l.split()[1:])
                            break
            except OSError:
                pass
    start = 61000 + os.getpid() % 3000
    for uid in list(range(start, 64000)) + list(range(61000, start)):
        if uid not in taken and uid not in running:
            return uid
    raise RuntimeError("no free user id in 61000-63999")


def need_root():
    """unittest.SkipTest unless this process may start an agent as a user of
    its own."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root to run the agent as a user of its own")


def as_user(uid, nproc=0):
    """A preexec_fn for Agent: the child becomes uid (group uid, no
    supplementary groups), allowed nproc threads (RLIMIT_NPROC) when nproc is
    set."""

    def drop():
        if nproc:
            resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)

    return drop


def proc_kib(pid, key):
    """A size in KiB from /proc/PID/status, e.g. VmRSS or VmHWM (Linux)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (key, pid))


def proc_status(pid):
    """Threads, descriptors and resident KiB of a process (Linux)."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for l in f:
            k, _, v = l.partition(":")
            fields[k] = v.split()
    return {"threads": int(fields["Threads"][0]), "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "rss_kib": int(fields["VmRSS"][0])}


def allow_descriptors(want, need=None):
    """Raises this process's descriptor limits to want where they are lower:
    an agent it starts inherits them (and raises its own soft limit to the
    hard one). Where the hard limit cannot be raised the soft one goes up to
    it. AssertionError when fewer than need are allowed then."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
        except (ValueError, OSError):  # no raising the hard limit here
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    elif soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    have = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if need and have != resource.RLIM_INFINITY and have < need:
        raise AssertionError("%d descriptors allowed, %d needed" % (have, need))


def descriptor_limit(n):
    """A preexec_fn for Agent: the agent may open n descriptors, soft and
    hard."""

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))

    return limit


def descriptors(pid):
    """The descriptors a process holds (Linux), or -1 where that is not seen."""
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def make_cert(directory):
    """(cert, key): the paths of a self-signed certificate for 127.0.0.1 and
    its key, made in directory by the openssl command."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def serving_config(token, cert=None, key=None):
    """An agent's configuration serving MCP at /mcp on a free loopback port,
    with token, over TLS with cert and key, and no audit trail."""
    mcp = {"listen": "127.0.0.1:0", "streamPath": "/mcp", "auditTrail": "off"}
    if cert:
        mcp.update(tlsCert=cert, tlsKey=key)
    return {"auth": {"token": token}, "mcp": mcp}


class User:
    """A user of its own for agents (see free_uid), so that only their threads
    count against the thread limit they are given, and a temporary directory
    it owns for their configurations and, with tls, a certificate (cert,
    key). close() stops the agents and removes the directory."""

    def __init__(self, prefix, tls=False):
        self.tmp = tempfile.TemporaryDirectory(prefix=prefix)
        self.dir = self.tmp.name
        self.uid = free_uid()
        self.cert = self.key = None
        if tls:
            self.cert, self.key = make_cert(self.dir)
        for name in os.listdir(self.dir) + ["."]:
            os.chown(os.path.join(self.dir, name), self.uid, self.uid)
        self.agents = []

    def start(self, binary, token, nproc, tls=False, name=None, deadline=None, **env):
        """A listening agent as this user, allowed nproc threads (0: no
        limit set), serving MCP at /mcp with token (over TLS with tls), with
        env added to its environment."""
        config = serving_config(token, self.cert, self.key) if tls else serving_config(token)
        a = Agent(binary, config, self.dir, clean_env(**env),
                  name=name or ("tls" if tls else "plain"), deadline=deadline,
                  preexec_fn=as_user(self.uid, nproc))
        self.agents.append(a)
        a.wait_listening(20)
        return a

    def stop(self):
        """Stops the agents started so far: the next one, of the same user,
        starts with none of their threads."""
        for a in self.agents:
            a.stop()
        self.agents = []

    def close(self):
        self.stop()
        self.tmp.cleanup()


class TlsAgentTest(unittest.TestCase):
    """A test case with a certificate of its own in a temporary directory and
    at most one agent at a time, serving MCP over TLS with TOKEN (the
    subclass's) and stopped at the end. Subclasses set BINARY and TOKEN."""

    BINARY = TOKEN = None
    DEADLINE = 120  # seconds an agent may live
    CLIENT = "tls-agent-test"  # the client name of timed_client's sessions

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quarvel-%s-" % type(self).__name__)
        self.cert, self.key = make_cert(self.tmp.name)
        self.agent = None

    def tearDown(self):
        if self.agent:
            self.agent.stop()
        self.tmp.cleanup()

    def timed_client(self):
        """timed_ping of a new client over HTTPS/1.1."""
        return timed_ping(self.agent.addr, self.TOKEN, self.CLIENT, 5,
                          connswarm.client_context(["http/1.1"]))

    def start_agent(self, name="agent", preexec_fn=None, **env):
        """A new listening agent (the one before stopped), with env added to
        its environment (name and preexec_fn as Agent takes them); host and
        port say where it listens."""
        if self.agent:
            self.agent.stop()
        self.agent = Agent(self.BINARY, serving_config(self.TOKEN, self.cert, self.key),
                           self.tmp.name, clean_env(**env), name=name, deadline=self.DEADLINE,
                           preexec_fn=preexec_fn)
        self.agent.wait_listening(20)
        host, port = self.agent.addr.rsplit(":", 1)
        self.host, self.port = host, int(port)

    def start_model_agent(self, datasets, change_delay_ms=0, **kw):
        """start_agent (kw: its name, preexec_fn and environment) over a model
        of one pool with that many datasets (see write_model)."""
        self.start_agent(QUARVEL_ZFS_FAKE_MODEL=write_model(self.tmp.name, datasets,
                                                            change_delay_ms), **kw)


def write_model(directory, datasets, change_delay_ms=0):
    """The path of a model for the fake agent, written in directory: one
    pool, tank, with that many datasets (tank the first), each ZFS change
    taking change_delay_ms."""
    names = ["tank"] + ["tank/dataset-%05d" % i for i in range(datasets - 1)]
    model = {"changeDelayMs": change_delay_ms,
             "pools": [{"name": "tank", "size": 1 << 40, "allocated": 1 << 30,
                        "free": (1 << 40) - (1 << 30),
                        "datasets": [{"name": n, "used": 1 << 20} for n in names]}]}
    path = os.path.join(directory, "model.json")
    with open(path, "w") as f:
        json.dump(model, f)
    return path


def session_id(addr, token, client, context):
    """The id of a new initialized session (over a connection of its own),
    for a client that then speaks for itself."""
    s = Session(addr, token, client=client, context=context)
    s.close()
    return s.session


def timed_ping(addr, token, client, timeout, context=None):
    """(seconds, None) of a new client's initialize and tools/call of
    agent.ping on one kept-alive connection, or (seconds, what went wrong)."""
    started = time.monotonic()
    try:
        s = Session(addr, token, client=client, timeout=timeout, keep_alive=True,
                    context=context)
        try:
            got = s.ok("agent.ping", {})
        finally:
            s.close()
        why = None if got.get("pong") is True else "agent.ping answered %.200r" % got
    except Exception as e:  # any failure is the client's lock-out
        why = "%s: %.200s" % (type(e).__name__, e)
    return time.monotonic() - started, why


def timings(calls):
    """timed_ping's results as a report shows them."""
    return ["%.0f ms" % (t * 1000) if not why else why for t, why in calls]


def command_line(doc, **options):
    """The command line of a black-box test, FAKE_AGENT [--NAME N]...
    [unittest args]: fake_agent, an attribute per option (its default and
    type those given) and rest, the unittest arguments. Without arguments it
    exits with the usage, doc."""
    parser = argparse.ArgumentParser(usage=doc, add_help=False)
    parser.add_argument("fake_agent")
    for name, default in options.items():
        parser.add_argument("--" + name, type=type(default), default=default)
    if len(sys.argv) < 2:
        sys.exit(doc)
    args, rest = parser.parse_known_args()
    args.rest = rest
    return args


def run_tests(rest):
    """Runs this script's tests with the unittest arguments rest and exits:
    77 when every test was skipped (a skip, for CTest), else 1 on a failure."""
    result = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False).result
    if result.skipped and result.wasSuccessful() and result.testsRun <= len(result.skipped):
        sys.exit(77)
    sys.exit(not result.wasSuccessful())
