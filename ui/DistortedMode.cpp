// Stand-in for the distorted-interface mode: the switch is read, nothing
// happens yet.
#include "DistortedMode.h"

#include <QCoreApplication>

QStringList distortedModeArguments() { return QCoreApplication::arguments(); }

void applyGlitchMode(QMainWindow* window) { Q_UNUSED(window); }

QString garbleText(const QString& text) { return text; }

void garbleTreeTexts(QTreeWidget* tree) { Q_UNUSED(tree); }
