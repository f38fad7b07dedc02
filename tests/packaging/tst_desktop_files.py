"""The files that put Tabbito on a desktop: valid by the desktop's own validators, agreeing on
one application id, and installed where GNUInstallDirs puts them.

Usage: tst_desktop_files.py SOURCE_DIR BUILD_DIR
"""

import configparser
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

APP_ID = "org.example.Tabbito"
SOURCE = Path(sys.argv[1]) if len(sys.argv) > 1 else Path()
BUILD = Path(sys.argv[2]) if len(sys.argv) > 2 else Path()
PACKAGING = SOURCE / "packaging"
MENU_ENTRY = PACKAGING / f"{APP_ID}.desktop"
AUTOSTART_ENTRY = PACKAGING / "tabbito-autostart.desktop"
METAINFO = PACKAGING / f"{APP_ID}.metainfo.xml"


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


def rgba_pixels(path):
    """(width, height, bytes of RGBA) of a picture file."""
    size = subprocess.run(["identify", "-format", "%w %h", str(path)], capture_output=True,
                          text=True, check=True).stdout.split()
    data = subprocess.run(["/usr/bin/convert", str(path), "-depth", "8", "rgba:-"],
                          capture_output=True, check=True).stdout
    return int(size[0]), int(size[1]), data


class DesktopFiles(unittest.TestCase):
    def test_validators_accept_them(self):
        for entry in (MENU_ENTRY, AUTOSTART_ENTRY):
            with self.subTest(entry=entry.name):
                done = subprocess.run(["desktop-file-validate", str(entry)],
                                      capture_output=True, text=True)
                # Hints and warnings count too: a well-kept entry draws none.
                self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))
        done = subprocess.run(["appstreamcli", "validate", "--no-net", "--explain", str(METAINFO)],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_entries_agree_on_the_program_and_its_record(self):
        menu = desktop_entry(MENU_ENTRY)
        autostart = desktop_entry(AUTOSTART_ENTRY)
        self.assertEqual(menu["Name"], "Tabbito")
        self.assertEqual(menu["Icon"], APP_ID)
        self.assertEqual(menu["Categories"], "Utility;")
        self.assertEqual(menu["Exec"], "tabbito")
        self.assertEqual(autostart["Exec"], "tabbito -iconic")
        self.assertEqual(autostart["Icon"], APP_ID)
        # The record lives in the working folder: neither entry may move it elsewhere.
        self.assertNotIn("Path", menu)
        self.assertNotIn("Path", autostart)

    def test_metainfo_describes_this_program(self):
        root = ElementTree.parse(METAINFO).getroot()
        self.assertEqual(root.get("type"), "desktop-application")
        self.assertEqual(root.findtext("id"), APP_ID)
        self.assertEqual(root.findtext("launchable"), MENU_ENTRY.name)
        self.assertEqual(root.findtext("provides/binary"), "tabbito")
        self.assertEqual(root.find("content_rating").get("type"), "oars-1.1")
        self.assertEqual([r.get("version") for r in root.iter("release")], ["1.0.0"])
        # The website publishes the repository's screenshot under the same path.
        image = root.findtext("screenshots/screenshot/image")
        self.assertTrue(image.startswith("https://tabbito.example.org/"), image)
        self.assertTrue((SOURCE / image.removeprefix("https://tabbito.example.org/")).is_file(),
                        image)

    def test_large_icons_are_pixel_repeats_of_the_program_icon(self):
        width, height, original = rgba_pixels(SOURCE / "assets" / "programicon.png")
        self.assertEqual((width, height), (32, 32))
        for size in (64, 128, 256):
            with self.subTest(size=size):
                w, h, enlarged = rgba_pixels(PACKAGING / "icons" / f"{size}x{size}" /
                                             f"{APP_ID}.png")
                self.assertEqual((w, h), (size, size))
                factor = size // 32
                for y in range(size):
                    for x in range(size):
                        at = (y * size + x) * 4
                        source = ((y // factor) * 32 + x // factor) * 4
                        if enlarged[at:at + 4] != original[source:source + 4]:
                            self.fail(f"pixel {x},{y} is {tuple(enlarged[at:at + 4])}, "
                                      f"not {tuple(original[source:source + 4])}")

    def test_manual_page_formats_cleanly(self):
        done = subprocess.run(["groff", "-man", "-ww", "-z", str(PACKAGING / "tabbito.1")],
                              capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_install_puts_everything_in_place(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", str(BUILD), "--prefix", prefix],
                           capture_output=True, check=True)
            installed = sorted(str(p.relative_to(prefix)) for p in Path(prefix).rglob("*")
                               if p.is_file())
        icons = [f"share/icons/hicolor/{s}x{s}/apps/{APP_ID}.png" for s in (32, 64, 128, 256)]
        self.assertEqual(installed, sorted([
            "bin/tabbito",
            f"share/applications/{APP_ID}.desktop",
            f"share/metainfo/{APP_ID}.metainfo.xml",
            "share/man/man1/tabbito.1",
            "share/doc/tabbito/copyright",
            "share/doc/tabbito/changelog",
            "share/doc/tabbito/examples/tabbito-autostart.desktop",
            *icons,
        ]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
