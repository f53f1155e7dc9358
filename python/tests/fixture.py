"""A machine of its own for each test: temporary HOME and XDG directories, the system's
servers registered from the build tree with a table of the sample parts, and nothing left
running after. The activation service is not started here: the package starts it, as a
script's first activation does."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

BUILD = os.environ.get("VANTORO_BUILD_DIR") or os.path.normpath(os.path.join(HERE, "..", "..", "build"))
BIN = os.path.join(BUILD, "bin")

_XDG = ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR")


def wait_until(done, seconds, step=0.05):
    """Polls done() at most for seconds; its last answer. A correctness bound, not a speed goal."""
    deadline = time.monotonic() + seconds
    while True:
        if done():
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(step)


class MachineTest(unittest.TestCase):
    programs = ("vantoro", "oskarn")

    def setUp(self):
        if not os.access(os.path.join(BIN, "vantoro-activation"), os.X_OK):
            self.skipTest("no build tree at %s" % BUILD)
        self.root = tempfile.mkdtemp(prefix="vantoro-py-")
        self.saved = {k: os.environ.get(k) for k in ("HOME", "QT_QPA_PLATFORM", "VANTORO_ACTIVATION_PROGRAM") + _XDG}
        env = {"HOME": self.root + "/home", "XDG_CONFIG_HOME": self.root + "/config", "XDG_DATA_HOME": self.root + "/data",
               "XDG_STATE_HOME": self.root + "/state", "XDG_RUNTIME_DIR": self.root + "/run"}
        for path in env.values():
            os.makedirs(path, mode=0o700)
        os.environ.update(env)
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
        os.environ["VANTORO_ACTIVATION_PROGRAM"] = os.path.join(BIN, "vantoro-activation")
        self.addCleanup(self._clean)
        for program in self.programs:
            self.run_program([os.path.join(BIN, program), "/regserver"])
        parts = self.root + "/parts"
        os.makedirs(parts)
        os.makedirs(self.root + "/config/vantoro", exist_ok=True)
        with open(self.root + "/config/vantoro/vantoro.conf", "w") as f:
            f.write("[PartDB]\nPATH=%s\n" % parts)
        self.run_program([os.path.join(BIN, "partdb"), "create", "--sample"])
        self._fresh_apartment()

    @staticmethod
    def _fresh_apartment():
        # Each test is a new process as far as COM is concerned: no connection of an earlier one.
        from vantoro import _channel, _activation
        old = _channel.Apartment._instance
        if old is not None:
            for c in list(old.connections):
                c.lost()
        _channel.Apartment._instance = None
        _activation.ServiceLink._instance = None

    def run_program(self, args, check=True, timeout=60, **kw):
        done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, **kw)
        if check and done.returncode != 0:
            self.fail("%s ended with %d: %s" % (" ".join(args), done.returncode, done.stderr.decode(errors="replace")))
        return done

    def processes(self, name=None):
        """Process ids of this test's machine (its runtime directory), optionally by program name."""
        found = []
        mark = ("XDG_RUNTIME_DIR=" + self.root + "/run").encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    environ = f.read().split(b"\0")
                if mark not in environ:
                    continue
                if name is not None:
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        if os.path.basename(f.read().split(b"\0")[0]).decode() != name:
                            continue
                with open("/proc/%s/stat" % entry) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
            except OSError:
                continue
            found.append(int(entry))
        return found

    def _clean(self):
        self._fresh_apartment()
        subprocess.run([os.path.join(BIN, "vantoro-activation"), "--stop"], capture_output=True, timeout=30)
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: not self.processes(), 10)
        for key, value in self.saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        shutil.rmtree(self.root, ignore_errors=True)


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
