/*
 * Checks how lyric text becomes lines, in three table-driven or direct tests that share no state.
 * Timestamped text goes through parseLrcTimestamps and hasTimedLyrics, which must agree on whether
 * any timed line exists. Single strings go through stripLyricMarkup, and whole untimed lyrics
 * through removeSectionTagLines, whose flags and back references are checked line by line.
 */
#include "LyricText.h"

#include <QTest>

using Times = QList<qint64>;

class TestLyricText : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before lrcTimestamps and then runs that once per row. The expected ends
    // follow one rule: a line ends 80 ms before the next start, or before the duration for the
    // last line. Where nothing later bounds it, it ends 2500 ms after its own start.
    void lrcTimestamps_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<Times>("starts");
        QTest::addColumn<Times>("ends");
        QTest::addColumn<QStringList>("texts");

        // The fraction is read as decimal places, not as a count of milliseconds: .5 is 500 ms, so
        // 62000 + 500 = 62500, while .05 in the next row is 50 ms.
        QTest::newRow("fraction of one digit") << "[01:02.5]la" << qint64(0) << Times{62500} << Times{65000}
                                               << QStringList{"la"};
        QTest::newRow("fraction of two digits") << "[00:01.05]a" << qint64(0) << Times{1050} << Times{3550}
                                                << QStringList{"a"};
        QTest::newRow("one-digit minutes") << "[1:02]b" << qint64(0) << Times{62000} << Times{64500}
                                           << QStringList{"b"};
        QTest::newRow("one-digit seconds do not match") << "[01:2]c" << qint64(0) << Times{} << Times{}
                                                        << QStringList{};
        QTest::newRow("colon before the fraction") << "[01:02:30]d" << qint64(0) << Times{62300} << Times{64800}
                                                   << QStringList{"d"};
        // Each stamp yields its own copy of the text. The first copy ends at 50000 - 80 = 49920,
        // the last at 60000 - 80 = 59920.
        QTest::newRow("two stamps on one line") << "[00:10.00][00:50.00]chorus" << qint64(60000)
                                                << Times{10000, 50000} << Times{49920, 59920}
                                                << QStringList{"chorus", "chorus"};
        // CRLF and a lone CR both break lines. Ends are taken after sorting: "one" ends at 5000 -
        // 80 = 4920 although "two" stands before it in the text.
        QTest::newRow("sorted across lines") << "[00:05]two\r\n[00:01]one\r[00:09]three" << qint64(0)
                                             << Times{1000, 5000, 9000} << Times{4920, 8920, 11500}
                                             << QStringList{"one", "two", "three"};
        // A duration of 9000 lies before the start, so it is ignored and the end is 10000 + 2500.
        QTest::newRow("last line past the duration") << "[00:10]x" << qint64(9000) << Times{10000} << Times{12500}
                                                     << QStringList{"x"};
        // The next start is not later than x's own, so x gets the 2500 ms length; y, the last,
        // ends at 20000 - 80. Text order is kept between equal starts.
        QTest::newRow("equal starts") << "[00:10]x\n[00:10]y" << qint64(20000) << Times{10000, 10000}
                                      << Times{12500, 19920} << QStringList{"x", "y"};
        QTest::newRow("markup-only line adds nothing") << "[00:10]<br>\n[00:12]ok" << qint64(0) << Times{12000}
                                                       << Times{14500} << QStringList{"ok"};
        QTest::newRow("only markup lines") << "[00:10]<br>\n[00:11] [x]" << qint64(0) << Times{} << Times{}
                                           << QStringList{};
        QTest::newRow("untimed text") << "just words\nmore" << qint64(0) << Times{} << Times{} << QStringList{};
        // Lines closer than 80 ms used to end before they began.
        QTest::newRow("lines 50 ms apart") << "[00:01.00]a\n[00:01.05]b\n[00:01.06]c" << qint64(5000)
                                           << Times{1000, 1050, 1060} << Times{1050, 1060, 4920}
                                           << QStringList{"a", "b", "c"};
        // Here 1080 - 80 would equal the start and leave an empty line, so the end moves up to the
        // next start itself.
        QTest::newRow("lines exactly 80 ms apart") << "[00:01.00]a\n[00:01.08]b" << qint64(0)
                                                   << Times{1000, 1080} << Times{1080, 3580}
                                                   << QStringList{"a", "b"};
        QTest::newRow("dashes and tags stripped") << QString::fromUtf8("[00:02] <i>x\xe2\x80\x94y</i>  z ")
                                                  << qint64(0) << Times{2000} << Times{4500}
                                                  << QStringList{"x-y z"};
    }

    void lrcTimestamps()
    {
        QFETCH(QString, text);
        QFETCH(qint64, duration);
        QFETCH(Times, starts);
        QFETCH(Times, ends);
        QFETCH(QStringList, texts);
        const QList<LyricLine> lines = parseLrcTimestamps(text, duration);
        Times gotStarts, gotEnds;
        QStringList gotTexts;
        for (const LyricLine& line : lines) {
            gotStarts << line.startMs;
            gotEnds << line.endMs;
            gotTexts << line.text;
            QCOMPARE(line.confidence, 1.0);
            // A failed check returns from the test at once, so a bad interval is reported before
            // the list comparisons below.
            QVERIFY2(line.startMs < line.endMs, "a line must end after it starts");
        }
        QCOMPARE(gotStarts, starts);
        QCOMPARE(gotEnds, ends);
        QCOMPARE(gotTexts, texts);
        // Blank space around the text must not change the answer, and stamps with only markup
        // behind them count as untimed.
        QCOMPARE(hasTimedLyrics(QStringLiteral("  ") + text + QStringLiteral("\n"), duration), !starts.isEmpty());
    }

    void stripMarkup_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("bracketed parts") << "[Verse 1] hello [x]world" << "hello world";
        QTest::newRow("angle tags") << "<b>bold</b> <br/>" << "bold";
        QTest::newRow("en dash") << QString::fromUtf8("a \xe2\x80\x93 b") << "a - b";
        QTest::newRow("blanks") << "  a \t\n b  " << "a b";
        // With no closing bracket there is no tag to remove.
        QTest::newRow("lone angle bracket kept") << "a < b" << "a < b";
    }

    void stripMarkup()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(stripLyricMarkup(text), expected);
    }

    void sectionTagsAndBlanks()
    {
        // Six lines survive. "[x]" counts as a section tag just as "[Chorus]" does, while "<br>"
        // strips to nothing.
        const QString text = QStringLiteral("\n[Intro]\n\nFirst line\n[Chorus]\nHello there\n\n\nhello THERE\n"
                                            "<br>\n(echo)\n{aside}\n[x]\nLast");
        const QList<LyricTextLine> lines = removeSectionTagLines(text);
        // Must precede the indexing below: on a mismatch the test returns before reading past the
        // end.
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0].text, QStringLiteral("First line"));
        // Blank lines and tags ahead of the first kept line set no flags on it.
        QVERIFY(!lines[0].afterBlankLine && !lines[0].afterSectionTag);
        QCOMPARE(lines[0].repeatOf, -1);
        QVERIFY(lines[1].afterSectionTag && !lines[1].afterBlankLine);
        QCOMPARE(lines[1].repeatOf, -1);
        QCOMPARE(lines[2].text, QStringLiteral("hello THERE"));
        QVERIFY(lines[2].afterBlankLine && !lines[2].afterSectionTag);
        // The index refers to the returned list, not to the source lines, and the match ignores
        // case: "hello THERE" repeats lines[1], "Hello there".
        QCOMPARE(lines[2].repeatOf, 1);
        // a markup-only line is skipped without clearing or setting flags
        QVERIFY(lines[3].parenthetical && !lines[3].afterBlankLine);
        QVERIFY(lines[4].parenthetical);
        QVERIFY(lines[5].afterSectionTag && !lines[5].parenthetical);
        QVERIFY(removeSectionTagLines(QStringLiteral("[Chorus]\n<br>\n[x]")).isEmpty());
    }
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestLyricText)
#include "test_lyrictext.moc"
