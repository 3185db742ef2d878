/*
 * Shows, changes, toggles and lists the console's settings from one table. A typed key is
 * normalised, looked up among the aliases in rows, and the row found supplies the kind, the bounds
 * and an accessor to the field in AppSettings. Successful changes end in settingChanged, which
 * applies, saves and prints the new value. Listing goes the other way: sections() names row
 * numbers, and rowValueText turns each number into a display line.
 */
#include "LowEndConsole.h"

#include "CommandLexer.h"
#include "LowEndConsoleInternal.h"

#include <QPair>

namespace {

// The kind decides which accessor of a row may be called: boolField for Bool, intField for Int,
// realField for Real and Volume, and textField for the others. A new kind needs a case in both
// rowValueText and setSetting.
enum class Kind
{
    Bool,
    SavedMode,
    Weighting,
    Int,
    Real,
    Volume,
    OutputDevice,
    Text,
    LastfmUser,
    SessionKey,
};

// One settable row of the console's vocabulary. Aliases are normalised keys;
// no alias belongs to two rows.
struct SettingRow
{
    // The row's identity. sections() refers to it, and rowValueText tests 15, 16, 19 and 30 to add
    // units, so renumbering a row means changing those places too.
    int number;
    const char* aliases; // "|"-separated
    Kind kind;
    const char* label;   // the display line's "%1: " part
    // Whether toggleCommand accepts the row. "checkupdates" and "gpubackgrounds" are Bool rows
    // with false here: they can be set on or off but not flipped.
    bool toggle;
    // Bounds that setSetting hands to the parser for Int and Real rows. Bool and text rows carry 0
    // and 0, which are not read.
    double min;
    double max;
    // Exactly one of the four accessors is set in a row, the one its kind calls for; the others
    // are null and must not be called.
    bool* (*boolField)(AppSettings&);
    int* (*intField)(AppSettings&);
    double* (*realField)(AppSettings&);
    QString* (*textField)(AppSettings&);
};

#define BOOL_ROW(n, aliases, label, toggle, field) \
    {n, aliases, Kind::Bool, label, toggle, 0, 0, [](AppSettings& s) { return &s.field; }, nullptr, nullptr, nullptr}
#define INT_ROW(n, aliases, label, min, max, field) \
    {n, aliases, Kind::Int, label, false, min, max, nullptr, [](AppSettings& s) { return &s.field; }, nullptr, nullptr}
#define REAL_ROW(n, aliases, label, min, max, field) \
    {n, aliases, Kind::Real, label, false, min, max, nullptr, nullptr, [](AppSettings& s) { return &s.field; }, nullptr}
#define TEXT_ROW(n, aliases, kind, label, field) \
    {n, aliases, kind, label, false, 0, 0, nullptr, nullptr, nullptr, [](AppSettings& s) { return &s.field; }}

// Lookups search by number or alias, so the order of the rows does not matter. A new row also
// needs an entry in sections(), or it can be set and read but does not show in the list.
const SettingRow rows[] = {
    BOOL_ROW(1, "savemode|lowendsavemode", "save mode", true, saveMode),
    TEXT_ROW(2, "savedmode|interface|mode", Kind::SavedMode, "saved mode", savedInterfaceMode),
    BOOL_ROW(3, "autoplay", "autoplay", true, autoplay),
    BOOL_ROW(4, "gapless|gaplessqueue", "gapless queue", true, gaplessQueue),
    BOOL_ROW(5, "restorequeue", "restore queue", true, restore),
    BOOL_ROW(6, "scanonstart", "scan on start", true, scanOnStart),
    BOOL_ROW(7, "incomplete|incompletemetadata", "incomplete metadata", true, includeIncompleteMetadata),
    BOOL_ROW(8, "errors|playbackerrors", "playback errors", true, showPlaybackErrors),
    BOOL_ROW(9, "orvanecovers", "orvane covers", true, orvaneCoverCache),
    BOOL_ROW(10, "checkupdates|updates|updatechecker", "check updates", false, checkForUpdates),
    BOOL_ROW(11, "lyricsml|lyricsyncml|mllyrics", "lyric sync ml", true, lyricsUseMl),
    BOOL_ROW(12, "discord|discordpresence|richpresence", "discord rich presence", true, richPresence),
    BOOL_ROW(13, "watchdrives|drivewatcher", "drive watcher", true, watchMountedVolumes),
    BOOL_ROW(14, "gpubackgrounds|gpuanimatedbackground", "gpu animated backgrounds", false, gpuAnimatedBackground),
    INT_ROW(15, "visualizerrefresh", "visualizer refresh", 1, 1000, visualizerRefreshMs),
    REAL_ROW(16, "visualizerslope", "visualizer slope", -24, 24, visualizerSlopeDbPerOctave),
    REAL_ROW(17, "visualizerfactor", "visualizer factor", 0.05, 16, visualizerFactor),
    TEXT_ROW(18, "visualizerweighting", Kind::Weighting, "visualizer weighting", visualizerWeighting),
    INT_ROW(19, "progressrefresh|progressbarrefresh", "progress bar refresh", 8, 1000, progressBarRefreshMs),
    {20, "volume", Kind::Volume, "volume", false, 0, 100, nullptr, nullptr,
     [](AppSettings& s) { return &s.volume; }, nullptr},
    TEXT_ROW(21, "outputdevice", Kind::OutputDevice, "output device", outputDeviceName),
    INT_ROW(22, "outputrate", "output rate", 8000, 384000, outputSampleRate),
    INT_ROW(23, "outputchannels", "output channels", 1, 8, outputChannels),
    INT_ROW(24, "drivepoll", "drive poll interval", 1000, 30000, drivePollIntervalMs),
    INT_ROW(25, "rescandebounce", "rescan debounce", 250, 30000, rescanDebounceMs),
    TEXT_ROW(26, "downloads|downloadlocation", Kind::Text, "download location", location),
    TEXT_ROW(27, "lastfmuser", Kind::LastfmUser, "last.fm username", username),
    TEXT_ROW(28, "lastfmsession", Kind::SessionKey, "last.fm session key", sessionKey),
    BOOL_ROW(29, "dsp", "dsp", true, dsp.enabled),
    REAL_ROW(30, "preamp", "preamp", -24, 24, dsp.preamp),
    REAL_ROW(31, "balance", "balance", -1, 1, dsp.balance),
    BOOL_ROW(32, "limiter", "limiter", true, dsp.limiter),
    BOOL_ROW(33, "mono", "mono", true, dsp.mono),
    BOOL_ROW(34, "softclip", "soft clip", true, dsp.softClip),
    BOOL_ROW(35, "swapchannels", "swap channels", true, dsp.swapChannels),
    BOOL_ROW(36, "vocalcut", "vocal cut", true, dsp.vocalCut),
    BOOL_ROW(37, "dcblock", "dc block", true, dsp.dcBlock),
};

#undef BOOL_ROW
#undef INT_ROW
#undef REAL_ROW
#undef TEXT_ROW

// Gives null for a number that has no row, which rowValueText turns into an empty line.
const SettingRow* rowByNumber(int number)
{
    for (const SettingRow& row : rows) {
        if (row.number == number)
            return &row;
    }
    return nullptr;
}

// Aliases are already lower-case and normalised, so an exact comparison is
// what the key needs; matchesKeyword would also fold ASCII case, which
// normalisation has done anyway.
const SettingRow* rowByKey(const QString& normalizedKey)
{
    // A key made only of separators, such as "--", is empty after normalisation and names no
    // setting.
    if (normalizedKey.isEmpty())
        return nullptr;
    const QByteArray key = normalizedKey.toUtf8();
    for (const SettingRow& row : rows) {
        // Whole aliases are compared, so "mode" finds the saved mode row and is not taken for a
        // part of "savemode".
        const QList<QByteArray> aliases = QByteArray(row.aliases).split('|');
        if (aliases.contains(key))
            return &row;
    }
    return nullptr;
}

using SectionEntries = QList<QPair<QString, int>>;

// The string of an entry serves only the filter in printSettingsSection; the printed text comes
// from the row's label. The two may differ, as "drive poll" and "drive poll interval" do.
struct Section
{
    const char* title;
    SectionEntries entries;
};

// The order here is the order on screen. The list is built on the first call and kept, so the
// returned reference stays valid for later callers.
const QList<Section>& sections()
{
    static const QList<Section> list = {
        {"mode", {{"save mode", 1}, {"saved mode", 2}}},
        {"playback", {{"volume", 20}, {"autoplay", 3}, {"gapless", 4}, {"restore queue", 5}, {"playback errors", 8}}},
        {"library",
         {{"scan on start", 6}, {"incomplete metadata", 7}, {"drive watcher", 13}, {"drive poll", 24},
          {"rescan debounce", 25}}},
        {"lyric sync", {{"gpu animated backgrounds", 14}, {"lyric sync ml", 11}}},
        {"visualizer",
         {{"visualizer refresh", 15}, {"visualizer slope", 16}, {"visualizer factor", 17},
          {"visualizer weighting", 18}, {"progress bar refresh", 19}}},
        {"downloads", {{"download location", 26}, {"orvane covers", 9}, {"check updates", 10}}},
        {"output", {{"output device", 21}, {"output rate", 22}, {"output channels", 23}}},
        {"integration", {{"lastfm user", 27}, {"lastfm session", 28}, {"discord rich presence", 12}}},
        {"dsp",
         {{"dsp", 29}, {"preamp", 30}, {"balance", 31}, {"limiter", 32}, {"mono", 33}, {"soft clip", 34},
          {"swap channels", 35}, {"vocal cut", 36}, {"dc block", 37}}},
    };
    return list;
}

} // namespace

// Brings the spellings of a key to one form: "Save-Mode", "save_mode" and "save mode" all become
// "savemode", and "last.fm user" becomes "lastfmuser". Aliases in rows must be written in this
// form, or no typed key can reach them.
QString normalizeSettingKey(const QString& key)
{
    QString normalized = key.toLower().trimmed();
    normalized.remove(QLatin1Char('-'));
    normalized.remove(QLatin1Char('_'));
    normalized.remove(QLatin1Char(' '));
    normalized.remove(QLatin1Char('.'));
    return normalized;
}

QString LowEndConsole::onOffText(bool value)
{
    return QLatin1String(onOffName(value));
}

// Builds the "label: value" line for a row, or an empty string for an unknown number. Callers rely
// on that: a known row is never empty, since its label is always there, even when the value is
// blank.
QString LowEndConsole::rowValueText(int number) const
{
    const SettingRow* row = rowByNumber(number);
    if (!row)
        return QString();
    // The accessors take a non-const reference because setSetting writes through them as well.
    // This const method only reads through the result.
    AppSettings& record = const_cast<AppSettings&>(settings);
    QString value;
    switch (row->kind) {
    case Kind::Bool:
        value = onOffText(*row->boolField(record));
        break;
    case Kind::Int:
        value = QString::number(*row->intField(record));
        if (number == 15 || number == 19)
            value += QStringLiteral(" ms");
        break;
    case Kind::Real:
        // Six significant digits without trailing zeros, so a preamp of -3.5 reads "preamp: -3.5
        // db".
        value = QString::number(*row->realField(record), 'g', 6);
        if (number == 16)
            value += QStringLiteral(" db/oct");
        else if (number == 30)
            value += QStringLiteral(" db");
        break;
    case Kind::Volume:
        // Shown as a percentage from volumePercent(), while the field itself holds a fraction that
        // setSetting writes.
        value = QString::number(volumePercent());
        break;
    case Kind::OutputDevice: {
        const QString name = *row->textField(record);
        value = name.isEmpty() ? QStringLiteral("default") : name;
        break;
    }
    case Kind::LastfmUser: {
        const QString name = *row->textField(record);
        value = name.isEmpty() ? QStringLiteral("not set") : name;
        break;
    }
    // Only the presence of the key is shown, so its text does not reach the console output or a
    // filter match.
    case Kind::SessionKey:
        value = row->textField(record)->isEmpty() ? QStringLiteral("not set") : QStringLiteral("set");
        break;
    case Kind::SavedMode:
    case Kind::Weighting:
    case Kind::Text:
        value = *row->textField(record);
        break;
    }
    // Both values go into one arg call, which fills the places in a single pass; a "%1" or "%2"
    // inside a device name or folder is left as it stands.
    return QStringLiteral("%1: %2").arg(QLatin1String(row->label), value);
}

QString LowEndConsole::settingValueText(const QString& key) const
{
    const SettingRow* row = rowByKey(normalizeSettingKey(key));
    return row ? rowValueText(row->number) : QString();
}

void LowEndConsole::printSetting(const QString& key)
{
    const QString line = settingValueText(key);
    if (line.isEmpty())
        print(QStringLiteral("unknown low-end setting: %1").arg(key));
    else
        print(line);
}

// Call this after the field has been written: the line it prints is read back from settings, not
// passed in.
void LowEndConsole::settingChanged(const QString& normalizedKey)
{
    applySettingsToEngine();
    syncEngineSettingsAndSave();
    print(settingValueText(normalizedKey));
}

// Returns false without changing anything when the key is unknown or not a Bool row. setSetting
// depends on this to go on to the other kinds.
bool LowEndConsole::setBoolSetting(const QString& normalizedKey, bool value)
{
    const SettingRow* row = rowByKey(normalizedKey);
    if (!row || row->kind != Kind::Bool)
        return false;
    *row->boolField(settings) = value;
    settingChanged(normalizedKey);
    return true;
}

// Returns true when the request has been dealt with, which includes printing the current value or
// a message of its own. False means nothing was stored and no message was printed, so the caller
// reports "could not set".
bool LowEndConsole::setSetting(const QString& key, const QStringList& valueWords)
{
    const QString normalized = normalizeSettingKey(key);
    // The words are joined again so that device names and folders may contain spaces. With no
    // value left, the call shows the setting instead of clearing it.
    const QString value = valueWords.join(QLatin1Char(' ')).trimmed();
    if (value.isEmpty()) {
        printSetting(key);
        return true;
    }
    const QByteArray valueBytes = value.toUtf8();
    bool flag = false;
    // A boolean word is tried on Bool rows first. For another kind setBoolSetting refuses, and the
    // same word goes on as an ordinary value, so a text setting can still hold it.
    if (parseBoolWord(valueBytes.constData(), &flag) && setBoolSetting(normalized, flag))
        return true;

    const SettingRow* row = rowByKey(normalized);
    // A Bool row that gets this far was given a value that is not a boolean word.
    if (!row || row->kind == Kind::Bool)
        return false;
    switch (row->kind) {
    case Kind::SavedMode: {
        const QString mode = value.toLower();
        if (mode != QLatin1String("gui") && mode != QLatin1String("lowend")) {
            // The message names the two allowed values, so true is returned to keep the caller
            // from adding its general one.
            print(QStringLiteral("saved mode must be gui or lowend"));
            return true;
        }
        *row->textField(settings) = mode;
        break;
    }
    case Kind::Weighting: {
        const QString weighting = value.toLower();
        if (weighting != QLatin1String("none") && weighting != QLatin1String("a")
            && weighting != QLatin1String("bass"))
            return false;
        *row->textField(settings) = weighting;
        break;
    }
    case Kind::Text:
    case Kind::LastfmUser:
    case Kind::SessionKey:
        *row->textField(settings) = value;
        break;
    // The word "default" is stored as an empty name, which rowValueText shows as "default" again.
    case Kind::OutputDevice:
        *row->textField(settings) = value == QLatin1String("default") ? QString() : value;
        break;
    case Kind::Int: {
        int number = 0;
        // The number is parsed into a local first, so a refused value leaves the old setting in
        // place. For "outputchannels" the bounds passed are 1 and 8.
        if (!parseBoundedInt(valueBytes.constData(), int(row->min), int(row->max), &number))
            return false;
        *row->intField(settings) = number;
        break;
    }
    case Kind::Real: {
        double number = 0.0;
        if (!parseBoundedDouble(valueBytes.constData(), row->min, row->max, &number))
            return false;
        *row->realField(settings) = number;
        break;
    }
    case Kind::Volume: {
        int percent = 0;
        if (!parseBoundedInt(valueBytes.constData(), 0, 100, &percent))
            return false;
        // The percentage is stored as a fraction: "volume 35" gives 0.35.
        settings.volume = percent / 100.0;
        break;
    }
    case Kind::Bool:
        return false;
    }
    // Reached only when a case has stored a value; the refusals above have returned, so they
    // neither save nor touch the engine.
    settingChanged(normalized);
    return true;
}

void LowEndConsole::toggleCommand(const QStringList& words)
{
    if (words.isEmpty()) {
        print(QStringLiteral("usage: toggle setting"));
        return;
    }
    const QString typed = words.join(QLatin1Char(' '));
    const QString normalized = normalizeSettingKey(typed);
    const SettingRow* row = rowByKey(normalized);
    // The kind is tested before boolField is used below, since that accessor is null in rows of
    // other kinds.
    if (!row || row->kind != Kind::Bool || !row->toggle) {
        print(QStringLiteral("not a toggle setting: %1").arg(typed));
        return;
    }
    setBoolSetting(normalized, !*row->boolField(settings));
}

void LowEndConsole::settingsCommand(const QStringList& args)
{
    // Words after "list" become a filter, so "settings list dsp" prints only the lines that match
    // "dsp".
    if (args.isEmpty() || matchesKeyword(args.first(), "list|ls|l")) {
        printSettings(QStringList(args.mid(1)).join(QLatin1Char(' ')));
        return;
    }
    const QString& first = args.first();
    if (matchesKeyword(first, "get|show|read")) {
        if (args.size() >= 2)
            printSetting(QStringList(args.mid(1)).join(QLatin1Char(' ')));
        else
            print(QStringLiteral("usage: settings get key"));
    } else if (matchesKeyword(first, "set|write")) {
        // The key is a single word here and the rest is the value. "settings set save-mode on"
        // works, while "settings set save mode on" looks for a key "save" and fails.
        if (args.size() < 3)
            print(QStringLiteral("usage: settings set key value"));
        else if (!setSetting(args.at(1), args.mid(2)))
            print(QStringLiteral("could not set %1").arg(args.at(1)));
    } else if (matchesKeyword(first, "toggle|flip")) {
        toggleCommand(args.mid(1));
    } else if (args.size() == 1) {
        // Without a subcommand, one word shows a setting and more words set it: "settings volume"
        // prints the volume, "settings volume 40" changes it.
        printSetting(first);
    } else if (!setSetting(first, args.mid(1))) {
        print(QStringLiteral("could not set %1").arg(first));
    }
}

void LowEndConsole::printSettings(const QString& filter)
{
    const QString lowered = filter.trimmed().toLower();
    // Passed by reference through all sections: it places the blank line between printed sections
    // and tells at the end whether anything matched.
    bool printedAny = false;
    for (const Section& section : sections())
        printSettingsSection(QLatin1String(section.title), section.entries, lowered, printedAny);
    if (!printedAny) {
        if (lowered.isEmpty())
            print(QStringLiteral("no low-end settings"));
        else
            print(QStringLiteral("no low-end settings match: %1").arg(filter));
    }
}

// Expects the filter already trimmed and in lower case, as printSettings passes it. A section with
// no matching line prints nothing, not even its title.
void LowEndConsole::printSettingsSection(const QString& title, const QList<QPair<QString, int>>& entries,
                                         const QString& filter, bool& printedAny)
{
    const QString normalizedFilter = normalizeSettingKey(filter);
    QStringList kept;
    for (const auto& entry : entries) {
        const QString line = rowValueText(entry.second);
        if (line.isEmpty())
            continue;
        if (!filter.isEmpty()) {
            // The filter is tried on the entry name and on the whole line, value included, so
            // "lowend" finds the saved mode row when that is its value. The normalised comparison
            // lets "save-mode" match "save mode".
            const bool matches = entry.first.toLower().contains(filter) || line.toLower().contains(filter)
                || normalizeSettingKey(entry.first).contains(normalizedFilter)
                || normalizeSettingKey(line).contains(normalizedFilter);
            if (!matches)
                continue;
        }
        kept.append(line);
    }
    if (kept.isEmpty())
        return;
    if (printedAny)
        print(QString());
    print(QStringLiteral("[%1]").arg(title));
    print(QString());
    QString row;
    auto flush = [&] {
        if (!row.isEmpty()) {
            print(row.trimmed());
            row.clear();
        }
    };
    for (const QString& line : qAsConst(kept)) {
        // Cells are 36 wide, so a line of up to 34 characters keeps at least two blanks before the
        // next one. A longer line gets a row of its own, after the cells collected so far are
        // printed to keep the order.
        if (line.size() > 34) {
            flush();
            print(line);
            continue;
        }
        // Three cells fill a row: at 72 characters 72 + 36 = 108 still fits, at 108 the row is
        // printed first.
        if (row.size() + 36 > 108)
            flush();
        row += line.leftJustified(36);
    }
    flush();
    printedAny = true;
}
