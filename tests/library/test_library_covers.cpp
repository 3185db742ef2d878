/*
 * Checks which picture is shown as a track's cover and at what size. The tests build a small album
 * folder, write images of plain colours into it or embed them in the audio file, ask the cover
 * functions for a pixmap, and tell the winner by its size and the colour at its centre. Audio
 * templates are encoded once for the whole run and copied before a picture is embedded, while the
 * album folder is made anew for each test and each data row, so no image is left over to compete
 * in the next one.
 */
#include "CoverArt.h"
#include "LibraryFixtures.h"
#include "TestAppDir.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QtTest>

#include <memory>

namespace {

// Samples the centre pixel. A null pixmap gives an invalid colour, which matches none of the
// colours used here, so a missing cover fails the comparison.
QColor colourOf(const QPixmap& pixmap)
{
    return pixmap.toImage().pixelColor(pixmap.width() / 2, pixmap.height() / 2);
}

// JPEG shifts plain colours by a step or two.
bool sameColour(const QColor& a, const QColor& b)
{
    // The limit holds for each channel and includes 8: a decoded (254, 0, 0) still counts as red,
    // while red and blue differ by 255 in two channels.
    return qAbs(a.red() - b.red()) <= 8 && qAbs(a.green() - b.green()) <= 8 && qAbs(a.blue() - b.blue()) <= 8;
}

} // namespace

class TestLibraryCovers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test runs init and cleanup around every test function and every data row, cleanup also
    // after a failure.
    void init();
    void cleanup();

    void embeddedPictureFirst_data();
    void embeddedPictureFirst();
    void noEmbeddedReaderFallsBackToTheFolder();
    void folderImageByName_data();
    void folderImageByName();
    void largerImageWinsByItsRealSize();
    void brokenBestImageGivesWayToTheNext();
    void sizes();

private:
    // Dereferences m_dir, so this and track() may be called only between init and cleanup.
    QString folder() const { return m_dir->filePath(QStringLiteral("album")); }
    QString track() const { return folder() + QStringLiteral("/song.wav"); }

    std::unique_ptr<TestAppDir> m_dir;
    // Lives as long as the test object, so the templates outlast the m_dir of each test.
    TestAppDir m_templatesDir;
    QMap<QString, QString> m_templates;
};

void TestLibraryCovers::initTestCase()
{
    for (const QString& suffix : {QStringLiteral("mp3"), QStringLiteral("flac"), QStringLiteral("ogg"),
                                 QStringLiteral("m4a"), QStringLiteral("opus")}) {
        const QString path = m_templatesDir.filePath(QStringLiteral("template.") + suffix);
        // A failure here, in initTestCase, keeps Qt Test from running any of the test functions.
        QVERIFY2(fixtures::encodeAudio(path), qPrintable(suffix));
        m_templates.insert(suffix, path);
    }
}

void TestLibraryCovers::init()
{
    m_dir = std::make_unique<TestAppDir>();
    QVERIFY(QDir().mkpath(folder()));
    QVERIFY(fixtures::writeWav(track(), 10));
}

void TestLibraryCovers::cleanup()
{
    m_dir.reset();
}

void TestLibraryCovers::embeddedPictureFirst_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("mp3") << "mp3";
    QTest::newRow("flac") << "flac";
    QTest::newRow("ogg") << "ogg";
    QTest::newRow("m4a") << "m4a";
}

void TestLibraryCovers::embeddedPictureFirst()
{
    QFETCH(QString, suffix);
    const QString path = folder() + QStringLiteral("/song.") + suffix;
    QVERIFY(fixtures::copyFile(m_templates.value(suffix), path));
    QVERIFY(fixtures::writeImage(folder() + QStringLiteral("/cover.jpg"), QSize(40, 40), "JPG", Qt::green));

    // With false as the last argument only the audio file itself is asked, so the green cover.jpg
    // beside it must not show up; with true it is the fallback.
    QVERIFY(loadEmbeddedCover(path, 0, false).isNull());
    QVERIFY(sameColour(colourOf(loadEmbeddedCover(path, 0, true)), QColor(Qt::green)));

    // The first picture wins whatever its type (the mp3 one is typed "other").
    QVERIFY(fixtures::embedPictures(path, {fixtures::imageBytes(QSize(20, 10), "PNG", Qt::red),
                                           fixtures::imageBytes(QSize(20, 10), "PNG", Qt::blue)}));
    // The green folder image is still there: a red 20x10 result shows that the embedded picture
    // beats both it and the second, blue picture.
    const QPixmap cover = loadEmbeddedCover(path, 0, true);
    QCOMPARE(cover.size(), QSize(20, 10));
    QVERIFY(sameColour(colourOf(cover), QColor(Qt::red)));
}

void TestLibraryCovers::noEmbeddedReaderFallsBackToTheFolder()
{
    const QString opus = folder() + QStringLiteral("/song.opus");
    QVERIFY(fixtures::copyFile(m_templates.value(QStringLiteral("opus")), opus));
    QVERIFY(fixtures::embedPictures(opus, {fixtures::imageBytes(QSize(20, 20), "PNG", Qt::red)}));
    QVERIFY(loadEmbeddedCover(opus, 0, false).isNull());
    // Must come before folder.png is written: with no image in the folder, the fallback has
    // nothing to find and the embedded red picture must stay unseen.
    QVERIFY(loadEmbeddedCover(opus, 0, true).isNull());
    QVERIFY(fixtures::writeImage(folder() + QStringLiteral("/folder.png"), QSize(30, 30), "PNG", Qt::blue));
    QVERIFY(sameColour(colourOf(loadEmbeddedCover(opus, 0, true)), QColor(Qt::blue)));
    QVERIFY(sameColour(colourOf(loadEmbeddedCover(track(), 0, true)), QColor(Qt::blue)));
}

void TestLibraryCovers::folderImageByName_data()
{
    // Each file: name, edge in pixels; the expected winner by name, or empty.
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<int>>("edges");
    QTest::addColumn<QString>("winner");
    // Name rank counts before size: 10 pixels beat 80. Taken together the rows fix the order
    // cover, folder, front, album, albumart, artwork.
    QTest::newRow("cover beats a larger folder") << QStringList{"cover.jpg", "folder.png"} << QList<int>{10, 80}
                                                 << "cover.jpg";
    QTest::newRow("front cover is a cover") << QStringList{"Front Cover.jpg"} << QList<int>{20} << "Front Cover.jpg";
    QTest::newRow("front cover ranks as front") << QStringList{"Front Cover.jpg", "folder.png"}
                                                << QList<int>{80, 10} << "folder.png";
    QTest::newRow("album art matches albumart") << QStringList{"Album Art.PNG", "artwork.png"} << QList<int>{10, 80}
                                                << "Album Art.PNG";
    QTest::newRow("album beats albumart") << QStringList{"Album Art.PNG", "album.jpg"} << QList<int>{80, 10}
                                          << "album.jpg";
    QTest::newRow("back alone is no cover") << QStringList{"back.jpg", "scan.png"} << QList<int>{20, 20} << "";
    // Back and inlay scans named after a cover word are no covers.
    QTest::newRow("album back is no cover") << QStringList{"album_back.jpg"} << QList<int>{20} << "";
    QTest::newRow("folder back is no cover") << QStringList{"folder-back.png"} << QList<int>{20} << "";
    QTest::newRow("front inlay is no cover") << QStringList{"front_inlay.jpg"} << QList<int>{20} << "";
    QTest::newRow("back cover is no cover") << QStringList{"Back Cover.jpg"} << QList<int>{20} << "";
    QTest::newRow("cover beside its back") << QStringList{"album_back.jpg", "cover_small.png"} << QList<int>{80, 10}
                                           << "cover_small.png";
    QTest::newRow("album cover ranks as album") << QStringList{"albumcover.jpg", "front.png"} << QList<int>{80, 10}
                                                << "front.png";
    QTest::newRow("folder cover beats album") << QStringList{"album.jpg", "folder cover.png"} << QList<int>{80, 10}
                                              << "folder cover.png";
    QTest::newRow("hidden file ignored") << QStringList{".cover.jpg"} << QList<int>{20} << "";
    QTest::newRow("not an image suffix") << QStringList{"cover.txt"} << QList<int>{20} << "";
    // The expected winner is written second, so the order of creation cannot pass for the order by
    // name.
    QTest::newRow("equal sizes: first by name") << QStringList{"cover_b.png", "cover-a.png"} << QList<int>{20, 20}
                                                << "cover-a.png";
}

void TestLibraryCovers::folderImageByName()
{
    QFETCH(QStringList, names);
    QFETCH(QList<int>, edges);
    QFETCH(QString, winner);
    // Colours go by position in the row, so a row can name two files at most.
    const QList<QColor> colours{Qt::red, Qt::blue};
    for (int i = 0; i < names.size(); ++i) {
        const QString path = folder() + QLatin1Char('/') + names.at(i);
        // The suffix names the image writer's format: "Album Art.PNG" gives "PNG", "cover.jpg"
        // gives "JPG".
        const QByteArray format = names.at(i).section(QLatin1Char('.'), -1).toUpper().toLatin1();
        if (format == "TXT")
            QVERIFY(QFile::copy(m_dir->filePath(QStringLiteral("album/song.wav")), path));
        else
            QVERIFY(fixtures::writeImage(path, QSize(edges.at(i), edges.at(i)), format.constData(), colours.at(i)));
    }
    const QPixmap cover = findFolderCover(track(), 0);
    if (winner.isEmpty()) {
        QVERIFY(cover.isNull());
        return;
    }
    // The winner's position gives its edge and colour: "folder.png" second in its row with edges
    // 80 and 10 means index 1, so 10x10 and blue.
    const int index = int(names.indexOf(winner));
    QCOMPARE(cover.size(), QSize(edges.at(index), edges.at(index)));
    QVERIFY(sameColour(colourOf(cover), colours.at(index)));
    QCOMPARE(folderCoverPixmap(track(), 0).size(), cover.size());
}

void TestLibraryCovers::largerImageWinsByItsRealSize()
{
    // Both rank as "cover"; read at a small size they would look equal and
    // the first by name (the smaller one) would win.
    QVERIFY(fixtures::writeImage(folder() + QStringLiteral("/cover.png"), QSize(40, 40), "PNG", Qt::red));
    QVERIFY(fixtures::writeImage(folder() + QStringLiteral("/cover_large.jpg"), QSize(120, 120), "JPG", Qt::blue));
    const QPixmap cover = findFolderCover(track(), 16);
    // Both files would come out as 16x16, so only the blue colour shows that the 120 pixel one was
    // chosen.
    QCOMPARE(cover.size(), QSize(16, 16));
    QVERIFY(sameColour(colourOf(cover), QColor(Qt::blue)));
}

void TestLibraryCovers::brokenBestImageGivesWayToTheNext()
{
    QFile broken(folder() + QStringLiteral("/cover.jpg"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("not a picture at all");
    // Closing writes out QFile's buffer; the search below must find the unreadable bytes on disk,
    // under a name that ranks above folder.png.
    broken.close();
    QVERIFY(fixtures::writeImage(folder() + QStringLiteral("/folder.png"), QSize(30, 30), "PNG", Qt::blue));
    QVERIFY(sameColour(colourOf(findFolderCover(track(), 0)), QColor(Qt::blue)));
    QVERIFY(pixmapFromImageData(QByteArray("not a picture"), 0).isNull());
    QVERIFY(pixmapFromImageData(QByteArray(), 10).isNull());
}

// An edge of zero or less keeps the real size; a positive one becomes the longer side, with the
// proportions kept, and enlarges too. For 100x50, edge 32 gives 32x16 and edge 400 gives 400x200.
void TestLibraryCovers::sizes()
{
    QVERIFY(fixtures::writeImage(folder() + QStringLiteral("/cover.png"), QSize(100, 50), "PNG", Qt::red));
    QCOMPARE(findFolderCover(track(), 0).size(), QSize(100, 50));
    QCOMPARE(findFolderCover(track(), -3).size(), QSize(100, 50));
    QCOMPARE(findFolderCover(track(), 32).size(), QSize(32, 16));
    QCOMPARE(findFolderCover(track(), 400).size(), QSize(400, 200));
    const QByteArray bytes = fixtures::imageBytes(QSize(100, 50));
    QCOMPARE(pixmapFromImageData(bytes, 0).size(), QSize(100, 50));
    QCOMPARE(pixmapFromImageData(bytes, 20).size(), QSize(20, 10));
}

// QPixmap needs a GUI application object, which QTEST_MAIN creates when Qt GUI is linked; the
// guiless variant would not do.
QTEST_MAIN(TestLibraryCovers)
#include "test_library_covers.moc"
