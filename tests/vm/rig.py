"""The virtual appliance rig's own logic, without QEMU: reading what the
appliance's start-up prints on the serial console, choosing the instants of
the power cuts, judging each cut's outcome, and the summary and timeline.

Every line the start-up means for the host starts with "QORVVM ":
  QORVVM booted build 2700 ramdisk=2700 before_raduz_start=0 ... bootset=verified backup=old
  QORVVM update start | QORVVM progress P:40: | QORVVM update exit=0
  QORVVM setting DIGEST PATH | QORVVM log TEXT | QORVVM halt
"""
import random
from dataclasses import dataclass, field

MARK = "QORVVM "
EVENTS = ("before_raduz_start", "before_space_assemble", "before_network_start", "before_service_start")


def parse_fields(text):
    """key=value words of a line, in order (words without '=' are left out)."""
    fields = {}
    for word in text.split():
        key, eq, value = word.partition("=")
        if eq:
            fields[key] = value
    return fields


@dataclass
class Boot:
    """What one boot of the appliance showed on its console."""
    lines: list = field(default_factory=list)      # (seconds since start, text) of every QORVVM line
    report: dict = None                            # the report line's fields, None: it never came
    progress: list = field(default_factory=list)   # (seconds, "P:40:") in order
    update_start: float = None
    update_exit: int = None
    update_end: float = None
    settings: dict = field(default_factory=dict)   # path -> digest
    halted: bool = False                           # the start-up ended the machine itself
    cut: bool = False                              # the host cut the power
    length: float = 0.0                            # seconds from the power-on to the machine's end

    def feed(self, seconds, line):
        """Takes one console line; returns the QORVVM text, or None for other lines."""
        at = line.find(MARK)
        if at < 0:
            return None
        text = line[at + len(MARK):].strip()
        self.lines.append((seconds, text))
        kind, _, rest = text.partition(" ")
        if kind == "booted":
            words = rest.split()
            self.report = parse_fields(rest)
            self.report["build"] = words[1] if len(words) > 1 and words[0] == "build" else "none"
        elif kind == "progress" and rest:
            self.progress.append((seconds, rest))
        elif kind == "update" and rest == "start":
            self.update_start = seconds
        elif kind == "update" and rest.startswith("exit="):
            self.update_exit = int(rest[5:])
            self.update_end = seconds
        elif kind == "setting":
            digest, _, path = rest.partition(" ")
            self.settings[path] = digest
        elif kind == "halt":
            self.halted = True
        return text

    @property
    def booted(self):
        return self.report is not None

    def events(self):
        """The carry-over's exit statuses in boot order ({} when it did not run)."""
        if self.report is None:
            return {}
        return {e: self.report[e] for e in EVENTS if e in self.report}

    def marks(self):
        """(name, seconds since the update started) of each progress change."""
        if self.update_start is None:
            return []
        return [(p, t - self.update_start) for t, p in self.progress]


STAGES = "APCR"


def mark_key(mark):
    """Orders progress marks as a run reports them: "A:10:" < "P:0:" < "P:40:" < "C:0:"."""
    stage, _, rest = mark.partition(":")
    try:
        value = int(rest.rstrip(":") or 0)
    except ValueError:
        value = 0
    return (STAGES.index(stage) if stage and stage in STAGES else len(STAGES), value)


def passes(mark, anchor):
    """True when `mark` is `anchor` or lies past it: the start-up polls the
    progress file, so a quick step's mark may never show."""
    return mark_key(mark) >= mark_key(anchor)


@dataclass(frozen=True)
class Instant:
    """A cut: `delay` seconds after `anchor` shows on the console. Anchors:
    "update" (the update started), a progress mark such as "P:40:" (the first
    mark at or past it), or "boot" (the machine started) of the boot after the
    update (`reboot` set)."""
    anchor: str
    delay: float
    reboot: bool = False
    aimed: bool = False

    def __str__(self):
        return "%s+%.2f" % ("boot" if self.reboot else self.anchor, self.delay)


def parse_instant(text):
    """An instant as written on the command line (and as Instant prints it):
    "update+2.5", "P:70:+0.4", or "boot+12" for the boot after the update."""
    anchor, plus, delay = text.rpartition("+")
    try:
        seconds = float(delay)
    except ValueError:
        seconds = -1.0
    if not plus or seconds < 0 or not (anchor in ("update", "boot") or
                                         (mark_key(anchor)[0] < len(STAGES) and anchor.endswith(":"))):
        raise ValueError("not an instant: %r (update+S, P:40:+S or boot+S)" % text)
    return Instant(anchor, seconds, reboot=anchor == "boot")


@dataclass
class Timeline:
    """The uninterrupted run: the update boot from "update start" to its end,
    then the whole boot after it."""
    marks: list          # (progress, seconds since the update started)
    update_end: float    # the update boot's end, seconds since the update started
    reboot: float        # length of the boot after the update

    @property
    def total(self):
        return self.update_end + self.reboot

    def at(self, name, after=False):
        """When the first mark at (or, with `after`, past) `name` showed."""
        for mark, t in self.marks:
            if passes(mark, name) and not (after and mark_key(mark) == mark_key(name)):
                return t
        return None

    def place(self, instant):
        """Seconds since the update started at which `instant` falls in this run."""
        if instant.reboot:
            return self.update_end + instant.delay
        base = 0.0 if instant.anchor == "update" else self.at(instant.anchor)
        return None if base is None else base + instant.delay


def phase_window(timeline):
    """Start and length of the boot image phase's writing part in the run:
    from "P:40:" (installing the images) to the first mark past "P:70:", the
    unmount of the boot partition that writes back what the copies left in
    the page cache."""
    start, end = timeline.at("P:40:"), timeline.at("P:70:", after=True)
    if start is None or end is None or end <= start:
        raise ValueError("the run shows no boot image phase")
    return start, end - start


def aimed_instants(timeline, count, rng=None):
    """Instants inside the boot image phase (installing and verifying the
    images): evenly spread without `rng`, else uniformly drawn."""
    _, length = phase_window(timeline)
    picks = ([(i + 1) / (count + 1) for i in range(count)] if rng is None
             else sorted(rng.random() for _ in range(count)))
    return [Instant("P:40:", round(f * length, 2), aimed=True) for f in picks]


def random_instants(timeline, count, rng):
    """Instants drawn uniformly over the whole update and the boot after it."""
    instants = []
    for _ in range(count):
        t = rng.uniform(0.0, timeline.total)
        if t < timeline.update_end:
            instants.append(Instant("update", round(t, 2)))
        else:
            instants.append(Instant("boot", round(t - timeline.update_end, 2), reboot=True))
    return instants


def choose_instants(timeline, count, seed):
    """`count` instants: a third (at least one) aimed inside the boot image
    phase, the rest random over the whole run; the same seed, the same list."""
    rng = random.Random(seed)
    aimed = max(1, count // 3) if count > 0 else 0
    return aimed_instants(timeline, aimed, rng) + random_instants(timeline, count - aimed, rng)


@dataclass
class Outcome:
    instant: Instant
    reached: bool = True       # the cut happened (the anchor came before the run ended)
    last_mark: str = None      # the last progress mark the console showed before the cut
    after_cut: Boot = None     # the boot right after the cut
    rerun_exit: int = None     # the update run again to its end in that boot
    final: Boot = None         # the boot after that
    lost: list = field(default_factory=list)  # configuration files that differ from the uninterrupted run

    @property
    def booted(self):
        return self.after_cut is not None and self.after_cut.booted

    @property
    def recovered(self):
        r = self.final.report if self.final is not None else None
        return bool(r) and r.get("build") == "2700" and r.get("bootset") == "verified"


def lost_settings(reference, final):
    """Configuration files of the uninterrupted run that differ or are gone."""
    return sorted(p for p, d in reference.items() if final.get(p) != d)


def describe(number, o):
    """One line per cut."""
    head = "cut %2d at %-18s %-14s" % (number, o.instant, "(after %s)" % (o.last_mark or "-"))
    if not o.reached:
        return head + " never reached (the run ended before it)"
    if not o.booted:
        return head + " UNBOOTABLE: no start-up report after the cut"
    r = o.after_cut.report
    text = head + " booted build %s (ramdisk %s), boot set %s, backup %s" % (
        r.get("build"), r.get("ramdisk"), r.get("bootset"), r.get("backup"))
    text += "; rerun exit %s" % ("-" if o.rerun_exit is None else o.rerun_exit)
    if o.final is None or not o.final.booted:
        return text + "; UNBOOTABLE after the rerun"
    f = o.final.report
    text += "; then build %s, boot set %s" % (f.get("build"), f.get("bootset"))
    return text + ("; settings LOST: %s" % " ".join(o.lost) if o.lost else "; settings kept")


def summary(outcomes):
    """The summary line and whether every cut left a bootable appliance
    that kept its settings."""
    reached = [o for o in outcomes if o.reached]
    booted = sum(1 for o in reached if o.booted and o.final is not None and o.final.booted)
    unbootable = len(reached) - booted
    recovered = sum(1 for o in reached if o.recovered)
    lost = sum(1 for o in reached if o.lost)
    line = "%d cuts: %d booted, %d unbootable, %d recovered by a rerun, %d with settings lost" % (
        len(outcomes), booted, unbootable, recovered, lost)
    return line, unbootable == 0 and lost == 0


def _colour(o):
    if not o.reached:
        return "#999999", "not reached"
    if not o.booted or o.final is None or not o.final.booted:
        return "#d62728", "unbootable"
    if o.lost:
        return "#9467bd", "settings lost"
    if o.recovered:
        return "#2ca02c", "recovered"
    return "#ff7f0e", "booted, not recovered"


def timeline_svg(timeline, outcomes):
    """The uninterrupted run as a time axis with its progress marks, and one
    row per cut with a dot at its instant, coloured by its outcome."""
    width, left, right, row = 960, 40, 20, 22
    top = 70
    height = top + row * max(1, len(outcomes)) + 60
    scale = (width - left - right) / max(timeline.total, 1e-6)

    def x(seconds):
        return left + seconds * scale

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="11">' % (width, height),
           '<text x="%d" y="16" font-size="14">Power cuts over the update and the boot after it '
           '(%.0f s)</text>' % (left, timeline.total),
           '<rect x="%.1f" y="%d" width="%.1f" height="8" fill="#dde"/>' % (x(0), top - 20, timeline.update_end * scale),
           '<rect x="%.1f" y="%d" width="%.1f" height="8" fill="#cec"/>' % (
               x(timeline.update_end), top - 20, timeline.reboot * scale)]
    try:
        start, length = phase_window(timeline)
    except ValueError:
        length = 0
    if length:
        out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="#fee" />' % (
            x(start), top - 10, length * scale, row * max(1, len(outcomes)) + 10))
    previous = None
    for mark, t in timeline.marks:
        if mark[0] != previous:
            out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#88a"/>' % (x(t), top - 24, x(t), top - 8))
            out.append('<text x="%.1f" y="%d">%s</text>' % (x(t) + 2, top - 28, mark.rstrip(":")))
            previous = mark[0]
    out.append('<text x="%.1f" y="%d">reboot</text>' % (x(timeline.update_end) + 2, top - 40))
    for i, o in enumerate(outcomes):
        y = top + row * i + row // 2
        colour, label = _colour(o)
        t = timeline.place(o.instant)
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#eee"/>' % (left, y, width - right, y))
        out.append('<text x="4" y="%d">%d</text>' % (y + 4, i + 1))
        if t is not None:
            out.append('<circle cx="%.1f" cy="%d" r="6" fill="%s"><title>cut %d at %s: %s</title></circle>' % (
                x(min(t, timeline.total)), y, colour, i + 1, o.instant, label))
    y = height - 20
    for n, (colour, label) in enumerate([("#2ca02c", "recovered"), ("#ff7f0e", "booted, not recovered"),
                                         ("#d62728", "unbootable"), ("#9467bd", "settings lost"),
                                         ("#999999", "not reached")]):
        out.append('<circle cx="%d" cy="%d" r="5" fill="%s"/><text x="%d" y="%d">%s</text>' % (
            left + n * 170, y, colour, left + n * 170 + 9, y + 4, label))
    out.append("</svg>")
    return "\n".join(out) + "\n"
