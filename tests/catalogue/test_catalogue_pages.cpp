/*
 * Tests how catalogue pages in HTML become releases and tracks, from single links and names up to
 * tracks merged across pages. Some slots compare hand-made pages with written results; others run
 * the scanners beside regular expressions or a step-by-step reference and demand equal output, on
 * random texts and on repeated shapes. Helpers flatten results into text lines so that whole lists
 * can be compared and printed. Nearly all link expectations rest on the origins set in
 * initTestCase, and the random texts come from fixed seeds, so a failing text returns on the next
 * run.
 */
#include "CataloguePageScan.h"
#include "CataloguePages.h"
#include "CatalogueStore.h"
#include "CatalogueTracks.h"
#include "LibraryScanner.h"
#include "TestAppDir.h"

#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>

namespace {
const QString site = QStringLiteral("https://site.test");
const QString storage = QStringLiteral("https://files.test");
// Relative links on this page resolve against /audio/, and the last segment, r42, names the
// storage folder expected when files are guessed.
const QString page = QStringLiteral("https://site.test/audio/r42");
// The group does not capture, so the patterns built from it keep their own capture numbers.
const QString audioSuffixes = QStringLiteral("(?:mp3|mp2|flac|wav|ogg|oga|opus|m4a|mp4|aac|alac)");

// Lengths run from 0 to maxLength inclusive, as bounded excludes its upper end. A character listed
// twice in the alphabet is drawn twice as often. The alphabet must not be empty.
QString randomText(QRandomGenerator& random, const QString& alphabet, int maxLength)
{
    QString text;
    const int length = int(random.bounded(maxLength + 1));
    for (int i = 0; i < length; ++i)
        text += alphabet.at(int(random.bounded(int(alphabet.size()))));
    return text;
}

// Gives the last path segment with escapes decoded and the query left out: ".../10%20Ten.ogg?dl=1"
// gives "10 Ten.ogg".
QString decodedName(const QString& url)
{
    const QUrl parsed(url, QUrl::TolerantMode);
    const QString name = parsed.fileName(QUrl::FullyDecoded);
    return name.isEmpty() ? parsed.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1) : name;
}

// The release-page steps as written, one comparison at a time: entries by
// the pattern, each entry matched against every link. The parser must give
// the same tracks however it finds them.
QStringList referenceTracks(const QString& html, const QString& pageUrl)
{
    // The lazy name run stops at the first suffix and may contain another '#': "#1 #2 a.mp3#3
    // b.ogg" gives 1 with "#2 a.mp3", then 3 with "b.ogg".
    const QRegularExpression numbered("#\\s*(\\d+)\\s*([^<\\n\\r]+?\\." + audioSuffixes + ")",
                                      QRegularExpression::CaseInsensitiveOption);
    // The suffix has to end the quoted value or stand right before a query, so a suffix in
    // mid-name does not make a link.
    const QRegularExpression linkPattern("(?:src|href|data-src)=[\\\"']([^\\\"']+\\." + audioSuffixes
                                             + "(?:\\?[^\\\"']*)?)[\\\"']",
                                         QRegularExpression::CaseInsensitiveOption);
    struct Entry { quint32 number; QString fileName; QString title; };
    QList<Entry> entries;
    auto it = numbered.globalMatch(html);
    while (it.hasNext()) {
        const auto m = it.next();
        bool fits = false;
        const qulonglong value = m.captured(1).toULongLong(&fits);
        // Numbers that do not fit 32 bits become 0: 99999999999 parses as 64 bits but exceeds
        // 4294967295.
        const quint32 number = fits && value <= 0xffffffffULL ? quint32(value) : 0;
        // Rebuilds the name a stored file would carry, so "#3 Song.mp3" becomes "03 Song.mp3" and
        // can be compared with link names that include a number.
        const QString fileName = QStringLiteral("%1 %2").arg(number, 2, 10, QLatin1Char('0')).arg(htmlToPlainText(m.captured(2)));
        entries.append({number, fileName, stripLeadingTrackNumber(fileName)});
    }
    QStringList audio;
    auto links = linkPattern.globalMatch(html);
    while (links.hasNext()) {
        const QString url = resolvePageLink(QUrl(pageUrl), links.next().captured(1));
        // Links keep the order of first appearance, which the fallback by position below depends
        // on. Rejected schemes resolve to an empty string and drop out.
        if (!url.isEmpty() && !audio.contains(url))
            audio.append(url);
    }
    // A page without numbered lines still gives tracks: each distinct link becomes an entry,
    // numbered by its position from 1.
    if (entries.isEmpty()) {
        for (int n = 0; n < audio.size(); ++n) {
            const QString name = htmlToPlainText(decodedName(audio.at(n)));
            entries.append({quint32(n + 1), name, stripLeadingTrackNumber(name)});
        }
    }
    QStringList kept;
    QHash<QString, int> byPageKey;
    QList<int> keptScores;
    for (int k = 0; k < entries.size(); ++k) {
        const Entry& e = entries.at(k);
        const QString key = titleMatchKey(e.fileName);
        QString best;
        for (const QString& u : audio) {
            const QString name = htmlToPlainText(decodedName(u));
            // Equal keys ignore number and suffix; the two contains tests also accept a link name
            // that is part of the entry's name, or the reverse.
            const bool fits = titleMatchKey(name) == key || name.contains(e.fileName, Qt::CaseInsensitive)
                || e.fileName.contains(name, Qt::CaseInsensitive);
            // The strict comparison leaves the earlier link in place when two formats score the
            // same.
            if (fits && (best.isEmpty() || formatScore(u) > formatScore(best)))
                best = u;
        }
        // An entry that matches no link takes the link at its own position; when there are fewer
        // links than that, it is dropped below.
        if (best.isEmpty() && k < audio.size())
            best = audio.at(k);
        if (best.isEmpty())
            continue;
        // The separator keeps number and title apart; without it, 1 with "2b" and 12 with "b"
        // would give the same key.
        const QString pageKey = QString::number(e.number) + QChar(0x1f) + key;
        const int score = formatScore(best);
        // A repeat of the same number and title replaces the kept line only with a strictly better
        // format, so the first of equals stays.
        if (byPageKey.contains(pageKey) && keptScores.at(byPageKey.value(pageKey)) >= score)
            continue;
        QStringList line{QString::number(e.number), e.title.isEmpty() ? stripLeadingTrackNumber(best) : e.title, best};
        // Alternates need an equal key. A link that fitted merely by containment can be chosen as
        // best but is not listed here.
        for (const QString& u : audio) {
            if (u != best && titleMatchKey(htmlToPlainText(decodedName(u))) == key)
                line.append(u);
        }
        // The map holds an index that is valid for both kept and keptScores, so the two lists must
        // grow and change together.
        if (byPageKey.contains(pageKey)) {
            kept[byPageKey.value(pageKey)] = line.join(QLatin1Char('|'));
            keptScores[byPageKey.value(pageKey)] = score;
        } else {
            byPageKey.insert(pageKey, int(kept.size()));
            kept.append(line.join(QLatin1Char('|')));
            keptScores.append(score);
        }
    }
    // Sorted as text, which puts "10|" before "9|". That is fine for comparison because
    // parsedTracks sorts the same way, but track order needs its own checks elsewhere.
    kept.sort();
    return kept;
}

// Builds lines of the same shape as referenceTracks: number, title, path, then alternates. A
// change to the shape of one needs the same change in the other.
QStringList parsedTracks(const QString& html, const QString& pageUrl)
{
    QStringList lines;
    // The loop reads a data member of the returned temporary directly, which keeps the whole
    // release alive until the loop ends.
    for (const CatalogueReleaseTrack& track : parseCatalogueReleasePage(html.toUtf8(), pageUrl, "x").tracks) {
        QStringList line{QString::number(track.number), track.title, track.path};
        line += track.alternates;
        lines.append(line.join(QLatin1Char('|')));
    }
    lines.sort();
    return lines;
}

QStringList trackLines(const QList<Track>& tracks)
{
    QStringList lines;
    // All four values go into one arg call, which fills the places in a single pass. Chained calls
    // would take the "%20" of a guessed path for a placeholder. The filter keeps the "audio
    // alternate: " prefix in the line.
    for (const Track& track : tracks)
        lines << QStringLiteral("%1|%2|%3|%4").arg(QString::number(track.trackNo), track.title, track.path,
                                                   track.metadata.filter("audio alternate: ").join(','));
    return lines;
}
// Every finder's result and its pattern's result, side by side.
QStringList findersOf(const QString& html)
{
    QStringList got;
    for (const PageLinkMatch& link : findListingLinks(html))
        got << "listing " + link.href + "|" + link.text;
    // The dash stands for no match, so a heading that was found but is empty still differs from
    // one that was not found.
    got << "heading " + findFirstHeading(html).value_or("-") << "user " + findFirstUserLink(html).value_or("-");
    for (const QString& source : findImageSources(html))
        got << "image " + source;
    for (const QString& link : findAudioLinks(html))
        got << "audio " + link;
    got << "plain " + stripTags(html);
    return got;
}

// Must add the same kinds with the same prefixes in the same order as findersOf, since the two
// lists are compared whole.
QStringList patternsOf(const QString& html)
{
    QStringList expected;
    for (const PageLinkMatch& link : findListingLinksByPattern(html))
        expected << "listing " + link.href + "|" + link.text;
    expected << "heading " + findFirstHeadingByPattern(html).value_or("-")
             << "user " + findFirstUserLinkByPattern(html).value_or("-");
    for (const QString& source : findImageSourcesByPattern(html))
        expected << "image " + source;
    for (const QString& link : findAudioLinksByPattern(html))
        expected << "audio " + link;
    expected << "plain " + stripTagsByPattern(html);
    return expected;
}

// Adds as many whole units as fit in length and then the tail, which is not counted: "<h1" to
// 16384 gives 5461 units, 16383 characters, plus the tail. The unit must not be empty, or the loop
// would not end.
QString repeatedTo(const QString& unit, const QString& tail, qsizetype length)
{
    QString text;
    text.reserve(length + tail.size());
    while (text.size() + unit.size() <= length)
        text += unit;
    return text + tail;
}
}

class TestCataloguePages : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the other slots; expected URLs on site.test, and guessed
    // paths on files.test, depend on it.
    void initTestCase() { setCatalogueOriginsOverride(site, storage); }
    void cleanupTestCase() { setCatalogueOriginsOverride(QString(), QString()); }

    void plainText_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        // The ampersand entity is decoded before the others, so what it uncovers is decoded as
        // well: &amp;quot; becomes &quot; and then a quote.
        QTest::newRow("escaped entity") << "Say &amp;quot;hi&amp;quot;" << "Say \"hi\"";
        QTest::newRow("ampersand first") << "a &amp;lt; b" << "a < b";
        // Tags must be removed before entities are decoded; in the other order the decoded <x>
        // would be stripped as a tag.
        QTest::newRow("entities") << "&lt;x&gt; &#39;y&#39; &quot;z&quot; &amp;" << "<x> 'y' \"z\" &";
        QTest::newRow("line breaks") << "one<br>two<BR/>three<br  />four" << "one two three four";
        QTest::newRow("tags and blanks") << "  <b>bold</b>\n\t <i>x</i> " << "bold x";
        QTest::newRow("unknown entity kept") << "&eacute;" << "&eacute;";
    }

    void plainText()
    {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(htmlToPlainText(html), text);
    }

    void links_data()
    {
        QTest::addColumn<bool>("onPage");
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("url");
        QTest::newRow("listing protocol-relative") << false << "//cdn.test/audio/a" << "https://cdn.test/audio/a";
        // Listing links resolve against the site root. On the release page the same text would
        // resolve below /audio/ instead.
        QTest::newRow("listing relative") << false << "audio/x" << site + "/audio/x";
        QTest::newRow("listing rooted") << false << " /audio/x " << site + "/audio/x";
        QTest::newRow("listing absolute") << false << "HTTP://other.test/audio/y" << "HTTP://other.test/audio/y";
        QTest::newRow("listing entity") << false << "/audio/a&amp;b" << site + "/audio/a&b";
        // The base directory is /audio/, as r42 counts as a file name, so one step up reaches the
        // root.
        QTest::newRow("page relative") << true << "../files/01.mp3" << "https://site.test/files/01.mp3";
        QTest::newRow("page rooted") << true << "/u/01.mp3" << "https://site.test/u/01.mp3";
        QTest::newRow("page protocol-relative") << true << "//cdn.test/a.flac" << "https://cdn.test/a.flac";
        // A page link with a scheme other than the web's gives an empty string, which callers
        // treat as no link, even when it ends in an audio suffix.
        QTest::newRow("page file scheme dropped") << true << "file:///etc/passwd.mp3" << "";
        QTest::newRow("page script dropped") << true << "javascript:alert(1)//.mp3" << "";
        QTest::newRow("page data dropped") << true << "data:audio/mp3;base64,AAAA.mp3" << "";
    }

    void links()
    {
        QFETCH(bool, onPage);
        QFETCH(QString, href);
        QFETCH(QString, url);
        QCOMPARE(onPage ? resolvePageLink(QUrl(page), href) : resolveCatalogueUrl(href), url);
    }

    // The stripped title loses folder, suffix, leading number and separators, and its runs of
    // blanks become one; the key is that title in lower case.
    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("stripped");
        QTest::addColumn<QString>("key");
        QTest::newRow("dash") << "07 - Night Drive.flac" << "Night Drive" << "night drive";
        QTest::newRow("folder and underscore") << "a/b/03_intro.mp3" << "intro" << "intro";
        QTest::newRow("hash") << "#3  Song  Two.mp3" << "Song Two" << "song two";
        // Just the last suffix goes, so dots inside a name survive.
        QTest::newRow("no number") << "Plain.Name.ogg" << "Plain.Name" << "plain.name";
        // Nothing is left of such a name, the case for which referenceTracks falls back to a title
        // taken from the link.
        QTest::newRow("number only") << "12.mp3" << "" << "";
        QTest::newRow("tab, no suffix") << "Night\tDrive" << "Night Drive" << "night drive";
        // Folding covers more than ASCII: the no-break space becomes a plain blank, and the
        // capital umlaut is lowered in the key.
        QTest::newRow("number, blanks to fold") << "02 \u00c4rger  \u00fcber\u00a0Nacht.wav" << "\u00c4rger \u00fcber Nacht"
                                                << "\u00e4rger \u00fcber nacht";
    }

    void names()
    {
        QFETCH(QString, name);
        QFETCH(QString, stripped);
        QFETCH(QString, key);
        QCOMPARE(stripLeadingTrackNumber(name), stripped);
        QCOMPARE(titleMatchKey(name), key);
    }

    void listing()
    {
        const QString html = QStringLiteral(
            "<a href=\"/audio\">Audio</a>"
            "<a class=x href='/audio/'>all</a>"
            "<a href=\"/audio/first\">First <b>Album</b></a>"
            "<a href=\"/audio/skip1\">AUDIO</a><a href=\"/audio/skip2\">*</a><a href=\"/audio/skip3\"> </a>"
            "<a href=\"/audio/first\">Again</a>"
            "<a href=\"//cdn.test/audio/second\">Second</a>"
            "<a href=\"audio/third\">Third</a>" // no slash before audio: no release link
            "<a href=\"/about\">About</a>");
        const QList<CatalogueReleaseLink> links = parseCatalogueListing(html);
        QStringList got;
        for (const CatalogueReleaseLink& link : links)
            got << link.url + QLatin1Char('|') + link.label;
        // Links come in page order with one entry per URL, and the first label stays: /audio/first
        // is "First Album", not "Again". Anchors labelled "AUDIO", "*" or blank give no release.
        QCOMPARE(got, (QStringList{site + "/audio/|all", site + "/audio/first|First Album",
                                   "https://cdn.test/audio/second|Second"}));
    }

    void releasePage()
    {
        // Entries stand out of order and one is repeated; the images offer a logo, a back and a
        // cover; the links mix absolute, rooted, relative, file-scheme and query forms.
        const QByteArray body =
            "<html><h1>Night &amp;amp; Day</h1><a href=\"/user/kesh\">Kesh <i>K</i></a>"
            "<img src=\"/img/logo.png\"><img src=\"https://files.test/uploads/audio/r42/back.jpg\">"
            "<img src=\"https://files.test/uploads/audio/r42/Cover.jpg\">"
            "<p>#10 Ten.mp3</p><p>#9 Nine.mp3</p><p>#3 Song.mp3</p><p>#3 Song.mp3</p>"
            "<p>#3 Other.mp3</p>"
            "<a href=\"https://files.test/uploads/audio/r42/03%20Song.mp3\">x</a>"
            "<a href=\"/uploads/audio/r42/03 Song.flac\">x</a>"
            "<a href=\"file:///home/me/03 Song.wav\">x</a>"
            "<audio src=\"https://files.test/uploads/audio/r42/03 Other.mp4\"></audio>"
            "<a data-src='09 Nine.mp3'>x</a><a href='10 Ten.ogg?dl=1'>x</a></html>";
        const CatalogueRelease release = parseCatalogueReleasePage(body, page, "label");
        // One level of escaping is removed, so a doubly escaped ampersand still shows as an
        // entity.
        QCOMPARE(release.album, QString("Night &amp; Day"));
        QCOMPARE(release.artist, QString("Kesh K"));
        QCOMPARE(release.coverPath, QString("https://files.test/uploads/audio/r42/Cover.jpg"));
        QStringList got;
        for (const CatalogueReleaseTrack& track : release.tracks)
            got << QString::number(track.number) + QLatin1Char('|') + track.title + QLatin1Char('|')
                    + track.path + QLatin1Char('|') + track.alternates.join(QLatin1Char(','));
        // Tracks are ordered by number and then title, and the two equal #3 lines give one track.
        // The flac beats the mp3 named in the text, and the mp3 becomes its alternate. The %20 of
        // the source link comes out as a blank.
        QCOMPARE(got, (QStringList{
                          "3|Other|https://files.test/uploads/audio/r42/03 Other.mp4|",
                          "3|Song|https://site.test/uploads/audio/r42/03 Song.flac|"
                          "https://files.test/uploads/audio/r42/03 Song.mp3",
                          "9|Nine|https://site.test/audio/09 Nine.mp3|",
                          "10|Ten|https://site.test/audio/10 Ten.ogg?dl=1|",
                      }));
    }

    void releasePageWithoutLinks()
    {
        // No audio links and no images: the files are guessed in the storage
        // folder named after the page.
        const QByteArray body = "<div>#3 My Song.mp3<br>#4 Last.flac</div>";
        const CatalogueRelease release = parseCatalogueReleasePage(body, page, "Listed Label");
        // Without a heading the label passed in becomes the album; without a user link the artist
        // is "orvane".
        QCOMPARE(release.album, QString("Listed Label"));
        QCOMPARE(release.artist, QString("orvane"));
        QVERIFY(release.coverPath.isEmpty());
        QCOMPARE(release.tracks.size(), 2);
        QCOMPARE(release.tracks.at(0).path, storage + "/uploads/audio/r42/03%20My%20Song.mp3");
        // The guesses go from the padded number to the plain number to the bare name. The first is
        // the path and the others are alternates to try.
        QCOMPARE(release.tracks.at(0).alternates, (QStringList{storage + "/uploads/audio/r42/3%20My%20Song.mp3",
                                                               storage + "/uploads/audio/r42/My%20Song.mp3"}));
        QCOMPARE(release.tracks.at(1).title, QString("Last"));
    }

    void releasePageWithoutNumbers()
    {
        const QByteArray body = "<a href='b.mp3'>b</a><a href='a.mp3'>a</a><a href='b.mp3'>again</a>"
                                "<a href='c.wav'>c</a>";
        const CatalogueRelease release = parseCatalogueReleasePage(body, page + "/", "x");
        QStringList got;
        for (const CatalogueReleaseTrack& track : release.tracks)
            got << QString::number(track.number) + track.title;
        // Numbers follow first appearance on the page, not the alphabet, and the repeated b takes
        // no number, so c is 3 rather than 4.
        QCOMPARE(got, (QStringList{"1b", "2a", "3c"}));
        QVERIFY(parseCatalogueReleasePage("<p>nothing here</p>", page + "/", "x").tracks.isEmpty());
    }

    // The hand scan must find what the numbered-entry pattern finds, on
    // texts made of the characters that steer the pattern.
    void numberedEntriesAsThePattern()
    {
        const QRegularExpression pattern("#\\s*(\\d+)\\s*([^<\\n\\r]+?\\." + audioSuffixes + ")",
                                         QRegularExpression::CaseInsensitiveOption);
        QRandomGenerator random(20);
        // The vertical tab counts as blank for \s yet is allowed inside a name, unlike the line
        // breaks. U+017F equals s when case is ignored.
        const QString alphabet = QStringLiteral("##12 \t\n\r\v<.mMpP3fFlLaAcCoOgsS\u017fux");
        // Several cases need backtracking. In "#12.mp3" a name needs a character before the dot,
        // so the number shrinks to 1 and the name is "2.mp3"; "#3 .mp3" gives its blank to the
        // name; "#5  \n.mp3" finds nothing, as a name cannot hold the line break.
        QStringList texts{"#3 Song.mp3", "#12.mp3", "#3 .mp3", "# \n 7\n x.FLAC", "#1 #2 a.mp3#3 b.ogg",
                          "#5  \n.mp3", "#99999999999 big.wav", "#1 a.opu\u017f"};
        for (int i = 0; i < 20000; ++i)
            texts << randomText(random, alphabet, 24);
        for (const QString& text : texts) {
            QStringList expected;
            auto it = pattern.globalMatch(text);
            while (it.hasNext()) {
                const auto m = it.next();
                expected << m.captured(1) + QLatin1Char('|') + m.captured(2);
            }
            QStringList got;
            for (const NumberedEntryMatch& m : findNumberedEntries(text))
                got << m.number + QLatin1Char('|') + m.name;
            // Percent-encoding makes blanks and control characters visible in the message, and the
            // single arg call does not mistake those escapes for placeholders.
            if (got != expected)
                QFAIL(qPrintable(QStringLiteral("text %1: %2 instead of %3")
                                     .arg(text.toUtf8().toPercentEncoding(), got.join(';'), expected.join(';'))));
        }
    }

    // Entries matched to links through the indexes give the tracks that
    // comparing every entry with every link gives.
    void linkMatchingAsTheSteps()
    {
        QRandomGenerator random(7);
        // The names overlap on purpose: "a" lies inside "ab" and "x ab y", "01 a" has the key of
        // "a", and the accented pair differs in case alone. That exercises both the equal-key and
        // the containment rules.
        const QStringList names{"a", "A", "b", "ab", "a b", "x ab y", "01 a", "02 b", "\u00c9t\u00e9", "\u00e9T\u00c9"};
        const QStringList suffixes{"mp3", "flac", "ogg", "mp4", "FLAC"};
        for (int round = 0; round < 1500; ++round) {
            QString html;
            const int parts = int(random.bounded(1, 9));
            for (int i = 0; i < parts; ++i) {
                const QString name = names.at(int(random.bounded(int(names.size()))));
                const QString suffix = suffixes.at(int(random.bounded(int(suffixes.size()))));
                // Numbers are drawn from 1 to 3 for up to 8 parts, so repeated numbers and titles
                // are common and the replacement rule gets used.
                if (random.bounded(2))
                    html += QStringLiteral("<p>#%1 %2.%3</p>").arg(random.bounded(1, 4)).arg(name, suffix);
                else
                    html += QStringLiteral("<a href='u/%1.%2'>x</a>").arg(name, suffix);
            }
            // Without links the page guesses stored files instead.
            if (!html.contains("href"))
                html += "<a href='u/z.mp3'>z</a>";
            const QStringList expected = referenceTracks(html, page);
            const QStringList got = parsedTracks(html, page);
            if (got != expected)
                QFAIL(qPrintable(html + "\n" + got.join('\n') + "\ninstead of\n" + expected.join('\n')));
        }
    }

    void releaseTracks_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("tracks");
        const QString u = "https://files.test/uploads/audio/r42/";
        // Both entries have number 1 and key "intro" and both choose the flac, so the second adds
        // nothing and one track remains.
        QTest::newRow("flac chosen, mp3 alternate")
            << QByteArray("<p>#1 intro.flac</p><p>#1 intro.mp3</p><a href='" + u.toUtf8() + "intro.mp3'></a>"
                          "<a href='" + u.toUtf8() + "intro.flac'></a>")
            << QStringList{"1|intro|" + u + "intro.flac|audio alternate: " + u + "intro.mp3"};
        // No audio link exists, so the three guessed names are placed in the folder of the image.
        QTest::newRow("guessed in the cover's folder")
            << QByteArray("<img src='" + u.toUtf8() + "cover.jpg'><p>#3 song.mp3</p>")
            << QStringList{"3|song|" + u + "03%20song.mp3|audio alternate: " + u
                           + "3%20song.mp3,audio alternate: " + u + "song.mp3"};
        // Both links become entries, numbers 1 and 2, and each picks the flac as the better
        // format. The differing numbers keep them apart, so the same file appears twice.
        QTest::newRow("links only, numbered by position")
            << QByteArray("<a href='a.mp3'></a><a href='a.flac'></a>")
            << QStringList{"1|a|https://site.test/audio/a.flac|audio alternate: https://site.test/audio/a.mp3",
                           "2|a|https://site.test/audio/a.flac|audio alternate: https://site.test/audio/a.mp3"};
        // Numbers compare as numbers, so 10 follows 9, and the two nines go by title although i
        // precedes h on the page.
        QTest::newRow("track 10 after 9, equal numbers by title")
            << QByteArray("#10 j.mp3 #9 i.mp3 #9 h.mp3 <a href='j.mp3'></a><a href='i.mp3'></a><a href='h.mp3'></a>")
            << QStringList{"9|h|https://site.test/audio/h.mp3|", "9|i|https://site.test/audio/i.mp3|",
                           "10|j|https://site.test/audio/j.mp3|"};
    }

    void releaseTracks()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, tracks);
        TestAppDir dir;
        const QList<Track> parsed = parseOrvaneReleasePage(body, page, "listed", 12);
        QCOMPARE(trackLines(parsed), tracks);
        for (int i = 0; i < parsed.size(); ++i) {
            const Track& track = parsed.at(i);
            // Ids are the positions in the sorted result, counted from 0.
            QCOMPARE(track.id, i);
            // The order value is padded to six digits, so comparing these dates as text agrees
            // with comparing the orders as numbers.
            QCOMPARE(track.releaseDate, QString("orvane-000012"));
            QCOMPARE(track.releaseOrder, 12);
            QCOMPARE(track.album, QString("listed"));
            QCOMPARE(track.artists, QStringList{"orvane"});
            QVERIFY(track.remoteSite && track.metadataComplete && !track.cdTrack);
            // The first three metadata entries have a fixed order; alternates follow, and a cover
            // entry comes last exactly when the track has a cover path.
            QCOMPARE(track.metadata.mid(0, 3), (QStringList{"source: orvane", "release page: " + page,
                                                            "audio: " + track.path}));
            QCOMPARE(track.metadata.last().startsWith("cover: "), !track.coverPath.isEmpty());
        }
    }

    void releaseTrackFields()
    {
        TestAppDir dir;
        const QString flac = "https://files.test/uploads/audio/r7/03 Song.flac";
        // Saved before parsing, because parsing is what fills durationMs. The text line names an
        // mp3, but the chosen link is this flac, and the duration is found under that link's URL.
        saveCachedDuration(flac, 61000);
        // The user link uses /users/ here and /user/ in releasePage, and both give an artist. The
        // image counts as a cover although its name is "front".
        const QByteArray body = "<h1>Album &amp;amp; Co</h1><a href='/users/ann'>Ann</a>"
                                "<img src='https://files.test/uploads/audio/r7/front.png'>"
                                "#3 Song.mp3 <a href='https://files.test/uploads/audio/r7/03 Song.flac'></a>";
        const QList<Track> tracks = parseOrvaneReleasePage(body, "https://site.test/audio/r7", "label", 1);
        QCOMPARE(tracks.size(), 1);
        QCOMPARE(tracks.first().durationMs, qint64(61000));
        QCOMPARE(tracks.first().album, QString("Album &amp; Co"));
        QCOMPARE(tracks.first().albumArtist, QString("Ann"));
        QCOMPARE(tracks.first().metadata.last(), QString("cover: https://files.test/uploads/audio/r7/front.png"));
    }

    // Across pages one file in two formats is one track: the higher score
    // wins, the page that answered first on a tie; then release order,
    // album, number and title order the list.
    void mergePages()
    {
        auto make = [](int order, const QString& album, int number, const QString& path) {
            Track track;
            track.releaseOrder = order;
            track.album = album;
            track.albumArtist = "Ann";
            track.trackNo = number;
            track.title = "t" + QString::number(number);
            track.path = path;
            return track;
        };
        // The album B pair differs in folder, letter case, escaping and format, and the flac wins.
        // The two files named 2.mp3 tie on format, so the one from the earlier position stays.
        const QList<Track> merged = mergeOrvaneTracks({
            make(2, "B", 1, "https://f.test/b/01%20x.mp3"), make(1, "A", 2, "https://f.test/a/2.mp3"),
            make(2, "b", 1, "https://f.test/other/01 X.flac"), make(1, "A", 2, "https://g.test/2.mp3"),
            make(1, "A", 10, "https://f.test/a/10.ogg"), make(1, "A", -1, "https://f.test/a/big.ogg"),
        });
        QStringList got;
        // The path has to be the last value inserted: it can contain "%20", which a later arg call
        // would take for a placeholder.
        for (const Track& track : merged)
            got << QStringLiteral("%1 %2 %3 %4").arg(track.id).arg(track.album).arg(track.trackNo).arg(track.path);
        // Ids are given anew in the final order. A track number of -1 sorts behind 10, not ahead
        // of 2.
        QCOMPARE(got, (QStringList{"0 A 2 https://f.test/a/2.mp3", "1 A 10 https://f.test/a/10.ogg",
                                   "2 A -1 https://f.test/a/big.ogg", "3 b 1 https://f.test/other/01 X.flac"}));
    }

    // The linear finders give what the patterns give, on hand-made pages and
    // on random texts made of the characters that steer the patterns.
    void findersAsThePatterns_data()
    {
        QTest::addColumn<QString>("alphabet");
        QTest::addColumn<int>("seed");
        // Doubled brackets and both letter cases make whole tags more likely; U+017F tests the
        // letters that match s when case is ignored.
        QTest::newRow("anchors") << QStringLiteral("<<>>aA hrefHREF=\"'/audio/users/x\u017f") << 1;
        QTest::newRow("headings and images") << QStringLiteral("<<>h1H/ imgIMG src=\"'x") << 2;
        QTest::newRow("audio links") << QStringLiteral("srcSRC\u017fhref=data-\"'?..mp3flacMP3aoglpu4") << 3;
        QTest::newRow("line breaks") << QStringLiteral("<<>>bBrR/ \t\v\n\u00a0x") << 4;
    }

    void findersAsThePatterns()
    {
        QFETCH(QString, alphabet);
        QFETCH(int, seed);
        // These force a choice between candidates: two href or src values in one tag, a tag opened
        // inside another, a suffix inside the query, and a closing tag in the other case.
        QStringList texts{"<a href=\"/audio/r1\">One</a>", "<a x href='/audio/r' href=\"/audio/q\">t</a>",
                          "<a href=\"/users/u\" <a href='/user/v'>V</a>", "<h1 class=x>T<b>i</b></h1>",
                          "<img alt=1 src='a.jpg' src=\"b.jpg\">", "<a src='x.mp3?a=1.flac'>",
                          "data-src='a.opu\u017f' href=\"b.MP3?x\"", "a<br>b<BR />c<br\t/>d<x <y>",
                          "<a href='/audio/a'>x<a href='/audio/b'>y</A></a>"};
        QRandomGenerator random{quint32(seed)};
        for (int i = 0; i < 6000; ++i)
            texts << randomText(random, alphabet, 40);
        for (const QString& text : texts) {
            const QStringList got = findersOf(text);
            const QStringList expected = patternsOf(text);
            if (got != expected)
                QFAIL(qPrintable(QStringLiteral("text %1:\n%2\ninstead of\n%3")
                                     .arg(text, got.join('\n'), expected.join('\n'))));
        }
    }

    // Pages of one opening repeated to 4 MiB with a single close at the end:
    // every pattern retried its greedy run from each opening to the close,
    // which took minutes at this size. A 16 KB page of the same shape gives
    // what the patterns give.
    void hostileShapes_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("tail");
        // The artist expected for the large page alone, where no user link is complete, so each
        // row has the fallback value.
        QTest::addColumn<QString>("artist");
        QTest::newRow("user links") << "<a href=\"/users/" << "</a>" << "orvane";
        QTest::newRow("listing links") << "<a href=\"/audio/" << "</a>" << "orvane";
        QTest::newRow("headings") << "<h1" << "</h1>" << "orvane";
        QTest::newRow("images") << "<img src=" << ">" << "orvane";
        // No tail is needed: the opening quote of a following unit can close the value before it.
        QTest::newRow("audio links") << "src='a.mp3?" << "" << "orvane";
        QTest::newRow("numbered lines") << "#1 a" << ".mp3" << "orvane";
        QTest::newRow("open tags in a name") << "<" << "</a>" << "orvane";
        QTest::newRow("line breaks") << "<br " << "" << "orvane";
    }

    void hostileShapes()
    {
        QFETCH(QString, unit);
        QFETCH(QString, tail);
        QFETCH(QString, artist);
        // A complete opening tag for a user link, so that any later closing anchor makes it a
        // match and the user finder has real work on these shapes.
        const QString head = QStringLiteral("<a href=\"/users/x\">");
        const QString small = head + repeatedTo(unit, tail, 16 << 10);
        QCOMPARE(findersOf(small), patternsOf(small));
        QCOMPARE(findNumberedEntries(small).size(), findNumberedEntriesByPattern(small).size());

        const QString large = repeatedTo(unit, tail, 4 << 20);
        // The pattern runs on just 4096 characters to stay quick. This relies on the number of
        // listing links for a shape not growing with its repeats.
        QCOMPARE(parseCatalogueListing(large).size(), findListingLinksByPattern(repeatedTo(unit, tail, 4096)).size());
        const CatalogueRelease release = parseCatalogueReleasePage(large.toUtf8(), page, "label");
        QCOMPARE(release.artist, artist);
        const CatalogueRelease named = parseCatalogueReleasePage((head + large).toUtf8(), page, "label");
        // The artist's text depends on what the repeated unit leaves behind the opening link, so
        // it is merely required to be present.
        QVERIFY(!named.artist.isEmpty());
    }

    // An anchor or heading that never closes made every later opening tag
    // scan to the end of the page again; a few megabytes of them used to take
    // minutes.
    void unclosedElementsStayLinear()
    {
        QString html = QStringLiteral("<h1>open title");
        // Each round adds about 51 characters, some 3 million in all. The numbered URLs differ, so
        // removing duplicates could not hide links found by mistake.
        for (int i = 0; i < 60000; ++i)
            html += QStringLiteral("<h1><a href=\"/audio/r%1\">r <a href=\"/users/u\">u ").arg(i);
        QVERIFY(parseCatalogueListing(html).isEmpty());
        const CatalogueRelease release = parseCatalogueReleasePage(html.toUtf8(), page, "label");
        // The heading text exists but has no closing tag, so the album falls back to the label,
        // and the artist falls back in the same way.
        QCOMPARE(release.album, QString("label"));
        QCOMPARE(release.artist, QString("orvane"));
    }
};

// Creates a QCoreApplication without a GUI, so slots in this class must not use widgets or other
// GUI types.
QTEST_GUILESS_MAIN(TestCataloguePages)
#include "test_catalogue_pages.moc"
