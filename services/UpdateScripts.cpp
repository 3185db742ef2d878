// Text of the two update-installation scripts.
#include "UpdateScripts.h"

#include <QDir>
#include <QStringList>

// Turns an UpdateScriptPaths record and a poll limit into finished script bytes, without writing a
// file or starting a process. Both builders list their script's lines in the order they must run
// (wait, find the source folder, copy, start) and join them as UTF-8. Paths enter the text through
// one quoting helper per shell, and the helpers differ: powerShellQuoted returns only the inside
// of a literal, so the template supplies the apostrophes, while shellQuoted returns the whole
// word.
QString powerShellQuoted(QString text)
{
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        out += c;
        const ushort u = c.unicode();
        // Doubling keeps the character in the path instead of ending the literal: O'Neil becomes
        // O''Neil.
        if (u == 0x27 || (u >= 0x2018 && u <= 0x201B))
            out += c;
    }
    return out;
}

QString shellQuoted(const QString& text)
{
    QString out = text;
    // Nothing can be escaped inside sh single quotes, so the literal is closed, an escaped
    // apostrophe added and the literal reopened.
    out.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

QByteArray applyUpdatePs1(const UpdateScriptPaths& paths, int pollLimit)
{
    auto literal = [](const QString& path) { return powerShellQuoted(QDir::toNativeSeparators(path)); };
    // With a limit of 240 the script sleeps 240 times and exits at check 241, before the old
    // extract folder is cleared. If the zip holds one folder and nothing else, that folder's
    // contents are copied, not the folder itself; a lone file or several entries make the extract
    // folder the source.
    const QStringList lines = {
        QStringLiteral("$pidToWait = %1").arg(paths.pid),
        QStringLiteral("$zip = '%1'").arg(literal(paths.package)),
        QStringLiteral("$target = '%1'").arg(literal(paths.target)),
        QStringLiteral("$exe = '%1'").arg(literal(paths.executable)),
        QStringLiteral("$extract = '%1'").arg(literal(paths.extract)),
        QStringLiteral("$polls = 0; while (Get-Process -Id $pidToWait -ErrorAction SilentlyContinue) "
                       "{ if (++$polls -gt %1) { exit 1 }; Start-Sleep -Milliseconds 250 }")
            .arg(pollLimit),
        QStringLiteral("if (Test-Path -LiteralPath $extract) { Remove-Item -LiteralPath $extract -Recurse -Force }"),
        QStringLiteral("New-Item -ItemType Directory -Path $extract -Force | Out-Null"),
        QStringLiteral("Expand-Archive -LiteralPath $zip -DestinationPath $extract -Force"),
        QStringLiteral("$children = Get-ChildItem -LiteralPath $extract -Force"),
        QStringLiteral("$dirs = @($children | Where-Object { $_.PSIsContainer })"),
        QStringLiteral("if ($children.Count -eq 1 -and $dirs.Count -eq 1) { $source = $dirs[0].FullName } "
                       "else { $source = $extract }"),
        QStringLiteral("Get-ChildItem -LiteralPath $source -Force | Where-Object { $_.Name -ne '.github' "
                       "-and $_.Name -ne '.vscode' } | ForEach-Object { Copy-Item -LiteralPath $_.FullName "
                       "-Destination $target -Recurse -Force }"),
        QStringLiteral("Start-Process -FilePath $exe"),
    };
    // The byte-order mark must come before the first line, so the buffer starts with it.
    QByteArray text("\xEF\xBB\xBF");
    for (const QString& line : lines)
        text += line.toUtf8() + '\n';
    return text;
}

// Does not use `package`: a missing extract folder ends the script with status 1. A failed copy
// also exits, so the program is not started after it. "cp -p" carries over the modes set while
// unpacking, including the execute bit.
QByteArray applyUpdateSh(const UpdateScriptPaths& paths, int pollLimit)
{
    // Every name of a folder, hidden ones included, through three globs; a
    // glob that matches nothing stays literal and is skipped by the -e test.
    const QStringList lines = {
        QStringLiteral("#!/bin/sh"),
        QStringLiteral("pid_to_wait=%1").arg(paths.pid),
        QStringLiteral("target=%1").arg(shellQuoted(paths.target)),
        QStringLiteral("exe=%1").arg(shellQuoted(paths.executable)),
        QStringLiteral("extract=%1").arg(shellQuoted(paths.extract)),
        QStringLiteral("polls=0"),
        QStringLiteral("while kill -0 \"$pid_to_wait\" 2>/dev/null; do"),
        QStringLiteral("  polls=$((polls + 1))"),
        QStringLiteral("  if [ \"$polls\" -gt %1 ]; then exit 1; fi").arg(pollLimit),
        QStringLiteral("  sleep 0.25"),
        QStringLiteral("done"),
        QStringLiteral("[ -d \"$extract\" ] || exit 1"),
        QStringLiteral("count=0"),
        QStringLiteral("only="),
        QStringLiteral("for entry in \"$extract\"/* \"$extract\"/.[!.]* \"$extract\"/..?*; do"),
        QStringLiteral("  [ -e \"$entry\" ] || continue"),
        QStringLiteral("  count=$((count + 1))"),
        QStringLiteral("  only=$entry"),
        QStringLiteral("done"),
        QStringLiteral("if [ \"$count\" -eq 1 ] && [ -d \"$only\" ]; then source=$only; else source=$extract; fi"),
        QStringLiteral("for entry in \"$source\"/* \"$source\"/.[!.]* \"$source\"/..?*; do"),
        QStringLiteral("  [ -e \"$entry\" ] || continue"),
        QStringLiteral("  case \"${entry##*/}\" in .github|.vscode) continue ;; esac"),
        QStringLiteral("  cp -R -f -p \"$entry\" \"$target\"/ || exit 1"),
        QStringLiteral("done"),
        QStringLiteral("\"$exe\" </dev/null >/dev/null 2>&1 &"),
    };
    // No byte-order mark here, because its bytes would stand before "#!" and sh would no longer
    // read the first line as a comment.
    QByteArray text;
    for (const QString& line : lines)
        text += line.toUtf8() + '\n';
    return text;
}
