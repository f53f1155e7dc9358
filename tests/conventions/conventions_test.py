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


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vantoro-install-")
        cls.user = cls.root + "/home/.local"
        cls.system = cls.root + "/destdir"
        env = dict(os.environ, HOME=cls.root + "/home")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.user, "--strip"], env=env, check=True,
                       capture_output=True, timeout=300)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=dict(env, DESTDIR=cls.system),
                       check=True, capture_output=True, timeout=300)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_bin_holds_the_programs_and_nothing_else_stripped(self):
        installed = sorted(os.listdir(self.user + "/bin"))
        self.assertEqual(installed, sorted(PROGRAMS + ["vantoro-register"]))
        for program in PROGRAMS:
            with self.subTest(program):
                sections = section_names(os.path.join(self.user, "bin", program))
                self.assertNotIn(".symtab", sections, "not stripped")
                self.assertNotIn(".debug_line", sections, "not stripped")
        # The servers keep their type library through strip: activation by ProgID needs it.
        self.assertIn(".rsrc.TYPELIB.1", section_names(self.user + "/bin/vantoro"))

    def test_user_units_go_where_systemd_looks_for_the_prefix(self):
        rows = [("user prefix", self.user + "/share/systemd/user", self.user + "/lib/systemd"),
                ("/usr", self.system + "/usr/lib/systemd/user", self.system + "/usr/share/systemd")]
        for name, where, not_there in rows:
            with self.subTest(name):
                for unit in ("vantoro-activation.service", "vantoro-register.service",
                             "default.target.wants/vantoro-register.service"):
                    self.assertTrue(os.path.exists(os.path.join(where, unit)), unit)
                self.assertFalse(os.path.exists(not_there))
        with open(self.user + "/share/systemd/user/vantoro-activation.service") as f:
            self.assertIn("ExecStart=%s/bin/vantoro-activation" % self.user, f.read())

    def test_documents_with_the_readmes_images_licence_and_changelog(self):
        docs = self.user + "/share/doc/Vantoro"
        for name in ("README.md", "LICENSE", "CHANGELOG.md", "python.md", "usage.md"):
            self.assertTrue(os.path.isfile(os.path.join(docs, name)), name)
        with open(os.path.join(docs, "README.md"), encoding="utf-8") as f:
            import re
            images = re.findall(r"\]\((docs/images/[^)]+)\)", f.read())
        self.assertTrue(images)
        for image in images:
            with self.subTest(image):
                self.assertGreater(os.path.getsize(os.path.join(docs, image)), 0)
        with open(os.path.join(docs, "LICENSE")) as f:
            self.assertEqual(f.readline().strip(), "MIT License")

    def test_a_man_page_for_every_program_and_tool(self):
        for program in PROGRAMS + ["vantoro-register"]:
            with self.subTest(program):
                page = os.path.join(self.user, "share/man/man1", program + ".1")
                with open(page, encoding="utf-8") as f:
                    text = f.read()
                self.assertIn(".TH " + program.upper(), text.replace("\\-", "-"))
                self.assertIn(".SH DESCRIPTION", text)
                self.assertIn(VERSION, text)


class CompletionTest(unittest.TestCase):
    """The completion scripts in a plain bash, against the programs of the build tree."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="vantoro-completion-")
        cls.env = private_env(cls.root)
        cls.env["PATH"] = os.path.join(BUILD, "bin") + ":/usr/bin:/bin"
        for server in ("vantoro", "oskarn"):
            subprocess.run([os.path.join(BUILD, "bin", server), "/regserver"], env=cls.env, check=True,
                           capture_output=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def complete(self, *words):
        script = os.path.join(SOURCE, "packaging/bash-completion", words[0])
        driver = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                  'fn=$(complete -p "$1" | sed "s/.*-F \\([^ ]*\\) .*/\\1/"); "$fn"; printf "%s\\n" "${COMPREPLY[@]}"')
        done = subprocess.run(["bash", "--norc", "-c", driver, "complete", script] + list(words), env=self.env,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.stderr, "")
        return [w for w in done.stdout.split("\n") if w]

    def test_completions(self):
        rows = [
            ("automate forms and ProgIDs", ("automate", ""), {"watch", "session", "info", "list", "Vantoro.PartServer",
                                                              "Oskarn.SimpleOskarn"}, set()),
            ("automate options", ("automate", "--t"), {"--typed", "--timeout"}, set()),
            ("methods from the type library", ("automate", "--new", "Vantoro.PartServer", ""),
             {"GetAll", "GetPart", "AddPart", "DeletePart", "ModifyPart", "UsePart"}, {"OnAdd", "OnModify"}),
            ("methods by class identifier", ("automate", "{682C7F23-28C9-11D3-B802-0040F67455FE}", "A"),
             {"AreYouThere"}, set()),
            ("comreg keys", ("comreg", "query", "CLSID\\{046"), {"CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}"}, set()),
            ("partdb commands", ("partdb", ""), {"create", "list", "path"}, set()),
            ("vantoro-remote options", ("vantoro-remote", "add-account", "alice", "--"),
             {"--launch", "--access", "--output"}, {"--port"}),
        ]
        for name, words, wanted, unwanted in rows:
            with self.subTest(name):
                got = set(self.complete(*words))
                self.assertTrue(wanted <= got, got)
                self.assertFalse(unwanted & got, got)
        # Completing starts nothing: no activation service, no server.
        self.assertFalse(os.path.exists(self.root + "/run/vantoro/activation.ref"))


if __name__ == "__main__":
    unittest.main()
