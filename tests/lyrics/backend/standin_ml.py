"""Stand-in synchronisation script: follows the player's protocol and
behaves as the first lyric line asks."""
import argparse
import json
import os
import subprocess
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--audio")
parser.add_argument("--lyrics")
parser.add_argument("--out")
parser.add_argument("--duration-ms")
parser.add_argument("--timeout-seconds")
args = parser.parse_args()

with open(args.lyrics, encoding="utf-8") as handle:
    lyrics = handle.read()
mode = lyrics.splitlines()[0]


def write(obj):
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump(obj, out, ensure_ascii=False)


if mode == "ok":
    write({"ok": True,
           "status": "stand-in duration=%s timeout=%s audio=%s lyrics=%r" % (
               args.duration_ms, args.timeout_seconds, os.path.basename(args.audio), lyrics),
           "lines": [
               {"text": "second", "start_ms": 1200, "end_ms": 5000},
               {"text": "first", "start_ms": 1000, "end_ms": 1100, "confidence": 1.7},
               {"text": "  ", "start_ms": 0, "end_ms": 10},
               {"text": " spaced   out ", "start_ms": 6000.4, "end_ms": 6100, "confidence": -3},
               {"text": "huge", "start_ms": 1e300, "end_ms": 1e301},
               {"text": "far", "start_ms": 7000, "end_ms": -1e300},
           ]})
elif mode == "default-status":
    write({"ok": True, "lines": [{"text": "la", "start_ms": 10, "end_ms": 20}]})
elif mode == "exit124":
    write({"ok": True, "lines": [{"text": "la", "start_ms": 10, "end_ms": 20}]})
    sys.exit(124)
elif mode == "fail-output":
    print("  boom \u00e9 " + "x" * 1000)
    sys.exit(2)
elif mode == "split":
    # One two-byte and one three-byte character, each cut across writes far
    # enough apart in time to arrive in separate reads.
    os.write(1, b"caf\xc3")
    time.sleep(0.6)
    os.write(1, b"\xa9 \xe2\x82")
    time.sleep(0.6)
    os.write(1, b"\xac end")
    sys.exit(3)
elif mode == "empty-lines":
    write({"ok": True, "status": "nothing matched", "lines": []})
elif mode == "not-ok":
    write({"ok": False, "status": "could not hear a voice", "lines": [{"text": "x", "start_ms": 1}]})
elif mode == "no-file":
    sys.exit(0)
elif mode == "hang":
    helper = subprocess.Popen(["sleep", "60"])
    with open(os.environ["STANDIN_MARKER"] + ".part", "w") as marker:
        marker.write(str(helper.pid))
    os.replace(os.environ["STANDIN_MARKER"] + ".part", os.environ["STANDIN_MARKER"])
    print("working", flush=True)
    time.sleep(60)
