# The end-of-run recap of upgrade.yml: every host of the rolling play, also
# those that a stopped play never reached, as one table and one JSON file.
# A callback, since a play that max_fail_percentage or end_play stops runs no
# later task, and v2_playbook_on_stats comes however the playbook ended.
from __future__ import annotations

DOCUMENTATION = """
name: ostreld_recap
type: aggregate
short_description: the recap of every host of an ostreld rolling upgrade
description:
  - For the plays that set the play variable ostreld_recap to "upgrade", prints at the end of the
    playbook a table of every host of the play, succeeded, failed (with the meaning of its outcome),
    not attempted or unreachable, and writes the same as one JSON object to the path that the fact
    ostreld_recap_path names (set by upgrade.yml from ostreld_recap_file).
"""

import json
import os
import tempfile

from ansible import context
from ansible.plugins.callback import CallbackBase

STATES = ("succeeded", "failed", "not attempted", "unreachable")


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "ostreld_recap"
    # On for every playbook beside it; it speaks only for the plays that ask.
    CALLBACK_NEEDS_ENABLED = False

    def __init__(self):
        super().__init__()
        self._hosts = {}  # name -> what became of it, in the play's order
        self._play_uuid = None
        self._recap_path = None
        self._run_name = None
        self._check_mode = False
        self._batches = 0
        self._active = False

    # ---- what happens

    def v2_playbook_on_play_start(self, play):
        self._active = play.vars.get("ostreld_recap") == "upgrade"
        if not self._active:
            return
        self._check_mode = bool(play.check_mode) or bool(context.CLIARGS.get("check"))
        inventory = play.get_variable_manager()._inventory
        if self._play_uuid != play._uuid:
            # The first batch: every host of the play, --limit applied.
            self._play_uuid = play._uuid
            for host in inventory.get_hosts(play.hosts, ignore_restrictions=True):
                self._hosts.setdefault(host.name, {"state": "not attempted", "meaning": None, "detail": None,
                                                   "batch": None})
        self._batches += 1
        for host in inventory.get_hosts(play.hosts):
            entry = self._hosts.setdefault(host.name, {"state": "not attempted", "meaning": None, "detail": None,
                                                       "batch": None})
            entry["batch"] = self._batches

    def v2_runner_on_ok(self, result):
        facts = result._result.get("ansible_facts") or {}
        if "ostreld_recap_path" in facts:
            self._recap_path = facts["ostreld_recap_path"]
        if "ostreld_run_name" in facts:
            self._run_name = facts["ostreld_run_name"]
        if not self._active:
            return
        entry = self._hosts.get(result._host.get_name())
        if entry is None:
            return
        if "ostreld_upgrade_summary" in facts:
            ok = str(facts.get("ostreld_upgrade_ok")).lower() == "true"
            entry["state"] = "succeeded" if ok else "failed"
            entry["meaning"] = facts.get("ostreld_upgrade_meaning")
            entry["detail"] = facts["ostreld_upgrade_summary"].strip()
        elif result._task.get_name() == "Say that check mode sends no request":
            entry["state"] = "not attempted"
            entry["meaning"] = "check mode: no request sent"
            entry["detail"] = result._result.get("msg")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        if not self._active or ignore_errors:
            return
        entry = self._hosts.get(result._host.get_name())
        # The host's own judgement failed it already; any other failure is
        # the task's.
        if entry is not None and entry["state"] != "failed":
            entry["state"] = "failed"
            entry["meaning"] = "task failed: " + result._task.get_name()
            entry["detail"] = str(result._result.get("msg", "")).strip()

    def v2_runner_on_unreachable(self, result):
        if not self._active:
            return
        entry = self._hosts.get(result._host.get_name())
        if entry is not None:
            entry["state"] = "unreachable"
            entry["meaning"] = "unreachable"
            entry["detail"] = str(result._result.get("msg", "")).strip()

    # ---- the recap

    def v2_playbook_on_stats(self, stats):
        if self._play_uuid is None:
            # upgrade.yml that ended before its rolling play (a setting
            # refused): no host was tried, and the recap says so.
            if self._recap_path:
                self._display.banner("OSTRELD RECAP")
                self._display.display("no host was tried: the run ended before its rolling play")
                self._write({"run": self._run_name, "check_mode": bool(context.CLIARGS.get("check")), "batches": 0,
                             "counts": dict.fromkeys(STATES, 0), "hosts": []})
            return
        for name, entry in self._hosts.items():
            if entry["state"] == "not attempted" and entry["meaning"] is None:
                entry["meaning"] = (
                    "the play stopped before this host's batch" if entry["batch"] is None
                    else "the play stopped before this host was judged"
                )
        counts = {state: sum(1 for e in self._hosts.values() if e["state"] == state) for state in STATES}
        width = max([len(name) for name in self._hosts] + [4])
        lines = ["%-*s  %-13s  %s" % (width, "HOST", "STATE", "MEANING")]
        for name, entry in self._hosts.items():
            lines.append("%-*s  %-13s  %s" % (width, name, entry["state"], entry["meaning"] or ""))
        lines.append(", ".join("%s %d" % (state, counts[state]) for state in STATES))
        self._display.banner("OSTRELD RECAP")
        for line in lines:
            self._display.display(line)
        if not self._recap_path:
            self._display.display("no recap file: the run ended before it named one")
            return
        self._write({
            "run": self._run_name,
            "check_mode": self._check_mode,
            "batches": self._batches,
            "counts": counts,
            "hosts": [dict(host=name, **entry) for name, entry in self._hosts.items()],
        })

    def _write(self, report):
        try:
            write_atomically(self._recap_path, json.dumps(report, indent=2) + "\n")
        except OSError as error:
            self._display.warning("ostreld recap: can not write %s: %s" % (self._recap_path, error))
            return
        self._display.display("recap written to " + self._recap_path)


def write_atomically(path, text):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    descriptor, temp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    try:
        with os.fdopen(descriptor, "w") as file:
            file.write(text)
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise
