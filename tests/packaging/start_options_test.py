"""The commands' own options, and the working folder in which the window starts.

    start_options_test.py MARLOWEN RUN_WORKER VERSION DESKTOP_ENTRY

--version and --help must answer without a display (they are read before the toolkit
starts); the window started the way the menu entry starts it must work in ~/Marlowen,
and started from a terminal in the current folder. The window cases run on a virtual X
server of the test's own.
"""
import os
import select
import shlex
import subprocess
import sys
import tempfile
import time
import unittest

MARLOWEN, RUN_WORKER, VERSION, DESKTOP_ENTRY = sys.argv[1:5]
# Only catches a hang: the window makes its "logs" folder as soon as it is built.
START_BOUND_S = 10
POLL_S = 0.05
COMMAND_BOUND_S = 10
# Xvfb is ready within a fraction of a second; one that has said nothing by then will not.
DISPLAY_READY_S = 20
DISPLAY_STOP_S = 3

_display = None


def setUpModule():
    """Starts Xvfb on a free display number and points DISPLAY at it."""
    global _display
    ready_read, ready_write = os.pipe()
    _display = subprocess.Popen(
        ["Xvfb", "-displayfd", str(ready_write), "-screen", "0", "1280x1024x24",
         "-nolisten", "tcp"],
        pass_fds=(ready_write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(ready_write)
    number = b""
    deadline = time.monotonic() + DISPLAY_READY_S
    with os.fdopen(ready_read, "rb", buffering=0) as ready:
        while not number.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([ready], [], [], left)[0]:
                break
            chunk = ready.read(16)
            if not chunk:
                break
            number += chunk
    if not number.endswith(b"\n"):
        tearDownModule()
        raise RuntimeError("Xvfb did not report a display")
    os.environ["DISPLAY"] = ":" + number.decode().strip()


def tearDownModule():
    if _display is None:
        return
    _display.terminate()
    try:
        _display.wait(DISPLAY_STOP_S)
    except subprocess.TimeoutExpired:
        _display.kill()
        _display.wait()


def without_display():
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    return env


def desktop_exec_arguments():
    """The arguments that the menu entry passes to the program (after its name)."""
    with open(DESKTOP_ENTRY, encoding="utf-8") as entry:
        for line in entry:
            if line.startswith("Exec="):
                words = shlex.split(line[len("Exec="):])
                assert words[0] == "marlowen", words
                return words[1:]
    raise AssertionError("no Exec line in " + DESKTOP_ENTRY)


class CommandOptions(unittest.TestCase):
    def run_command(self, args, **kwargs):
        return subprocess.run(args, capture_output=True, text=True, env=without_display(),
                              timeout=COMMAND_BOUND_S, **kwargs)

    def test_version_names_the_command_and_the_project_version(self):
        with tempfile.TemporaryDirectory() as tmp:
            installed_name = os.path.join(tmp, "marlowen-run")
            os.symlink(RUN_WORKER, installed_name)
            cases = [(MARLOWEN, "marlowen"), (RUN_WORKER, "run-worker"),
                     (installed_name, "marlowen-run")]
            for program, name in cases:
                with self.subTest(name=name):
                    done = self.run_command([program, "--version"])
                    self.assertEqual((done.returncode, done.stdout), (0, f"{name} {VERSION}\n"),
                                     done.stderr)

    def test_help_describes_the_options(self):
        for program, expected in [(MARLOWEN, "--workdir"), (RUN_WORKER, "PARAMS.json")]:
            with self.subTest(program=os.path.basename(program)):
                done = self.run_command([program, "--help"])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(expected, done.stdout)
                self.assertIn("--version", done.stdout)

    def test_a_bad_working_folder_is_refused_before_the_window(self):
        with tempfile.TemporaryDirectory() as tmp:
            a_file = os.path.join(tmp, "a-file")
            open(a_file, "w").close()
            cases = [(["--workdir"], 2, "--workdir"), (["--workdir="], 2, "--workdir"),
                     (["--workdir", a_file], 1, a_file),
                     (["--workdir", os.path.join(a_file, "below")], 1, a_file)]
            for args, status, named in cases:
                with self.subTest(args=args):
                    done = self.run_command([MARLOWEN] + args, cwd=tmp)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertIn(named, done.stderr)
                    self.assertFalse(os.path.exists(os.path.join(tmp, "logs")))


class WorkingFolder(unittest.TestCase):
    def start_window(self, args, cwd, home):
        env = dict(os.environ, HOME=home)
        window = subprocess.Popen([MARLOWEN] + args, cwd=cwd, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.close_window, window)
        return window

    @staticmethod
    def close_window(window):
        if window.poll() is None:
            window.kill()
        window.communicate(timeout=COMMAND_BOUND_S)

    def wait_for_folder(self, window, path):
        deadline = time.monotonic() + START_BOUND_S
        while not os.path.isdir(path):
            if window.poll() is not None:
                self.fail(f"the window ended ({window.returncode}): {window.stderr.read()}")
            if time.monotonic() > deadline:
                self.fail(f"{path} did not appear within {START_BOUND_S} s")
            time.sleep(POLL_S)

    def test_menu_entry_works_in_marlowen_under_home_and_terminal_in_current_folder(self):
        cases = [("menu entry", desktop_exec_arguments(), "home/Marlowen", "elsewhere"),
                 ("terminal", [], "elsewhere", "home")]
        for name, args, expected, untouched in cases:
            with self.subTest(started_from=name), tempfile.TemporaryDirectory() as tmp:
                home, elsewhere = os.path.join(tmp, "home"), os.path.join(tmp, "elsewhere")
                os.mkdir(home)
                os.mkdir(elsewhere)
                window = self.start_window(args, cwd=elsewhere, home=home)
                self.wait_for_folder(window, os.path.join(tmp, expected, "logs"))
                self.close_window(window)
                self.assertFalse(os.path.exists(os.path.join(tmp, untouched, "logs")))
                self.assertFalse(os.path.exists(os.path.join(tmp, untouched, "Marlowen")))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
