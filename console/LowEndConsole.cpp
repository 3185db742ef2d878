/*
 * Runs a text console window: submitInput takes the typed line and decides whether it may enter
 * the history, then executeCommand echoes it, splits it with the command lexer and picks a handler
 * by the first word. Answers go out through print, as do reports from the scanner, the playback
 * engine and failed settings saves. The settings object is shared state: applySettingsToEngine
 * pushes it outwards, and syncEngineSettingsAndSave pulls volume and DSP settings back before
 * saving. redactedSecretLine has to run ahead of both history and echo. Without the engine header
 * the engine parts are compiled out.
 */
#include "LowEndConsole.h"

#include "CommandLexer.h"
#include "LowEndConsoleInternal.h"
#include "LowEndInputLine.h"
#include "SettingsStore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFont>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Command column of the help text, padded to 30 characters.
const char* const helpLines[][2] = {
    {"albums [text]", "list albums, optionally filtered"},
    {"tracks album [text]", "list tracks in an album"},
    {"find text", "search albums and tracks"},
    {"play album [tracks]", "play an album, range, list, or track"},
    {"queue album [tracks]", "queue an album, range, list, or track"},
    {"queue", "show queue"},
    {"remove queue_items", "remove queue numbers or ranges"},
    {"playqueue n", "start queue from item n"},
    {"clear/shuffle/reverse/dedupe", "queue control"},
    {"pause/resume/toggle/next/stop", "playback control"},
    {"seek time|+seconds|-seconds", "seek current track"},
    {"volume [0-100]", "show or set volume"},
    {"status", "show current track, queue, volume"},
    {"playlists", "list/manage playlists"},
    {"folders", "list/add/remove library folders"},
    {"settings", "list/get/set/toggle settings"},
    {"orvane", "fetch/list/play/queue/download orvane audio"},
    {"cd", "scan/list/play/queue audio cd tracks"},
    {"update", "check/install/skip/toggle newer releases"},
    {"release notes", "list all github release notes newest first"},
    {"mode", "show or change save mode/gui"},
    {"scan", "rescan library"},
    {"gui", "restart normal gui"},
    {"quit", "close"},
};

} // namespace

// Gives nothing for 1 and an s for other counts, 0 included.
QString plural(qsizetype count)
{
    return count == 1 ? QString() : QStringLiteral("s");
}

// Returns the echo to show in place of a line that carries the key's value, or an empty string
// when nothing needs hiding. Callers test for that emptiness, so a new return path must keep the
// distinction.
QString redactedSecretLine(const QString& line)
{
    static const QString secretKey = QStringLiteral("lastfmsession");
    QStringList words;
    if (!tokenizeToStrings(line, &words)) {
        // An unterminated quote may still hold the key; show none of it.
        return normalizeSettingKey(line).contains(secretKey) ? QStringLiteral("> [hidden]") : QString();
    }
    // The key is the first, second or third word ("lastfmsession x",
    // "set lastfmsession x", "settings set lastfmsession x"); hide whatever
    // follows it.
    for (int i = 0; i < qMin(3, int(words.size()) - 1); ++i) {
        // The loop stops short of the last word, since a key with nothing after it has no value to
        // hide. For "set lastfmsession x" the match is at index 1 and the result is "> set
        // lastfmsession [hidden]". All later words are dropped, so a value containing blanks does
        // not show in part.
        if (normalizeSettingKey(words.at(i)) == secretKey)
            return QStringLiteral("> ") + QStringList(words.mid(0, i + 1)).join(QLatin1Char(' '))
                + QStringLiteral(" [hidden]");
    }
    return QString();
}

// The order of steps matters. Settings are loaded before rememberInterfaceMode, which reads
// saveMode and may save. The output pane exists before signals are connected to print, which
// writes to it. The engine is configured before its signals are connected, so nothing it emits
// during set-up reaches the handlers.
LowEndConsole::LowEndConsole(QWidget* parent)
    : QWidget(parent)
{
    settings.load();
    rememberInterfaceMode(QStringLiteral("lowend"));

    setWindowTitle(QStringLiteral("tavrin audio player low-end"));
    resize(900, 560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    output = new QPlainTextEdit(this);
    output->setObjectName(QStringLiteral("consoleOutput"));
    input = new LowEndInputLine(this);
    input->setObjectName(QStringLiteral("consoleInput"));
    layout->addWidget(output, 1);
    layout->addWidget(input, 0);

    output->setReadOnly(true);
    output->setUndoRedoEnabled(false);
    output->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The document is laid out as it is painted: a line wider than the pane
    // brings up the horizontal bar only then, the pane loses a line of
    // height and the vertical range grows under a view that was at its end.
    QScrollBar* vertical = output->verticalScrollBar();
    // A reader who has scrolled up has followOutput false and is left in place while the range
    // grows, until the next print.
    connect(vertical, &QScrollBar::rangeChanged, this, [this, vertical](int, int maximum) {
        if (followOutput)
            vertical->setValue(maximum);
    });
    // Each move of the bar decides anew whether to follow: with a maximum of 100, scrolling to 80
    // turns following off and returning to 100 turns it on.
    connect(vertical, &QScrollBar::valueChanged, this,
            [this, vertical](int value) { followOutput = value >= vertical->maximum(); });
    input->setPlaceholderText(QStringLiteral("type help"));
    // The output comes first in the focus chain; without this the first
    // command typed after start-up would go to the read-only pane.
    input->setFocus();

    QFont font(QStringLiteral("monospace"), -1, -1, false);
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    output->setFont(font);
    input->setFont(font);
    setStyleSheet(QStringLiteral(
        "QWidget{background:#050505;color:#d0d0d0;}QPlainTextEdit,QLineEdit{background:#050505;"
        "color:#d0d0d0;border:1px solid #303030;padding:6px;selection-background-color:#404040;}"));

    applySettingsToEngine();

    connect(input, &QLineEdit::returnPressed, this, [this] { submitInput(); });
    connect(SettingsSaveNotices::instance(), &SettingsSaveNotices::saveFailed, this, &LowEndConsole::print);
    connect(&scanner, &LibraryScanner::scanFinished, this, [this] { onScanFinished(); });
#if TAVRIN_CONSOLE_HAS_ENGINE
    connect(&engine, &PlaybackEngine::trackStarted, this, [this](const Track& track) { onTrackStarted(track); });
    connect(&engine, &PlaybackEngine::queueChanged, this,
            [this](const QList<Track>& queue) { onQueueChanged(queue); });
    connect(&engine, &PlaybackEngine::errorOccured, this,
            [this](const QString& message) { print(QStringLiteral("error: %1").arg(message)); });
    presenceClock.start();
    connect(&engine, &PlaybackEngine::stateChanged, this, [this] { updatePresence(false); });
    connect(&engine, &PlaybackEngine::positionChanged, this,
            [this](qint64 positionMs) { onPresencePositionTick(positionMs); });
#endif

    print(QStringLiteral("tavrin audio player low-end mode"));
    print(QStringLiteral("commands use a c lexer, quotes, ranges, and aliases"));
    print(QStringLiteral("try: albums, tracks 1, play 1, queue 2 all, cd scan, orvane fetch, playlists, "
                         "settings, mode, help"));

    // A zero timer fires only once the event loop runs, so the scan begins after the constructor
    // has returned and the greeting has been printed.
    QTimer::singleShot(0, this, [this] { scanLibrary(); });
    // The setting is read once here; changing it later neither starts nor cancels this check.
    if (settings.checkForUpdates)
        QTimer::singleShot(1500, this, [this] { startUpdateCheck(false); });
}

// The destructor body runs before the members are destroyed, so the handlers are already cut off
// when the engine goes.
LowEndConsole::~LowEndConsole()
{
#if TAVRIN_CONSOLE_HAS_ENGINE
    // The engine stops as it is destroyed and reports that; the presence,
    // declared after it, is gone by then.
    disconnect(&engine, nullptr, this, nullptr);
#endif
}

void LowEndConsole::print(const QString& text)
{
    output->appendPlainText(text);
    // The newest line in view, from its start, whatever the lines' width.
    followOutput = true;
    // This reaches the maximum known now. If painting raises it afterwards, the rangeChanged
    // handler sees followOutput and catches up.
    output->verticalScrollBar()->setValue(output->verticalScrollBar()->maximum());
    output->horizontalScrollBar()->setValue(output->horizontalScrollBar()->minimum());
}

// Lets a message appear while a long operation holds the event loop. User input is excluded, so no
// second command can be typed in meanwhile, but timers and other events are still delivered, and
// callers must expect state to change across this call.
void LowEndConsole::printNow(const QString& text)
{
    print(text);
    output->ensureCursorVisible();
    output->viewport()->update();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void LowEndConsole::printHelp()
{
    // The longest command text, pause/resume/toggle/next/stop, is exactly 29 characters, so the
    // added blank still separates it from its description. A longer entry would not be cut but
    // would push its description out of the column.
    for (const auto& line : helpLines)
        print(QString::fromLatin1(line[0]).leftJustified(29) + QLatin1Char(' ') + QString::fromLatin1(line[1]));
    print(QStringLiteral("track selections: all, 3, 2-5, 5-2, 1,4,7"));
}

// Copies settings outwards and saves nothing. The scanner option lies outside the conditional
// parts because it applies in builds without the engine too.
void LowEndConsole::applySettingsToEngine()
{
#if TAVRIN_CONSOLE_HAS_ENGINE
    engine.setVolume(settings.volume);
    engine.setDspSettings(settings.dsp);
    engine.setOutputConfig(settings.outputDeviceName, settings.outputSampleRate, settings.outputChannels);
    engine.setPositionRefreshMs(settings.progressBarRefreshMs);
    engine.setQueuePlaybackEnabled(settings.autoplay);
#endif
    scanner.setIncludeIncomplete(settings.includeIncompleteMetadata);
#if TAVRIN_CONSOLE_HAS_ENGINE
    presence.setEnabled(settings.richPresence);
#endif
}

// The engine's volume and DSP settings overwrite the stored ones here. A change made to either in
// settings must therefore reach the engine first, or this call replaces it with the old value.
void LowEndConsole::syncEngineSettingsAndSave()
{
#if TAVRIN_CONSOLE_HAS_ENGINE
    settings.volume = engine.volume();
    settings.dsp = engine.dspSettings();
#endif
    settings.save();
}

// Without an engine the stored volume stands in, held to 0 to 1, so a stored 1.5 reads as 1.0.
double LowEndConsole::engineVolume() const
{
#if TAVRIN_CONSOLE_HAS_ENGINE
    return engine.volume();
#else
    return qBound(0.0, settings.volume, 1.0);
#endif
}

// Adding 0.5 rounds to the nearest percent; a plain cast would turn 0.29, which multiplies to just
// under 29, into 28.
int LowEndConsole::volumePercent() const
{
    return int(engineVolume() * 100.0 + 0.5);
}

// Leaves the saved mode alone while save mode is off. Text other than lowend is stored as gui, so
// one of two values is written.
void LowEndConsole::rememberInterfaceMode(const QString& mode)
{
    if (!settings.saveMode)
        return;
    settings.savedInterfaceMode = mode == QLatin1String("lowend") ? QStringLiteral("lowend") : QStringLiteral("gui");
    settings.save();
}

void LowEndConsole::submitInput()
{
    // The text is copied before the field is emptied, as the command runs last and needs it.
    // executeCommand trims the raw line itself.
    const QString line = input->text();
    const QString text = line.trimmed();
    if (!text.isEmpty()) {
        // A line that redactedSecretLine would hide is not remembered, which covers an unclosed
        // quote around the key as well.
        if (redactedSecretLine(text).isEmpty())
            input->remember(text);
        else
            input->resetHistoryPosition();
    }
    // setText rather than clear: clearing is an undoable edit, and an undo
    // must not bring a submitted secret back.
    input->setText(QString());
    executeCommand(line);
}

// Picks the branch by whole-word match on the first word. The alias lists do not overlap at
// present; a word added to two of them would go to the earlier branch.
void LowEndConsole::executeCommand(const QString& rawLine)
{
    const QString line = rawLine.trimmed();
    if (line.isEmpty())
        return;
    const QString redacted = redactedSecretLine(line);
    // The echo comes before lexing, so a line with a quote error is still shown, in hidden form if
    // it may contain the key.
    print(redacted.isEmpty() ? QStringLiteral("> %1").arg(line) : redacted);

    QStringList words;
    if (!tokenizeToStrings(line, &words)) {
        print(QStringLiteral("parse error; check quotes"));
        return;
    }
    if (words.isEmpty())
        return;
    // matchesKeyword ignores ASCII case anyway; lowering matters for the last branch, which passes
    // this word to setSetting and prints it.
    const QString commandWord = words.first().toLower();
    const QStringList args = words.mid(1);
    const QString joined = args.join(QLatin1Char(' '));

    if (matchesKeyword(commandWord, "help|h|?")) {
        printHelp();
    } else if (matchesKeyword(commandWord, "scan|rescan|refresh")) {
        // With no argument this is an empty word, which matches no alias and so falls through to
        // the library scan, as does an unknown word. "scan cd 2" passes "2" on to scanCd.
        const QString first = args.isEmpty() ? QString() : args.first().toLower();
        if (matchesKeyword(first, "orvane|ovc|oqa"))
            fetchCatalogue();
        else if (matchesKeyword(first, "cd|disc|cdda"))
            scanCd(QStringList(args.mid(1)).join(QLatin1Char(' ')));
        else
            scanLibrary();
    } else if (matchesKeyword(commandWord, "orvane|ovc|oqa")) {
        orvaneCommand(args);
    } else if (matchesKeyword(commandWord, "cd|disc|cdda")) {
        cdCommand(args);
    } else if (matchesKeyword(commandWord, "update|updates|version|newer")) {
        updateCommand(args);
    } else if (matchesKeyword(commandWord, "release|releases|notes|changelog")) {
        // Arguments are ignored, so "release notes" and "notes" do the same.
        fetchReleaseNotes();
    } else if (matchesKeyword(commandWord, "playlists|playlist|pl")) {
        playlistsCommand(args);
    } else if (matchesKeyword(commandWord, "folders|folder|dirs|dir")) {
        foldersCommand(args);
    } else if (matchesKeyword(commandWord, "settings|setting|config|cfg")) {
        settingsCommand(args);
    } else if (matchesKeyword(commandWord, "set")) {
        // The size test comes first so that at(0) is not evaluated on an empty list. A false from
        // setSetting leads to the same usage line.
        if (args.size() < 2 || !setSetting(args.at(0), args.mid(1)))
            print(QStringLiteral("usage: set key value"));
    } else if (matchesKeyword(commandWord, "get")) {
        if (args.isEmpty())
            printSettings(QString());
        else
            printSetting(joined);
    } else if (matchesKeyword(commandWord, "toggle")) {
        toggleCommand(args);
    } else if (matchesKeyword(commandWord, "mode|savemode")) {
        // Rewrites the one-word form into the two-word one: "savemode on" reaches modeCommand as
        // save, on, just like "mode save on".
        QStringList modeArgs = args;
        if (matchesKeyword(commandWord, "savemode"))
            modeArgs.prepend(QStringLiteral("save"));
        modeCommand(modeArgs);
    } else if (matchesKeyword(commandWord, "albums|album|a|ls")) {
        albumsCommand(joined);
    } else if (matchesKeyword(commandWord, "tracks|track|t")) {
        tracksCommand(args);
    } else if (matchesKeyword(commandWord, "find|search|f|/")) {
        findCommand(joined);
    } else if (matchesKeyword(commandWord, "play|p|playalbum|pa")) {
        playOrQueueCommand(args, true);
    } else if (matchesKeyword(commandWord, "queue|q|add|append|queuealbum|qa")) {
        // Shares its handler with play, and the flag tells them apart. Note that q queues here,
        // while leaving takes quit, exit or x.
        playOrQueueCommand(args, false);
    } else if (matchesKeyword(commandWord, "clear|cq")) {
        engineCommand(QStringLiteral("clear"));
    } else if (matchesKeyword(commandWord, "shuffle|shuf")) {
        engineCommand(QStringLiteral("shuffle"));
    } else if (matchesKeyword(commandWord, "reverse|rev")) {
        engineCommand(QStringLiteral("reverse"));
    } else if (matchesKeyword(commandWord, "dedupe|unique")) {
        engineCommand(QStringLiteral("dedupe"));
    } else if (matchesKeyword(commandWord, "remove|rm|delete|del")) {
        removeCommand(args);
    } else if (matchesKeyword(commandWord, "playqueue|pq")) {
        playQueueCommand(args);
    } else if (matchesKeyword(commandWord, "pause")) {
        engineCommand(QStringLiteral("pause"));
    } else if (matchesKeyword(commandWord, "resume")) {
        engineCommand(QStringLiteral("resume"));
    } else if (matchesKeyword(commandWord, "space")) {
        // The word toggle has a branch of its own above that takes arguments; this one sends the
        // engine command of that name.
        engineCommand(QStringLiteral("toggle"));
    } else if (matchesKeyword(commandWord, "next|n|skip")) {
        engineCommand(QStringLiteral("next"));
    } else if (matchesKeyword(commandWord, "stop")) {
        engineCommand(QStringLiteral("stop"));
    } else if (matchesKeyword(commandWord, "seek|sk")) {
        seekCommand(args);
    } else if (matchesKeyword(commandWord, "volume|vol|v")) {
        volumeCommand(args);
    } else if (matchesKeyword(commandWord, "status|s|now|current")) {
        statusCommand();
    } else if (matchesKeyword(commandWord, "secret")) {
        secretCommand();
    } else if (matchesKeyword(commandWord, "gui")) {
        modeCommand({QStringLiteral("gui")});
    } else if (matchesKeyword(commandWord, "quit|exit|x")) {
        QCoreApplication::quit();
    } else if (args.isEmpty() || !setSetting(commandWord, args)) {
        print(QStringLiteral("unknown command: %1").arg(commandWord));
    }
}

// The current mode is fixed text because this window is itself the lowend interface.
void LowEndConsole::printModeLines()
{
    print(QStringLiteral("current mode: lowend"));
    print(QStringLiteral("save mode: %1").arg(QLatin1String(onOffName(settings.saveMode))));
    print(QStringLiteral("saved mode: %1").arg(settings.savedInterfaceMode));
}

void LowEndConsole::modeCommand(const QStringList& args)
{
    if (args.isEmpty()) {
        printModeLines();
        return;
    }
    const QString word = args.first().toLower();
    if (matchesKeyword(word, "save|savemode")) {
        if (args.size() < 2) {
            print(QStringLiteral("save mode: %1").arg(QLatin1String(onOffName(settings.saveMode))));
            return;
        }
        bool value = false;
        if (!parseBoolWord(args.at(1).toUtf8().constData(), &value)) {
            print(QStringLiteral("usage: mode save on|off"));
            return;
        }
        // Switching the option on also records the interface now in use; switching it off leaves
        // the recorded mode unchanged.
        settings.saveMode = value;
        if (value)
            settings.savedInterfaceMode = QStringLiteral("lowend");
        syncEngineSettingsAndSave();
        printModeLines();
    } else if (matchesKeyword(word, "gui|normal")) {
        // With save mode off the stored mode is untouched, and the request is carried by the
        // application property alone.
        if (settings.saveMode) {
            settings.savedInterfaceMode = QStringLiteral("gui");
            syncEngineSettingsAndSave();
        }
        // Set before quit, so the request is already in place when the event loop ends.
        qApp->setProperty("restartGuiMode", true);
        QCoreApplication::quit();
    } else if (matchesKeyword(word, "lowend|console")) {
        settings.savedInterfaceMode = QStringLiteral("lowend");
        syncEngineSettingsAndSave();
        printModeLines();
    } else {
        print(QStringLiteral("mode commands: mode, mode save on|off, mode gui, mode lowend"));
    }
}

void LowEndConsole::secretCommand()
{
    // Must be read before the restart below, which sets the elapsed time back to zero. Each call
    // restarts the minute: entered at 0, 70 and 100 seconds, the second call comes too late but
    // the third, 30 seconds after it, counts as armed.
    const bool armed = secretTimer.isValid() && secretTimer.elapsed() <= 60000;
    secretTimer.restart();
    if (armed) {
        qApp->setProperty("restartMutilatedGuiMode", true);
        // The timer's context is the application and not this widget, so the quit still happens if
        // the window is gone by then.
        QTimer::singleShot(120, qApp, [] { QCoreApplication::quit(); });
        return;
    }
    print(QStringLiteral("there's nothing here"));
    print(QStringLiteral("... well, maybe there is, but ..."));
    print(QStringLiteral("how can you be sure, you know?"));
    print(QStringLiteral("... you know what i mean; you have to try to know, at least with most things from what i know."));
    print(QStringLiteral("it's all a circle after all."));
    print(QStringLiteral("oh, by the way, i'm always listening ... *wink*"));
}

// Prints in steps of at least ten percent, measured from lastDownloadPercent. That field is not
// reset here, so a new download must start with it set low, or its early steps stay silent.
void LowEndConsole::printDownloadProgress(qint64 received, qint64 total)
{
    // An unknown or empty total gives no percentage, and zero would be a division by zero.
    if (total <= 0)
        return;
    const int percent = int(received * 100 / total);
    // With 20 printed last, 29 is dropped and 30 is shown; 100 passes whatever came before, so 95
    // does not hold back the end.
    if (percent < lastDownloadPercent + 10 && percent != 100)
        return;
    // Stored before printing, because printNow processes events and a progress report delivered
    // meanwhile must compare with the new value.
    lastDownloadPercent = percent;
    printNow(QStringLiteral("download: %1%").arg(percent));
}

void LowEndConsole::onScanFinished()
{
    print(QStringLiteral("scan complete: %1 albums, %2 tracks").arg(scanner.albums().size()).arg(scanner.tracks().size()));
    print(QStringLiteral("type albums, find text, or play album_number"));
}

// Without an engine the track counts as playing, since there is no state to ask.
void LowEndConsole::onTrackStarted(const Track& track)
{
#if TAVRIN_CONSOLE_HAS_ENGINE
    // A track that loaded in the background arrives paused when a pause
    // came while it loaded; the engine's state already says so.
    const bool paused = engine.state() == PlaybackEngine::Paused;
#else
    const bool paused = false;
#endif
    print(QStringLiteral("%1: %2 - %3")
              .arg(paused ? QStringLiteral("paused") : QStringLiteral("playing"), track.title, track.artistText()));
#if TAVRIN_CONSOLE_HAS_ENGINE
    // Passes true, where the stateChanged handler passes false, to mark the start of a track.
    updatePresence(true);
#endif
}

void LowEndConsole::onQueueChanged(const QList<Track>& queue)
{
    // Counts the list that came with the signal, so the number belongs to the change being
    // reported.
    print(QStringLiteral("queue: %1").arg(queue.size()));
}
