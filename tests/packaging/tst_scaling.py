"""The window on a plain and on a doubled screen, as screenshots show it.

Usage: tst_scaling.py TABBITO_BINARY ASSETS_DIR

Qt scales the whole window uniformly (QT_SCALE_FACTOR): at 1 the client area is exactly the
designed 493 x 426, at 2 exactly twice that, with every control, text and colour at twice its
designed position, nothing clipped, and the pixel art (the close glyph and the window icon)
enlarged by repeating pixels rather than blurred.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

from x11session import TestFailure, X11Session, check, run_script, stop, wait_for

TITLE = "Your Tabbito - pill check, Version 1.00"
CLIENT = (493, 426)
TEAL = (0, 128, 128)
WHITE = (255, 255, 255)

# Logical points that show the window's teal, and points on the picture or the buttons.
TEAL_POINTS = {
    "top-left corner": (2, 2),
    "top-right corner": (490, 5),
    "left of the strip": (3, 160),
    "strip control's uncovered columns": (486, 160),
    "between status and TAKEN": (250, 296),
    "between Reset and TAKEN": (150, 350),
    "bottom-right corner": (490, 422),
}
OTHER_POINTS = {
    "Sunday's tile": (30, 170),
    "Saturday's tile": (450, 170),
    "TAKEN": (250, 323),
    "Reset": (60, 362),
    "Close": (400, 358),
}
# The labels whose white text is measured: (left, top, width, height) in logical pixels.
LABELS = {
    "title": (8, 19, 475, 101),
    "weekday caption": (-1, 204, 490, 53),
    "status message": (2, 257, 484, 33),
    "thank-you line": (0, 391, 488, 28),
}
CLOSE_BUTTON = (379, 354, 90, 34)


def rgba(path):
    size = subprocess.run(["identify", "-format", "%w %h", str(path)], capture_output=True,
                          text=True, check=True).stdout.split()
    data = subprocess.run(["/usr/bin/convert", str(path), "-depth", "8", "rgba:-"],
                          capture_output=True, check=True).stdout
    width, height = int(size[0]), int(size[1])
    return width, height, [[tuple(data[(y * width + x) * 4:(y * width + x) * 4 + 4])
                            for x in range(width)] for y in range(height)]


def white_box(shot, scale, label):
    """The bounding box, in device pixels, of the white text inside a label."""
    left, top, width, height = label
    x0, y0 = max(0, left * scale), top * scale
    xs, ys = [], []
    for y in range(y0, y0 + height * scale):
        for x in range(x0, (left + width) * scale):
            if shot.pixel(x, y) == WHITE:
                xs.append(x)
                ys.append(y)
    return (min(xs), min(ys), max(xs), max(ys)) if xs else None


def find_crisp_glyph(shot, scale, glyph):
    """Where the glyph, enlarged by repeating pixels, appears exactly inside the close button."""
    gw, gh, pixels = glyph
    opaque = [(x, y, pixels[y][x][:3]) for y in range(gh) for x in range(gw)
              if pixels[y][x][3] == 255]
    bx, by, bw, bh = (v * scale for v in CLOSE_BUTTON)
    for oy in range(by, by + bh - gh * scale + 1):
        for ox in range(bx, bx + bw - gw * scale + 1):
            if all(shot.pixel(ox + x * scale + dx, oy + y * scale + dy) == colour
                   for x, y, colour in opaque
                   for dy in range(scale) for dx in range(scale)):
                return ox, oy
    return None


def window_icons(screen, window):
    """The window's icons as the window manager gets them: {size: rows of ARGB values}."""
    text = screen.run(["xprop", "-len", "16000000", "-id", str(window), "-notype", "32c",
                       "_NET_WM_ICON"], check=False)
    numbers = [int(v) for v in text.partition("=")[2].replace(",", " ").split()]
    icons = {}
    while numbers:
        width, height = numbers[0], numbers[1]
        data = numbers[2:2 + width * height]
        icons[(width, height)] = [data[y * width:(y + 1) * width] for y in range(height)]
        numbers = numbers[2 + width * height:]
    return icons


def look_at(binary, scale, assets):
    with tempfile.TemporaryDirectory() as workdir, X11Session(
            (1600, 1200), extra_env={"QT_SCALE_FACTOR": str(scale)}) as screen:
        program = screen.spawn([binary], cwd=workdir)
        window = screen.find_window(TITLE)
        record = Path(workdir) / "Tabbito.ini"
        wait_for("the record file", lambda: record.exists() and record.stat().st_size > 0)

        client = screen.geometry(window)
        check((client.width, client.height) == (CLIENT[0] * scale, CLIENT[1] * scale),
              f"at scale {scale} the client area is {client.width}x{client.height}")

        # The refresh has run; wait until its texts are on the screen.
        def painted():
            shot = screen.screenshot(window)
            return shot if white_box(shot, scale, LABELS["status message"]) else None
        shot = wait_for("the status message on the screen", painted)

        for name, (x, y) in TEAL_POINTS.items():
            colour = shot.pixel(x * scale + scale // 2, y * scale + scale // 2)
            check(colour == TEAL, f"at scale {scale}, {name} ({x},{y}) is {colour}, not teal")
        for name, (x, y) in OTHER_POINTS.items():
            colour = shot.pixel(x * scale + scale // 2, y * scale + scale // 2)
            check(colour != TEAL, f"at scale {scale}, {name} ({x},{y}) shows the window's teal")

        boxes = {}
        for name, label in LABELS.items():
            box = white_box(shot, scale, label)
            check(box is not None, f"at scale {scale} the {name} shows no text")
            left, top, w, h = (v * scale for v in label)
            # Clipped text would run into the label's edges.
            check(box[0] > max(left, 0) and box[2] < left + w - 1,
                  f"at scale {scale} the {name} touches its label's side: {box}")
            boxes[name] = box

        glyph = rgba(assets / "close.png")
        check(find_crisp_glyph(shot, scale, glyph) is not None,
              f"at scale {scale} the close glyph is not a pixel-repeated copy of close.png")

        icon_w, icon_h, icon = rgba(assets / "windowicon.png")
        icons = window_icons(screen, window)
        # The window manager is offered the icon at the screen's scale, so it need not blur it.
        check((icon_w * scale, icon_h * scale) in icons,
              f"at scale {scale} the window manager gets icons of {sorted(icons)} only")
        for (w, h), pixels in icons.items():
            factor = w // icon_w
            check(factor >= 1 and (w, h) == (icon_w * factor, icon_h * factor),
                  f"the window icon comes in an odd size, {w}x{h}")
            for y in range(h):
                for x in range(w):
                    r, g, b, a = icon[y // factor][x // factor]
                    if pixels[y][x] != (a << 24) | (r << 16) | (g << 8) | b:
                        raise TestFailure(f"the {w}x{h} window icon is blurred at {x},{y}")

        os.kill(program.pid, 15)
        check(stop(program) == 0, "the program did not end cleanly")
        return boxes, sorted(icons)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    binary = str(Path(sys.argv[1]).resolve())
    assets = Path(sys.argv[2])
    plain, plain_icons = look_at(binary, 1, assets)
    doubled, doubled_icons = look_at(binary, 2, assets)
    print(f"icons at 1: {plain_icons}; at 2: {doubled_icons}")
    # Uniform scaling: every text stands where twice its plain place is, give or take the
    # hinting of a font drawn at twice the size.
    for name, box in plain.items():
        twice = tuple(2 * v for v in box)
        print(f"{name}: {box} at 1, {doubled[name]} at 2")
        check(all(abs(a - b) <= 4 for a, b in zip(doubled[name], twice)),
              f"the {name} at 2 is at {doubled[name]}, not near {twice}")
    print("PASS: the window scales uniformly and its pixel art stays crisp")


if __name__ == "__main__":
    run_script(main)
