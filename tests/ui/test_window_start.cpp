// What the window does at start before it is seen: a top-level window's
// fresh backing store is written across turns of the event loop before the
// window paints into it (no turn faults in the whole store, and the window
// then shows exactly what it renders), and the main window is built under
// the application sheet it keeps, so its widgets are not styled twice.
#include "BackingStoreWarmup.h"
#include "Skin.h"
#include "UiFixture.h"

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#endif

namespace {

// Opaque children of their own colours, one that keeps its place whatever
// the window's size and one that follows the window's right half, and a
// see-through label over the window's own background.
class Patchwork : public QWidget
{
public:
    Patchwork()
    {
        QPalette own = palette();
        own.setColor(QPalette::Window, QColor(30, 90, 60));
        setPalette(own);
        setAutoFillBackground(true);
        m_fixed = opaqueChild(QColor(200, 40, 40));
        m_fixed->setGeometry(10, 10, 200, 100);
        m_half = opaqueChild(QColor(40, 40, 200));
        m_label = new QLabel(QStringLiteral("warm before paint"), this);
        m_label->move(20, 140);
        warmBackingStoreBeforePaint(this);
        installEventFilter(this);
    }
    bool painted = false;

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        m_half->setGeometry(width() / 2, 0, width() - width() / 2, height());
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == this && event->type() == QEvent::Paint)
            painted = true;
        return false;
    }

private:
    QWidget* opaqueChild(const QColor& colour)
    {
        auto* child = new QWidget(this);
        QPalette own = child->palette();
        own.setColor(QPalette::Window, colour);
        child->setPalette(own);
        child->setAutoFillBackground(true);
        return child;
    }
    QWidget* m_fixed;
    QWidget* m_half;
    QLabel* m_label;
};

// What the window's store holds where the window was last put on screen.
QImage shownImage(QWidget& window)
{
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

QImage renderedImage(QWidget& window)
{
    return window.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

long threadPageFaults()
{
#ifdef Q_OS_LINUX
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
#else
    return 0;
#endif
}

// The most minor page faults the GUI thread took between two turns of its
// event loop while this lives.
class TurnFaults
{
public:
    TurnFaults()
    {
        m_last = threadPageFaults();
        m_tick.setInterval(0);
        QObject::connect(&m_tick, &QTimer::timeout, [this] { tick(); });
        m_tick.start();
    }
    // Counts the turn under way too.
    long most()
    {
        tick();
        return m_most;
    }

private:
    void tick()
    {
        const long now = threadPageFaults();
        m_most = qMax(m_most, now - m_last);
        m_last = now;
    }
    QTimer m_tick;
    long m_last = 0;
    long m_most = 0;
};

// The application's sheet when the main window gets its first child widget.
class SheetAtFirstWidget : public QObject
{
public:
    bool recorded = false;
    QString sheet;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!recorded && event->type() == QEvent::ChildAdded && qobject_cast<MainWindow*>(watched)
            && static_cast<QChildEvent*>(event)->child()->isWidgetType()) {
            recorded = true;
            sheet = qApp->styleSheet();
        }
        return false;
    }
};

enum class Step { FirstShow, Grow, Shrink, ResizeBeforeFirstPaint, HideBeforeFirstPaint };

} // namespace

Q_DECLARE_METATYPE(Step)

class TestWindowStart : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Fonts, styles and the painter's own first allocations happen once,
        // here, not in a turn the tests measure.
        Patchwork first;
        first.resize(320, 240);
        first.show();
        QTRY_VERIFY_WITH_TIMEOUT(first.painted, 30000);
    }

    // The first paint at a new size used to fault in the whole store in
    // the one turn that painted it.
    void noTurnFaultsInTheWholeStore_data()
    {
        QTest::addColumn<Step>("step");
        QTest::newRow("first show") << Step::FirstShow;
        QTest::newRow("grown") << Step::Grow;
    }
    void noTurnFaultsInTheWholeStore()
    {
#ifndef Q_OS_LINUX
        QSKIP("page faults are counted through getrusage");
#endif
        QFETCH(Step, step);
        const QSize large(2400, 1600);
        Patchwork window;
        if (step == Step::Grow) {
            window.resize(400, 300);
            window.show();
            QTRY_VERIFY_WITH_TIMEOUT(window.painted, 30000);
            window.painted = false;
        }
        TurnFaults faults;
        window.resize(large);
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(window.painted, 30000);
        const long most = faults.most();
        const long storePages = long(large.width()) * large.height() * 4 / 4096;
        QVERIFY2(most < storePages / 3,
                 qPrintable(QStringLiteral("%1 page faults in one turn, the store has %2 pages").arg(most).arg(storePages)));
        QCOMPARE(shownImage(window), renderedImage(window));
    }

    void showsWhatItRenders_data()
    {
        QTest::addColumn<Step>("step");
        QTest::newRow("first show") << Step::FirstShow;
        QTest::newRow("grown") << Step::Grow;
        QTest::newRow("shrunk") << Step::Shrink;
        QTest::newRow("resized before its first paint") << Step::ResizeBeforeFirstPaint;
        QTest::newRow("hidden and shown again before its first paint") << Step::HideBeforeFirstPaint;
    }
    void showsWhatItRenders()
    {
        QFETCH(Step, step);
        Patchwork window;
        window.resize(step == Step::Shrink ? QSize(1400, 900) : QSize(700, 500));
        window.show();
        switch (step) {
        case Step::FirstShow:
            break;
        case Step::Grow:
        case Step::Shrink:
            QTRY_VERIFY_WITH_TIMEOUT(window.painted, 30000);
            window.painted = false;
            window.resize(step == Step::Grow ? QSize(1300, 1000) : QSize(500, 400));
            break;
        case Step::ResizeBeforeFirstPaint:
        case Step::HideBeforeFirstPaint:
            QTRY_VERIFY_WITH_TIMEOUT(window.windowHandle() && window.windowHandle()->isExposed(), 30000);
            if (step == Step::ResizeBeforeFirstPaint) {
                window.resize(900, 640);
            } else {
                window.hide();
                QCoreApplication::processEvents();
                window.show();
            }
            window.painted = false;
            break;
        }
        QTRY_VERIFY_WITH_TIMEOUT(window.painted, 30000);
        QCOMPARE(shownImage(window).size(), window.size());
        QCOMPARE(shownImage(window), renderedImage(window));
    }

    // A sheet set once widgets exist styles every one of them again: the
    // window's widgets used to be built under the sheet the program starts
    // with and then all styled anew when the window set its own.
    void mainWindowIsBuiltUnderTheSheetItKeeps()
    {
        UiFixture fixture;
        applySkinStyleSheet(loadSkin(fixture.settings.skin), false);
        SheetAtFirstWidget seen;
        qApp->installEventFilter(&seen);
        MainWindow& window = fixture.makeWindow();
        qApp->removeEventFilter(&seen);
        QVERIFY(seen.recorded);
        QVERIFY(!qApp->styleSheet().isEmpty());
        QCOMPARE(seen.sheet, qApp->styleSheet());
        QVERIFY(window.findChildren<QWidget*>().size() > 100);
    }
};

QTEST_MAIN(TestWindowStart)
#include "test_window_start.moc"
