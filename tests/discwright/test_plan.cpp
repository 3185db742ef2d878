// Plans, defaults, command-line rendering and argument parsing, through the
// library's public interface only.
#include "discwright.h"

#include <QTest>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Plan = std::unique_ptr<tvn_cd_rip_plan>;

// Checks the planning side of the public interface: options become a rip plan, a plan becomes a
// command line, and program arguments become options plus a plan. Plans start out filled with
// garbage bytes, so a field the library forgets to set shows up in a comparison. The command-line
// tests fill in a plan by hand, render it, and split the result again with an independent parser
// to see that the arguments survive. Return values carry meaning: 0 is a refusal, 1 a usable
// in-house result, and 2 a custom plan when building or a help request when parsing.
Plan newPlan()
{
    Plan plan(new tvn_cd_rip_plan);
    std::memset(plan.get(), 0x5a, sizeof *plan); // garbage: the library must clear it
    return plan;
}

// Trusts arg_count, so call it only on a plan the library has filled in. On a fresh newPlan() the
// count is garbage and the loop would run far past the array.
QStringList planArgs(const tvn_cd_rip_plan& plan)
{
    QStringList args;
    for (int i = 0; i < plan.arg_count; ++i)
        args << QString::fromUtf8(plan.args[i]);
    return args;
}

// Splits a command line the way Windows programs read their arguments: 2n
// backslashes before a quote are n backslashes and the quote toggles
// quoting; 2n+1 are n backslashes and a literal quote; other backslashes
// are literal.
QStringList splitWindowsCommandLine(const QByteArray& line)
{
    QStringList args;
    QByteArray current;
    // inArg is kept apart from the text collected so far because "" is a real argument with no
    // characters; testing current for emptiness would lose it.
    bool inQuotes = false, inArg = false;
    for (int i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\') {
            // The whole run is counted first, since its meaning depends on what follows. Three
            // backslashes and a quote give one backslash and a literal quote; two and a quote give
            // one backslash and toggle quoting.
            int n = 0;
            while (i < line.size() && line[i] == '\\') {
                ++n;
                ++i;
            }
            // Here i already stands on the quote, so the loop's own ++i steps over it and it is
            // not handled a second time below.
            if (i < line.size() && line[i] == '"') {
                current.append(n / 2, '\\');
                if (n % 2) {
                    current += '"';
                } else {
                    inQuotes = !inQuotes;
                }
            } else {
                current.append(n, '\\');
                // i is one past the run, so it steps back for the loop's ++i to land on the next
                // unread character.
                --i;
            }
            inArg = true;
        } else if (c == '"') {
            inQuotes = !inQuotes;
            inArg = true;
        } else if (c == ' ' && !inQuotes) {
            // Several spaces in a row outside quotes end only one argument and add no empty ones.
            if (inArg)
                args << QString::fromUtf8(current);
            current.clear();
            inArg = false;
        } else {
            current += c;
            inArg = true;
        }
    }
    // The last argument has no space after it, so it is stored here.
    if (inArg)
        args << QString::fromUtf8(current);
    return args;
}

} // namespace

// Qt Test runs each private slot without the _data suffix as a test, repeated per row where a
// _data slot exists.
class TestPlan : public QObject
{
    Q_OBJECT

private slots:
    void defaultsAndNames()
    {
        QCOMPARE(tvn_cd_default_naming_pattern(), "{album artist}/{album}/{track:02} - {title}");
        QCOMPARE(tvn_cd_default_format(), "wav");
        QCOMPARE(tvn_cd_default_error_correction(), "c2");
        QCOMPARE(tvn_cd_default_metadata_provider(), "cd-text/manual");
        QCOMPARE(tvn_cd_backend_name(1), "discwright");
        QCOMPARE(tvn_cd_backend_name(2), "custom");
        // Numbers other than 1 and 2 read as "auto", whether 0 or out of range.
        QCOMPARE(tvn_cd_backend_name(0), "auto");
        QCOMPARE(tvn_cd_backend_name(7), "auto");
        QCOMPARE(tvn_cd_backend_from_name(nullptr), 0);
        QCOMPARE(tvn_cd_backend_from_name("custom"), 2);
        // Only the exact lower-case "custom" selects backend 2. Name and number do not round-trip:
        // 0 is called "auto", but "auto" maps to 1 and only a null name gives 0.
        for (const char* name : {"discwright", "dwcd", "auto", "whatever", "Custom", ""})
            QCOMPARE(tvn_cd_backend_from_name(name), 1);
    }

    void recordSizes()
    {
        // These records are shared with callers through the public header, so a changed size means
        // a changed layout. The options hold pointers, so the figures apply to a 64-bit build.
        QCOMPARE(sizeof(tvn_cd_options), size_t(112));
        QCOMPARE(sizeof(tvn_cd_track_info), size_t(528));
        QCOMPARE(sizeof(tvn_cd_disc_info), size_t(52916));
        QCOMPARE(sizeof(tvn_cd_rip_plan), size_t(68292));
    }

    void buildPlan_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QByteArray>("drive");
        QTest::addColumn<int>("verify");
        QTest::addColumn<int>("eject");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QStringList>("args");
        const QString pattern = "{album artist}/{album}/{track:02} - {title}";
        // Without a drive, "--drive" is left out of the arguments and the description says "first
        // cd drive". Verifying is the default and needs no flag.
        QTest::newRow("defaults") << QByteArray() << QByteArray() << 1 << 0
            << "discwright in-house wav rip from first cd drive to /rips using c2 correction and cd-text/manual metadata"
            << QStringList{"--dest", "/rips", "--format", "wav", "--correction", "c2", "--metadata",
                           "cd-text/manual", "--pattern", pattern};
        // Argument order is part of the check: the drive goes between metadata and pattern, and
        // the flags come last, only where a setting differs from its default.
        QTest::newRow("flac, drive, no verify, eject") << QByteArray("flac") << QByteArray("/dev/sr1") << 0 << 1
            << "discwright in-house flac rip from /dev/sr1 to /rips using c2 correction and cd-text/manual metadata"
            << QStringList{"--dest", "/rips", "--format", "flac", "--correction", "c2", "--metadata",
                           "cd-text/manual", "--drive", "/dev/sr1", "--pattern", pattern, "--no-verify", "--eject"};
        // Format names are matched by case, and one that is not recognised becomes wav without an
        // error, in the description and the arguments alike.
        QTest::newRow("upper-case format counts as wav") << QByteArray("FLAC") << QByteArray() << 1 << 0
            << "discwright in-house wav rip from first cd drive to /rips using c2 correction and cd-text/manual metadata"
            << QStringList{"--dest", "/rips", "--format", "wav", "--correction", "c2", "--metadata",
                           "cd-text/manual", "--pattern", pattern};
        QTest::newRow("unknown format counts as wav") << QByteArray("opus") << QByteArray() << 1 << 0
            << "discwright in-house wav rip from first cd drive to /rips using c2 correction and cd-text/manual metadata"
            << QStringList{"--dest", "/rips", "--format", "wav", "--correction", "c2", "--metadata",
                           "cd-text/manual", "--pattern", pattern};
    }

    void buildPlan()
    {
        QFETCH(QByteArray, format);
        QFETCH(QByteArray, drive);
        QFETCH(int, verify);
        QFETCH(int, eject);
        tvn_cd_options options{};
        options.backend = 0; // anything but 2 is in-house
        options.dest = "/rips";
        options.format = format.isNull() ? nullptr : format.constData();
        options.drive = drive.isNull() ? nullptr : drive.constData();
        options.verify = verify;
        options.eject = eject;
        // The expected arguments contain no album, so this text would make the comparison fail if
        // the plan ever began to pass it on.
        options.album = "not carried";
        Plan plan = newPlan();
        // A null error buffer of size 0 is accepted.
        QCOMPARE(tvn_cd_build_rip_plan(&options, plan.get(), nullptr, 0), 1);
        QTEST(QString::fromUtf8(plan->description), "description");
        QTEST(planArgs(*plan), "args");
        QCOMPARE(plan->program, "libdiscwright.so");
        QCOMPARE(plan->backend, "discwright");
        QCOMPARE(plan->correction, "c2");
        QCOMPARE(plan->metadata, "cd-text/manual");
        QCOMPARE(plan->pattern, tvn_cd_default_naming_pattern());
    }

    void refusedAndCustomPlans()
    {
        tvn_cd_options options{};
        Plan plan = newPlan();
        // A refusal is explained in plan->description, and the error buffer keeps its contents. A
        // caller that looks only at err would miss the reason.
        char err[16] = "untouched";
        QCOMPARE(tvn_cd_build_rip_plan(&options, plan.get(), err, sizeof err), 0);
        QCOMPARE(plan->description, "destination is empty");
        QCOMPARE(plan->arg_count, 0);
        QCOMPARE(err, "untouched");

        // The destination is checked before the custom command, so with both missing the
        // destination is the one reported.
        options.backend = 2;
        QCOMPARE(tvn_cd_build_rip_plan(&options, plan.get(), nullptr, 0), 0);
        QCOMPARE(plan->description, "destination is empty");
        options.dest = "/rips";
        QCOMPARE(tvn_cd_build_rip_plan(&options, plan.get(), nullptr, 0), 0);
        QCOMPARE(plan->description, "custom command is empty");
        QCOMPARE(plan->backend, "custom");
        options.custom_command = "rip-it --fast";
        // A custom plan carries its command whole in description and leaves program and args
        // empty, which is why the return value 2 differs from the in-house 1.
        QCOMPARE(tvn_cd_build_rip_plan(&options, plan.get(), nullptr, 0), 2);
        QCOMPARE(plan->description, "rip-it --fast");
        QCOMPARE(plan->program, "");
        QCOMPARE(plan->arg_count, 0);

        char line[64];
        QCOMPARE(tvn_cd_plan_command_line(plan.get(), line, sizeof line), 1);
        QCOMPARE(line, "rip-it --fast");
        // A custom plan's command line is its description, so clearing it leaves nothing to
        // render: the call returns 0 and empties the output.
        plan->description[0] = '\0';
        QCOMPARE(tvn_cd_plan_command_line(plan.get(), line, sizeof line), 0);
        QCOMPARE(line, "");

        Plan untouched = newPlan();
        QCOMPARE(tvn_cd_build_rip_plan(nullptr, untouched.get(), nullptr, 0), 0);
        // Null options make the call return before it touches the plan, so arg_count still holds
        // four 0x5a bytes.
        QCOMPARE(untouched->arg_count, 0x5a5a5a5a);
        QCOMPARE(tvn_cd_plan_command_line(nullptr, line, sizeof line), 0);
        QCOMPARE(tvn_cd_plan_command_line(plan.get(), line, 0), 0);
    }

    void commandLineQuoting_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("rendered");
        // Every argument is quoted, even one without spaces, so there is no separate rule for when
        // quotes are needed.
        QTest::newRow("plain") << QStringList{"--dest", "/music/rips"}
                               << "\"libdiscwright.so\" \"--dest\" \"/music/rips\"";
        QTest::newRow("inner quote") << QStringList{"say \"hi\""} << "\"libdiscwright.so\" \"say \\\"hi\\\"\"";
        QTest::newRow("inner backslash stays single") << QStringList{"C:\\rips\\a"}
                                                     << "\"libdiscwright.so\" \"C:\\rips\\a\"";
        // A backslash right before the closing quote would escape it and swallow the next
        // argument, so it is doubled. Those inside the text stay single.
        QTest::newRow("trailing backslash") << QStringList{"C:\\rips\\", "--eject"}
                                            << "\"libdiscwright.so\" \"C:\\rips\\\\\" \"--eject\"";
        // The argument is a\"b. Its one backslash is doubled and the quote gets another, so three
        // backslashes precede the quote in the output.
        QTest::newRow("backslash before quote") << QStringList{"a\\\"b"} << "\"libdiscwright.so\" \"a\\\\\\\"b\"";
        QTest::newRow("empty argument") << QStringList{""} << "\"libdiscwright.so\" \"\"";
    }

    void commandLineQuoting()
    {
        QFETCH(QStringList, args);
        Plan plan = newPlan();
        // newPlan() leaves garbage in arg_count, which is used as an index just below, so the plan
        // must be cleared first.
        tvn_cd_clear_plan(plan.get());
        std::strcpy(plan->program, "libdiscwright.so");
        for (const QString& arg : args)
            std::strcpy(plan->args[plan->arg_count++], arg.toUtf8().constData());
        char line[4096];
        QCOMPARE(tvn_cd_plan_command_line(plan.get(), line, sizeof line), 1);
        QTEST(QString::fromUtf8(line), "rendered");
        // Splitting the line again must give back the program and the original arguments, which
        // checks the quoting rules apart from the expected text.
        QCOMPARE(splitWindowsCommandLine(line), QStringList{"libdiscwright.so"} + args);
    }

    void commandLineLimits()
    {
        Plan plan = newPlan();
        tvn_cd_clear_plan(plan.get());
        std::strcpy(plan->program, "p");
        for (int i = 0; i < TVN_CD_MAX_ARGS; ++i)
            std::snprintf(plan->args[i], TVN_CD_ARG_SIZE, "a%d", i);
        plan->arg_count = 64;
        std::vector<char> line(70000);
        QCOMPARE(tvn_cd_plan_command_line(plan.get(), line.data(), line.size()), 1);
        QStringList all = splitWindowsCommandLine(line.data());
        // The program name plus 64 arguments makes 65 entries.
        QCOMPARE(all.size(), 65);
        QCOMPARE(all.last(), "a63");

        // A record claiming a 65th argument is read only within its 64 slots.
        plan->arg_count = 65;
        QCOMPARE(tvn_cd_plan_command_line(plan.get(), line.data(), line.size()), 1);
        QCOMPARE(splitWindowsCommandLine(line.data()).size(), 65);

        // Text that does not fit is cut at the buffer's end.
        char small[8];
        // Seven characters and the terminator fill the eight bytes. The call still returns 1, so
        // the result does not tell a caller that the text was cut.
        QCOMPARE(tvn_cd_plan_command_line(plan.get(), small, sizeof small), 1);
        QCOMPARE(small, "\"p\" \"a0");
    }

    // Rows that end up with a destination must have "--dest" first after the program name, because
    // parseArgs() compares the stored pointer with args[2].
    void parseArgs_data()
    {
        QTest::addColumn<QStringList>("argv");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("dest");
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("verify");
        QTest::addColumn<QString>("description");
        // The word "stray" matches no option and is passed over without spoiling the result.
        QTest::newRow("values and flags")
            << QStringList{"prog", "--dest", "/rips", "--format", "flac", "--no-verify", "--eject", "stray"}
            << 1 << "/rips" << "flac" << 0
            << "discwright in-house flac rip from first cd drive to /rips using c2 correction and cd-text/manual metadata";
        // A "--dest" with no value after it sets nothing, so dest stays null and the plan is
        // refused, while the format read earlier is kept.
        QTest::newRow("dest given last") << QStringList{"prog", "--format", "mp3", "--dest"} << 0 << QString()
                                         << "mp3" << 1 << "destination is empty";
        QTest::newRow("later flag wins") << QStringList{"prog", "--dest", "d", "--no-verify", "--verify"} << 1 << "d"
                                         << "wav" << 1
                                         << "discwright in-house wav rip from first cd drive to d using c2 correction and cd-text/manual metadata";
        QTest::newRow("help after options") << QStringList{"prog", "--dest", "/rips", "--format", "flac", "-h"} << 2
                                            << "/rips" << "flac" << 1
                                            << "--dest path [--drive D:] [--format wav|flac|mp3|ogg|m4a|aac] "
                                               "[--metadata cd-text/manual|manual|none] [--correction c2|secure|burst] "
                                               "[--album name] [--artist name] [--genre name] [--year yyyy] "
                                               "[--pattern pattern] [--verify|--no-verify] [--eject]";
        // Parsing stops at the help flag: "--format ogg" after it is not read and the format stays
        // at its default, wav. The empty description tells parseArgs() to check only the start of
        // the usage text.
        QTest::newRow("help late, long form") << QStringList{"prog", "--dest", "/r", "--help", "--format", "ogg"}
                                              << 2 << "/r" << "wav" << 1 << QString();
    }

    void parseArgs()
    {
        QFETCH(QStringList, argv);
        QFETCH(QString, description);
        // storage owns the bytes that args points into, and the parsed options point there too, so
        // it has to live until the last check.
        std::vector<QByteArray> storage;
        for (const QString& a : argv)
            storage.push_back(a.toUtf8());
        std::vector<char*> args;
        for (QByteArray& a : storage)
            args.push_back(a.data());
        tvn_cd_options options;
        // With garbage in the options, the checks on secure, backend and genre hold only if the
        // parser resets the fields that no argument mentions.
        std::memset(&options, 0x5a, sizeof options);
        Plan plan = newPlan();
        QTEST(tvn_cd_parse_args(int(args.size()), args.data(), &options, plan.get()), "result");
        QTEST(QString::fromUtf8(options.dest), "dest");
        QTEST(QString::fromUtf8(options.format), "format");
        QTEST(int(options.verify), "verify");
        QCOMPARE(options.secure, 1);
        QCOMPARE(options.backend, 1);
        QVERIFY(options.genre == nullptr);
        if (!description.isEmpty()) {
            QCOMPARE(QString::fromUtf8(plan->description), description);
        } else {
            QVERIFY(QString::fromUtf8(plan->description).startsWith("--dest path [--drive D:]"));
        }
        // A help request puts the usage text in the description and leaves the plan without
        // arguments to run.
        if (QTest::currentDataTag() == QByteArray("help after options"))
            QCOMPARE(plan->arg_count, 0);
        // Values are argv's own pointers, not copies.
        if (options.dest)
            QVERIFY(options.dest == args[2]);
    }

    // With no plan to fill, the destination is not checked: the call returns 1 although none was
    // given.
    void parseArgsWithoutPlan()
    {
        char prog[] = "prog", burst[] = "--correction", value[] = "burst";
        char* argv[] = {prog, burst, value};
        tvn_cd_options options{};
        QCOMPARE(tvn_cd_parse_args(3, argv, &options, nullptr), 1);
        QCOMPARE(options.correction, "burst");
        // Asking for "burst" changes only the correction text; secure keeps its default of 1.
        QCOMPARE(options.secure, 1);
        QCOMPARE(options.pattern, tvn_cd_default_naming_pattern());
        QCOMPARE(tvn_cd_parse_args(3, argv, nullptr, nullptr), 0);
    }
};

QTEST_GUILESS_MAIN(TestPlan)
#include "test_plan.moc"
