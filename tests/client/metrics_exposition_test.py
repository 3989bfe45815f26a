"""ostrelctl metrics, read back with Prometheus's own parser (prometheus_client).

A journal of a compacted file (a totals line, then runs of each outcome) is
read by the real ostrelctl; each sample must match what the journal's lines
say, counted here from the lines themselves. The file written with --output
must be replaced in one rename, mode 0644, readable by a user outside group
ostrel, and left alone when the journal can't be read.

    metrics_exposition_test.py OSTRELCTL

Exits 77 ("skipped") without prometheus_client.
"""

import os
import pwd
import stat
import subprocess
import sys
import tempfile

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("skipped: python3-prometheus-client is missing")
    sys.exit(77)

OUTCOMES = ["exited", "killed", "timed-out", "refused", "not-started", "interrupted", "cancelled"]


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def own_start_time():
    with open("/proc/self/stat") as stat_file:
        return stat_file.read().rsplit(")", 1)[1].split()[19]


def journal_text():
    lines = [
        "ostreld-journal 1",
        "totals\t1766000000.000\texited=40\tkilled=2\tinterrupted=1\tsucceeded=37\tlast-success=1765999000.500",
        "daemon\t1766083200.000\tpid=%d\tstart-time=%s" % (os.getpid(), own_start_time()),
        "waiting\t1766083200.001",
    ]
    runs = [
        ("exited", "code=0", "duration=1.250"),
        ("exited", "code=3", "duration=2.000"),
        ("timed-out", "", "duration=60.004"),
        ("refused", "reason=Not a regular file", "duration=0.001"),
        ("killed", "code=9", "duration=0.500"),
        ("exited", "code=0", "duration=4.125"),
        ("exited", "code=2", "duration=0.750"),
    ]
    time = 1766083201
    for serial, (outcome, detail, duration) in enumerate(runs, start=44):
        lines.append("taken\t%d.000\tserial=%d\tpath=/srv/r%d.txt" % (time, serial, serial))
        lines.append("started\t%d.010\tserial=%d\tscript-pid=%d" % (time, serial, 5000 + serial))
        fields = [f for f in ("outcome=" + outcome, detail, duration) if f]
        lines.append("ended\t%d.900\tserial=%d\t%s" % (time + 1, serial, "\t".join(fields)))
        lines.append("pausing\t%d.901\tuntil=%d.901" % (time + 1, time + 2))
        time += 10
    lines.append("waiting\t%d.000" % time)
    return "\n".join(lines) + "\n"


def expected_from(text):
    """The figures as the journal's lines tell them, counted independently."""
    runs = dict.fromkeys(OUTCOMES, 0)
    succeeded = 0
    last_success = None
    last = None
    for number, line in enumerate(text.splitlines()):
        kind, time, *rest = line.split("\t") if number else ("format", "0")
        fields = dict(field.split("=", 1) for field in rest)
        if kind == "totals":
            for outcome in OUTCOMES:
                runs[outcome] += int(fields.get(outcome, 0))
            succeeded += int(fields["succeeded"])
            last_success = float(fields["last-success"])
        elif kind == "ended":
            runs[fields["outcome"]] += 1
            if fields["outcome"] == "exited" and fields["code"] == "0":
                succeeded += 1
                last_success = float(time)
            last = (float(time), fields)
    code = int(last[1].get("code", 0))
    status = {"exited": code, "killed": 128 + code, "timed-out": 124}.get(last[1]["outcome"], 125)
    return {
        ("ostreld_runs_total", (("outcome", outcome),)): float(count) for outcome, count in runs.items()
    } | {
        ("ostreld_runs_succeeded_total", ()): float(succeeded),
        ("ostreld_last_success_timestamp_seconds", ()): last_success,
        ("ostreld_last_run_end_timestamp_seconds", ()): last[0],
        ("ostreld_last_run_exit_status", ()): float(status),
        ("ostreld_last_run_duration_seconds", ()): float(last[1]["duration"]),
        ("ostreld_up", ()): 1.0,
    }


def parse(text):
    samples = {}
    types = {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for sample in family.samples:
            key = (sample.name, tuple(sorted(sample.labels.items())))
            if key in samples:
                fail("sample %s twice" % (key,))
            samples[key] = sample.value
    return samples, types


def run(ostrelctl, state, *arguments):
    return subprocess.run(
        [ostrelctl, "--state-dir", state, "--key-file", os.path.join(state, "no-key-file"), "metrics", *arguments],
        capture_output=True,
        text=True,
        timeout=30,
    )


def main():
    ostrelctl = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="ostrel-metrics-") as work:
        state = os.path.join(work, "state")
        os.mkdir(state)
        text = journal_text()
        with open(os.path.join(state, "journal"), "w") as journal:
            journal.write(text)

        printed = run(ostrelctl, state)
        if printed.returncode != 0:
            fail("metrics exited %d: %s" % (printed.returncode, printed.stderr))
        samples, types = parse(printed.stdout)
        expected = expected_from(text)
        if samples != expected:
            fail("samples differ from the journal:\n  got      %s\n  expected %s" % (samples, expected))
        # The queue can't be read (no key file): its depth is left out, not 0.
        if any(name == "ostreld_queue_messages" for name, _ in samples):
            fail("a queue depth without a queue")
        # Prometheus's conventions: counters end in _total, times and
        # durations are in seconds, every family has its type.
        for name, kind in types.items():
            if not name.startswith("ostreld_") or name != name.lower():
                fail("metric name %s" % name)
            if kind == "counter" and not any(s[0] == name + "_total" for s in samples):
                fail("counter %s has no _total sample" % name)
        for name, _ in samples:
            if ("timestamp" in name or "duration" in name) and not name.endswith("_seconds"):
                fail("%s is a time without _seconds" % name)
        if types.get("ostreld_runs") != "counter" or types.get("ostreld_up") != "gauge":
            fail("types: %s" % types)

        # --output: a new file in one rename, mode 0644 whatever the umask;
        # a symbolic link at the name is replaced, not followed.
        collector = os.path.join(work, "collector")
        os.mkdir(collector)
        os.chmod(work, 0o755)
        output = os.path.join(collector, "ostreld.prom")
        victim = os.path.join(work, "victim")
        with open(victim, "w") as victim_file:
            victim_file.write("keep\n")
        os.symlink(victim, output)
        old_umask = os.umask(0o077)
        written = run(ostrelctl, state, "--output", output)
        os.umask(old_umask)
        if written.returncode != 0 or written.stdout:
            fail("metrics --output: status %d, %r %r" % (written.returncode, written.stdout, written.stderr))
        entry = os.lstat(output)
        if not stat.S_ISREG(entry.st_mode) or stat.S_IMODE(entry.st_mode) != 0o644:
            fail("%s is %o" % (output, entry.st_mode))
        if open(victim).read() != "keep\n":
            fail("the symbolic link was followed")
        if open(output).read() != printed.stdout:
            fail("the file differs from what metrics prints")
        if os.listdir(collector) != ["ostreld.prom"]:
            fail("left beside it: %s" % os.listdir(collector))
        inode = entry.st_ino
        if run(ostrelctl, state, "--output", output).returncode != 0 or os.lstat(output).st_ino == inode:
            fail("a second write did not put a new file in place")

        if os.getuid() == 0:
            nobody = pwd.getpwnam("nobody")
            read = subprocess.run(
                ["cat", output], capture_output=True, text=True, user=nobody.pw_uid, group=nobody.pw_gid,
                extra_groups=[], timeout=30,
            )
            if read.returncode != 0 or read.stdout != printed.stdout:
                fail("user nobody can't read %s: %s" % (output, read.stderr))
        else:
            print("skipped: reading as another user needs root")

        # A journal that is no journal leaves the file as it was.
        before = open(output).read()
        with open(os.path.join(state, "journal"), "w") as journal:
            journal.write("not a journal\n")
        broken = run(ostrelctl, state, "--output", output)
        if broken.returncode != 1 or "is not a run journal" not in broken.stderr or open(output).read() != before:
            fail("an unreadable journal: status %d, %r" % (broken.returncode, broken.stderr))
    print("metrics exposition: passed (%d samples)" % len(samples))


main()
