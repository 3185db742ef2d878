// The window's list widgets: stock item views with exact wheel stepping, the
// system's drag payloads and a placeholder text. (Stand-in: constructors and
// the placeholder only, until the views land.)
#pragma once

#include <QListWidget>
#include <QScrollArea>
#include <QSlider>
#include <QTreeWidget>

class PlaylistTrackTreeWidget : public QTreeWidget
{
    Q_OBJECT
public:
    explicit PlaylistTrackTreeWidget(QWidget* parent = nullptr);
    void setPlaceholderText(const QString& text);
    QString placeholderText() const { return m_placeholder; }

private:
    QString m_placeholder;
};

class PlaylistAlbumListWidget : public QListWidget
{
    Q_OBJECT
public:
    explicit PlaylistAlbumListWidget(QWidget* parent = nullptr);
};

class QueueTreeWidget : public QTreeWidget
{
    Q_OBJECT
public:
    explicit QueueTreeWidget(QWidget* parent = nullptr);
};

class ExactScrollArea : public QScrollArea
{
    Q_OBJECT
public:
    explicit ExactScrollArea(QWidget* parent = nullptr);
};

class ClickSlider : public QSlider
{
    Q_OBJECT
public:
    ClickSlider(Qt::Orientation orientation, QWidget* parent = nullptr);
};
