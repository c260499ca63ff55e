"""Drives the built korvan in a real terminal: a private tmux server with one 80x34 pane.

Keys go in with send-keys as a terminal sends them; the screen comes back with
capture-pane -p -e -N and is parsed into cells of (character, PC attribute byte).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROWS, COLUMNS = 34, 80

# ANSI colour number -> PC colour number (bits 0 and 2 swapped).
ANSI_TO_PC = (0, 4, 2, 6, 1, 5, 3, 7)

# The tmux key names the cases may use; tmux types an unknown name as plain letters.
KEY_NAMES = {
    "Enter", "Escape", "Space", "Tab", "BTab", "BSpace", "Up", "Down", "Left", "Right",
    "Home", "End", "PPage", "NPage", "IC", "DC", "C-PPage", "C-NPage", "M-PPage",
    "M-NPage", "C-Home", "C-End", "C-c", "C-\\", "C-s", "C-q", "C-z",
    *("F%d" % n for n in range(1, 13)),
}

HERE = os.path.dirname(os.path.abspath(__file__))


class Failure(Exception):
    pass


class Screen:
    """One captured screen: rows x columns cells of (character, attribute)."""

    def __init__(self, cells):
        self.cells = cells

    def text(self, row, column=0, length=None):
        line = self.cells[row]
        end = len(line) if length is None else column + length
        return "".join(c for c, _ in line[column:end])

    def attr(self, row, column):
        return self.cells[row][column][1]

    def attrs(self, row, column, length):
        return [a for _, a in self.cells[row][column:column + length]]

    def dump(self):
        out = []
        for r, line in enumerate(self.cells):
            out.append("%2d |%s|" % (r, "".join(c for c, _ in line)))
        return "\n".join(out)


def parse_capture(data, width=COLUMNS):
    """Parses capture-pane -e -N output. The SGR state carries across lines."""
    fg, bg, bold, blink = 7, 0, False, False
    rows = []
    for line in data.split("\n")[:-1] if data.endswith("\n") else data.split("\n"):
        cells = []
        i = 0
        while i < len(line):
            ch = line[i]
            if ch == "\x1b":
                m = re.match(r"\x1b\[([0-9;]*)m", line[i:])
                if not m:
                    # Any other sequence is not part of a cell.
                    m2 = re.match(r"\x1b[\[\]][0-9;?]*[A-Za-z]?", line[i:])
                    i += len(m2.group(0)) if m2 else 1
                    continue
                params = [int(p) if p else 0 for p in m.group(1).split(";")]
                k = 0
                while k < len(params):
                    p = params[k]
                    if p == 0:
                        fg, bg, bold, blink = 7, 0, False, False
                    elif p == 1:
                        bold = True
                    elif p == 22:
                        bold = False
                    elif p == 5:
                        blink = True
                    elif p == 25:
                        blink = False
                    elif 30 <= p <= 37:
                        fg = ANSI_TO_PC[p - 30]
                    elif 90 <= p <= 97:
                        fg = ANSI_TO_PC[p - 90] + 8
                    elif 40 <= p <= 47:
                        bg = ANSI_TO_PC[p - 40]
                    elif p == 39:
                        fg = 7
                    elif p == 49:
                        bg = 0
                    elif p in (38, 48) and k + 2 < len(params) and params[k + 1] == 5:
                        n = params[k + 2]
                        colour = ANSI_TO_PC[n & 7] + (8 if n & 8 else 0) if n < 16 else 7
                        if p == 38:
                            fg = colour
                        else:
                            bg = colour & 7
                        k += 2
                    k += 1
                i += len(m.group(0))
                continue
            attr = (0x80 if blink else 0) | (bg << 4) | (fg | (8 if bold else 0))
            cells.append((ch, attr))
            i += 1
        rows.append(cells)
    # Cells never written come back as nothing: they are light grey blanks.
    for cells in rows:
        cells.extend([(" ", 0x07)] * (width - len(cells)))
    return Screen(rows)


class Terminal:
    """A private tmux server with one pane running a command in a scratch directory."""

    def __init__(self, workdir, width=COLUMNS, height=ROWS):
        self.workdir = workdir
        self.socket = os.path.join(workdir, "tmux.sock")
        self.width, self.height = width, height
        conf = os.path.join(workdir, "tmux.conf")
        with open(conf, "w") as f:
            f.write("")
        self.conf = conf

    def tmux(self, *args, check=True):
        r = subprocess.run(["tmux", "-u", "-S", self.socket, "-f", self.conf, *args],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if check and r.returncode != 0:
            raise Failure("tmux %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def start(self, argv, env=None):
        command = " ".join(shell_quote(a) for a in argv)
        # A UTF-8 locale, or ncursesw drops every character outside ASCII.
        environment = []
        for k, v in {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", **(env or {})}.items():
            environment += ["-e", "%s=%s" % (k, v)]
        self.tmux("new-session", "-d", "-s", "t", "-x", str(self.width), "-y",
                  str(self.height), "-c", self.workdir, *environment, command)
        self.tmux("set", "-g", "window-size", "manual")
        self.tmux("set", "-g", "status", "off")

    def count_bells(self):
        """From now on each bell the program rings adds a line to a file; returns a function
        that tells how many came so far."""
        path = os.path.join(self.workdir, "bells")
        open(path, "w").close()
        self.tmux("set", "-g", "monitor-bell", "on")
        self.tmux("set", "-g", "bell-action", "any")
        self.tmux("set-hook", "-g", "alert-bell", "run-shell 'echo bell >> %s'" % path)

        def bells():
            with open(path) as f:
                return len(f.read().split())
        return bells

    def size(self):
        return self.tmux("display", "-p", "-t", "t", "#{pane_width}x#{pane_height}").strip()

    def resize(self, width, height):
        self.tmux("resize-window", "-t", "t", "-x", str(width), "-y", str(height))
        self.width, self.height = width, height

    def flags(self, fmt):
        return self.tmux("display", "-p", "-t", "t", fmt).strip()

    def keys(self, *names):
        for name in names:
            if name not in KEY_NAMES:
                raise Failure("not a key name this harness knows: %r" % name)
            self.tmux("send-keys", "-t", "t", name)

    def type(self, text):
        self.tmux("send-keys", "-t", "t", "-l", text)

    def capture(self):
        return parse_capture(self.tmux("capture-pane", "-p", "-e", "-N", "-t", "t"), self.width)

    def plain(self):
        return self.tmux("capture-pane", "-p", "-t", "t", "-S", "-", "-E", "-")

    def wait(self, what, predicate, timeout=10.0):
        """Polls the screen until predicate(screen) holds; returns that screen."""
        deadline = time.monotonic() + timeout
        screen = None
        while True:
            try:
                screen = self.capture()
            except Failure:
                screen = None
            try:
                if screen is not None and predicate(screen):
                    return screen
            except IndexError:
                pass
            if time.monotonic() > deadline:
                raise Failure("timed out waiting for %s; screen was:\n%s"
                              % (what, screen.dump() if screen else "(none)"))
            time.sleep(0.02)

    def close(self):
        self.tmux("kill-server", check=False)


def shell_quote(s):
    if re.fullmatch(r"[A-Za-z0-9_./:=+-]+", s):
        return s
    return "'" + s.replace("'", "'\\''") + "'"


def wait_until(what, predicate, timeout=10.0, detail=lambda: ""):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for %s %s" % (what, detail()))
        time.sleep(0.02)


class Run:
    """One korvan run: scratch directory, terminal, the launcher that records the exit."""

    def __init__(self, korvan, args, width=COLUMNS, height=ROWS, profile=None, files=None):
        self.dir = tempfile.mkdtemp(prefix="korvan-e2e-")
        self.status_file = os.path.join(self.dir, "exit-status")
        if profile is not None:
            with open(os.path.join(self.dir, "KORVAN.PRO"), "w") as f:
                f.write(profile)
        # Other files beside the profile (KORVAN.NET), by name.
        for name, text in (files or {}).items():
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)
        self.term = Terminal(self.dir, width, height)
        self.term.start([sys.executable, os.path.join(HERE, "launch.py"), self.status_file,
                         os.path.abspath(korvan), *args])

    def ended(self):
        return os.path.exists(self.status_file)

    def exit_status(self, timeout=10.0):
        """The recorded end of korvan: ("exit", n) or ("signal", n)."""
        def read():
            try:
                with open(self.status_file) as f:
                    kind, n = f.read().split()
                    return kind, int(n)
            except (OSError, ValueError):
                return None
        return wait_until("korvan to end", read, timeout)

    def profile(self):
        path = os.path.join(self.dir, "KORVAN.PRO")
        with open(path, encoding="latin-1") as f:
            return f.read()

    def close(self, keep=False):
        self.term.close()
        # Closing the terminal hangs korvan up; one that does not end is killed, never left.
        try:
            self.exit_status(timeout=5)
        except Failure:
            try:
                with open(self.status_file + ".pid") as f:
                    os.kill(int(f.read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)


class Golden:
    """A golden screen file: characters, attributes by a letter key, cells to ignore."""

    def __init__(self, path):
        self.key = {}
        self.ignore = set()
        chars, attrs, section = [], [], None
        with open(path, encoding="utf-8") as f:
            for raw in f:
                line = raw.rstrip("\n")
                if section is None or not line.startswith("|"):
                    if line.startswith("#") or not line.strip():
                        continue
                    word, _, rest = line.partition(" ")
                    if word == "key":
                        for item in rest.split():
                            letter, _, value = item.partition("=")
                            self.key[letter] = int(value, 16)
                    elif word == "ignore":
                        # ignore ROW COL-COL: characters there vary (the clock).
                        row, span = rest.split()
                        first, _, last = span.partition("-")
                        for c in range(int(first), int(last or first) + 1):
                            self.ignore.add((int(row), c))
                    elif word in ("characters", "attributes"):
                        section = word
                    continue
                body = line[1:-1]
                (chars if section == "characters" else attrs).append(body)
        if len(chars) != ROWS or len(attrs) != ROWS:
            raise Failure("golden %s: %d character and %d attribute rows" %
                          (path, len(chars), len(attrs)))
        self.chars, self.attrs = chars, attrs

    def differences(self, screen):
        out = []
        for r in range(ROWS):
            for c in range(COLUMNS):
                got_ch, got_attr = screen.cells[r][c]
                want_ch = self.chars[r][c]
                want_attr = self.key[self.attrs[r][c]]
                if (r, c) not in self.ignore and got_ch != want_ch:
                    out.append("row %d col %d: character %r, golden %r" % (r, c, got_ch, want_ch))
                if got_attr != want_attr:
                    out.append("row %d col %d: attribute %02X, golden %02X" %
                               (r, c, got_attr, want_attr))
        return out

    @staticmethod
    def write(path, screen, ignore, comment):
        letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
        used = {}
        for line in screen.cells:
            for _, a in line:
                if a not in used:
                    used[a] = letters[len(used)]
        with open(path, "w", encoding="utf-8") as f:
            for text in comment:
                f.write("# %s\n" % text)
            f.write("key %s\n" % " ".join("%s=%02X" % (l, a) for a, l in used.items()))
            for row, span in ignore:
                f.write("ignore %d %s\n" % (row, span))
            f.write("characters\n")
            for line in screen.cells:
                f.write("|%s|\n" % "".join(ch for ch, _ in line))
            f.write("attributes\n")
            for line in screen.cells:
                f.write("|%s|\n" % "".join(used[a] for _, a in line))
