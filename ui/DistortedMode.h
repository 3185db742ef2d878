// The hidden distorted-interface mode: scrambled texts, drifting geometry,
// flickering tints and a see-through overlay of outlines and captions over
// the main window. Switched on only at start, never off.
#pragma once

#include <QList>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <optional>

class QMainWindow;
class QTreeWidget;
class QTreeWidgetItem;

// The arguments searched for the mode's switch ("--mlgfsn-bjs", matched as a
// whole argument): the application's, unless a test set others.
QStringList distortedModeArguments();
void setDistortedModeArguments(const std::optional<QStringList>& arguments);

// Every random draw of the mode comes from one generator: the process-wide
// one, or, once a test seeds it, a private generator with that seed.
void seedDistortedModeRandom(quint64 seed);
// One 32-bit draw scaled to 0..n-1 (n >= 1).
int distortedRandom(int n);

// Switches the window into the mode: appended rules, the overlay, a first
// distortion pass and the two repeating timers. Called once.
void applyGlitchMode(QWidget* window);
// One distortion pass over every widget of the window.
void garbleWidgetTexts(QWidget* window);
// Raises and repaints the overlay and gives a random subset of widgets new
// tints.
void shuffleDevPhases(QWidget* window, QWidget* overlay);

// The scrambled form of a text; a blank text comes back unchanged.
QString garbleText(const QString& text);
// Scrambles every cell of the tree shorter than 120 characters, once each
// (item role 333 marks a scrambled cell), children included.
void garbleTreeTexts(QTreeWidget* tree);
void garbleTreeItemTexts(QTreeWidgetItem* item);

// The distorted rules appended to the window's style sheet, in their order.
QString distortedStyleRules();

// The mock developer display over the whole window: a drifting grid, an
// outline for every visible widget that is not exempt ("secretIgnored"),
// moving bars, the pointer's trail and crosshair, and a caption box. It takes
// no mouse input; it watches the window for resizes and the application for
// pointer events.
class SecretDeveloperOverlay : public QWidget
{
    Q_OBJECT
public:
    explicit SecretDeveloperOverlay(QWidget* window);

    static constexpr int TrailLength = 18;

    qint64 frame() const { return m_frame; }
    void setFrame(qint64 frame) { m_frame = frame; }
    QPoint pointer() const { return m_pointer; }
    void setPointer(const QPoint& pointer) { m_pointer = pointer; }
    const QList<QPoint>& trail() const { return m_trail; }
    QTimer& refreshTimer() { return m_timer; }

    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* m_target = nullptr;
    QTimer m_timer;
    qint64 m_frame = 0;
    QPoint m_pointer;
    QList<QPoint> m_trail;
};
