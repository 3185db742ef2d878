/*
 * Paints a combo box by hand so that a current text too wide for its field is shortened in the
 * middle; the popup list elides its rows the same way.
 */
#include "ElidingComboBox.h"

#include <QAbstractItemView>
#include <QStyleOptionComboBox>
#include <QStylePainter>

ElidingComboBox::ElidingComboBox(QWidget* parent)
    : QComboBox(parent)
{
    // Wide enough for ordinary skin and device names; longer ones elide.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(24);
    view()->setTextElideMode(Qt::ElideMiddle);
}

void ElidingComboBox::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    int room = field.width();
    if (!option.currentIcon.isNull())
        room -= option.iconSize.width() + 4;
    // Just the style option's text is shortened, so currentText() still returns the whole item.
    // qMax() stops the width going below 0 when the icon needs more than the field has.
    option.currentText = option.fontMetrics.elidedText(option.currentText, Qt::ElideMiddle, qMax(0, room));
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}
