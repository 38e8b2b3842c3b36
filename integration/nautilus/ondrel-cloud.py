# Ondrel Cloud for GNOME Files (Nautilus 43+, python3-nautilus, API 4.0): an emblem with the
# sync state of every file of the sync folder, and an "Ondrel Cloud" submenu with the
# program's actions. It asks the desktop program over its local socket
# ($XDG_RUNTIME_DIR/ondrel-cloud/socket, see docs/file-manager-socket.md) and never waits
# longer than 50 ms: without an answer it shows nothing.

import os
import socket
import urllib.parse

import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import GLib, GObject, Nautilus  # noqa: E402

TIMEOUT = 0.05  # seconds; the file manager must never wait for us
MAX_LINE = 16384

# State -> emblem (icon names of the freedesktop icon theme).
EMBLEMS = {
    "synced": "emblem-default",
    "syncing": "emblem-synchronizing",
    "pending-upload": "emblem-synchronizing",
    "error": "emblem-important",
    "locked-by-other": "emblem-readonly",
    "locked-by-me": "emblem-documents",
    "read-only": "emblem-readonly",
}


def socket_path():
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime and os.path.isabs(runtime) and os.path.isdir(runtime):
        return os.path.join(runtime, "ondrel-cloud", "socket")
    import tempfile

    return os.path.join(tempfile.gettempdir(), "ondrel-cloud-%d" % os.getuid(), "socket")


def encode_path(path):
    return urllib.parse.quote(path, safe="/-._~")


def decode_path(text):
    return urllib.parse.unquote(text, errors="strict")


def parse_state(line):
    """'STATE <state> <path>' -> (state, path), else None."""
    parts = line.rstrip("\r\n").split(" ")
    if len(parts) != 3 or parts[0] != "STATE":
        return None
    try:
        return parts[1], decode_path(parts[2])
    except UnicodeDecodeError:
        return None


def _connect():
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    try:
        sock.connect(socket_path())
    except OSError:
        sock.close()
        return None
    return sock


def ask(request):
    """One request, one answer line; None when the program does not answer in time."""
    sock = _connect()
    if sock is None:
        return None
    try:
        sock.sendall(request.encode("ascii") + b"\n")
        data = b""
        while b"\n" not in data and len(data) < MAX_LINE:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        if b"\n" not in data:
            return None
        return data.split(b"\n", 1)[0].decode("utf-8", "replace")
    except OSError:
        return None
    finally:
        sock.close()


def state_of(path):
    answer = ask("STATE " + encode_path(path))
    parsed = parse_state(answer) if answer else None
    return parsed[0] if parsed and parsed[1] == path else None


def send_action(action, path):
    """Asks for an action; the program answers later, nobody waits for it here."""
    sock = _connect()
    if sock is None:
        return False
    try:
        sock.sendall(("ACTION %s %s\n" % (action, encode_path(path))).encode("ascii"))
        return True
    except OSError:
        return False
    finally:
        sock.close()


def local_path(info):
    location = info.get_location()
    return location.get_path() if location is not None else None


class Subscriptions:
    """One open connection that hears of state changes below the folders shown."""

    def __init__(self):
        self.sock = None
        self.folders = set()
        self.files = {}  # path -> NautilusFileInfo shown
        self.states = {}  # path -> the state its emblem shows
        self.buffer = b""

    def watch(self, path, info, state):
        known = path in self.files
        self.files[path] = info
        self.states[path] = state
        folder = os.path.dirname(path)
        if known and folder in self.folders:
            return
        if self.sock is None:
            self.sock = _connect()
            if self.sock is None:
                return
            self.sock.setblocking(False)
            GLib.io_add_watch(self.sock.fileno(), GLib.IO_IN | GLib.IO_HUP, self._readable)
        try:
            request = b""
            if folder not in self.folders:
                request += ("SUBSCRIBE %s\n" % encode_path(folder)).encode("ascii")
            # Asked on this connection too: the program tells a connection of changes to
            # the files it has asked about (a whole pass ending, say), not only of those
            # it pushed one by one.
            request += ("STATE %s\n" % encode_path(path)).encode("ascii")
            self.sock.sendall(request)
            self.folders.add(folder)
        except OSError:
            self._drop()

    def _drop(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None
        self.folders.clear()
        self.files.clear()
        self.states.clear()
        self.buffer = b""

    def _readable(self, *_args):
        if self.sock is None:
            return False
        try:
            chunk = self.sock.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            chunk = b""
        if not chunk:
            self._drop()
            return False
        self.buffer += chunk
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            parsed = parse_state(line.decode("utf-8", "replace"))
            info = self.files.get(parsed[1]) if parsed else None
            # Only a change: the answers to this connection's own questions come here too.
            if info is not None and self.states.get(parsed[1]) != parsed[0]:
                self.states[parsed[1]] = parsed[0]
                info.invalidate_extension_info()
        if len(self.buffer) > MAX_LINE:
            self._drop()
            return False
        return True


class OndrelCloudExtension(GObject.GObject, Nautilus.InfoProvider, Nautilus.MenuProvider):
    def __init__(self):
        super().__init__()
        self.subscriptions = Subscriptions()

    # Nautilus.InfoProvider
    def update_file_info(self, info):
        path = local_path(info)
        if not path:
            return
        state = state_of(path)
        if state is None or state == "not-synced":
            return
        emblem = EMBLEMS.get(state)
        if emblem:
            info.add_emblem(emblem)
        self.subscriptions.watch(path, info, state)

    # Nautilus.MenuProvider (API 4.0: the files only)
    def get_file_items(self, files):
        if len(files) != 1:
            return []
        path = local_path(files[0])
        state = state_of(path) if path else None
        if state is None or state in ("not-synced", "ignored"):
            return []
        top = Nautilus.MenuItem(name="OndrelCloud::menu", label="Ondrel Cloud")
        submenu = Nautilus.Menu()
        top.set_submenu(submenu)
        entries = [("copy-link", "Copiar enlace público"), ("share", "Compartir…")]
        if not files[0].is_directory():
            if state == "locked-by-me":
                entries.append(("unlock", "Dejar de editar"))
            else:
                entries.append(("lock", "Editar (bloquear)"))
        entries.append(("show", "Ver en Ondrel Cloud"))
        for action, label in entries:
            item = Nautilus.MenuItem(name="OndrelCloud::" + action, label=label)
            item.connect("activate", lambda _item, a=action, p=path: send_action(a, p))
            submenu.append_item(item)
        return [top]

    def get_background_items(self, folder):
        return []
