#!/usr/bin/python3
"""A person with a screen reader: signs in to the reference server, opens
"Sincronización", chooses a folder through the real folder chooser and waits for
"Sincronizado", finding every control by its accessible name over AT-SPI.

Run inside a display and a session bus (ctest does: xvfb-run -a dbus-run-session):
    a11y_sign_in_and_sync.py --app ondrel_cloud_desktop --server ondrel-devserver --seed demo.json
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pyatspi

DEMO_USER = ("lucia@ondrel.demo", "lucia-demo-2024")
DEMO_FILES = [
    "Proyectos/Reforma oficina/presupuesto.csv",
    "Proyectos/Reforma oficina/notas de la visita.txt",
    "Proyectos/Catálogo primavera/índice.md",
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


SCREEN = {"root": None}


def fail(message):
    print("FALLO: " + message, file=sys.stderr)
    if SCREEN["root"] is not None:
        print("En pantalla:", file=sys.stderr)
        for node in walk(SCREEN["root"]):
            try:
                if showing(node) and node.name:
                    print("  %s: %s" % (node.getRoleName(), node.name), file=sys.stderr)
            except Exception:
                continue
    sys.exit(1)


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def find(root, name, roles=None):
    for node in walk(root):
        try:
            if node.name == name and (roles is None or node.getRole() in roles) and showing(node):
                return node
        except Exception:
            continue
    return None


def wait_for(what, probe, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        found = probe()
        if found:
            return found
        time.sleep(0.2)
    fail("no apareció " + what)


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


BUTTONS = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON)
ENTRIES = (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT)


def press(root, name):
    button = wait_for('el botón "%s"' % name, lambda: find(root(), name, BUTTONS))
    action = button.queryAction()
    names = [action.getName(i).lower() for i in range(action.nActions)]
    action.doAction(names.index("press") if "press" in names else 0)


def type_into(root, name, text):
    entry = wait_for('el campo "%s"' % name, lambda: find(root(), name, ENTRIES))
    entry.queryEditableText().setTextContents(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--seed", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="ondrel-a11y-")
    home = os.path.join(work, "home")
    folder = os.path.join(work, "Mi nube")
    os.makedirs(home)
    os.makedirs(folder)
    port, ws_port = free_port(), free_port()
    base = "http://127.0.0.1:%d" % port

    server = subprocess.Popen(
        [args.server, "--port", str(port), "--ws-port", str(ws_port),
         "--data", os.path.join(work, "server"), "--seed", args.seed],
        stdout=subprocess.PIPE, text=True)
    app = None
    try:
        for line in server.stdout:
            if "cuentas" in line:
                break
        env = dict(os.environ)
        env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                    "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1",
                    "QT_QPA_PLATFORM": "xcb"})
        app = subprocess.Popen([args.app], env=env)
        desktop_app = wait_for("el programa en el bus de accesibilidad",
                               lambda: application(app.pid))
        root = lambda: desktop_app
        SCREEN["root"] = desktop_app

        # The login screen; every control reached by its name.
        wait_for("la pantalla de acceso", lambda: find(root(), "Ingresar", BUTTONS))
        toggle = find(root(), "Mostrar u ocultar contraseña")
        if toggle is None:
            fail('el botón del ojo no tiene nombre accesible')
        press(root, "Configuración del servidor")
        type_into(root, "URL del servidor", base)
        type_into(root, "Correo electrónico", DEMO_USER[0])
        type_into(root, "Contraseña", DEMO_USER[1])
        press(root, "Ingresar")

        # The main window: to the sync screen, and a folder through the real chooser.
        press(root, "Sincronización")
        wait_for('"Desconectado"', lambda: find(root(), "Desconectado"))
        press(root, "Seleccionar carpeta")
        dialog_entry = wait_for("el selector de carpetas",
                                lambda: find(root(), "Directory:", ENTRIES))
        dialog_entry.queryEditableText().setTextContents(folder)
        press(root, "Choose")

        wait_for('"Sincronizado"', lambda: find(root(), "Sincronizado"), timeout=120)
        wait_for("la ruta de la carpeta en pantalla", lambda: find(root(), folder))
        for relative in DEMO_FILES:
            path = os.path.join(folder, relative)
            wait_for(relative, lambda: os.path.isfile(path), timeout=30)
        print("a11y: sesión iniciada, carpeta elegida, \"Sincronizado\" y %d archivos de "
              "demostración en %s" % (len(DEMO_FILES), folder))
    finally:
        if app is not None:
            app.terminate()
            try:
                app.wait(timeout=10)
            except subprocess.TimeoutExpired:
                app.kill()
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
