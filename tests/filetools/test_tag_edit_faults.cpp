// Tag edits where the file system or the file's owner stands in the way: a
// disk too full for the edited file (a file-size limit stands for it: it
// works for any user, and a tiny file system needs root), a file whose
// owner, mode, attributes and second names must outlive the edit, a file
// the editing user may not write, and the copies that edits killed half way
// leave behind.
#include "TagTools.h"

#include "TagEditFixtures.h"
#include "TagReader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <csignal>
#include <cstdio>

#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace TagEditFixtures;

namespace {

// The user and group a child edits as, when this runs as root.
const uid_t kOtherUser = 65534;
const gid_t kOtherGroup = 65534;

QStringList hiddenCopies(const QString& folder)
{
    return QDir(folder).entryList({".tavrin-*"}, QDir::Files | QDir::Hidden | QDir::System);
}

struct stat statOf(const QString& path)
{
    struct stat status = {};
    ::stat(QFile::encodeName(path).constData(), &status);
    return status;
}

QByteArray attribute(const QString& path, const char* name)
{
    char value[256];
    const ssize_t size = ::getxattr(QFile::encodeName(path).constData(), name, value, sizeof value);
    return size < 0 ? QByteArray("<none>") : QByteArray(value, size);
}

// A soft limit on the size of any file this process writes, for as long as
// this lives: writes past it fail (SIGXFSZ is ignored), as on a full disk.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        struct rlimit limit = m_old;
        limit.rlim_cur = rlim_t(bytes);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_old); }

private:
    struct rlimit m_old = {};
};

// Edits the title of `path` as the other user, in a child process of this
// program; its exit code 0 means the edit said it saved.
int editAsOtherUser(const QString& path, QString* error)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {"--edit-as", QString::number(kOtherUser), path, QStringLiteral("Edited Elsewhere")});
    if (!child.waitForFinished(120000))
        return -1;
    *error = QString::fromLocal8Bit(child.readAllStandardOutput());
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

} // namespace

class TestTagEditFaults : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_flac;

    // A copy of the FLAC fixture in `folder` (the test folder when empty).
    QString flacCopy(const QString& name, const QString& folder = QString())
    {
        const QString path = QDir(folder.isEmpty() ? m_dir.path() : folder).filePath(name);
        QFile::remove(path);
        return QFile::copy(m_flac, path) ? path : QString();
    }

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
            QSKIP("ffmpeg is not installed");
        QVERIFY(m_dir.isValid());
        std::signal(SIGXFSZ, SIG_IGN);
        m_flac = m_dir.filePath("fixture.flac");
        QVERIFY(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", "2", "-c:a", "flac",
                        "-metadata", "title=Old Title", "-metadata", "artist=Old Artist", m_flac}));
    }

    // Lyrics of 30 KB on a disk with room for the file's copy and 12 KB
    // more: the tag library writes what fits and says it saved, leaving a
    // copy cut short (a FLAC's last frames, an Ogg file's every page after
    // the comment, an MP4's movie box). The edit fails and the file stays
    // byte for byte; with room it goes through, the audio as it was.
    void editOnAFullDisk_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("options");
        QTest::newRow("flac") << "a.flac" << QStringList{"-c:a", "flac"};
        QTest::newRow("vorbis") << "a.ogg" << QStringList{"-c:a", "libvorbis"};
        QTest::newRow("opus") << "a.opus" << QStringList{"-c:a", "libopus"};
        QTest::newRow("flac in ogg") << "a.oga" << QStringList{"-c:a", "flac", "-f", "ogg"};
        QTest::newRow("m4a") << "a.m4a" << QStringList{"-c:a", "aac"};
        QTest::newRow("m4a, movie first") << "fast.m4a" << QStringList{"-c:a", "aac", "-movflags", "+faststart"};
        QTest::newRow("mp3") << "a.mp3" << QStringList{"-c:a", "libmp3lame"};
        QTest::newRow("wav") << "a.wav" << QStringList{};
    }

    void editOnAFullDisk()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, options);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        QVERIFY(ffmpeg(QStringList{"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-ac", "2"} + options
                       + QStringList{"-metadata", "title=Old Title", path}));
        const QByteArray before = readAll(path);
        const QByteArray decoded = decodedMd5(path);
        QVERIFY(!decoded.isEmpty());
        const QString lyrics = QStringLiteral("la la la\n").repeated(3 * 1024);

        QString error;
        bool saved = false;
        {
            FileSizeLimit limit(before.size() + 12 * 1024);
            saved = writeTags(path, {}, {}, {}, {}, 0, 0, lyrics, TagLyrics, &error);
        }
        QVERIFY2(!saved, qPrintable(QStringLiteral("decodes to %1").arg(QString::fromLatin1(decodedMd5(path)))));
        QVERIFY(!error.isEmpty());
        QCOMPARE(readAll(path), before);
        QCOMPARE(hiddenCopies(dir.path()), QStringList());

        QVERIFY(writeTags(path, {}, {}, {}, {}, 0, 0, lyrics, TagLyrics, &error));
        QCOMPARE(decodedMd5(path), decoded);
        QCOMPARE(readTrackTags(path, 0).unsyncedLyrics, lyrics.trimmed());
    }

    // An edit as root leaves the file its owner, group, mode, extended
    // attributes and second name: a copy renamed over it would be root's,
    // made with the editor's mode, without attributes, and the second name
    // would keep the old file.
    void identityKept_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("otherOwner");
        QTest::addColumn<bool>("attributes");
        QTest::addColumn<bool>("secondName");
        QTest::newRow("read-only") << 0444 << false << false << false;
        QTest::newRow("0640") << 0640 << false << false << false;
        QTest::newRow("0604, another owner") << 0604 << true << false << false;
        QTest::newRow("with attributes") << 0644 << false << true << false;
        QTest::newRow("a second name") << 0644 << false << false << true;
        QTest::newRow("a second name, another owner, attributes") << 0660 << true << true << true;
    }

    void identityKept()
    {
        QFETCH(int, mode);
        QFETCH(bool, otherOwner);
        QFETCH(bool, attributes);
        QFETCH(bool, secondName);
        if (::geteuid() != 0)
            QSKIP("giving a file to another owner, and writing a read-only file, take root");
        const QString path = flacCopy(QStringLiteral("identity.flac"));
        QVERIFY(!path.isEmpty());
        const QByteArray name = QFile::encodeName(path);
        const QString second = m_dir.filePath("second name.flac");
        QFile::remove(second);
        if (secondName)
            QCOMPARE(::link(name.constData(), QFile::encodeName(second).constData()), 0);
        if (attributes && ::setxattr(name.constData(), "user.tavrin.test", "kept", 4, 0) != 0)
            QSKIP("the test folder's file system keeps no user attributes");
        if (otherOwner)
            QCOMPARE(::chown(name.constData(), 4242, 4343), 0);
        QCOMPARE(::chmod(name.constData(), mode_t(mode)), 0);
        const struct stat before = statOf(path);

        QString error;
        QVERIFY2(writeTags(path, QStringLiteral("New Title"), {}, {}, {}, 0, 0, {}, TagTitle, &error),
                 qPrintable(error));

        const struct stat after = statOf(path);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_nlink, before.st_nlink);
        if (attributes)
            QCOMPARE(attribute(path, "user.tavrin.test"), QByteArray("kept"));
        QCOMPARE(readTrackTags(path, 0).title, QStringLiteral("New Title"));
        if (secondName) {
            QCOMPARE(statOf(second).st_ino, after.st_ino);
            QCOMPARE(readTrackTags(second, 0).title, QStringLiteral("New Title"));
        }
        QCOMPARE(hiddenCopies(m_dir.path()), QStringList());
    }

    // Another user edits, in a folder they may write: a file they may not
    // write is refused and left as it was (a copy renamed over it would
    // have become theirs); one they may write is edited and stays its
    // owner's.
    void editByAnotherUser_data()
    {
        QTest::addColumn<int>("owner");
        QTest::addColumn<int>("group");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("edited");
        QTest::newRow("root's, 0644") << 0 << 0 << 0644 << false;
        QTest::newRow("root's, 0666") << 0 << 0 << 0666 << true;
        QTest::newRow("another's, group-writable") << 4242 << int(kOtherGroup) << 0664 << true;
        QTest::newRow("their own, read-only") << int(kOtherUser) << int(kOtherGroup) << 0444 << false;
    }

    void editByAnotherUser()
    {
        QFETCH(int, owner);
        QFETCH(int, group);
        QFETCH(int, mode);
        QFETCH(bool, edited);
        if (::geteuid() != 0)
            QSKIP("a child that edits as another user takes root");
        QTemporaryDir dir;
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7777)));
        const QString path = flacCopy(QStringLiteral("shared.flac"), dir.path());
        QVERIFY(!path.isEmpty());
        const QByteArray name = QFile::encodeName(path);
        QCOMPARE(::chown(name.constData(), uid_t(owner), gid_t(group)), 0);
        QCOMPARE(::chmod(name.constData(), mode_t(mode)), 0);
        const QByteArray bytes = readAll(path);

        QString error;
        const int code = editAsOtherUser(path, &error);
        QCOMPARE(code, edited ? 0 : 1);
        QCOMPARE(statOf(path).st_uid, uid_t(owner));
        QCOMPARE(statOf(path).st_gid, gid_t(group));
        QCOMPARE(int(statOf(path).st_mode & 07777), mode);
        if (edited) {
            QCOMPARE(readTrackTags(path, 0).title, QStringLiteral("Edited Elsewhere"));
        } else {
            QCOMPARE(error, QStringLiteral("permission denied"));
            QCOMPARE(readAll(path), bytes);
        }
        QCOMPARE(hiddenCopies(dir.path()), QStringList());
    }

    // A kill between the copy and its rename leaves the copy, as large as
    // the file, in the music folder. The next edit there removes such
    // copies; not a copy a live edit holds, one made moments ago, or a
    // name that is not of our pattern.
    void staleCopiesRemoved()
    {
        QTemporaryDir dir;
        const QString path = flacCopy(QStringLiteral("song.flac"), dir.path());
        QVERIFY(!path.isEmpty());
        const QDateTime old = QDateTime::currentDateTime().addSecs(-3600);
        auto leave = [&](const QString& name, bool aged) {
            const QString copy = dir.filePath(name);
            QFile file(copy);
            if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(1 << 20, 'x')) != 1 << 20 || !file.flush())
                return QString();
            if (aged && !file.setFileTime(old, QFileDevice::FileModificationTime))
                return QString();
            return copy;
        };
        // A copy named as an edit names its copies, left behind.
        QTemporaryFile left(dir.filePath(QStringLiteral(".tavrin-tags-XXXXXX.flac")));
        QVERIFY(left.open());
        left.setAutoRemove(false);
        QVERIFY(left.setFileTime(old, QFileDevice::FileModificationTime));
        left.close();
        const QString stale = leave(QStringLiteral(".tavrin-tags-Ab3dE9.flac"), true);
        const QString staleNoSuffix = leave(QStringLiteral(".tavrin-tags-zZ09aa"), true);
        const QString fresh = leave(QStringLiteral(".tavrin-tags-Fr35h1.flac"), false);
        const QString live = leave(QStringLiteral(".tavrin-tags-L1veEd.mp3"), true);
        const QString notOurs = leave(QStringLiteral(".tavrin-tags-notours.flac"), true);
        QVERIFY(!stale.isEmpty() && !staleNoSuffix.isEmpty() && !fresh.isEmpty() && !live.isEmpty()
                && !notOurs.isEmpty());
        // What a live edit in another process holds.
        const int held = ::open(QFile::encodeName(live).constData(), O_RDONLY);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX), 0);

        QVERIFY(writeTags(path, QStringLiteral("New Title"), {}, {}, {}, 0, 0, {}, TagTitle));
        ::close(held);
        QStringList kept = hiddenCopies(dir.path());
        kept.sort();
        QCOMPARE(kept, (QStringList{".tavrin-tags-Fr35h1.flac", ".tavrin-tags-L1veEd.mp3",
                                    ".tavrin-tags-notours.flac"}));
    }
};

int main(int argc, char** argv)
{
    // The child of editByAnotherUser: the edit as another user.
    if (argc == 5 && qstrcmp(argv[1], "--edit-as") == 0) {
        const uid_t user = uid_t(QByteArray(argv[2]).toUInt());
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGroup) != 0 || ::setuid(user) != 0)
            return 3;
        // The leak checker looks at this process from a thread of its own,
        // which a change of user forbids unless it is allowed again.
        ::prctl(PR_SET_DUMPABLE, 1);
        QCoreApplication app(argc, argv);
        QString error;
        const bool saved = writeTags(QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]), {}, {}, {}, 0,
                                     0, {}, TagTitle, &error);
        std::fputs(error.toLocal8Bit().constData(), stdout);
        return saved ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestTagEditFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_tag_edit_faults.moc"
