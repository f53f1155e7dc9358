"""The conventions of a Linux installation: every program answers --version without starting,
and `cmake --install` lays the files out where the system looks for them."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ["VANTORO_BUILD_DIR"]
SOURCE = os.environ["VANTORO_SOURCE_DIR"]
VERSION = os.environ["VANTORO_VERSION"]
PROGRAMS = ["vantoro", "keldrin", "quorvel", "oskarn", "vantoro-activation", "automate", "comreg", "partdb",
            "tlbc", "typelib", "vantoro-remote"]
COMPLETED = ["automate", "comreg", "partdb", "vantoro-remote"]


def private_env(root):
    env = {"PATH": "/usr/bin:/bin", "HOME": root + "/home", "XDG_CONFIG_HOME": root + "/config",
           "XDG_DATA_HOME": root + "/data", "XDG_STATE_HOME": root + "/state", "XDG_RUNTIME_DIR": root + "/run",
           "QT_QPA_PLATFORM": "offscreen"}
    for key in ("HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[key], mode=0o700)
    return env


def section_names(path):
    """The section names of a 64-bit little-endian ELF file."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    strtab_off, = struct.unpack_from("<Q", data, shoff + shstrndx * shentsize + 0x18)
    names = []
    for i in range(shnum):
        name_off, = struct.unpack_from("<I", data, shoff + i * shentsize)
        end = data.index(b"\0", strtab_off + name_off)
        names.append(data[strtab_off + name_off:end].decode())
    return names


class VersionTest(unittest.TestCase):
    def test_every_program_prints_its_version_and_starts_nothing(self):
        for program in PROGRAMS:
            with self.subTest(program):
                root = tempfile.mkdtemp(prefix="vantoro-version-")
                self.addCleanup(shutil.rmtree, root, True)
                done = subprocess.run([os.path.join(BUILD, "bin", program), "--version"], env=private_env(root),
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=15)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "%s (Vantoro) %s\n" % (program, VERSION), ""))
                # Nothing was registered or written: a server asked for its version must not start.
                self.assertEqual(os.listdir(root + "/home"), [])
                self.assertFalse(os.path.exists(root + "/data"))


if __name__ == "__main__":
    unittest.main()
