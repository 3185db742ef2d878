// Forwards to the skin-aware dialog styling when it is part of the build,
// else a plain fallback.
#include "SettingsStyling.h"

#include <QFileDialog>
#include <QWidget>

#if __has_include("DialogStyle.h")
#include "DialogStyle.h"
// Both functions below test this macro, so they take the skin-aware path together or the fallback
// path together.
#define TAVRIN_HAS_DIALOG_STYLE 1
#endif

void styleSecondaryDialog(QWidget* dialog, const AppSettings& settings)
{
#ifdef TAVRIN_HAS_DIALOG_STYLE
    applyDialogStyle(dialog, settings);
#else
    Q_UNUSED(dialog);
    Q_UNUSED(settings);
#endif
}

void styleFileDialog(QFileDialog* dialog, const AppSettings& settings)
{
#ifdef TAVRIN_HAS_DIALOG_STYLE
    applyFileDialogLabels(dialog, settings);
#else
    Q_UNUSED(settings);
    // The calls below dereference the pointer, so a null dialog ends here.
    if (!dialog)
        return;
    // Comes before the labels because Qt wants this option set ahead of other changes to the
    // dialog; the labels then land on Qt's own widgets.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setLabelText(QFileDialog::LookIn, QStringLiteral("look in"));
    dialog->setLabelText(QFileDialog::FileName, QStringLiteral("name"));
    dialog->setLabelText(QFileDialog::FileType, QStringLiteral("files of type"));
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("open"));
    dialog->setLabelText(QFileDialog::Reject, QStringLiteral("cancel"));
#endif
}
