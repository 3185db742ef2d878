// The rounded chip behind a label's text.
#include "TextChipLabel.h"

#include <QPainter>
#include <QPaintEvent>

// Paints a label's text centred and word-wrapped on a rounded, coloured box when a property asks
// for it, and otherwise leaves the painting to QLabel. The text is measured first and placed
// within the contents. The box is then grown from the text's rect by the padding, and the text is
// drawn over it.
TextChipLabel::TextChipLabel(const QString& text, QWidget* parent, Qt::WindowFlags flags)
    : QLabel(text, parent, flags)
{
}

void TextChipLabel::paintEvent(QPaintEvent* event)
{
    if (!property("chipActive").toBool() || text().isEmpty()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect contents = contentsRect();
    const QFontMetrics metrics(font());
    const int flags = Qt::AlignCenter | Qt::TextWordWrap;

    QRect bound = metrics.boundingRect(QRect(0, 0, qMax(1, contents.width()), qMax(1, contents.height())), flags, text());
    // Text taller than the contents is measured again with ample height to get its full wrapped
    // size.
    if (bound.height() > contents.height())
        bound = metrics.boundingRect(QRect(0, 0, qMax(1, contents.width()), 10000), flags, text());
    bound.setWidth(qMin(contents.width(), qMax(bound.width(), metrics.horizontalAdvance(text()))));
    bound.setHeight(qMax(metrics.height(), bound.height()));

    const int left = contents.left() + (contents.width() - bound.width()) / 2;
    const int dy = (contents.height() - bound.height()) / 2;
    // Text 60 high in contents 40 high gives dy = -10, so it starts at the top and its beginning
    // stays visible.
    const int top = dy >= 1 ? contents.top() + dy : contents.top();
    bound.moveTo(left, top);

    const int pad = qMax(property("chipPadding").toInt(), 2);
    // Cut to the widget, so wide padding cannot push the rounded corners out of sight.
    const QRect chip = bound.adjusted(-pad, -pad, pad, pad).intersected(rect());
    QColor color(property("chipColor").toString());
    if (!color.isValid())
        color = QColor(0, 0, 0, 128);
    const qreal radius = qMax(property("chipRadius").toInt(), 0);

    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(chip, radius, radius);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(bound, flags, text());
}
