// The settings dialog opened and closed over a window on a 3840 x 2160
// screen: with a background picture of that size the window's thread is
// held hardly longer than without one, since the picture is read once for
// every window that shows it and fitted only to what is shown.
#include "../settings/SettingsTestSupport.h"
#include "UiFixture.h"

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>
#include <QScreen>
#include <QtTest>

#include <algorithm>
#include <ctime>

namespace {

qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The longest time the thread spends away from its event loop, in its own
// processor time: from the loop's waking (or the start) to its next wait
// (or the stop), in whichever loop runs, a dialog's included. Work that
// sends events on the spot (a style sheet set, a dialog shown) counts whole.
class LoopTurnWatch
{
public:
    LoopTurnWatch()
    {
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        m_connections << QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [this] {
            note();
            m_waiting = true;
        }) << QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [this] {
            // A look at the queue that does not wait (processEvents from
            // within some work) is part of the stretch that runs.
            if (m_waiting)
                m_awakeNs = threadCpuNs();
            m_waiting = false;
        });
        m_awakeNs = threadCpuNs();
    }
    ~LoopTurnWatch()
    {
        for (const QMetaObject::Connection& connection : std::as_const(m_connections))
            QObject::disconnect(connection);
    }
    double longestMs()
    {
        note();
        return m_longestNs / 1e6;
    }

private:
    void note()
    {
        const qint64 now = threadCpuNs();
        m_longestNs = qMax(m_longestNs, now - m_awakeNs);
        m_awakeNs = now;
    }
    QList<QMetaObject::Connection> m_connections;
    qint64 m_awakeNs = 0;
    qint64 m_longestNs = 0;
    bool m_waiting = false;
};

// A photo-like picture: a gradient under soft discs.
bool writePicture(const QString& path, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, QColor(30, 80, 160));
    gradient.setColorAt(1, QColor(200, 120, 40));
    painter.fillRect(image.rect(), gradient);
    QRandomGenerator random(5);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 60; ++i) {
        painter.setBrush(QColor::fromHsv(random.bounded(360), 150, 200, 120));
        const int r = 40 + random.bounded(400);
        painter.drawEllipse(QPoint(random.bounded(size.width()), random.bounded(size.height())), r, r);
    }
    painter.end();
    return image.save(path);
}

QString roundsText(const QList<double>& rounds)
{
    QStringList texts;
    for (const double ms : rounds)
        texts << QString::number(ms, 'f', 0);
    return texts.join(QStringLiteral(" "));
}

} // namespace

class TestSettingsBackgroundCost : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        keepReleaseNotesLocal();
        QVERIFY(QGuiApplication::primaryScreen());
        QCOMPARE(QGuiApplication::primaryScreen()->size(), QSize(3840, 2160));
    }

    void openAndCloseCostLittleMoreOverAPicture()
    {
        UiFixture f(1, 1, 500);
        const QString picture = QDir(f.musicDir()).filePath(QStringLiteral("wall.jpg"));
        QVERIFY(writePicture(picture, QSize(3840, 2160)));
        MainWindow& w = f.makeWindow();
        w.setGeometry(QGuiApplication::primaryScreen()->availableGeometry());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        // The settings opened from the window and closed again after the
        // dialog has been drawn: the longest turn of the window's thread
        // from the click until the window is back, in its own processor
        // time.
        ModalAnswerer robot([](QWidget* modal) {
            if (auto* dialog = qobject_cast<SettingsDialog*>(modal))
                QTimer::singleShot(300, dialog, [dialog] { findButton(dialog, QStringLiteral("cancel"))->click(); });
        });
        auto openAndClose = [&] {
            LoopTurnWatch turns;
            findButton(&w, QStringLiteral("settings"))->click();
            QCoreApplication::processEvents();
            return turns.longestMs();
        };
        auto useBackground = [&](const QString& path) {
            f.settings.backgroundImage = path;
            MainWindowTestAccess::applyAppearance(w);
            QTest::qWait(50);
        };

        // Once each way first: what a first opening sets up is not counted.
        openAndClose();
        useBackground(picture);
        openAndClose();
        useBackground(QString());

        // Rounds of each, alternating; the least disturbed round of each
        // counts, as a sanitizer's recycling of freed memory, or another
        // program on the machine, lands on some rounds and only ever adds.
        // On a busy machine five rounds may not reach either floor (a
        // processor shared with another thread runs slower, in the thread's
        // own time too), so rounds go on, up to fifteen, while the floors
        // are still apart: a picture fitted again on each opening costs
        // every round with it the same, and no number of rounds hides that.
        QList<double> withouts;
        QList<double> withs;
        double without = 0;
        double with = 0;
        for (int round = 0; round < 15; ++round) {
            withouts << openAndClose();
            useBackground(picture);
            withs << openAndClose();
            useBackground(QString());
            without = *std::min_element(withouts.cbegin(), withouts.cend());
            with = *std::min_element(withs.cbegin(), withs.cend());
            if (round >= 4 && with - without <= 100)
                break;
        }
        qInfo("rounds without: %s; with: %s", qPrintable(roundsText(withouts)), qPrintable(roundsText(withs)));
        qInfo("longest turn opening and closing the settings: %.0f ms without a picture, %.0f ms over a 3840x2160 "
              "one",
              without, with);
        QVERIFY2(with - without <= 100, qPrintable(QStringLiteral("%1 ms against %2 ms").arg(with).arg(without)));
    }
};

QTEST_MAIN(TestSettingsBackgroundCost)
#include "test_settings_background_cost.moc"
