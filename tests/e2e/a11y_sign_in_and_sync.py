#!/usr/bin/python3
"""A person with a screen reader: signs in to the reference server, opens
"Sincronización", chooses a folder through the real folder chooser and waits for
"Sincronizado"; then in "Archivos" opens a folder, creates one, uploads a file into it
through the real file chooser, renames it, creates a public link for it, gives the
group "Dirección" "Ver" on the new folder, and takes the edit lock of a file, which a
second person in a second program instance sees come and go live; that second person,
who may only see and download "Normativa", tries to rename a file there and is told
the server's refusal. Every control is found by its accessible name over AT-SPI. The
first person opens folders and shares by the rows' own named actions (as a screen
reader offers them), renames with F2 and takes the lock with the row's buttons from the
keyboard; the second opens folders with the mouse.

Starts its own virtual screen (Xvfb); run it inside a session bus (ctest does:
dbus-run-session):
    a11y_sign_in_and_sync.py --app ondrel_cloud_desktop --server ondrel-devserver --seed demo.json

Exit status 77 (reported by ctest as skipped) only when this machine cannot host an X
screen at all; every failure of the program itself is exit status 1.
"""

import argparse
import os
import select
import struct
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# Imported once the virtual screen is up: the accessibility registry that the import
# starts must know the display to send input to.
pyatspi = None

DEMO_USER = ("lucia@ondrel.demo", "lucia-demo-2024")
SECOND_USER = ("javier@ondrel.demo", "javier-demo-2024")
# A file of the demo's read-only folder, and what the server answers a rename of it.
REFUSED_FILE = "horario.txt"
REFUSAL = "No tienes permiso para modificar este archivo"
DEMO_FILES = [
    "Proyectos/Reforma oficina/presupuesto.csv",
    "Proyectos/Reforma oficina/notas de la visita.txt",
    "Proyectos/Catálogo primavera/índice.md",
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


SKIPPED = 77


def x_handshake(display):
    """Opens an X connection the way a client does and returns None when the server
    accepts it, or the reason it could not."""
    host, _, number = display.rpartition(":")
    number = int(number)
    candidates = []
    if host:
        candidates.append((socket.AF_INET, (host, 6000 + number)))
    else:
        candidates.append((socket.AF_UNIX, "\0/tmp/.X11-unix/X%d" % number))
        candidates.append((socket.AF_UNIX, "/tmp/.X11-unix/X%d" % number))
    reasons = []
    for family, address in candidates:
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(5)
                s.connect(address)
                s.sendall(struct.pack("<cxHHHHxx", b"l", 11, 0, 0, 0))
                reply = s.recv(8)
                if reply[:1] == b"\1":
                    return None
                reasons.append("%r: respuesta %r" % (address, reply[:1]))
        except OSError as error:
            reasons.append("%r: %s" % (address, error))
    return "; ".join(reasons)


def start_screen(work):
    """A private Xvfb on a display number it picks itself; tried on local sockets first,
    then on loopback TCP. Returns (process, DISPLAY value) or exits as skipped."""
    attempts = [("local", ["-nolisten", "tcp"]), ("tcp", ["-listen", "tcp"])]
    log_path = os.path.join(work, "xvfb.log")
    for kind, listen in attempts:
        read_end, write_end = os.pipe()
        log = open(log_path, "a")
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "2560x900x24",
             "-noreset"] + listen,
            pass_fds=(write_end,), stdout=log, stderr=log, start_new_session=True)
        os.close(write_end)
        log.close()
        number = b""
        end = time.monotonic() + 30
        while time.monotonic() < end and not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                piece = os.read(read_end, 16)
                if not piece:
                    break
                number += piece
        os.close(read_end)
        if number.strip().isdigit():
            display = (":%s" if kind == "local" else "127.0.0.1:%s") % number.strip().decode()
            reason = None
            for _ in range(20):
                reason = x_handshake(display)
                if reason is None:
                    return xvfb, display
                time.sleep(0.25)
            print("e2e: Xvfb en %s no acepta conexiones (%s)" % (display, reason),
                  file=sys.stderr)
        else:
            print("e2e: Xvfb (%s) no arrancó" % kind, file=sys.stderr)
        stop(xvfb)
    with open(log_path) as log:
        sys.stderr.write(log.read())
    print("e2e: esta máquina no puede abrir una pantalla virtual; prueba omitida",
          file=sys.stderr)
    sys.exit(SKIPPED)


def stop(process):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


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


BUTTONS = ENTRIES = ROWS = ()


def load_atspi(display):
    global pyatspi, BUTTONS, ENTRIES, ROWS
    os.environ["DISPLAY"] = display
    os.environ.pop("XAUTHORITY", None)
    subprocess.run(["dbus-update-activation-environment", "DISPLAY=" + display], check=True)
    import pyatspi as module
    pyatspi = module
    BUTTONS = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX)
    ENTRIES = (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT)
    ROWS = (pyatspi.ROLE_LIST_ITEM,)


def press(root, name):
    button = wait_for('el botón "%s"' % name, lambda: find(root(), name, BUTTONS))
    action = button.queryAction()
    names = [action.getName(i).lower() for i in range(action.nActions)]
    action.doAction(names.index("press") if "press" in names else 0)


def type_into(root, name, text):
    entry = wait_for('el campo "%s"' % name, lambda: find(root(), name, ENTRIES))
    entry.queryEditableText().setTextContents(text)


KEY_RETURN, KEY_LEFT, KEY_RIGHT, KEY_DOWN = 0xFF0D, 0xFF51, 0xFF53, 0xFF54
KEY_ESCAPE, KEY_F2 = 0xFF1B, 0xFFBF


def key(keysym):
    pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)
    time.sleep(0.15)


def click(node, button="b1c"):
    """A click near the start of a control, as a person with a mouse would; the
    keyboard then goes to that window."""
    x, y, _, height = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    pyatspi.Registry.generateMouseEvent(x + 40, y + height // 2, "abs")
    time.sleep(0.2)
    pyatspi.Registry.generateMouseEvent(x + 40, y + height // 2, button)
    time.sleep(0.3)


def listing(root):
    return wait_for("la lista de archivos",
                    lambda: find(root(), "Archivos", (pyatspi.ROLE_LIST,)))


def row(root, name, timeout=60.0):
    return wait_for('la fila "%s"' % name, lambda: find(listing(root), name, ROWS),
                    timeout=timeout)


def row_described(root, name, start, timeout=60.0):
    """Waits until the row reads "{start}…" to a screen reader (lock badge, then size
    or editor)."""
    def probe():
        node = find(listing(root), name, ROWS)
        return node if node is not None and node.description.startswith(start) else None
    return wait_for('la fila "%s" como "%s…"' % (name, start), probe, timeout=timeout)


def row_actions(root, name):
    """The names of the actions a row offers a screen reader."""
    action = row(root, name).queryAction()
    return [action.getName(i) for i in range(action.nActions)]


def do_row_action(root, name, action_name):
    """Does the row's action of that name, as a screen reader's action list does."""
    action = row(root, name).queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if action_name not in names:
        fail('la fila "%s" no ofrece "%s" (ofrece %s)' % (name, action_name, names))
    if not action.doAction(names.index(action_name)):
        fail('"%s" de la fila "%s" no se hizo' % (action_name, name))


def open_folder(root, name, by_mouse=False):
    if by_mouse:
        click(row(root, name))
    else:
        do_row_action(root, name, "Abrir")

    def opened():
        # The breadcrumb ends with the folder, and its row is gone (an empty folder
        # shows no list at all).
        if find(root(), name, (pyatspi.ROLE_PUSH_BUTTON,)) is None:
            return False
        shown = find(root(), "Archivos", (pyatspi.ROLE_LIST,))
        return shown is None or find(shown, name, ROWS) is None
    wait_for('la carpeta "%s" abierta' % name, opened)


def make_current(root, name):
    """The row made current with the keyboard in the list: a right click, whose context
    menu Escape closes (a left click would open a folder)."""
    click(row(root, name), "b3c")
    time.sleep(0.5)
    key(KEY_ESCAPE)


def row_action(root, name, position):
    """The row's action buttons from the keyboard: the row made current, then Right
    arrow to the button at `position` (0 = first) and Return."""
    make_current(root, name)
    for _ in range(8):
        key(KEY_LEFT)
    for _ in range(position + 1):
        key(KEY_RIGHT)
    key(KEY_RETURN)


def labelled(root, predicate, what, timeout=30.0):
    def probe():
        for node in walk(root()):
            try:
                if node.getRole() == pyatspi.ROLE_LABEL and predicate(node.name) and showing(node):
                    return node
            except Exception:
                continue
        return None
    return wait_for(what, probe, timeout=timeout)


def notice(root, text, timeout=30.0):
    """The window's transient message: read out as "Aviso", its text the description."""
    def probe():
        node = find(root(), "Aviso")
        return node if node is not None and node.description == text else None
    return wait_for('el aviso "%s"' % text, probe, timeout=timeout)


def combo(root, description):
    """A combo box reads out its current choice as its name; what it is for is its
    description."""
    def probe():
        for node in walk(root()):
            try:
                if (node.getRole() == pyatspi.ROLE_COMBO_BOX and
                        node.description == description and showing(node)):
                    return node
            except Exception:
                continue
        return None
    return wait_for('la lista "%s"' % description, probe)


def choose_in_combo(root, description, choice):
    """Opens a combo box by mouse and moves down its list with the keyboard (the list is
    a popup window that holds the keyboard while open) until `choice` is chosen."""
    click(combo(root, description))
    key(0xFF50)  # Home
    for _ in range(20):
        key(KEY_RETURN)
        if combo(root, description).name == choice:
            return
        click(combo(root, description))
        key(KEY_DOWN)
    fail('no se pudo elegir "%s" en "%s"' % (choice, description))


def start_app(path, work, label, geometry, display):
    """One program instance with its own home, configuration and runtime folder."""
    home = os.path.join(work, label)
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ)
    env.update({"DISPLAY": display, "HOME": home,
                "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                "XDG_RUNTIME_DIR": runtime,
                # The sign-in stays in memory: the machine's keyring, when there is one, is
                # not this test's and may be locked behind a prompt nobody can answer here.
                "ONDREL_CREDENTIAL_STORE": "memory",
                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1",
                "QT_QPA_PLATFORM": "xcb"})
    app = subprocess.Popen([path, "-geometry", geometry], env=env)

    def on_bus():
        if app.poll() is not None:
            fail("el programa (%s) terminó al empezar (código %d)" % (label, app.returncode))
        return application(app.pid)

    accessible = wait_for("el programa (%s) en el bus de accesibilidad" % label, on_bus)
    return app, (lambda: accessible)


def sign_in(root, base, user):
    wait_for("la pantalla de acceso", lambda: find(root(), "Ingresar", BUTTONS))
    if find(root(), "Mostrar u ocultar contraseña") is None:
        fail('el botón del ojo no tiene nombre accesible')
    press(root, "Configuración del servidor")
    type_into(root, "URL del servidor", base)
    type_into(root, "Correo electrónico", user[0])
    type_into(root, "Contraseña", user[1])
    press(root, "Ingresar")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--seed", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="ondrel-a11y-")
    folder = os.path.join(work, "Mi nube")
    os.makedirs(folder)
    port, ws_port = free_port(), free_port()
    base = "http://127.0.0.1:%d" % port

    screen, display = start_screen(work)
    load_atspi(display)
    server = subprocess.Popen(
        [args.server, "--port", str(port), "--ws-port", str(ws_port),
         "--data", os.path.join(work, "server"), "--seed", args.seed],
        stdout=subprocess.PIPE, text=True)
    app = second = None
    try:
        for line in server.stdout:
            if "cuentas" in line:
                break

        # The login screen; every control reached by its name.
        app, root = start_app(args.app, work, "lucia", "1180x760+0+0", display)
        SCREEN["root"] = root()
        sign_in(root, base, DEMO_USER)

        # The main window: to the sync screen, and a folder through the real chooser.
        press(root, "Sincronización")
        wait_for('"Desconectado"', lambda: find(root(), "Desconectado"))
        press(root, "Seleccionar carpeta")
        dialog_entry = wait_for("el selector de carpetas",
                                lambda: find(root(), "Directorio:", ENTRIES))
        dialog_entry.queryEditableText().setTextContents(folder)
        press(root, "Seleccionar")  # the toolkit's own texts are Spanish too

        wait_for('"Sincronizado"', lambda: find(root(), "Sincronizado"), timeout=120)
        wait_for("la ruta de la carpeta en pantalla", lambda: find(root(), folder))
        for relative in DEMO_FILES:
            path = os.path.join(folder, relative)
            wait_for(relative, lambda: os.path.isfile(path), timeout=30)
        print("e2e: sesión iniciada, carpeta elegida y \"Sincronizado\"")

        # The file browser: into a folder, a new folder in it, and it reaches the server
        # (the listing is read again from there) and the synced folder.
        press(root, "Archivos")
        if row_actions(root, "Proyectos") != ["Abrir", "Renombrar", "Compartir", "Eliminar"]:
            fail('acciones de la carpeta "Proyectos": %s' % row_actions(root, "Proyectos"))
        open_folder(root, "Proyectos")
        row(root, "Reforma oficina")
        press(root, "Nueva carpeta (Ctrl+N)")
        type_into(root, "Nombre de la carpeta", "Entregas")
        press(root, "Crear")
        row(root, "Entregas")
        press(root, "Recargar (F5)")
        row(root, "Entregas")
        wait_for("la carpeta nueva en la carpeta sincronizada",
                 lambda: os.path.isdir(os.path.join(folder, "Proyectos", "Entregas")))
        print("e2e: carpeta abierta y carpeta nueva creada")

        # A file into it through the real file chooser, renamed, and a public link for it.
        open_folder(root, "Entregas")
        source = os.path.join(work, "informe.txt")
        with open(source, "w") as out:
            out.write("Entrega de marzo: planos y presupuesto revisados.\n")
        press(root, "Subir archivo (Ctrl+U)")
        chooser = wait_for("el selector de archivos", lambda: find(root(), "Nombre de fichero:", ENTRIES))
        chooser.queryEditableText().setTextContents(source)
        press(root, "Abrir")
        row(root, "informe.txt")
        make_current(root, "informe.txt")
        key(KEY_F2)
        type_into(root, "Nombre", "informe final.txt")
        press(root, "Guardar")
        row(root, "informe final.txt")
        synced = os.path.join(folder, "Proyectos", "Entregas", "informe final.txt")
        wait_for("el archivo renombrado en la carpeta sincronizada",
                 lambda: os.path.isfile(synced) and open(synced).read().startswith("Entrega"))
        offered = row_actions(root, "informe final.txt")
        if offered != ["Renombrar", "Compartir", "Eliminar", "Abrir", "Bloquear"]:
            fail('acciones de "informe final.txt": %s' % offered)
        do_row_action(root, "informe final.txt", "Compartir")
        press(root, "Crear enlace")
        link = labelled(root, lambda text: "/s/" in text, "el enlace público nuevo")
        if not link.name.startswith(base + "/s/"):
            fail("enlace inesperado: " + link.name)
        press(root, "Cerrar")
        print("e2e: archivo subido, renombrado con F2 y compartido con un enlace público "
              "por la acción de la fila")

        # "Ver" for a group on the new folder.
        press(root, "Proyectos")  # the breadcrumb
        row_action(root, "Entregas", 1)  # Compartir
        wait_for('"Aún no hay accesos configurados."',
                 lambda: find(root(), "Aún no hay accesos configurados."))
        choose_in_combo(root, "Tipo de destinatario", "Grupo")
        choose_in_combo(root, "Destinatario", "Dirección")
        press(root, "Ver")
        press(root, "Agregar permiso")
        labelled(root, lambda text: text == "Dirección", "el permiso del grupo en la lista")
        labelled(root, lambda text: text == "Ver", 'el permiso "Ver" en la lista')
        press(root, "Cerrar")
        print('e2e: "Ver" concedido al grupo Dirección en la carpeta')

        # The edit lock from the row's own buttons (Renombrar, Compartir, Eliminar, Abrir,
        # Bloquear), and a second person in a second instance sees it come and go live.
        open_folder(root, "Reforma oficina")
        document = "notas de la visita.txt"
        row_described(root, document, "Disponible")
        row_action(root, document, 4)
        row_described(root, document, "Editando,")

        second, other = start_app(args.app, work, "javier", "1180x760+1300+0", display)
        SCREEN["root"] = other()
        sign_in(other, base, SECOND_USER)
        press(other, "Archivos")
        open_folder(other, "Proyectos", by_mouse=True)
        open_folder(other, "Reforma oficina", by_mouse=True)
        row_described(other, document, "Bloqueado, Editando: Lucía Fernández")

        SCREEN["root"] = root()
        # "Dejar de editar" takes the place of "Bloquear", among the named actions too.
        offered = row_actions(root, document)
        if "Dejar de editar" not in offered or "Bloquear" in offered:
            fail('acciones de "%s" con el bloqueo tomado: %s' % (document, offered))
        do_row_action(root, document, "Dejar de editar")
        row_described(root, document, "Disponible")
        SCREEN["root"] = other()
        row_described(other, document, "Disponible")
        print("e2e: bloqueo tomado, visto en vivo por la otra persona y liberado")

        # "Normativa" is read-only for the second person: a rename is refused, the
        # server's sentence is read out at the bottom of the window, and the file keeps
        # its name.
        press(other, "Inicio")  # the breadcrumb
        open_folder(other, "Normativa", by_mouse=True)
        row(other, REFUSED_FILE)
        row_action(other, REFUSED_FILE, 0)  # Renombrar
        type_into(other, "Nombre", "horario 2025.txt")
        press(other, "Guardar")
        notice(other, REFUSAL)
        row(other, REFUSED_FILE)
        if find(listing(other), "horario 2025.txt", ROWS) is not None:
            fail("el nombre rechazado aparece en la lista")
        print("e2e: cambio de nombre rechazado en una carpeta de solo lectura, y dicho")
    finally:
        stop(second)
        stop(app)
        stop(server)
        stop(screen)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
