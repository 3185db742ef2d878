// A label that paints its text on a rounded "chip" when asked to through its
// dynamic properties; the now-playing text uses it over background pictures.
#pragma once

#include <QLabel>

// Properties read on every paint: "chipActive" (bool; off, or an empty text,
// paints a plain label), "chipPadding" (int px, at least 2 when drawn),
// "chipRadius" (int px, negative drawn as 0) and "chipColor" (a colour text;
// an invalid one paints black at alpha 128).
class TextChipLabel : public QLabel
{
    Q_OBJECT
public:
    explicit TextChipLabel(const QString& text = QString(), QWidget* parent = nullptr,
                           Qt::WindowFlags flags = Qt::WindowFlags());

protected:
    void paintEvent(QPaintEvent* event) override;
};
