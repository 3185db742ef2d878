#include <QTest>
class TestLyricAlign : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(TestLyricAlign)
#include "test_lyricalign.moc"
