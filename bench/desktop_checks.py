#!/usr/bin/python3
"""Times the three desktop checks, five runs each, on private Xvfb desktops:
the dedicated input probe (goal: at most 3.5 s, 2 s of it the simulated
recognition), the recording-key fixture from the Fn release to the receiver's
"matched" (goal: under 500 ms) and the menu-popover check (goal: under 3 s).

Each run is the check's desktop test; the test records the check's own time
(without the desktop's start: Xvfb, window manager, tray host, buses) as a
property of its XML result, read here:
- the probe: its run, from the start to the result text;
- the Fn fixture: from the X server's key release to the receiver's write of
  "matched" ("receiver.json"). The fixture road pauses exactly 1 s after the
  release in place of recognition, so that span can never be under 500 ms; the
  goal is judged on the span less that pause, the road's own share (key
  monitor, state machine, guarded insertion, receiver). Both are printed;
- the popover check: the diagnostic copy's whole process, from its start to
  its exit (application object, fonts, views, tray icon, script, receipt),
  and, for comparison, the in-process run of the check alone.
Not part of the test suite: run it by hand on a quiet machine after a build
with tests on.

    bench/desktop_checks.py [--build build] [--runs 5]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

FIXED_FN_PAUSE_MS = 1000

# (test, property, label, goal in ms or None, goal is inclusive, ms taken off before judging)
CHECKS = [
    ("InputProbe.TwoTextsReachTheReceiverThroughTheDictationsTail", "probeMilliseconds",
     "input probe", 3500, True, 0),
    ("FnFixture.AnFnPressReachesTheGtkReceiverAndTheClipboardComesBack", "releaseToMatchedMilliseconds",
     "Fn release to matched (GTK 3 receiver), including the fixed 1 s pause", None, False, 0),
    ("FnFixture.AnFnPressReachesTheGtkReceiverAndTheClipboardComesBack", "releaseToMatchedMilliseconds",
     "Fn release to matched, less the fixed 1 s pause", 500, False, FIXED_FN_PAUSE_MS),
    ("PopoverCheck.TheDiagnosticCopyRunsTheCheckAsItsOwnProcess", "processMilliseconds",
     "menu-popover check, process start to exit", 3000, False, 0),
    ("PopoverCheck.TheScriptRunsOnTheRealPopoverAndWritesEveryCheck", "checkMilliseconds",
     "menu-popover check, in-process run alone", None, False, 0),
]


def run_test(binary, test, session):
    """One run of a desktop test in a private session; its recorded properties."""
    report = os.path.join(session, "result.xml")
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("XDG_RUNTIME_DIR", "run"), ("XDG_CACHE_HOME", "cache"),
                      ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config")):
        env[name] = os.path.join(session, sub)
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    completed = subprocess.run(
        ["dbus-run-session", "--", binary, "--gtest_filter=" + test, "--gtest_output=xml:" + report],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
    if completed.returncode != 0:
        sys.stderr.write(completed.stdout[-4000:])
        raise SystemExit(test + " failed")
    properties = {}
    for case in ElementTree.parse(report).iter("testcase"):
        for element in case.iter("property"):
            properties[element.get("name")] = int(element.get("value"))
        for name, value in case.attrib.items():
            if name.endswith("Milliseconds"):
                properties[name] = int(value)
    return properties


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--runs", type=int, default=5)
    arguments = parser.parse_args()
    binary = os.path.join(arguments.build, "HushwrightTests")

    recorded = {}  # (test, property) -> values
    for test in dict.fromkeys(check[0] for check in CHECKS):
        wanted = {check[1] for check in CHECKS if check[0] == test}
        for _ in range(arguments.runs):
            with tempfile.TemporaryDirectory(prefix="hushwright-bench.") as session:
                properties = run_test(binary, test, session)
            for prop in wanted & properties.keys():
                recorded.setdefault((test, prop), []).append(properties[prop])

    failed = False
    for test, prop, label, goal, inclusive, offset in CHECKS:
        values = [value - offset for value in recorded.get((test, prop), [])]
        if not values:
            print(f"{label}: no figure recorded")
            failed = True
            continue
        worst = max(values)
        line = (f"{label}: median {statistics.median(values):.0f} ms, min {min(values)} ms, max {worst} ms "
                f"over {len(values)} runs")
        if goal is not None:
            met = worst <= goal if inclusive else worst < goal
            failed = failed or not met
            line += f"; goal {'<=' if inclusive else '<'} {goal} ms: {'met' if met else 'NOT met'}"
        print(line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
