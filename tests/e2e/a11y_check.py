"""Reads the running program's accessibility tree over AT-SPI and checks that
a screen reader finds every control with the right name, role and state."""
import sys
import time

import pyatspi


def find_app(name, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    sys.exit(f"FAIL: no application '{name}' on the accessibility bus")


def nodes(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from nodes(child)


def has(node, state):
    return node.getState().contains(state)


failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def main():
    app = find_app("melodin")
    all_nodes = list(nodes(app))
    by_role = {}
    for n in all_nodes:
        by_role.setdefault(n.getRoleName(), []).append(n)

    frames = by_role.get("frame", [])
    check(any(f.name == "Мелодин 0.1" for f in frames), "a frame named 'Мелодин 0.1'")

    boxes = [b for b in by_role.get("check box", []) if b.name == "Проигрывать файл после открытия"]
    check(len(boxes) == 1 and has(boxes[0], pyatspi.STATE_CHECKED), "the ticked check box, by its caption")

    sliders = [s for s in by_role.get("slider", []) if s.name]
    check(len(sliders) == 1, "a named slider for the position")
    if sliders:
        value = sliders[0].queryValue()
        check(value.minimumValue == 0 and value.maximumValue == 0 and value.currentValue == 0,
              "the slider's range and value start at 0")

    labels = [l.name for l in by_role.get("label", [])]
    check("Имя файла" in labels, "the status text 'Имя файла'")

    buttons = [b for b in by_role.get("push button", [])]
    names = [b.name for b in buttons]
    expected = ["Play", "Pause", "Stop", "Next", "Prev", "Step", "Back", "Record", "Eject"]
    check(names[:9] == expected, f"the nine transport buttons in order ({names})")
    check(all(not has(b, pyatspi.STATE_SENSITIVE) for b in buttons[:9]), "every transport button disabled")

    bars = by_role.get("menu bar", [])
    showing = [b for b in bars if has(b, pyatspi.STATE_SHOWING)]
    check(len(showing) == 1, "exactly one menu bar showing")
    if showing:
        top = [showing[0].getChildAtIndex(i).name for i in range(showing[0].childCount)]
        check(top == ["Файл", "Управление", "Вид", "Справка"], f"the Russian menu ({top})")
    items = {n.name: n for n in nodes(showing[0])} if showing else {}
    for name in ["Открыть...", "Выход", "Пуск", "Остановить", "Язык", "Русский", "English", "О программе..."]:
        check(name in items, f"menu item '{name}'")
    if "Русский" in items:
        check(has(items["Русский"], pyatspi.STATE_CHECKED), "'Русский' carries the check mark")

    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
