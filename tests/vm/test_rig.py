"""The rig's own logic without QEMU: the console report, the instants, the outcomes."""
import random
import unittest
import xml.dom.minidom

import rig

CONSOLE = [
    "[    1.234] ata1: PATA max MWDMA2",
    "QORVVM booted build 2636 ramdisk=2636 before_raduz_start=0 before_space_assemble=0 "
    "before_network_start=0 before_service_start=255 bootset=verified backup=none",
    "QORVVM update start",
    "QORVVM progress A:0:",
    "noise QORVVM progress P:40:\r",
    "QORVVM progress P:70:",
    "QORVVM update exit=21",
    "QORVVM setting 00ff /etc/qorvinfo.conf",
    "QORVVM setting 0a0b /etc/with space",
    "QORVVM halt",
]


def fed(lines, step=1.0):
    b = rig.Boot()
    for i, line in enumerate(lines):
        b.feed(i * step, line)
    return b


def timeline():
    return rig.Timeline([("A:0:", 0.0), ("P:0:", 2.0), ("P:40:", 4.0), ("P:60:", 8.0), ("P:70:", 9.0),
                         ("R:0:", 12.0)], update_end=15.0, reboot=30.0)


class Console(unittest.TestCase):
    def test_reads_report_progress_exit_settings_and_halt(self):
        b = fed(CONSOLE)
        self.assertEqual(b.report["build"], "2636")
        self.assertEqual(b.report["bootset"], "verified")
        self.assertEqual(b.report["backup"], "none")
        self.assertEqual(b.events(), {"before_raduz_start": "0", "before_space_assemble": "0",
                                      "before_network_start": "0", "before_service_start": "255"})
        self.assertEqual(b.marks(), [("A:0:", 1.0), ("P:40:", 2.0), ("P:70:", 3.0)])
        self.assertEqual((b.update_exit, b.update_end), (21, 6.0))
        self.assertEqual(b.settings, {"/etc/qorvinfo.conf": "00ff", "/etc/with space": "0a0b"})
        self.assertTrue(b.halted and b.booted)
        self.assertEqual(len(b.lines), len(CONSOLE) - 1)  # the kernel's line is not the start-up's

    def test_reports_that_say_less(self):
        cases = [
            ([], None, {}),                                                    # nothing came: did not boot
            (["QORVVM booted build none error=root-partition"], "none", {}),  # no root partition
            (["QORVVM booted build 2700 ramdisk=2636 events=none bootset=failed-0x0300 backup=other"], "2700", {}),
            (["QORVVM booted"], "none", {}),                                   # cut short on the line
        ]
        for lines, build, events in cases:
            with self.subTest(lines=lines):
                b = fed(lines)
                self.assertEqual(b.booted, build is not None)
                self.assertEqual(b.report and b.report["build"], build)
                self.assertEqual(b.events(), events)

    def test_no_marks_before_the_update_started(self):
        self.assertEqual(fed(["QORVVM progress P:40:"]).marks(), [])


class Instants(unittest.TestCase):
    def test_aimed_instants_fall_inside_the_boot_image_phase(self):
        t = timeline()
        for rng in (None, random.Random(7)):
            for instant in rig.aimed_instants(t, 5, rng):
                with self.subTest(rng=rng, instant=str(instant)):
                    self.assertEqual(instant.anchor, "P:40:")
                    self.assertTrue(4.0 <= t.place(instant) <= 12.0)
        self.assertEqual([i.delay for i in rig.aimed_instants(t, 3)], [2.0, 4.0, 6.0])

    def test_random_instants_cover_the_update_and_the_boot_after_it(self):
        t = timeline()
        instants = rig.random_instants(t, 400, random.Random(1))
        places = [t.place(i) for i in instants]
        self.assertTrue(all(0.0 <= p <= t.total for p in places))
        self.assertTrue(any(i.reboot for i in instants) and any(not i.reboot for i in instants))
        self.assertTrue(all((t.place(i) >= t.update_end) == i.reboot for i in instants))

    def test_same_seed_same_instants_and_a_third_aimed(self):
        t = timeline()
        first, again = rig.choose_instants(t, 20, 42), rig.choose_instants(t, 20, 42)
        self.assertEqual(first, again)
        self.assertNotEqual(first, rig.choose_instants(t, 20, 43))
        self.assertEqual(sum(i.aimed for i in first), 6)
        self.assertEqual([sum(i.aimed for i in rig.choose_instants(t, n, 1)) for n in (0, 1, 2)], [0, 1, 1])

    def test_a_run_without_the_phase_cannot_be_aimed_at(self):
        for marks in ([("A:0:", 0.0), ("A:-10:", 1.0)], [("P:30:", 0.0), ("P:40:", 1.0), ("P:-20:", 1.0)]):
            with self.subTest(marks=marks):
                t = rig.Timeline(marks, update_end=3.0, reboot=20.0)
                with self.assertRaises(ValueError):
                    rig.aimed_instants(t, 1)
        t = rig.Timeline([("A:0:", 0.0)], update_end=3.0, reboot=20.0)
        self.assertIsNone(t.place(rig.Instant("P:40:", 1.0)))

    def test_instants_of_our_own_read_back_as_printed(self):
        for text, instant in [("update+2.5", rig.Instant("update", 2.5)), ("P:70:+0.4", rig.Instant("P:70:", 0.4)),
                              ("boot+12", rig.Instant("boot", 12.0, reboot=True))]:
            with self.subTest(text):
                self.assertEqual(rig.parse_instant(text), instant)
                self.assertEqual(rig.parse_instant(str(instant)), instant)
        for bad in ("", "update", "P:70:", "update+", "update+-1", "P:70+1", "X:10:+1", "later+1"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                rig.parse_instant(bad)

    def test_marks_missed_by_the_poll_are_stood_in_for_by_the_next(self):
        cases = [
            ([("P:40:", 4.0), ("P:60:", 8.0), ("P:70:", 9.0), ("P:80:", 10.0), ("C:0:", 11.0)], (4.0, 6.0)),
            ([("P:30:", 3.0), ("P:60:", 8.0), ("C:0:", 11.0)], (8.0, 3.0)),
            ([("P:40:", 4.0), ("R:0:", 12.0)], (4.0, 8.0)),
        ]
        for marks, window in cases:
            with self.subTest(marks=marks):
                self.assertEqual(rig.phase_window(rig.Timeline(marks, 15.0, 30.0)), window)
        self.assertEqual([rig.passes(m, "P:40:") for m in ("A:100:", "P:30:", "P:40:", "P:60:", "C:0:", "R:0:")],
                         [False, False, True, True, True, True])


def outcome(after=None, final=None, lost=(), reached=True, last=None):
    o = rig.Outcome(rig.Instant("P:40:", 1.0), reached=reached, last_mark=last)
    o.after_cut = fed(after) if after is not None else None
    o.final = fed(final) if final is not None else None
    o.lost = list(lost)
    return o


BOOTED_OLD = ["QORVVM booted build 2636 ramdisk=2636 bootset=verified backup=old"]
BOOTED_NEW = ["QORVVM booted build 2700 ramdisk=2700 bootset=verified backup=old"]
BOOTED_BROKEN = ["QORVVM booted build 2700 ramdisk=2700 bootset=failed-0x0300 backup=other"]


class Outcomes(unittest.TestCase):
    def test_summary_counts_and_verdict(self):
        cases = [
            ("recovered", [outcome(BOOTED_OLD, BOOTED_NEW)],
             "1 cuts: 1 booted, 0 unbootable, 1 recovered by a rerun, 0 with settings lost", True),
            ("unbootable after the cut", [outcome([], None)],
             "1 cuts: 0 booted, 1 unbootable, 0 recovered by a rerun, 0 with settings lost", False),
            ("unbootable after the rerun", [outcome(BOOTED_OLD, [])],
             "1 cuts: 0 booted, 1 unbootable, 0 recovered by a rerun, 0 with settings lost", False),
            ("boots but does not verify", [outcome(BOOTED_OLD, BOOTED_BROKEN)],
             "1 cuts: 1 booted, 0 unbootable, 0 recovered by a rerun, 0 with settings lost", True),
            ("settings lost", [outcome(BOOTED_OLD, BOOTED_NEW, ["/etc/passwd"])],
             "1 cuts: 1 booted, 0 unbootable, 1 recovered by a rerun, 1 with settings lost", False),
            ("not reached", [outcome(reached=False), outcome(BOOTED_OLD, BOOTED_NEW)],
             "2 cuts: 1 booted, 0 unbootable, 1 recovered by a rerun, 0 with settings lost", True),
        ]
        for name, outcomes, line, ok in cases:
            with self.subTest(name):
                self.assertEqual(rig.summary(outcomes), (line, ok))

    def test_lost_settings_are_the_reference_files_changed_or_gone(self):
        reference = {"/etc/a": "1", "/etc/b": "2", "/etc/c": "3"}
        self.assertEqual(rig.lost_settings(reference, {"/etc/a": "1", "/etc/b": "9", "/etc/new": "4"}),
                         ["/etc/b", "/etc/c"])
        self.assertEqual(rig.lost_settings(reference, dict(reference)), [])

    def test_each_cut_is_one_line_saying_what_happened(self):
        cases = [
            (outcome(BOOTED_OLD, BOOTED_NEW), "booted build 2636"),
            (outcome([], None), "UNBOOTABLE"),
            (outcome(BOOTED_OLD, BOOTED_NEW, ["/etc/passwd"]), "settings LOST: /etc/passwd"),
            (outcome(reached=False), "never reached"),
            (outcome(BOOTED_OLD, BOOTED_NEW, last="P:70:"), "(after P:70:)"),
        ]
        for o, words in cases:
            with self.subTest(words):
                line = rig.describe(1, o)
                self.assertIn(words, line)
                self.assertNotIn("\n", line)

    def test_timeline_picture_is_svg_with_one_dot_per_cut(self):
        outcomes = [outcome(BOOTED_OLD, BOOTED_NEW), outcome([], None), outcome(reached=False)]
        svg = xml.dom.minidom.parseString(rig.timeline_svg(timeline(), outcomes))
        dots = [c for c in svg.getElementsByTagName("circle") if c.getElementsByTagName("title")]
        self.assertEqual(len(dots), 3)
        self.assertEqual([d.getAttribute("fill") for d in dots], ["#2ca02c", "#d62728", "#999999"])


if __name__ == "__main__":
    unittest.main()
