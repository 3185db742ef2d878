// The window background: puts the configured picture behind a widget.
#include "MainWindow.h"

#include "BackgroundFilters.h"

void MainWindow::applyBackgroundTo(QWidget* widget)
{
    if (!widget)
        return;
    const QString path = settings ? settings->backgroundImage : QString();
    const bool usable = isUsableBackgroundImage(path);
    widget->setProperty("gpuAnimatedBackground", settings && settings->gpuAnimatedBackground);
    installBackgroundFilter(widget, usable ? path : QString(), settings ? settings->fillBackground : true);
}
