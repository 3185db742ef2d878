// Stand-in for the window's list widgets: constructors and the placeholder.
#include "ListWidgets.h"

PlaylistTrackTreeWidget::PlaylistTrackTreeWidget(QWidget* parent) : QTreeWidget(parent) {}

void PlaylistTrackTreeWidget::setPlaceholderText(const QString& text)
{
    if (text == m_placeholder)
        return;
    m_placeholder = text;
    viewport()->update();
}

PlaylistAlbumListWidget::PlaylistAlbumListWidget(QWidget* parent) : QListWidget(parent) {}

QueueTreeWidget::QueueTreeWidget(QWidget* parent) : QTreeWidget(parent) {}

ExactScrollArea::ExactScrollArea(QWidget* parent) : QScrollArea(parent) {}

ClickSlider::ClickSlider(Qt::Orientation orientation, QWidget* parent) : QSlider(orientation, parent) {}
