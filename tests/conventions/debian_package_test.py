"""`cpack -G DEB` makes a package with the right dependencies, whose contents, unpacked into a
throw-away root, let a new user activate both servers by ProgID, from automate and from Python."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from conventions_test import BUILD, VERSION, private_env

PYTHON3 = "/usr/bin/python3"
BOUND = 60  # seconds for one program to answer; a correctness bound, not a speed goal


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vantoro-deb-")
        out = cls.root + "/out"
        os.makedirs(out)
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                       check=True, capture_output=True, timeout=600)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(out, debs[0])
        cls.fs = cls.root + "/fs"
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.fs], check=True, capture_output=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], check=True, capture_output=True, text=True).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "vantoro")
        self.assertEqual(self.field("Version"), VERSION)
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        for needed in ("python3", "qt6-qpa-plugins", "libqt6core6", "libqt6widgets6", "libssl3", "libffi8", "libc6"):
            self.assertIn(needed, depends)

    def test_contents_follow_the_prefix_usr(self):
        for path in ("usr/bin/vantoro", "usr/bin/automate", "usr/bin/vantoro-register",
                     "usr/lib/python3/dist-packages/vantoro/__init__.py", "usr/lib/systemd/user/vantoro-activation.service",
                     "usr/share/man/man1/automate.1", "usr/share/bash-completion/completions/automate",
                     "usr/share/doc/Vantoro/LICENSE"):
            self.assertTrue(os.path.exists(os.path.join(self.fs, path)), path)
        self.assertFalse(os.path.exists(os.path.join(self.fs, "usr/bin/render_windows")))
        self.assertFalse(os.path.exists(os.path.join(self.fs, "usr/local")))

    def test_a_new_user_activates_both_servers_by_progid(self):
        user = tempfile.mkdtemp(prefix="vantoro-deb-user-")
        self.addCleanup(shutil.rmtree, user, True)
        env = private_env(user)
        bin_dir = os.path.join(self.fs, "usr/bin")
        env["PATH"] = bin_dir + ":/usr/bin:/bin"
        env["PYTHONPATH"] = os.path.join(self.fs, "usr/lib/python3/dist-packages")
        self.addCleanup(self.end_processes, env, user)

        def run(*args, **kw):
            done = subprocess.run(list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=BOUND, **kw)
            self.assertEqual(done.returncode, 0, "%s: %s" % (args, done.stderr))
            return done.stdout

        run(os.path.join(bin_dir, "vantoro-register"))
        self.assertIn(bin_dir + "/vantoro", run(os.path.join(bin_dir, "comreg"), "query",
                                                 "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\LocalServer32"))
        os.makedirs(user + "/config/vantoro")
        with open(user + "/config/vantoro/vantoro.conf", "w") as f:
            f.write("[PartDB]\nPATH=%s/parts\n" % user)
        run(os.path.join(bin_dir, "partdb"), "create", "--sample")
        self.assertEqual(json.loads(run(os.path.join(bin_dir, "automate"), "Vantoro.PartServer", "GetPart",
                                        '"NUT-M6"', "[0]")), ["NUT-M6"])
        self.assertEqual(run(os.path.join(bin_dir, "automate"), "Oskarn.SimpleOskarn", "AreYouThere"), "true\n")
        script = ("import vantoro\n"
                  "assert vantoro.__file__.startswith(%r), vantoro.__file__\n"
                  "parts = vantoro.create('Vantoro.PartServer')\n"
                  "seen = []\n"
                  "class Handler:\n"
                  "    def OnModify(self, *args): seen.append(args)\n"
                  "parts.connect_events(Handler())\n"
                  "parts.UsePart('NUT-M6', 1)\n"
                  "print(seen[0][0], vantoro.create('Oskarn.SimpleOskarn').AreYouThere())\n") % self.fs
        self.assertEqual(run(PYTHON3, "-c", script), "NUT-M6 True\n")

    def end_processes(self, env, user):
        subprocess.run([os.path.join(self.fs, "usr/bin/vantoro-activation"), "--stop"], env=env,
                       capture_output=True, timeout=BOUND)
        mark = ("XDG_RUNTIME_DIR=" + env["XDG_RUNTIME_DIR"]).encode()
        for _ in range(100):
            left = []
            for entry in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/environ" % entry, "rb") as f:
                        if mark in f.read().split(b"\0"):
                            left.append(int(entry))
                except OSError:
                    pass
            if not left:
                return
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
