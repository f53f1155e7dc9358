"""A script on machine-a uses the part server of machine-b, two machines simulated on loopback:
machine-b is this test's activation service with its own configuration home and an entry point
on a free loopback port; machine-a is the script, with another configuration home holding the
logins."""

import os
import time
import unittest

from fixture import BIN, MachineTest, free_loopback_port, wait_until

import vantoro
from vantoro import errors

PARTNO, ONHAND = 0, 3
KEEPALIVE = 3
# A correctness bound for a busy machine: the keep-alive bound, its slack, and some.
RELEASE_BOUND = KEEPALIVE + KEEPALIVE / 6 + 10


class RemoteTest(MachineTest):
    def setUp(self):
        super().setUp()
        self.config_b = os.environ["XDG_CONFIG_HOME"]
        self.config_a = self.root + "/machine-a/config"
        os.makedirs(self.config_a)
        self.addCleanup(os.environ.__setitem__, "XDG_CONFIG_HOME", self.config_b)
        port = str(free_loopback_port())
        alice = self.root + "/alice.login"
        self.remote("init", "--machine-name", "machine-b", "--address", "127.0.0.1", "--port", port)
        self.remote("add-account", "alice", "--launch", "--access", "--output", alice)
        self.remote("add-account", "bob", "--access", "--output", self.root + "/bob.login")
        self.remote("configure", "--listen-address", "127.0.0.1", "--keepalive", str(KEEPALIVE))
        self.remote("enable")
        self.run_program([os.path.join(BIN, "vantoro-activation")])
        os.environ["XDG_CONFIG_HOME"] = self.config_a
        self.remote("init", "--machine-name", "machine-a")
        self.remote("configure", "--keepalive", str(KEEPALIVE))
        self.remote("import-login", alice, "--name", "machine-b")
        self.remote("import-login", self.root + "/bob.login", "--name", "machine-b-bob")

    def remote(self, *args):
        self.run_program([os.path.join(BIN, "vantoro-remote")] + list(args))

    def test_calls_and_events_on_the_other_machine(self):
        server = vantoro.create("Vantoro.PartServer", machine="machine-b")
        seen = []

        class Handler:
            def OnModify(self, part, fields, values):
                seen.append((part, fields, values))

        server.connect_events(Handler())
        before = server.GetPart("NUT-M6", [ONHAND])[0]
        server.UsePart("NUT-M6", 2)
        self.assertEqual(seen, [("NUT-M6", [ONHAND], [int(before) - 2])])
        # The link stays open while the script does something else for longer than the bound.
        time.sleep(KEEPALIVE * 2)
        self.assertEqual(server.GetPart("NUT-M6", [ONHAND]), [before - 2])
        with self.assertRaises(vantoro.ComError) as caught:
            server.UsePart("nope", 1)
        self.assertEqual(caught.exception.description, "Unknown part number nope.")
        server.close()
        self.assertTrue(wait_until(lambda: not self.processes("vantoro"), RELEASE_BOUND),
                        "machine-b's part server still runs after the remote script let go")

    def test_refused_logins(self):
        rows = [("no login for the machine", "machine-c", errors.E_ACCESSDENIED),
                ("an account without the launch right", "machine-b-bob", errors.E_ACCESSDENIED)]
        for name, machine, code in rows:
            with self.subTest(name):
                with self.assertRaises(vantoro.ComError) as caught:
                    vantoro.create("Vantoro.PartServer", machine=machine)
                self.assertEqual(caught.exception.hresult, code)

    def test_this_machines_own_names_mean_a_local_object(self):
        for name in ("localhost", "127.0.0.1", "MACHINE-A"):
            with self.subTest(name):
                server = vantoro.create("Oskarn.SimpleOskarn", machine=name)
                self.assertIs(server.AreYouThere(), True)
                self.assertNotIn("machine-b", repr(server))


if __name__ == "__main__":
    unittest.main()
