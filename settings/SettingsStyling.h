#pragma once

// Styling of the dialog's own secondary dialogs (file dialogs, the DSP
// dialog, the skin creator). The skin-aware styling lives beside this file
// once it is built; until then the dialogs get plain, non-native file dialogs
// with lower-case labels, so they look and behave alike on every system.

#include "AppSettings.h"

class QFileDialog;
class QWidget;

void styleSecondaryDialog(QWidget* dialog, const AppSettings& settings);
void styleFileDialog(QFileDialog* dialog, const AppSettings& settings);
