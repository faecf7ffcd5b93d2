# Reads, through AT-SPI, what a program shows as its focused object: one line
# "<role>|<name>|<text>" (name and text with "\" as "\\" and line feeds as "\n"; empty where
# the object has no Text interface), "none||" when no object of the program
# is focused, "absent||" when no such program is on the bus. The desktop tests' own reader of real programs' fields,
# independent of the application's AT-SPI code.
#
#   /usr/bin/python3 focused_text.py <application name, case-insensitive substring>
#
# With a second argument it watches instead: it finds the focused object,
# says "ready", then reads its text every few milliseconds until the text
# holds the argument, and says "seen <CLOCK_MONOTONIC in ns>" (the clock of
# std::chrono::steady_clock); "gone" when the object went away.
#
#   /usr/bin/python3 focused_text.py <application> <text>
import sys
import time

import pyatspi


def focused(node, depth=0):
    if node is None or depth > 60:
        return None
    try:
        states = node.getState()
    except Exception:
        return None
    shown = depth == 0 or states.contains(pyatspi.STATE_SHOWING)
    if states.contains(pyatspi.STATE_FOCUSED):
        # A focused container may hold the real focus (Writer's document panel
        # around its paragraph); a focused field is the focus (Qt's text edit
        # shows a focused viewport inside).
        field = node.getRoleName() in ("entry", "text", "password text", "paragraph", "terminal")
        inner = focused_below(node, depth) if shown and not field else None
        return inner if inner is not None else node
    # Only what is shown holds the focus; skipping the rest keeps large trees quick.
    if not shown:
        return None
    return focused_below(node, depth)


def focused_below(node, depth):
    try:
        count = node.childCount
    except Exception:
        return None
    for i in range(min(count, 2000)):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        hit = focused(child, depth + 1)
        if hit is not None:
            return hit
    return None


def escaped(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def watch(hit, wanted):
    print("ready", flush=True)
    while True:
        try:
            t = hit.queryText()
            if wanted in t.getText(0, t.characterCount):
                print("seen %d" % time.clock_gettime_ns(time.CLOCK_MONOTONIC), flush=True)
                return
        except Exception:
            print("gone", flush=True)
            return
        time.sleep(0.002)


def main():
    wanted = sys.argv[1].lower()
    present = False
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or wanted not in (app.name or "").lower():
            continue
        present = True
        windows = [app.getChildAtIndex(i) for i in range(app.childCount)]
        windows = [w for w in windows if w is not None]
        # The active window first: some toolkits leave a focused state on others.
        windows.sort(key=lambda w: not w.getState().contains(pyatspi.STATE_ACTIVE))
        for window in windows:
            hit = focused(window)
            if hit is None:
                continue
            if len(sys.argv) > 2:
                watch(hit, sys.argv[2])
                return
            text = ""
            try:
                t = hit.queryText()
                text = t.getText(0, t.characterCount)
            except NotImplementedError:
                pass
            print(hit.getRoleName() + "|" + escaped(hit.name or "") + "|" + escaped(text))
            return
    print("none||" if present else "absent||")


main()
