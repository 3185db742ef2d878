/*
 * Checks the parsing beneath the console: splitting a line into words, matching keywords, reading
 * switches and numbers, and turning a track selection into positions. Most checks are tables: a
 * slot ending in _data fills the rows, and Qt Test runs the slot of the same name once per row,
 * fetching columns by name. Output variables are usually preset to a value the right answer cannot
 * have, so a parser that fails to write, or writes on failure, is noticed. Slots share no members;
 * the one process-wide setting touched, the numeric locale, is set to "C" again by the test that
 * changes it.
 */
#include "CommandLexer.h"
#include "TrackSelection.h"

#include <QTest>

#include <clocale>

// Makes the enum known to Qt's meta-type system, so that it can be a column in lexer_data.
Q_DECLARE_METATYPE(BackslashRule)

class TestConsoleLanguage : public QObject
{
    Q_OBJECT

private slots:
    // The rule is a column instead of following the platform, so both ways of reading a backslash
    // are tested on every system.
    void lexer_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<BackslashRule>("rule");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("words");
        const auto unix = BackslashRule::EscapesNextByte;
        const auto win = BackslashRule::EscapesBlanksAndQuotes;

        // Blanks separate words but make none themselves, so the list is empty and still counts as
        // a success.
        QTest::newRow("blanks only") << QByteArray(" \t\r\n\v\f ") << unix << true << QStringList();
        QTest::newRow("plain words") << QByteArray("  play  3\t1,2 ") << unix << true
                                     << QStringList{"play", "3", "1,2"};
        QTest::newRow("double quoted blank") << QByteArray("find \"road trip\"") << unix << true
                                             << QStringList{"find", "road trip"};
        QTest::newRow("single quoted") << QByteArray("find 'a \"b\" c'") << unix << true
                                       << QStringList{"find", "a \"b\" c"};
        QTest::newRow("escaped blank") << QByteArray("folders add a\\ b") << unix << true
                                       << QStringList{"folders", "add", "a b"};
        QTest::newRow("escaped quote in quotes") << QByteArray("x \"say \\\"hi\\\"\"") << unix << true
                                                 << QStringList{"x", "say \"hi\""};
        // A closing quote ends the word even without a blank after it. A Unix shell would join the
        // two parts into abcd.
        QTest::newRow("closing quote starts next word") << QByteArray("\"ab\"cd") << unix << true
                                                        << QStringList{"ab", "cd"};
        // A quote opens a quoted word only at the word's start; otherwise this line would count as
        // unterminated.
        QTest::newRow("apostrophe inside word") << QByteArray("don't stop") << unix << true
                                                << QStringList{"don't", "stop"};
        // Quotes make a word even with nothing between them, unlike the blank line above, which
        // gives none.
        QTest::newRow("empty quoted word") << QByteArray("\"\"") << unix << true << QStringList{""};
        // With no byte left to escape, the backslash stands for itself.
        QTest::newRow("trailing backslash") << QByteArray("a\\") << unix << true << QStringList{"a\\"};
        // The word play was already complete, but a failed line gives no words at all.
        QTest::newRow("unterminated") << QByteArray("play \"abc") << unix << false << QStringList();
        // The backslash escapes the second quote, so the word never closes. Escapes therefore work
        // inside single quotes too, unlike in a Unix shell.
        QTest::newRow("unterminated after escape") << QByteArray("'a\\'") << unix << false << QStringList();
        // Bytes above 0x7f are negative chars; they must be ordinary word
        // characters, never blanks.
        QTest::newRow("utf-8 words") << QByteArray("find \xc3\xa9t\xc3\xa9 \xe2\x80\x83x") << unix << true
                                     << QStringList{"find", QString::fromUtf8("\xc3\xa9t\xc3\xa9"),
                                                    QString::fromUtf8("\xe2\x80\x83x")};
        QTest::newRow("long word") << QByteArray(1000, 'w') << unix << true
                                   << QStringList{QString(1000, QLatin1Char('w'))};
        // Each backslash is dropped and the byte after it kept, so \M becomes M and \R becomes R.
        QTest::newRow("unix eats path separators") << QByteArray("folders add C:\\Music\\Rock") << unix << true
                                                   << QStringList{"folders", "add", "C:MusicRock"};
        QTest::newRow("windows keeps path separators") << QByteArray("folders add C:\\Music\\Rock") << win << true
                                                       << QStringList{"folders", "add", "C:\\Music\\Rock"};
        // The second backslash is neither a blank nor a quote, so the first does not escape it and
        // both stay.
        QTest::newRow("windows unc path") << QByteArray("\\\\server\\share") << win << true
                                          << QStringList{"\\\\server\\share"};
        // Both cases in one word: the backslash before M stays, while the one before the blank
        // goes and keeps the word from splitting there.
        QTest::newRow("windows escaped blank") << QByteArray("C:\\My\\ Music") << win << true
                                               << QStringList{"C:\\My Music"};
        QTest::newRow("windows quoted path") << QByteArray("\"C:\\My Music\\a\"") << win << true
                                             << QStringList{"C:\\My Music\\a"};
    }

    void lexer()
    {
        QFETCH(QByteArray, line);
        QFETCH(BackslashRule, rule);
        QFETCH(bool, ok);
        QFETCH(QStringList, words);
        TokenList list = tokenizeCommandLine(line.constData(), rule);
        QCOMPARE(list.ok, ok);
        QStringList got;
        for (int i = 0; i < list.count; ++i)
            got.append(QString::fromUtf8(list.words[i]));
        QCOMPARE(got, words);
        // The words were copied into QStrings above, so the list can be freed before the last
        // checks. Freeing also sets ok to true, which the unterminated rows prove, as they arrive
        // here with false.
        freeTokenList(list);
        QCOMPARE(list.count, 0);
        QVERIFY(list.words == nullptr);
        QVERIFY(list.ok);
    }

    void keywords_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<QString>("alternatives");
        QTest::addColumn<bool>("matches");
        QTest::newRow("exact") << "h" << "help|h|?" << true;
        QTest::newRow("case") << "HeLp" << "help|h|?" << true;
        QTest::newRow("last") << "?" << "help|h|?" << true;
        // A word must equal a whole alternative between the bars; neither a shorter nor a longer
        // one will do.
        QTest::newRow("prefix") << "hel" << "help|h|?" << false;
        QTest::newRow("longer") << "helps" << "help|h|?" << false;
        QTest::newRow("empty word") << "" << "help|h|?" << false;
        // Only ASCII letters are folded: the capital and small e with acute differ in their second
        // UTF-8 byte and do not match.
        QTest::newRow("non-ascii case stays") << QString::fromUtf8("\xc3\x89") << QString::fromUtf8("\xc3\xa9") << false;
    }

    void keywords()
    {
        QFETCH(QString, word);
        QFETCH(QString, alternatives);
        QFETCH(bool, matches);
        QCOMPARE(matchesKeyword(word, alternatives.toUtf8().constData()), matches);
        // The cast picks the char pointer overload; the check above passes a QString. Null on
        // either side is simply no match.
        QVERIFY(!matchesKeyword(static_cast<const char*>(nullptr), "a"));
        QVERIFY(!matchesKeyword("a", nullptr));
    }

    void values()
    {
        bool flag = false;
        for (const char* word : {"1", "ON", "yes", "True", "y", "Enabled", "enable"}) {
            // Set to the opposite of the expected value, so a parser that returns true without
            // writing the flag fails.
            flag = false;
            QVERIFY2(parseBoolWord(word, &flag) && flag, word);
        }
        for (const char* word : {"0", "off", "NO", "false", "n", "disabled", "Disable"}) {
            flag = true;
            QVERIFY2(parseBoolWord(word, &flag) && !flag, word);
        }
        // An unknown or empty word must leave the flag as it was, so it is still true after both
        // calls.
        flag = true;
        QVERIFY(!parseBoolWord("maybe", &flag));
        QVERIFY(!parseBoolWord("", &flag));
        QVERIFY(flag);
        QCOMPARE(QString(onOffName(true)), QString("on"));
        QCOMPARE(QString(onOffName(false)), QString("off"));
    }

    // The rows assume the bounds of -1000 to 1000 that integers passes. In failing rows the value
    // column is not used.
    void integers_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("value");
        QTest::newRow("plain") << QByteArray("42") << true << 42;
        QTest::newRow("signs and blanks") << QByteArray("  -7") << true << -7;
        QTest::newRow("plus") << QByteArray("+8") << true << 8;
        QTest::newRow("empty is no number") << QByteArray("") << false << 0;
        QTest::newRow("blank is no number") << QByteArray("  ") << false << 0;
        QTest::newRow("sign alone") << QByteArray("-") << false << 0;
        QTest::newRow("trailing text") << QByteArray("7x") << false << 0;
        // Blanks are accepted before a number but not after it.
        QTest::newRow("trailing blank") << QByteArray("7 ") << false << 0;
        QTest::newRow("double sign") << QByteArray("+-7") << false << 0;
        // This is 2^32 + 1. Cut to 32 bits it would be 1 and within bounds, so the range has to be
        // tested before narrowing.
        QTest::newRow("wraps to 1 in 32 bits") << QByteArray("4294967297") << false << 0;
        QTest::newRow("beyond 64 bits") << QByteArray("99999999999999999999999") << false << 0;
        QTest::newRow("above max") << QByteArray("1001") << false << 0;
        QTest::newRow("below min") << QByteArray("-1001") << false << 0;
    }

    void integers()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(int, value);
        // Lies outside the bounds, so it cannot be a parsed result; finding it afterwards shows
        // that a failure wrote nothing.
        int out = 12345;
        QCOMPARE(parseBoundedInt(text.constData(), -1000, 1000, &out), ok);
        QCOMPARE(out, ok ? value : 12345);
    }

    void reals_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<double>("value");
        QTest::newRow("point") << QByteArray("0.5") << true << 0.5;
        QTest::newRow("exponent") << QByteArray("1e1") << true << 10.0;
        // The bounds themselves are accepted: this is exactly the lower limit passed in reals.
        QTest::newRow("negative bound") << QByteArray("-24") << true << -24.0;
        QTest::newRow("plus") << QByteArray("+1.5") << true << 1.5;
        QTest::newRow("leading blank") << QByteArray(" .25") << true << 0.25;
        QTest::newRow("comma") << QByteArray("0,5") << false << 0.0;
        QTest::newRow("empty") << QByteArray("") << false << 0.0;
        QTest::newRow("inf") << QByteArray("inf") << false << 0.0;
        // NaN compares false with both bounds, so a test for "below min or above max" alone would
        // let it through.
        QTest::newRow("nan") << QByteArray("nan") << false << 0.0;
        QTest::newRow("above") << QByteArray("24.5") << false << 0.0;
        QTest::newRow("trailing") << QByteArray("1.5db") << false << 0.0;
    }

    void reals()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(double, value);
        double out = 99.0;
        QCOMPARE(parseBoundedDouble(text.constData(), -24.0, 24.0, &out), ok);
        QCOMPARE(out, ok ? value : 99.0);
    }

    // A process locale with a decimal comma must not change what is typed.
    void realsIgnoreLocale()
    {
        const char* comma = nullptr;
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
            // A successful call has already switched the process to that locale. A null result
            // means the locale is not installed and changes nothing, so the skip below has nothing
            // to undo.
            if (std::setlocale(LC_NUMERIC, name)) {
                comma = name;
                break;
            }
        }
        if (!comma)
            QSKIP("no locale with a decimal comma installed");
        double out = 0.0;
        const bool ok = parseBoundedDouble("0.5", 0.0, 1.0, &out);
        // Put back before the checks, because a failing QVERIFY returns at once and would leave
        // the decimal comma in force for later tests.
        std::setlocale(LC_NUMERIC, "C");
        QVERIFY(ok);
        QCOMPARE(out, 0.5);
    }

    // Item numbers are typed from 1 and returned from 0, so "3" gives 2. A bad number gives -1 and
    // sets ok to false.
    void itemNumbers()
    {
        bool ok = false;
        QCOMPARE(parseItemNumber("3", &ok), 2);
        QVERIFY(ok);
        // The last two test overflow: one would wrap to 1 in 32 bits, the other is one more than
        // the largest int.
        for (const char* text : {"0", "-2", "", "x", "1.5", "4294967297", "2147483648"}) {
            ok = true;
            QCOMPARE(parseItemNumber(QString::fromLatin1(text), &ok), -1);
            QVERIFY2(!ok, text);
        }
        // The largest int is still accepted, as taking 1 away cannot overflow.
        QCOMPARE(parseItemNumber("2147483647", &ok), 2147483646);
    }

    // Selections are typed from 1 and the expected positions count from 0. The first two words
    // stand for the command and the album and are not part of the selection.
    void selection_data()
    {
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QList<int>>("positions");
        QTest::newRow("none means all") << QStringList{"play", "3"} << 4 << true << QList<int>{0, 1, 2, 3};
        QTest::newRow("single") << QStringList{"play", "3", "2"} << 4 << true << QList<int>{1};
        // A range runs in the order typed, so 5-2 counts down and gives positions 4, 3, 2, 1.
        QTest::newRow("reversed range") << QStringList{"play", "3", "5-2"} << 8 << true << QList<int>{4, 3, 2, 1};
        // Track 1 is named twice but kept once, at its first place: 1, 3, 2 gives positions 0, 2,
        // 1.
        QTest::newRow("lists and words") << QStringList{"play", "3", "1,3", "2", "1"} << 8 << true << QList<int>{0, 2, 1};
        QTest::newRow("dots range") << QStringList{"play", "3", "2..4"} << 8 << true << QList<int>{1, 2, 3};
        QTest::newRow("star") << QStringList{"play", "3", "*"} << 3 << true << QList<int>{0, 1, 2};
        QTest::newRow("all then more") << QStringList{"play", "3", "ALL", "2"} << 3 << true << QList<int>{0, 1, 2};
        // Track 3 keeps its place in front, and all then adds the ones not yet chosen, in album
        // order.
        QTest::newRow("number then all") << QStringList{"play", "3", "3,all"} << 3 << true << QList<int>{2, 0, 1};
        // Success with nothing selected, unlike a missing selection, which means all. A caller has
        // to expect an empty list even when ok is true.
        QTest::newRow("commas only") << QStringList{"play", "3", ",,"} << 3 << true << QList<int>{};
        QTest::newRow("zero") << QStringList{"play", "3", "0"} << 8 << false << QList<int>{};
        QTest::newRow("beyond") << QStringList{"play", "3", "9"} << 8 << false << QList<int>{};
        QTest::newRow("bad range end") << QStringList{"play", "3", "2-x"} << 8 << false << QList<int>{};
        // A range that runs past the album fails as a whole; it is not cut down to tracks 2 to 8.
        QTest::newRow("range beyond") << QStringList{"play", "3", "2-9"} << 8 << false << QList<int>{};
        QTest::newRow("leading dash") << QStringList{"play", "3", "-2"} << 8 << false << QList<int>{};
        QTest::newRow("wrapping number") << QStringList{"play", "3", "4294967297"} << 8 << false << QList<int>{};
        // No selection means all, but with no tracks to choose from that is a failure, not an
        // empty success.
        QTest::newRow("empty album") << QStringList{"play", "3"} << 0 << false << QList<int>{};
        QTest::newRow("empty album, all") << QStringList{"play", "3", "all"} << 0 << false << QList<int>{};
    }

    void selection()
    {
        QFETCH(QStringList, words);
        QFETCH(int, count);
        QFETCH(bool, ok);
        QFETCH(QList<int>, positions);
        // Starts as the opposite of the expected result, so a parser that never sets it fails the
        // row.
        bool good = !ok;
        // The 2 is the index of the first selection word.
        QCOMPARE(parseTrackSelection(words, 2, count, &good), positions);
        QCOMPARE(good, ok);
    }
};

QTEST_GUILESS_MAIN(TestConsoleLanguage)
#include "test_console_language.moc"
