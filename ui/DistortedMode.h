// The hidden distorted-interface mode. (Stand-in until that mode lands.)
#pragma once

#include <QString>
#include <QStringList>

class QMainWindow;
class QTreeWidget;

// The arguments searched for the mode's switch; the application's by default.
QStringList distortedModeArguments();
// Switches the window into the distorted mode.
void applyGlitchMode(QMainWindow* window);
QString garbleText(const QString& text);
void garbleTreeTexts(QTreeWidget* tree);
