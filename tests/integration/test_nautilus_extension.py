"""The Nautilus extension against a stand-in for the program's socket. Nautilus, GObject and
GLib are faked through sys.modules: the extension's own code runs as in the file manager."""

import importlib.util
import os
import socket
import sys
import tempfile
import threading
import types
import unittest
import urllib.parse

EXTENSION = sys.argv.pop(1)


# ---- fakes of the GObject-introspection modules the extension imports


class FakeMenuItem:
    def __init__(self, name, label):
        self.name, self.label = name, label
        self.submenu = None
        self.handlers = []

    def set_submenu(self, menu):
        self.submenu = menu

    def connect(self, signal, handler):
        assert signal == "activate"
        self.handlers.append(handler)

    def activate(self):
        for handler in self.handlers:
            handler(self)


class FakeMenu:
    def __init__(self):
        self.items = []

    def append_item(self, item):
        self.items.append(item)


class FakeGLib(types.ModuleType):
    IO_IN, IO_HUP = 1, 16

    def __init__(self):
        super().__init__("GLib")
        self.watches = []

    def io_add_watch(self, fd, condition, callback):
        self.watches.append(callback)
        return len(self.watches)


def install_fakes():
    glib = FakeGLib()
    gobject = types.ModuleType("GObject")
    gobject.GObject = type("GObject", (), {})
    nautilus = types.ModuleType("Nautilus")
    nautilus.InfoProvider = type("InfoProvider", (), {})
    nautilus.MenuProvider = type("MenuProvider", (), {})
    nautilus.MenuItem = FakeMenuItem
    nautilus.Menu = FakeMenu
    repository = types.ModuleType("gi.repository")
    repository.GLib, repository.GObject, repository.Nautilus = glib, gobject, nautilus
    gi = types.ModuleType("gi")
    gi.required = {}
    gi.require_version = lambda name, version: gi.required.__setitem__(name, version)
    gi.repository = repository
    sys.modules.update({"gi": gi, "gi.repository": repository})
    return gi, glib


class FakeLocation:
    def __init__(self, path):
        self.path = path

    def get_path(self):
        return self.path


class FakeFileInfo:
    def __init__(self, path, directory=False):
        self.location = FakeLocation(path)
        self.directory = directory
        self.emblems = []
        self.invalidated = 0

    def get_location(self):
        return self.location

    def is_directory(self):
        return self.directory

    def add_emblem(self, name):
        self.emblems.append(name)

    def invalidate_extension_info(self):
        self.invalidated += 1


# ---- the stand-in for the program's socket


class StandIn:
    """Answers STATE from a table; records every line; can stay silent."""

    def __init__(self, path):
        self.states = {}
        self.lines = []
        self.silent = False
        self.connections = []
        self.received = threading.Condition()
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(16)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._talk, args=(conn,), daemon=True).start()

    def _talk(self, conn):
        data = b""
        while True:
            try:
                chunk = conn.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            data += chunk
            while b"\n" in data:
                line, data = data.split(b"\n", 1)
                text = line.decode()
                with self.received:
                    self.lines.append(text)
                    self.received.notify_all()
                verb, _, rest = text.partition(" ")
                if verb == "STATE" and not self.silent:
                    path = urllib.parse.unquote(rest)
                    state = self.states.get(path, "not-synced")
                    conn.sendall(("STATE %s %s\n" % (state, rest)).encode())

    def wait_for(self, prefix):
        with self.received:
            self.received.wait_for(
                lambda: any(l.startswith(prefix) for l in self.lines), timeout=10)
            return [l for l in self.lines if l.startswith(prefix)]

    def push(self, line):
        for conn in self.connections:
            try:
                conn.sendall(line.encode())
            except OSError:
                pass

    def close(self):
        self.server.close()
        for conn in self.connections:
            conn.close()


class ExtensionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gi, cls.glib = install_fakes()
        spec = importlib.util.spec_from_file_location("ondrel_cloud_extension", EXTENSION)
        cls.module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(cls.module)

    def setUp(self):
        self.runtime = tempfile.mkdtemp()
        os.environ["XDG_RUNTIME_DIR"] = self.runtime
        os.mkdir(os.path.join(self.runtime, "ondrel-cloud"), 0o700)
        self.standin = StandIn(os.path.join(self.runtime, "ondrel-cloud", "socket"))
        self.glib.watches.clear()
        self.folder = os.path.join(self.runtime, "Sincronizada")
        self.extension = self.module.OndrelCloudExtension()

    def tearDown(self):
        self.extension.subscriptions._drop()
        self.standin.close()

    def test_asks_for_nautilus_4(self):
        self.assertEqual(self.gi.required.get("Nautilus"), "4.0")

    def test_emblem_per_state(self):
        # Names that must survive the trip: spaces, a newline, a percent sign, accents.
        cases = [
            ("synced", "Informe final.odt", ["emblem-default"]),
            ("syncing", "línea\nnueva.txt", ["emblem-synchronizing"]),
            ("pending-upload", "100% listo.txt", ["emblem-synchronizing"]),
            ("error", "roto.txt", ["emblem-important"]),
            ("locked-by-other", "de otro.docx", ["emblem-readonly"]),
            ("locked-by-me", "mío.docx", ["emblem-documents"]),
            ("read-only", "solo lectura.pdf", ["emblem-readonly"]),
            ("ignored", "~$mío.docx", []),
            ("not-synced", "fuera.txt", []),
        ]
        for state, name, emblems in cases:
            with self.subTest(state=state):
                path = os.path.join(self.folder, name)
                self.standin.states[path] = state
                info = FakeFileInfo(path)
                self.extension.update_file_info(info)
                self.assertEqual(info.emblems, emblems)
                asked = self.standin.wait_for("STATE ")
                self.assertIn(path, [urllib.parse.unquote(l[6:]) for l in asked])
                # The request stays one line whatever the name holds.
                self.assertTrue(all("\n" not in l for l in asked))

    def test_no_answer_shows_nothing(self):
        path = os.path.join(self.folder, "a.txt")
        self.standin.states[path] = "synced"
        self.standin.silent = True
        info = FakeFileInfo(path)
        self.extension.update_file_info(info)
        self.assertEqual(info.emblems, [])
        self.assertEqual(self.extension.get_file_items([info]), [])

    def test_no_program_shows_nothing(self):
        self.standin.close()
        os.unlink(os.path.join(self.runtime, "ondrel-cloud", "socket"))
        info = FakeFileInfo(os.path.join(self.folder, "a.txt"))
        self.extension.update_file_info(info)
        self.assertEqual(info.emblems, [])
        self.assertEqual(self.extension.get_file_items([info]), [])

    def menu_of(self, info):
        items = self.extension.get_file_items([info])
        self.assertEqual(len(items), 1)
        self.assertEqual(items[0].label, "Ondrel Cloud")
        return items[0].submenu.items

    def test_menu_per_state(self):
        cases = [
            ("synced", False, ["Copiar enlace público", "Compartir…", "Editar (bloquear)",
                               "Ver en Ondrel Cloud"]),
            ("locked-by-me", False, ["Copiar enlace público", "Compartir…", "Dejar de editar",
                                     "Ver en Ondrel Cloud"]),
            ("synced", True, ["Copiar enlace público", "Compartir…", "Ver en Ondrel Cloud"]),
        ]
        for state, directory, labels in cases:
            with self.subTest(state=state, directory=directory):
                path = os.path.join(self.folder, "x")
                self.standin.states[path] = state
                items = self.menu_of(FakeFileInfo(path, directory))
                self.assertEqual([i.label for i in items], labels)

    def test_no_menu_outside_or_for_several(self):
        outside = FakeFileInfo("/etc/passwd")
        self.assertEqual(self.extension.get_file_items([outside]), [])
        path = os.path.join(self.folder, "a.txt")
        self.standin.states[path] = "synced"
        self.assertEqual(self.extension.get_file_items([FakeFileInfo(path)] * 2), [])

    def test_menu_item_asks_the_program(self):
        path = os.path.join(self.folder, "Presupuesto 2027.xlsx")
        self.standin.states[path] = "synced"
        for label, action in [("Editar (bloquear)", "lock"), ("Compartir…", "share"),
                              ("Copiar enlace público", "copy-link"),
                              ("Ver en Ondrel Cloud", "show")]:
            with self.subTest(action=action):
                item = next(i for i in self.menu_of(FakeFileInfo(path)) if i.label == label)
                item.activate()
                sent = self.standin.wait_for("ACTION %s " % action)
                self.assertEqual(
                    sent, ["ACTION %s %s" % (action, urllib.parse.quote(path, safe="/-._~"))])

    def test_change_pushed_for_a_shown_file_refreshes_it(self):
        path = os.path.join(self.folder, "a b.txt")
        other = os.path.join(self.folder, "otro.txt")
        self.standin.states[path] = "syncing"
        info = FakeFileInfo(path)
        self.extension.update_file_info(info)
        subscribed = self.standin.wait_for("SUBSCRIBE ")
        self.assertEqual(subscribed, ["SUBSCRIBE " + urllib.parse.quote(self.folder, "/-._~")])
        self.assertEqual(len(self.glib.watches), 1)
        # The file is asked about on the subscribed connection too (the program tells a
        # connection of the files it asked about when a whole pass ends), once.
        asked = "STATE " + urllib.parse.quote(path, "/-._~")
        with self.standin.received:
            self.standin.received.wait_for(
                lambda: self.standin.lines.count(asked) >= 2, timeout=10)
        self.assertEqual(self.standin.lines.count(asked), 2)
        # A change of another file is not this one's; its own change refreshes it.
        self.standin.push("STATE synced %s\n" % urllib.parse.quote(other, "/-._~"))
        self.standin.push("STATE synced %s\n" % urllib.parse.quote(path, "/-._~"))
        deadline = 200
        while info.invalidated == 0 and deadline:
            self.glib.watches[0]()
            deadline -= 1
            threading.Event().wait(0.02)
        self.assertEqual(info.invalidated, 1)
        # The second file of the folder shares the subscription.
        self.standin.states[other] = "synced"
        self.extension.update_file_info(FakeFileInfo(other))
        self.assertEqual(len(self.standin.wait_for("SUBSCRIBE ")), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
