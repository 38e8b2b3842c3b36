/*
 * Shows the "Elegir carpetas" dialog as a coroutine and returns the edited selection, or nothing
 * if it is not accepted. A FolderChoiceModel built from the server's folder tree and the current
 * selection feeds a tree of check boxes, and every click edits the model's copy of the selection.
 * The check box for new top-level folders writes into that model too. When the dialog is accepted,
 * the model's choice is copied out and then returned once showDialog finishes.
 */
#include "ui/folder_choice_dialog.h"

#include "ui/dialogs.h"
#include "ui/folder_choice_model.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace ondrel {

QCoro::Task<std::optional<sync::SyncSelection>>
askFolderChoice(QWidget* parent, std::vector<RemoteFolder> tree, sync::SyncSelection current) {
    auto* dialog = new PopupDialog(parent, QStringLiteral("Elegir carpetas"), 480);
    dialog->setObjectName(QStringLiteral("folderChoiceDialog"));
    auto* help = new QLabel(QStringLiteral("Las carpetas marcadas se sincronizan con este equipo. "
                                           "Las demás se quedan solo en el servidor: su copia "
                                           "aquí se quita si no tiene cambios."),
                            dialog);
    help->setWordWrap(true);
    help->setTextFormat(Qt::PlainText);
    auto* model = new FolderChoiceModel(tree, current, dialog);
    auto* view = new QTreeView(dialog);
    view->setObjectName(QStringLiteral("folderTree"));
    view->setAccessibleName(QStringLiteral("Carpetas del servidor"));
    view->setModel(model);
    view->setHeaderHidden(true);
    view->setUniformRowHeights(true);
    view->setMinimumHeight(280);
    view->header()->setStretchLastSection(true);
    auto* newTop =
        new QCheckBox(QStringLiteral("Sincronizar carpetas nuevas de primer nivel"), dialog);
    newTop->setObjectName(QStringLiteral("newTopLevelCheck"));
    newTop->setChecked(current.syncNewTopLevel);
    // New top-level folders can only be toggled while the selection has no "only" list.
    newTop->setEnabled(current.only.isEmpty());
    QObject::connect(newTop, &QCheckBox::toggled, model,
                     [model](bool on) { model->setSyncNewTopLevel(on); });
    for (QWidget* widget : std::initializer_list<QWidget*>{help, view, newTop})
        dialog->content()->addWidget(widget);
    auto* cancel = dialog->addButton(QStringLiteral("Cancelar"), PopupDialog::ButtonStyle::Plain,
                                     QDialog::Rejected);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* ok = dialog->addButton(QStringLiteral("Guardar"), PopupDialog::ButtonStyle::Filled,
                                 QDialog::Accepted);
    ok->setObjectName(QStringLiteral("acceptButton"));
    // Kept in a shared_ptr so the copy taken by the accepted handler outlives the lambda and can
    // still be read after the await.
    auto chosen = std::make_shared<sync::SyncSelection>();
    QObject::connect(dialog, &QDialog::accepted, dialog,
                     [chosen, model] { *chosen = model->choice(); });
    view->setFocus();
    const std::optional<int> result = co_await showDialog(dialog);
    // A dialog closed any other way than Guardar, including a missing result, leaves the selection
    // as it was.
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return *chosen;
}

} // namespace ondrel
