#pragma once

// What assistive technology (AT-SPI, a screen reader) is told about the file browser's
// lists: one list item per row, read out by its name and its lock state, each offering
// the actions of the row by the names its buttons and its context menu show ("Abrir",
// "Renombrar", "Compartir", "Eliminar", "Bloquear", "Dejar de editar"). Doing one does
// what pressing the row's button does.

namespace ondrel {

// Gives every FileListView that interface; the view calls it before it is first asked.
void installFileListAccessibility();

} // namespace ondrel
