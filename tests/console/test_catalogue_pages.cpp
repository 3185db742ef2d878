/*
 * Checks the parsing of catalogue pages on literal HTML, with no server involved. The first tests
 * pin the helpers: text clean-up, link resolution, track names and the ranking of audio formats.
 * The later ones feed whole listing and release pages to the parsers and compare flattened
 * results, so order and duplicates count as well as content. Expected addresses rest on the
 * made-up site and storage origins, which are set once before the first test and shared by all of
 * them.
 */
#include "CataloguePages.h"

#include <QTest>

namespace {
const QString site = QStringLiteral("https://site.test");
const QString storage = QStringLiteral("https://files.test");
const QString page = QStringLiteral("https://site.test/audio/r42");
}

class TestCataloguePages : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setCatalogueOriginsOverride(site, storage); }
    void cleanupTestCase() { setCatalogueOriginsOverride(QString(), QString()); }

    void plainText_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        // Two levels of escaping come off here: &amp;quot; becomes &quot; and then a plain quote.
        // That works only if the ampersand is decoded before the other entities.
        QTest::newRow("escaped entity") << "Say &amp;quot;hi&amp;quot;" << "Say \"hi\"";
        QTest::newRow("ampersand first") << "a &amp;lt; b" << "a < b";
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
        // A listing link without a leading slash resolves against the site root, whereas a link on
        // a release page resolves against that page's own address.
        QTest::newRow("listing relative") << false << "audio/x" << site + "/audio/x";
        QTest::newRow("listing rooted") << false << " /audio/x " << site + "/audio/x";
        QTest::newRow("listing absolute") << false << "HTTP://other.test/audio/y" << "HTTP://other.test/audio/y";
        QTest::newRow("listing entity") << false << "/audio/a&amp;b" << site + "/audio/a&b";
        // The page address ends in r42 without a slash, so its folder is /audio/, and ../ climbs
        // from there to the root.
        QTest::newRow("page relative") << true << "../files/01.mp3" << "https://site.test/files/01.mp3";
        QTest::newRow("page rooted") << true << "/u/01.mp3" << "https://site.test/u/01.mp3";
        QTest::newRow("page protocol-relative") << true << "//cdn.test/a.flac" << "https://cdn.test/a.flac";
        // This row and the next two end in .mp3, so the extension alone would let them through;
        // the scheme is what rejects them, and the result is empty.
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

    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("stripped");
        QTest::addColumn<QString>("key");
        QTest::newRow("dash") << "07 - Night Drive.flac" << "Night Drive" << "night drive";
        QTest::newRow("folder and underscore") << "a/b/03_intro.mp3" << "intro" << "intro";
        QTest::newRow("hash") << "#3  Song  Two.mp3" << "Song Two" << "song two";
        // Only the last extension is cut, so the dot inside the name stays.
        QTest::newRow("no number") << "Plain.Name.ogg" << "Plain.Name" << "plain.name";
        // With nothing left after the number, both the title and the key are empty.
        QTest::newRow("number only") << "12.mp3" << "" << "";
    }

    void names()
    {
        QFETCH(QString, name);
        QFETCH(QString, stripped);
        QFETCH(QString, key);
        QCOMPARE(stripLeadingTrackNumber(name), stripped);
        QCOMPARE(titleMatchKey(name), key);
    }

    void ranks()
    {
        QCOMPARE(audioExtensionRank("https://x.test/a/01%20b.FLAC"), 90);
        // The extension is read from the path, not the query: this address ends in .mp3 but still
        // ranks as flac.
        QCOMPARE(audioExtensionRank("https://x.test/a.flac?sig=1.mp3"), 90);
        QCOMPARE(audioExtensionRank("https://x.test/a.wav"), 80);
        QCOMPARE(audioExtensionRank("https://x.test/a.ogg"), 60);
        QCOMPARE(audioExtensionRank("https://x.test/a.mp3"), 50);
        QCOMPARE(audioExtensionRank("https://x.test/a.mp4"), 0);
        QCOMPARE(audioExtensionRank("https://x.test/noext"), 0);
        QCOMPARE(catalogueDurationKey("abc"), QString("orvaneDurations/a9993e364706816aba3e25717850c26c9cd0d89d"));
    }

    void listing()
    {
        // The links to skip are the bare /audio, labels that are AUDIO, a star or blank, and
        // addresses outside /audio/. A repeated address keeps its first label, so "Again" must not
        // appear.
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
        QCOMPARE(got, (QStringList{site + "/audio/|all", site + "/audio/first|First Album",
                                   "https://cdn.test/audio/second|Second"}));
    }

    void releasePage()
    {
        // Tracks are named in the text and their files come from separate links, so the parser has
        // to join the two. The page names the tracks out of order, repeats one, and gives number 3
        // to two different titles.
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
        QCOMPARE(release.album, QString("Night &amp; Day"));
        QCOMPARE(release.artist, QString("Kesh K"));
        // Cover.jpg wins although back.jpg comes first in the same folder.
        QCOMPARE(release.coverPath, QString("https://files.test/uploads/audio/r42/Cover.jpg"));
        QStringList got;
        for (const CatalogueReleaseTrack& track : release.tracks)
            got << QString::number(track.number) + QLatin1Char('|') + track.title + QLatin1Char('|')
                    + track.path + QLatin1Char('|') + track.alternates.join(QLatin1Char(','));
        // Tracks are sorted by number as integers, so 9 comes before 10. For Song the flac (rank
        // 90) becomes the path and the mp3 (rank 50) its alternate, while the file: wav is
        // dropped. Other still gets its mp4, although that extension ranks 0. Ten is announced as
        // an mp3 but matched by title to an ogg, whose query is kept.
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
        QCOMPARE(release.album, QString("Listed Label"));
        QCOMPARE(release.artist, QString("orvane"));
        QVERIFY(release.coverPath.isEmpty());
        QCOMPARE(release.tracks.size(), 2);
        // The guess puts the number, padded to two digits, before the title and percent-encodes
        // the blanks; the alternate is the same name without the number.
        QCOMPARE(release.tracks.at(0).path, storage + "/uploads/audio/r42/03%20My%20Song.mp3");
        QCOMPARE(release.tracks.at(0).alternates, QStringList{storage + "/uploads/audio/r42/My%20Song.mp3"});
        QCOMPARE(release.tracks.at(1).title, QString("Last"));
    }

    void releasePageWithoutNumbers()
    {
        // With no numbered names in the text, the links themselves become the tracks, numbered by
        // first appearance rather than by name: b is 1, a is 2, and the second b adds nothing.
        const QByteArray body = "<a href='b.mp3'>b</a><a href='a.mp3'>a</a><a href='b.mp3'>again</a>"
                                "<a href='c.wav'>c</a>";
        const CatalogueRelease release = parseCatalogueReleasePage(body, page + "/", "x");
        QStringList got;
        for (const CatalogueReleaseTrack& track : release.tracks)
            got << QString::number(track.number) + track.title;
        QCOMPARE(got, (QStringList{"1b", "2a", "3c"}));
        // File guessing needs at least a track name in the text; without names or links the
        // release has no tracks.
        QVERIFY(parseCatalogueReleasePage("<p>nothing here</p>", page + "/", "x").tracks.isEmpty());
    }

    // An anchor or heading that never closes made every later opening tag
    // scan to the end of the page again; a few megabytes of them used to take
    // minutes.
    void unclosedElementsStayLinear()
    {
        // The loop adds 60000 headings and 120000 anchors, none of them closed, about three
        // million characters in all.
        QString html = QStringLiteral("<h1>open title");
        for (int i = 0; i < 60000; ++i)
            html += QStringLiteral("<h1><a href=\"/audio/r%1\">r <a href=\"/users/u\">u ").arg(i);
        QVERIFY(parseCatalogueListing(html).isEmpty());
        const CatalogueRelease release = parseCatalogueReleasePage(html.toUtf8(), page, "label");
        // A heading or artist link that never closes counts as absent, so the album falls back to
        // the listing's label and the artist to the default name.
        QCOMPARE(release.album, QString("label"));
        QCOMPARE(release.artist, QString("orvane"));
    }
};

// Runs with a QCoreApplication only, so nothing tested here may need widgets or a display.
QTEST_GUILESS_MAIN(TestCataloguePages)
#include "test_catalogue_pages.moc"
