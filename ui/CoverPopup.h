// The cover popup: a resizable window showing the playing track's cover as
// large as it fits, and the label that holds the full-size picture.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <QRect>

// Remembers its last normal geometry (while visible, neither maximised nor
// minimised), so leaving the maximised state puts back the size and place
// it had before.
class CoverPopupDialog : public QDialog
{
    Q_OBJECT
public:
    explicit CoverPopupDialog(QWidget* parent = nullptr);

    QRect rememberedGeometry() const { return normalGeometryKept; }

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void recordGeometry();

    QRect normalGeometryKept;
    bool restoring = false;
};

// Holds the full-resolution cover and shows a copy scaled into its own size
// less a 6 px margin on each side, aspect kept.
class CoverPopupLabel : public QLabel
{
    Q_OBJECT
public:
    explicit CoverPopupLabel(QWidget* parent = nullptr);

    void setCoverPixmap(const QPixmap& pixmap);
    const QPixmap& coverPixmap() const { return full; }
    void rescale();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QPixmap full;
};
