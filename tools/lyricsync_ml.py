#!/usr/bin/env python3
"""Times the lines of a track's lyrics from speech recognition.

Started by the player as
    lyricsync_ml.py --audio A --lyrics L --out O --duration-ms N --timeout-seconds T
It writes one JSON object to O:
    {"ok": bool, "status": str, "lines": [{"text", "start_ms", "end_ms", "confidence"}]}
and exits 0, 1 when it could not time anything (the file then says why), or
124 when it ran out of time.

Recognition is faster_whisper's (word timestamps); each lyric line is then
matched, in order, against the recognised words with rapidfuzz.
"""

import argparse
import json
import os
import re
import sys
import threading

TIMED_OUT = 124
MIN_MATCH = 55.0  # rapidfuzz ratio a line needs to count as found


def write_result(path, ok, status, lines=()):
    tmp = path + ".part"
    with open(tmp, "w", encoding="utf-8") as out:
        json.dump({"ok": ok, "status": status, "lines": list(lines)}, out, ensure_ascii=False)
    os.replace(tmp, path)


def arm_time_limit(seconds):
    if seconds <= 0:
        return
    timer = threading.Timer(seconds, lambda: os._exit(TIMED_OUT))
    timer.daemon = True
    timer.start()


SECTION_TAG = re.compile(r"^\[[^\]]+\]$")
BRACKETED = re.compile(r"\[[^\]]*\]")
ANGLED = re.compile(r"<[^>]+>")


def clean_line(line):
    """The line as it is shown: bracketed parts and tags removed, dashes
    made plain, blanks simplified."""
    text = ANGLED.sub("", BRACKETED.sub("", line))
    text = text.replace("\u2014", "-").replace("\u2013", "-")
    return " ".join(text.split())


def read_lyrics(path):
    """The lines worth timing: section tags such as a chorus marker and
    lines of nothing but markup are left out."""
    lines = []
    with open(path, encoding="utf-8") as handle:
        for raw in handle.read().splitlines():
            stripped = raw.strip()
            if not stripped or SECTION_TAG.match(stripped):
                continue
            text = clean_line(stripped)
            if text:
                lines.append(text)
    return lines


def recognised_words(audio, faster_whisper):
    device = os.environ.get("TAVRIN_AUDIO_PLAYER_LYRICSYNC_DEVICE", "cpu")
    compute = os.environ.get("TAVRIN_AUDIO_PLAYER_LYRICSYNC_COMPUTE", "int8")
    size = os.environ.get("TAVRIN_AUDIO_PLAYER_LYRICSYNC_MODEL", "small")
    model = faster_whisper.WhisperModel(size, device=device, compute_type=compute)
    segments, _ = model.transcribe(audio, word_timestamps=True)
    words = []
    for segment in segments:
        for word in getattr(segment, "words", None) or []:
            text = word.word.strip()
            if text:
                words.append((text, float(word.start), float(word.end)))
    return words


def match_lines(lyrics, words, fuzz):
    """Greedy, in order: each line takes the run of words, starting at or
    after the previous match, whose text is most like the line's."""
    timed = []
    cursor = 0
    for line in lyrics:
        count = max(1, len(line.split()))
        best = None
        last_start = min(len(words), cursor + 6 * count + 12)
        for start in range(cursor, last_start):
            run = words[start:start + count]
            if not run:
                break
            score = fuzz.ratio(line.lower(), " ".join(w[0] for w in run).lower())
            if best is None or score > best[0]:
                best = (score, start, run)
        if best is None or best[0] < MIN_MATCH:
            continue
        score, start, run = best
        timed.append({
            "text": line,
            "start_ms": round(run[0][1] * 1000),
            "end_ms": round(run[-1][2] * 1000),
            "confidence": round(score / 100.0, 3),
        })
        cursor = start + len(run)
    return timed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--audio", required=True)
    parser.add_argument("--lyrics", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--duration-ms", type=int, default=0)
    parser.add_argument("--timeout-seconds", type=int, default=0)
    args = parser.parse_args()
    arm_time_limit(args.timeout_seconds)

    try:
        import faster_whisper
        from rapidfuzz import fuzz
    except ImportError:
        write_result(args.out, False, "faster-whisper is not installed")
        return 1

    lyrics = read_lyrics(args.lyrics)
    if not lyrics:
        write_result(args.out, False, "no lyric lines")
        return 1
    try:
        words = recognised_words(args.audio, faster_whisper)
    except Exception as error:  # the model's failures are many and varied
        write_result(args.out, False, "speech recognition failed: %s" % error)
        return 1
    timed = match_lines(lyrics, words, fuzz)
    if not timed:
        write_result(args.out, False, "no lyric line was recognised")
        return 1
    write_result(args.out, True, "matched with ml backend", timed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
