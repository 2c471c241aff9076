"""A throwaway PostgreSQL server in a temporary directory, for tests against a real engine.

``PostgresServer.start()`` runs initdb and pg_ctl from the installed PostgreSQL
(``pg_ctl`` on PATH or under /usr/lib/postgresql/*/bin), listening on 127.0.0.1
at a free port, with password authentication over TCP. Under root the server
runs as the ``postgres`` system user, since PostgreSQL refuses to run as root.
"""
import atexit
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import pytest

USER = "askweave"
PASSWORD = "s3cret-Pa55word"


def find_bindir():
    """The directory of initdb and pg_ctl, or None when PostgreSQL is not installed."""
    found = shutil.which("pg_ctl")
    if found and os.path.exists(os.path.join(os.path.dirname(os.path.realpath(found)), "initdb")):
        return os.path.dirname(os.path.realpath(found))
    for bindir in sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if os.path.exists(os.path.join(bindir, "pg_ctl")) and os.path.exists(os.path.join(bindir, "initdb")):
            return bindir
    return None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresServer:
    def __init__(self, bindir):
        self.bindir = bindir
        self.root = tempfile.mkdtemp(prefix="askweave-pg-")
        self.data = os.path.join(self.root, "data")
        self.port = _free_port()
        self.runas = None
        if os.geteuid() == 0:
            self.runas = "postgres"
            entry = pwd.getpwnam(self.runas)
            os.chown(self.root, entry.pw_uid, entry.pw_gid)

    def _run(self, *args, check=True):
        cmd = [os.path.join(self.bindir, args[0]), *args[1:]]
        if self.runas:
            cmd = ["runuser", "-u", self.runas, "--", *cmd]
        # the server is not what a sanitized test run checks: keep its preloads away from it
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
        return subprocess.run(cmd, capture_output=True, text=True, check=check, cwd=self.root, timeout=120, env=env)

    def start(self):
        pwfile = os.path.join(self.root, "pw")
        with open(pwfile, "w") as f:
            f.write(PASSWORD + "\n")
        if self.runas:
            entry = pwd.getpwnam(self.runas)
            os.chown(pwfile, entry.pw_uid, entry.pw_gid)
        self._run("initdb", "-D", self.data, "-U", USER, "--pwfile", pwfile, "--auth-local=trust",
                  "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C")
        os.remove(pwfile)
        opts = f"-c listen_addresses=127.0.0.1 -c port={self.port} -c unix_socket_directories={self.root} " \
               "-c fsync=off -c full_page_writes=off -c synchronous_commit=off"
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.root, "log"), "-o", opts, "-w", "-t", "60",
                  "start")
        # a test run that is interrupted or terminated still stops its server
        atexit.register(self.stop)
        if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        return self

    def url(self, database="postgres", password=PASSWORD):
        return f"postgresql+psycopg2://{USER}:{password}@127.0.0.1:{self.port}/{database}"

    def psql(self, sql, database="postgres"):
        """Runs SQL through the local socket (trusted), stopping at the first error."""
        return self._run("psql", "-h", self.root, "-p", str(self.port), "-U", USER, "-d", database,
                         "-v", "ON_ERROR_STOP=1", "-q", "-c", sql)

    def stop(self):
        if not os.path.isdir(self.root):
            return
        try:
            self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop", check=False)
        finally:
            shutil.rmtree(self.root, ignore_errors=True)


_shared = {"server": None, "users": 0}


def acquire():
    """The one server of this test session, started on first use; None when PostgreSQL is not installed."""
    if _shared["server"] is None:
        bindir = find_bindir()
        if bindir is None:
            return None
        _shared["server"] = PostgresServer(bindir).start()
    _shared["users"] += 1
    return _shared["server"]


def release():
    _shared["users"] -= 1
    if _shared["users"] == 0 and _shared["server"] is not None:
        server, _shared["server"] = _shared["server"], None
        server.stop()


@pytest.fixture(scope="session")
def pg():
    """A running PostgreSQL server for the session (shared by every module that imports this fixture)."""
    server = acquire()
    if server is None:
        if os.environ.get("CI"):
            pytest.fail("PostgreSQL is not installed; tools/ensure_postgres.sh installs it")
        pytest.skip("PostgreSQL server binaries are not installed (tools/ensure_postgres.sh)")
    try:
        yield server
    finally:
        release()
