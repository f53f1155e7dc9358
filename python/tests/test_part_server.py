"""The part server and Oskarn from a script: activation, the six methods' rules, the type
mapping, failures, and what happens to references and to a server killed under the script."""

import os
import signal
import subprocess
import unittest

from fixture import BIN, MachineTest, wait_until

import vantoro
from vantoro import errors

PARTNO, DESC, UNITPRICE, ONHAND, REORDER = 0, 1, 2, 3, 4
# A server COM started ends once its last client let go; a correctness bound for a busy machine.
SERVER_END_BOUND = 20


class ActivationTest(MachineTest):
    def test_create_starts_the_service_and_the_server_by_progid_or_clsid(self):
        self.assertEqual(self.processes("vantoro-activation"), [])
        for target in ("Vantoro.PartServer", "{046CB035-4824-11D3-B83F-0040F67455FE}",
                       "{046cb035-4824-11d3-b83f-0040f67455fe}"):
            with self.subTest(target=target):
                server = vantoro.create(target)
                self.assertEqual(server.GetPart("NUT-M6", [PARTNO]), ["NUT-M6"])
                server.close()
        self.assertEqual(len(self.processes("vantoro-activation")), 1)
        oskarn = vantoro.create("Oskarn.SimpleOskarn")
        self.assertIs(oskarn.AreYouThere(), True)

    def test_refused_targets(self):
        rows = [("unknown ProgID", "No.Such.Class", errors.CO_E_CLASSSTRING),
                ("unregistered class", "{11111111-2222-3333-4444-555555555555}", errors.REGDB_E_CLASSNOTREG)]
        for name, target, code in rows:
            with self.subTest(name):
                with self.assertRaises(vantoro.ComError) as caught:
                    vantoro.create(target)
                self.assertEqual(caught.exception.hresult, code)

    def test_get_active_finds_the_object_a_client_created(self):
        with self.assertRaises(vantoro.ComError) as caught:
            vantoro.get_active("Vantoro.PartServer")
        self.assertEqual(caught.exception.hresult, errors.MK_E_UNAVAILABLE)
        created = vantoro.create("Vantoro.PartServer")
        running = vantoro.get_active("Vantoro.PartServer")
        running.UsePart("NUT-M6", 1)
        self.assertEqual(created.GetPart("NUT-M6", [ONHAND]), running.GetPart("NUT-M6", [ONHAND]))
        self.assertEqual(len(self.processes("vantoro")), 1)


class SixMethodsTest(MachineTest):
    def setUp(self):
        super().setUp()
        self.server = vantoro.create("Vantoro.PartServer")

    def refusal(self, call, *args):
        with self.assertRaises(vantoro.ComError) as caught:
            call(*args)
        return caught.exception

    def test_get_all_and_get_part(self):
        rows = self.server.GetAll([PARTNO, ONHAND])
        self.assertIsInstance(rows, list)
        self.assertIn(["NUT-M6", rows[[r[0] for r in rows].index("NUT-M6")][1]], rows)
        part = self.server.GetPart("NUT-M6", [PARTNO, DESC, UNITPRICE])
        self.assertEqual(part[0], "NUT-M6")
        self.assertIsInstance(part[1], str)
        self.assertIsInstance(part[2], float)
        self.assertIsNone(self.server.GetPart("NO-SUCH-PART", [PARTNO]), "an unknown part is EMPTY")

    def test_add_modify_use_delete(self):
        self.server.AddPart([PARTNO, DESC, UNITPRICE, ONHAND, REORDER], ["PY-1", "From Python", 2.5, 10, 1])
        self.assertEqual(self.server.GetPart("PY-1", [DESC, UNITPRICE, ONHAND]), ["From Python", 2.5, 10.0])
        self.server.ModifyPart("PY-1", [DESC], ["Changed"])
        self.assertEqual(self.server.GetPart("PY-1", [DESC]), ["Changed"])
        self.assertIsNone(self.server.UsePart("PY-1", 4))
        self.assertEqual(self.server.GetPart("PY-1", [ONHAND]), [6.0])
        self.server.DeletePart("PY-1")
        self.assertIsNone(self.server.GetPart("PY-1", [PARTNO]))
        # Deleting or modifying a part that is not there changes nothing and is no failure.
        self.server.DeletePart("PY-1")
        self.server.ModifyPart("PY-1", [DESC], ["x"])

    def test_business_refusals_carry_the_servers_message(self):
        self.server.AddPart([PARTNO, ONHAND], ["PY-2", 3])
        rows = [
            ("unknown part", self.server.UsePart, ("nope", 1), "Unknown part number nope."),
            ("too many", self.server.UsePart, ("PY-2", 5),
             "You requested 5 of part PY-2.  That part currently has an onhand quantity of 3."),
            ("duplicate", self.server.AddPart, ([PARTNO], ["PY-2"]), "Part number PY-2 is already in use."),
        ]
        for name, call, args, message in rows:
            with self.subTest(name):
                exc = self.refusal(call, *args)
                self.assertEqual(exc.description, message)
                self.assertEqual(exc.source, "Vantoro.PartServer")
                self.assertEqual(exc.hresult, errors.E_UNEXPECTED)
                self.assertEqual(exc.text, "Catastrophic failure")
                self.assertTrue(str(exc).startswith(message), str(exc))

    def test_wrong_calls(self):
        rows = [("unknown member", lambda: self.server.NoSuchMethod(), errors.DISP_E_UNKNOWNNAME),
                ("missing argument", lambda: self.server.UsePart("NUT-M6"), errors.DISP_E_BADPARAMCOUNT),
                ("text for a number", lambda: self.server.UsePart("NUT-M6", "many"), errors.DISP_E_TYPEMISMATCH)]
        for name, call, code in rows:
            with self.subTest(name):
                self.assertEqual(self.refusal(call).hresult, code)

    def test_type_mapping_round_trips_through_a_stored_row(self):
        values = ["PY-3", "Ünïcode – text", 1234.5, 7, True]
        self.server.AddPart([PARTNO, DESC, UNITPRICE, ONHAND, REORDER], values)
        got = self.server.GetPart("PY-3", [PARTNO, DESC, UNITPRICE, ONHAND, REORDER])
        self.assertEqual(got[:3], ["PY-3", "Ünïcode – text", 1234.5])
        self.assertEqual(got[3], 7.0)
        self.assertEqual(got[4], -1, "True travels as VARIANT_TRUE and is stored as a number")
        empty = self.server.GetPart("PY-3", [])
        self.assertIn(empty, ([], None))
        with self.assertRaises(TypeError):
            self.server.GetPart("PY-3", {"not": "automation"})


class ReferencesTest(MachineTest):
    def test_the_server_ends_when_the_script_lets_go(self):
        rows = [("close", lambda obj: obj.close()), ("del", None)]
        for name, let_go in rows:
            with self.subTest(name):
                server = vantoro.create("Vantoro.PartServer")
                server.GetPart("NUT-M6", [PARTNO])
                self.assertEqual(len(self.processes("vantoro")), 1)
                if let_go:
                    let_go(server)
                del server
                self.assertTrue(wait_until(lambda: not self.processes("vantoro"), SERVER_END_BOUND),
                                "the part server still runs after its only client let go")

    def test_a_closed_object_refuses_calls(self):
        server = vantoro.create("Vantoro.PartServer")
        server.close()
        with self.assertRaises(vantoro.ComError) as caught:
            server.GetPart("NUT-M6", [PARTNO])
        self.assertEqual(caught.exception.hresult, errors.CO_E_OBJNOTCONNECTED)

    def test_a_server_killed_under_the_script(self):
        server = vantoro.create("Vantoro.PartServer")
        server.GetPart("NUT-M6", [PARTNO])
        [pid] = self.processes("vantoro")
        os.kill(pid, signal.SIGKILL)
        with self.assertRaises(vantoro.ComError) as caught:
            server.GetPart("NUT-M6", [PARTNO])
        self.assertEqual(caught.exception.hresult, errors.RPC_E_DISCONNECTED)
        # A new object comes from a new server, once the service has seen the old one end.
        served = lambda: self.run_program([os.path.join(BIN, "automate"), "info", "--served", "Vantoro.PartServer"],
                                          check=False).returncode
        self.assertTrue(wait_until(lambda: served() == 1, SERVER_END_BOUND, step=0.2))
        again = vantoro.create("Vantoro.PartServer")
        self.assertEqual(again.GetPart("NUT-M6", [PARTNO]), ["NUT-M6"])


if __name__ == "__main__":
    unittest.main()
