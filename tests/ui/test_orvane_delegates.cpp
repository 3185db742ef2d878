// The catalogue's button delegates on plain views, offscreen.
#include "OrvaneDelegates.h"

#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QTreeWidget>
#include <QtTest>

namespace {

// A catalogue album row (album index 7) over a local one, with a style sheet
// that makes the hovered and pressed looks plain to see.
struct AlbumView
{
    QListWidget list;
    // Album indexes reported by the delegate, in the order of the clicks.
    QList<int> clicks;
    // Owned by the list as its parent; setItemDelegate does not take ownership.
    OrvaneAlbumDelegate* delegate = nullptr;

    AlbumView()
    {
        list.setStyleSheet("QPushButton#orvaneDownloadButton { background: rgb(0,0,200); border: none; }"
                           "QPushButton#orvaneDownloadButton:hover { background: rgb(0,200,0); }"
                           "QPushButton#orvaneDownloadButton:pressed { background: rgb(200,0,0); }");
        // The callback captures this, so an AlbumView has to stay where it was built. QListWidget
        // cannot be copied, which rules out copies of the struct too.
        delegate = new OrvaneAlbumDelegate([this](int index) { clicks.append(index); }, &list);
        list.setItemDelegate(delegate);
        auto* remote = new QListWidgetItem("remote album", &list);
        // Index 7 sits in row 0, so a delegate that reported the row instead of the album would be
        // noticed.
        remote->setData(Qt::UserRole, 7);
        remote->setData(Qt::UserRole + 10, true);
        remote->setData(Qt::UserRole + 11, "download");
        remote->setData(Qt::UserRole + 12, 92);
        remote->setData(Qt::UserRole + 13, 30);
        remote->setSizeHint(QSize(1, 40));
        // This row sets none of the roles from UserRole + 10 on, which is what makes it a plain
        // one.
        auto* local = new QListWidgetItem("local album", &list);
        local->setData(Qt::UserRole, 3);
        list.resize(400, 200);
        list.show();
    }
    // Asks the delegate itself for the rectangle, so clicks and samples follow its layout. It is
    // worked out on each call, because visualRect changes with scrolling and resizing.
    QRect buttonRect() const
    {
        const QModelIndex index = list.model()->index(0, 0);
        return delegate->actionRect(list.visualRect(index), index);
    }
    QImage shot() { return list.viewport()->grab().toImage(); }
    // Image and viewport coordinates agree only at a device pixel ratio of 1.
    QRgb buttonPixel() { return shot().pixel(buttonRect().center()); }
};

} // namespace

class TestOrvaneDelegates : public QObject
{
    Q_OBJECT

private slots:
    void albumClicks_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("dx");
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("pressOnly");
        QTest::addColumn<int>("clicks");
        QTest::newRow("left release inside") << 0 << 0 << int(Qt::LeftButton) << false << 1;
        // The offset moves both the press and the release, here 150 px to the left of the button's
        // centre.
        QTest::newRow("left release outside") << 0 << -150 << int(Qt::LeftButton) << false << 0;
        QTest::newRow("right release inside") << 0 << 0 << int(Qt::RightButton) << false << 0;
        // The press alone must report nothing; the click counts on release.
        QTest::newRow("press alone") << 0 << 0 << int(Qt::LeftButton) << true << 0;
        QTest::newRow("local row") << 1 << 0 << int(Qt::LeftButton) << false << 0;
    }

    void albumClicks()
    {
        QFETCH(int, row);
        QFETCH(int, dx);
        QFETCH(int, button);
        QFETCH(bool, pressOnly);
        QFETCH(int, clicks);
        AlbumView view;
        // The list must be laid out before visualRect gives usable positions.
        QVERIFY(QTest::qWaitForWindowExposed(&view.list));
        const QModelIndex index = view.list.model()->index(row, 0);
        const QPoint at = view.delegate->actionRect(view.list.visualRect(index), index).center() + QPoint(dx, 0);
        QTest::mousePress(view.list.viewport(), Qt::MouseButton(button), {}, at);
        if (!pressOnly)
            QTest::mouseRelease(view.list.viewport(), Qt::MouseButton(button), {}, at);
        QCOMPARE(view.clicks.size(), clicks);
        if (clicks)
            QCOMPARE(view.clicks.first(), 7);
    }

    void localRowsKeepTheDefaults()
    {
        AlbumView view;
        // A standard delegate supplies the expected values, so they hold under whatever style and
        // font are in use.
        QStyledItemDelegate plain;
        QStyleOptionViewItem option;
        option.initFrom(&view.list);
        const QModelIndex local = view.list.model()->index(1, 0);
        const QModelIndex remote = view.list.model()->index(0, 0);
        QCOMPARE(view.delegate->sizeHint(option, local), plain.sizeHint(option, local));
        // The remote row is at least 36 px high. Its own size hint of 40 is already larger, so 40
        // is expected here.
        QCOMPARE(view.delegate->sizeHint(option, remote).height(), qMax(plain.sizeHint(option, remote).height(), 36));
        QMouseEvent release(QEvent::MouseButtonRelease, view.list.visualRect(local).center(),
                            view.list.viewport()->mapToGlobal(view.list.visualRect(local).center()), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        option.rect = view.list.visualRect(local);
        // False leaves the event to the view, so selecting a local row works as usual.
        QVERIFY(!view.delegate->editorEvent(&release, view.list.model(), option, local));
    }

    // Hovering gives the hover look, pressing the sunken one, and leaving
    // the viewport clears both.
    void hoverAndSunkenLooks()
    {
        AlbumView view;
        QVERIFY(QTest::qWaitForWindowExposed(&view.list));
        // Sampled before the pointer moves, as the reference for the end of the test.
        const QRgb normal = view.buttonPixel();
        const QPoint centre = view.buttonRect().center();
        QTest::mouseMove(view.list.viewport(), centre);
        QTRY_COMPARE(view.delegate->hoveredIndex(), view.list.model()->index(0, 0));
        const QRgb hovered = view.buttonPixel();
        // Pressed without a release, so the sunken look lasts long enough to be sampled.
        QTest::mousePress(view.list.viewport(), Qt::LeftButton, {}, centre);
        QCOMPARE(view.delegate->pressedIndex(), view.list.model()->index(0, 0));
        const QRgb sunken = view.buttonPixel();
        QVERIFY2(normal != hovered && hovered != sunken && normal != sunken,
                 qPrintable(QString("%1 %2 %3").arg(normal, 0, 16).arg(hovered, 0, 16).arg(sunken, 0, 16)));
        QEvent leave(QEvent::Leave);
        // sendEvent delivers at once, so the cleared state can be read on the next line without
        // moving a real pointer.
        QApplication::sendEvent(view.list.viewport(), &leave);
        QVERIFY(!view.delegate->hoveredIndex().isValid());
        QVERIFY(!view.delegate->pressedIndex().isValid());
        QCOMPARE(view.buttonPixel(), normal);
    }

    void trackButtons()
    {
        QTreeWidget tree;
        tree.setColumnCount(4);
        auto* action = new OrvaneTrackActionDelegate(&tree);
        tree.setItemDelegateForColumn(1, new OrvaneTrackTitleDelegate(&tree));
        tree.setItemDelegateForColumn(3, action);
        auto* remote = new QTreeWidgetItem(&tree, {"1", "a long remote title", "0:30", ""});
        // The roles sit on column 3 only: a flag, the button's width and height, and its label.
        remote->setData(3, Qt::UserRole, true);
        remote->setData(3, Qt::UserRole + 1, 40);
        remote->setData(3, Qt::UserRole + 2, 30);
        remote->setData(3, Qt::UserRole + 3, "d");
        auto* local = new QTreeWidgetItem(&tree, {"2", "local", "0:30", ""});
        tree.resize(500, 200);
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        const QModelIndex remoteCell = tree.model()->index(0, 3);
        QVERIFY(action->hasAction(remoteCell));
        QVERIFY(!action->hasAction(tree.model()->index(1, 3)));
        // The row is a catalogue one, but the flag is read from the cell asked about, and column 1
        // has none.
        QVERIFY(!action->hasAction(tree.model()->index(0, 1)));
        const QRect cell(100, 10, 80, 40);
        // The 40 x 30 button is centred on the cell. QRect::center() of x 100 to 179 is 139 and of
        // y 10 to 49 is 29, both rounded down, so the corner is 139 - 20 = 119 and 29 - 15 = 14.
        QCOMPARE(action->actionRect(cell, remoteCell), QRect(119, 14, 40, 30));
        QStyleOptionViewItem option;
        option.initFrom(&tree);
        // The cell asks for more than the button's 40 x 30, which leaves space around it.
        QCOMPARE(action->sizeHint(option, remoteCell).width(), 60);
        QCOMPARE(action->sizeHint(option, remoteCell).height(), 36);
        Q_UNUSED(local);
        // A click on the button is left to the tree's own handling.
        QSignalSpy clicked(&tree, &QTreeWidget::itemClicked);
        QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.visualRect(remoteCell).center());
        // One itemClicked shows that the delegate did not swallow the click; its second argument
        // is the column.
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked.first().at(1).toInt(), 3);
    }
};

QTEST_MAIN(TestOrvaneDelegates)
#include "test_orvane_delegates.moc"
