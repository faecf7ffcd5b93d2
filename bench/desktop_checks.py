#!/usr/bin/python3
"""Times the three desktop checks, five runs each, on private Xvfb desktops:
the dedicated input probe (goal: at most 3.5 s, 2 s of it the simulated
recognition), the recording-key fixture from the Fn release to the receiver's
"matched" (goal: under 500 ms) and the menu-popover check (goal: under 3 s).

Each run is the check's desktop test; the test records the check's own time
(without the desktop's start) as a property of its XML result, read here.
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

CHECKS = [
    # (test, property, label, goal in ms, goal is inclusive)
    ("InputProbe.TwoTextsReachTheReceiverThroughTheDictationsTail", "probeMilliseconds",
     "input probe", 3500, True),
    ("FnFixture.AnFnPressReachesTheGtkReceiverAndTheClipboardComesBack", "releaseToMatchedMilliseconds",
     "Fn release to matched (GTK 3 receiver; includes the fixture's fixed 1 s recognition pause)", 500, False),
    ("PopoverCheck.TheScriptRunsOnTheRealPopoverAndWritesEveryCheck", "checkMilliseconds",
     "menu-popover check", 3000, False),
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

    figures = {prop: [] for _, prop, _, _, _ in CHECKS}
    for test in dict.fromkeys(test for test, _, _, _, _ in CHECKS):
        for _ in range(arguments.runs):
            with tempfile.TemporaryDirectory(prefix="hushwright-bench.") as session:
                recorded = run_test(binary, test, session)
            for _, prop, _, _, _ in CHECKS:
                if prop in recorded and _test_of(prop) == test:
                    figures[prop].append(recorded[prop])

    failed = False
    for _, prop, label, goal, inclusive in CHECKS:
        values = figures[prop]
        if not values:
            print(f"{label}: no figure recorded")
            failed = True
            continue
        worst = max(values)
        met = worst <= goal if inclusive else worst < goal
        failed = failed or not met
        print(f"{label}: median {statistics.median(values):.0f} ms, min {min(values)} ms, max {worst} ms "
              f"over {len(values)} runs; goal {'<=' if inclusive else '<'} {goal} ms: {'met' if met else 'NOT met'}")
    return 1 if failed else 0


def _test_of(prop):
    return next(test for test, p, _, _, _ in CHECKS if p == prop)


if __name__ == "__main__":
    sys.exit(main())
