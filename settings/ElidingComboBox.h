// A combo box whose width does not follow its longest item: a stored name of
// any length keeps the dialog within its screen, shown elided in the middle
// (the item keeps its whole text, which is what is saved).
#pragma once

#include <QComboBox>

class ElidingComboBox : public QComboBox
{
public:
    explicit ElidingComboBox(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
