// The window's Last.fm calls: a started track is announced and a scrobble
// goes out over the window's network manager with the running session key.
#include "UiFixture.h"

#include "Lastfm.h"
#include "LoopbackHttpServer.h"

#include <QDateTime>
#include <QtTest>

namespace {

// Decodes a body such as "a=b&c=d" into a map. Each pair is cut at its first '=', and a repeated
// key keeps its last value. Percent-decoding leaves a '+' alone, so "session 1" matches only if
// its space was sent as %20.
QMap<QString, QString> formFields(const QByteArray& body)
{
    QMap<QString, QString> fields;
    for (const QByteArray& pair : body.split('&')) {
        const int eq = int(pair.indexOf('='));
        fields.insert(QString::fromUtf8(QByteArray::fromPercentEncoding(pair.left(eq))),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(eq + 1))));
    }
    return fields;
}

} // namespace

class TestMainWindowOnline : public QObject
{
    Q_OBJECT

private slots:
    void announcesAndScrobbles()
    {
        LoopbackHttpServer lastfm;
        lastfm.setBody(QStringLiteral("/2.0/"), "{}", "application/json");
        setLastfmApiEndpoint(QUrl(lastfm.url(QStringLiteral("/2.0/"))));

        // With 31000 as the track's length in ms, 90 % is 27900, so the seek to 28000 below lands
        // just past the mark.
        UiFixture fixture(1, 1, 31000);
        fixture.settings.sessionKey = QStringLiteral("session 1");
        MainWindow& window = fixture.makeWindow();
        fixture.scan();
        const Track* track = MainWindowTestAccess::scanner(window).trackAt(0);
        QVERIFY(track);

        fixture.engine().playNow(*track);
        QVERIFY(lastfm.waitForRequests(1));
        QMap<QString, QString> sent = formFields(lastfm.requests().first().body);
        QCOMPARE(sent.value("method"), QStringLiteral("track.updateNowPlaying"));
        QCOMPARE(sent.value("track"), track->title);
        QCOMPARE(sent.value("artist"), QStringLiteral("artist 1"));
        QCOMPARE(sent.value("sk"), QStringLiteral("session 1"));

        // Past 90 %: one scrobble, however often the position moves on.
        QTRY_COMPARE(fixture.engine().state(), PlaybackEngine::Playing);
        fixture.engine().seek(28000);
        QVERIFY(lastfm.waitForRequests(2));
        sent = formFields(lastfm.requests().at(1).body);
        QCOMPARE(sent.value("method"), QStringLiteral("track.scrobble"));
        // The scrobble's timestamp lies a whole track length before the moment it was sent: adding
        // 31000 / 1000 = 31 s must give about now, with 2 s of slack for a slow run.
        const qint64 started = sent.value("timestamp").toLongLong() + track->durationMs / 1000;
        QVERIFY(qAbs(started - QDateTime::currentSecsSinceEpoch()) <= 2);
        // Moves on within the same play. A second scrobble caused here would show up in the
        // request count at the end.
        fixture.engine().seek(29000);
        fixture.engine().stop();

        // Logged out: nothing more.
        fixture.settings.sessionKey.clear();
        fixture.engine().playNow(*track);
        QTRY_COMPARE(fixture.engine().state(), PlaybackEngine::Playing);
        fixture.engine().seek(29000);
        // An unwanted request would arrive through the event loop, so it gets 100 ms to do so
        // before the count is taken.
        QTest::qWait(100);
        QCOMPARE(lastfm.requestCount(), 2);
        fixture.engine().stop();
    }
};

QTEST_MAIN(TestMainWindowOnline)
#include "test_mainwindow_online.moc"
