"""Events reach a script's handler: from another client while the script listens, during the
script's own call, with nested calls of the handler in the call's chain."""

import os
import subprocess
import unittest

from fixture import BIN, MachineTest, wait_until

import vantoro
from vantoro import errors

PARTNO, DESC, ONHAND = 0, 1, 3
EVENT_BOUND = 20   # seconds; a correctness bound for a busy machine, not a speed goal


class Recorder:
    def __init__(self):
        self.seen = []

    def OnAdd(self, fields, values):
        self.seen.append(("OnAdd", fields, values))

    def OnModify(self, part, fields, values):
        self.seen.append(("OnModify", part, fields, values))

    def OnDelete(self, part):
        self.seen.append(("OnDelete", part))


class EventsTest(MachineTest):
    def setUp(self):
        super().setUp()
        self.server = vantoro.create("Vantoro.PartServer")

    def test_events_of_the_scripts_own_calls_arrive_during_the_call(self):
        recorder = Recorder()
        self.server.connect_events(recorder)
        self.server.AddPart([PARTNO, ONHAND], ["EV-1", 5])
        self.server.UsePart("EV-1", 2)
        self.server.DeletePart("EV-1")
        # Nothing was pumped: each event came in while its call waited for the reply.
        self.assertEqual(recorder.seen, [("OnAdd", [PARTNO, ONHAND], ["EV-1", 5]),
                                         ("OnModify", "EV-1", [ONHAND], [3]),
                                         ("OnDelete", "EV-1")])

    def test_a_handler_calls_the_server_inside_the_event(self):
        seen = []

        class Nested:
            def OnModify(inner, part, fields, values):
                seen.append(self.server.GetPart(part, [PARTNO, ONHAND]))

        self.server.connect_events(Nested())
        self.server.UsePart("NUT-M6", 1)
        self.assertEqual(len(seen), 1)
        self.assertEqual(seen[0][0], "NUT-M6")

    def test_a_handler_changes_a_part_inside_the_event_and_gets_that_event_too(self):
        # The handler's UsePart belongs to the chain of the script's own UsePart, so the server
        # serves it inside its broadcast and the second event reaches the handler nested in the first.
        seen = []

        class Chained:
            def OnModify(inner, part, fields, values):
                seen.append(values[0])
                if len(seen) == 1:
                    self.server.UsePart(part, 1)

        self.server.connect_events(Chained())
        before = int(self.server.GetPart("NUT-M6", [ONHAND])[0])
        self.server.UsePart("NUT-M6", 1)
        self.assertEqual(seen, [before - 1, before - 2])

    def test_events_from_another_client(self):
        recorder = Recorder()
        self.server.connect_events(recorder)
        other = subprocess.Popen([os.path.join(BIN, "automate"), "--running", "Vantoro.PartServer", "UsePart",
                                  '"NUT-M6"', "1"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        try:
            got = vantoro.run_events(until=lambda: recorder.seen, timeout=EVENT_BOUND)
            out, err = other.communicate(timeout=EVENT_BOUND)
        finally:
            if other.poll() is None:
                other.kill()
                other.wait()
        self.assertEqual(other.returncode, 0, err)
        self.assertTrue(got, "no event from the other client")
        self.assertEqual(recorder.seen[0][:3], ("OnModify", "NUT-M6", [ONHAND]))

    def test_disconnect_and_close_end_the_events(self):
        recorder = Recorder()
        connection = self.server.connect_events(recorder)
        connection.disconnect()
        self.server.UsePart("NUT-M6", 1)
        vantoro.pump(0.2)
        self.assertEqual(recorder.seen, [])

    def test_a_failing_handler_does_not_fail_the_call(self):
        class Broken:
            def OnModify(self, *args):
                raise RuntimeError("handler fault")

        self.server.connect_events(Broken())
        self.server.UsePart("NUT-M6", 1)
        self.assertIsNotNone(self.server.GetPart("NUT-M6", [ONHAND]))

    def test_oskarn_has_no_events(self):
        oskarn = vantoro.create("Oskarn.SimpleOskarn")
        with self.assertRaises(vantoro.ComError) as caught:
            oskarn.connect_events(Recorder())
        self.assertEqual(caught.exception.hresult, errors.E_NOINTERFACE)


if __name__ == "__main__":
    unittest.main()
