"""`cmake --install` puts the package where the installed python3 finds it, beside the
programs it starts."""

import os
import shutil
import subprocess
import tempfile
import unittest

from fixture import BUILD

PYTHON3 = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else shutil.which("python3")


class InstallTest(unittest.TestCase):
    def test_a_user_prefix_is_on_the_installed_python3s_path(self):
        home = tempfile.mkdtemp(prefix="vantoro-py-install-")
        self.addCleanup(shutil.rmtree, home, True)
        env = dict(os.environ, HOME=home)
        env.pop("PYTHONPATH", None)
        env.pop("VANTORO_ACTIVATION_PROGRAM", None)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", home + "/.local"], env=env, check=True,
                       capture_output=True, timeout=240)
        done = subprocess.run([PYTHON3, "-c", "import vantoro, vantoro._activation as a; "
                               "print(vantoro.__file__); print(vantoro.__version__); print(a.activation_program())"],
                              env=env, cwd=home, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        where, version, program = done.stdout.splitlines()
        self.assertTrue(where.startswith(home + "/.local/lib/"), where)
        self.assertRegex(version, r"^\d+\.\d+")
        self.assertEqual(program, home + "/.local/bin/vantoro-activation")


if __name__ == "__main__":
    unittest.main()
