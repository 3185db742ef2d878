#!/usr/bin/env bash
# Writes a small seed corpus for one fuzz target into a folder (a few KB,
# plus a 200 KB hostile page for the page targets).
#   fuzz/seeds.sh <target> <folder>
set -euo pipefail
name=$1
dir=$2
mkdir -p "$dir"
seed() { printf '%s' "$2" >"$dir/seed-$1"; }
repeat() { python3 -c 'import sys; u=sys.argv[1]; t=sys.argv[2]; n=int(sys.argv[3]); sys.stdout.write(u*(n//len(u))+t)' "$@"; }

case "$name" in
  fuzz_catalogue_listing|fuzz_catalogue_release)
    seed listing '<html><a href="/audio">Audio</a><a class=x href="/audio/r1">First <b>Album</b></a><a href="//cdn.test/audio/r2">Second</a><a href="/audio/r1">Again</a></html>'
    seed release '<html><h1>Night &amp; Day</h1><a href="/user/kesh">Kesh <i>K</i></a><img src="/uploads/audio/r1/cover.jpg"><p>#1 intro.flac</p><p>#2 Song Two.mp3<br/></p><audio src="/uploads/audio/r1/01 intro.flac"></audio><a href="/uploads/audio/r1/02%20Song%20Two.mp3?x=1">get</a><a data-src="b.MP3">b</a></html>'
    repeat '<a href="/users/' '</a>' 204800 >"$dir/seed-hostile-users"
    repeat '<a href="/audio/' '</a>' 204800 >"$dir/seed-hostile-audio"
    ;;
  fuzz_catalogue_download_name)
    seed plain $'01 intro.flac\n02%20Song%20Two.mp3'
    seed old $'Why%3F.mp3\nWhy_.mp3'
    seed query $'get.mp3?id=1\nget.mp3?id=2'
    # A name that is the name made for the other address.
    seed made $'x_~9ca5319793af1e0e.mp3#f\nx%3F.mp3'
    seed slash $'a%2Fsong.mp3\nsong.mp3'
    ;;
  fuzz_release_json)
    seed latest '{"tag_name":"v2.4.0-beta","assets":[{"name":"tavrin_audio_player_linux.zip","browser_download_url":"https://example.test/a.zip"},{"name":"tavrin_audio_player_linux-ml.zip","browser_download_url":"https://example.test/b.zip"}]}'
    seed list '[{"tag_name":"v2.3.0","name":"two three","body":"- fixed\r\n- more","published_at":"2024-01-02T03:04:05Z"},{"tag_name":"2.2","body":""}]'
    ;;
  fuzz_update_package)
    python3 - "$dir" <<'PY'
import sys, zipfile, io, os
d = sys.argv[1]
def write(name, entries):
    with zipfile.ZipFile(os.path.join(d, name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data, mode in entries:
            info = zipfile.ZipInfo(path)
            info.create_system = 3
            info.external_attr = (mode & 0xFFFF) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
write("seed-package.zip", [("tavrin/tavrin", b"\x7fELF" + b"x" * 2000, 0o100755),
                           ("tavrin/skins/a.json", b"{}", 0o100644)])
write("seed-unsafe.zip", [("../evil", b"x", 0o100644), ("config/x", b"y", 0o100644)])
PY
    ;;
  fuzz_listen_along_request)
    seed status $'GET /0123456789abcdef/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
    seed audio $'GET /0123456789abcdef/audio?g=00 HTTP/1.1\r\nRange: bytes=10-20\r\n\r\n'
    seed open $'GET /0123456789abcdef/audio?g=ab%20c HTTP/1.0\r\nrange: bytes=99999999999999999999-\r\n\r\n'
    ;;
  fuzz_listen_along_status)
    seed status '{"generation":"ab","title":"t","album":"a","albumArtist":"aa","artists":["x"],"durationMs":1000,"positionMs":20.5,"serverTimeMs":1e12,"state":"playing","stream":"http://127.0.0.1:1/tok/audio?g=ab"}'
    seed stopped '{"generation":"","state":"stopped","stream":""}'
    seed paused '{"generation":"ab","durationMs":1000,"positionMs":5000,"state":"paused","stream":"http://127.0.0.1:1/tok/audio?g=ab"}'
    seed catalogue '{"generation":"cd","title":"c","positionMs":1e300,"state":"playing","stream":"HTTPS://files.orvane.net/a.flac"}'
    ;;
  fuzz_playlist)
    seed m3u $'#EXTM3U\r\n#EXTINF:12,Artist - Title\r\n/music/a.flac\r\nrelative/b.mp3\n\n  # comment\nC:\\\\music\\\\c.ogg\n'
    seed utf8 $'\xef\xbb\xbf/m\xc3\xbasica/\xc3\xa9.mp3\n'
    ;;
  fuzz_tag_edit)
    # MP3 and WAV files with hand-made tags, and short FLAC, Ogg and M4A
    # files, each after an options byte: no file-size limit, and a limit
    # 1 KiB past the file's size.
    tmp=$(mktemp -d)
    make() { ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.2" -ac 1 "${@:2}" -metadata title=Old -metadata lyrics=la "$tmp/$1"; }
    make a.flac -c:a flac
    make b.ogg -c:a libvorbis -q:a 0
    make c.opus -c:a libopus -b:a 12k
    make d.oga -c:a flac -f ogg
    make e.m4a -c:a aac -b:a 24k
    make f.m4a -c:a aac -b:a 24k -movflags +faststart
    python3 - "$tmp" "$dir" <<'PY'
import sys, os
src, d = sys.argv[1], sys.argv[2]
def ss(n): return bytes([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f])
def frames(version, items):
    body = b''
    for fid, data in items:
        size = ss(len(data)) if version == 4 else len(data).to_bytes(4, 'big')
        body += fid + size + b'\0\0' + data
    return body
def tag(version, items, pad=16):
    body = frames(version, items) + b'\0' * pad
    return b'ID3' + bytes([version, 0, 0]) + ss(len(body)) + body
def write(name, data):
    open(os.path.join(d, 'seed-' + name), 'wb').write(b'\0' + data)
    open(os.path.join(d, 'seed-limited-' + name), 'wb').write(b'\x90' + data)
items = [(b'TIT2', b'\0Old'), (b'TRCK', b'\x003/12'), (b'USLT', b'\0eng\0la\r\nla'), (b'TRDA', b'\0x')]
mpeg = b'\xff\xfb\x90\x64' + b'\0' * 413
v1 = b'TAG' + b'title'.ljust(30, b'\0') + b'\0' * 60 + b'1999' + b'\0' * 29 + b'\x03\x11'
write('v23', tag(3, items) + mpeg + v1)
write('v24', tag(4, items, 0) + mpeg)
write('empty-frame', tag(3, [(b'TXXX', b'')] + items) + mpeg)
id3 = tag(3, items)
wav = b'WAVEfmt ' + (16).to_bytes(4, 'little') + bytes([1, 0, 2, 0, 0x44, 0xac, 0, 0, 0x10, 0xb1, 2, 0, 4, 0, 16, 0])
wav += b'data' + (8).to_bytes(4, 'little') + b'\0' * 8 + b'id3 ' + len(id3).to_bytes(4, 'little') + id3
write('wav', b'RIFF' + len(wav).to_bytes(4, 'little') + wav)
for name in sorted(os.listdir(src)):
    write(name, open(os.path.join(src, name), 'rb').read())
PY
    rm -rf "$tmp"
    ;;
  fuzz_ogg_pages)
    # Vorbis, Opus and FLAC in Ogg, chains of them, and two streams in one.
    tmp=$(mktemp -d)
    make() { ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=$2:sample_rate=8000:duration=0.3" -ac 1 "${@:3}" "$tmp/$1"; }
    make a.ogg 440 -c:a libvorbis -q:a 0 -page_duration 20000
    make b.opus 523 -c:a libopus -b:a 8k -page_duration 20000
    make c.oga 660 -c:a flac -f ogg
    ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=0.3" \
      -f lavfi -i "sine=frequency=660:sample_rate=8000:duration=0.3" -map 0 -map 1 -c:a libvorbis -q:a 0 \
      "$tmp/two streams.ogg"
    cat "$tmp/a.ogg" "$tmp/b.opus" >"$tmp/chain.ogg"
    cp "$tmp"/* "$dir/"
    rm -rf "$tmp"
    ;;
  fuzz_lyrics)
    seed lrc $'[ar:x]\n[00:01.50]one\n[00:03.2][00:05]two <00:04.00>word\n[1:02:03.004]far\n[verse]\nplain'
    seed cache '{"hasLyrics":true,"timedFromTags":false,"status":"ok","lines":[{"timeMs":100,"text":"a"},{"timeMs":50,"text":"b","words":[{"timeMs":60,"text":"c"}]}]}'
    ;;
  fuzz_skin)
    seed skin '{"name":"mine","base":"#101010","accent":"red","text":"rgb(1,2,3)","fontFamily":"Sans\"; } * {","radius":1e9,"fontSize":-4,"albumCoverSize":"x"}'
    ;;
  fuzz_engine_decoders)
    # Short WAV, FLAC and MP3 files (every MPEG version, with and without
    # their LAME frame, two joined, one damaged), each after an options byte.
    tmp=$(mktemp -d)
    make() { ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=$3:sample_rate=$2:duration=$4" -ac "$5" "${@:6}" "$tmp/$1"; }
    make a.wav 8000 440 0.2 2 -c:a pcm_s16le
    make b.flac 8000 523 0.4 2 -c:a flac -frame_size 1024
    make c.flac 44100 523 0.2 1 -c:a flac
    make d.mp3 8000 523 0.5 1 -c:a libmp3lame -b:a 8k
    make e.mp3 16000 523 0.5 2 -c:a libmp3lame -b:a 24k
    make f.mp3 44100 523 0.3 2 -c:a libmp3lame -b:a 32k
    make g.mp3 22050 523 0.4 2 -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0
    cat "$tmp/d.mp3" "$tmp/d.mp3" >"$tmp/h.mp3"
    python3 - "$tmp" "$dir" <<'PY'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(src)):
    data = open(os.path.join(src, name), 'rb').read()
    for options in (0, 1, 2):
        open(os.path.join(dst, 'seed-%d-%s' % (options, name)), 'wb').write(bytes([options]) + data)
    damaged = bytearray(data)
    for i in range(len(data) // 3, min(len(data), len(data) // 3 + 64)):
        damaged[i] = (i * 37 + 11) & 0xff
    open(os.path.join(dst, 'seed-damaged-' + name), 'wb').write(bytes([0]) + bytes(damaged))
PY
    rm -rf "$tmp"
    ;;
  fuzz_engine_ffmpeg)
    # Short Ogg Vorbis, Opus, FLAC in Ogg and M4A files, chained ones whose
    # rate and channels change midway, and MPEG frames going from stereo to
    # mono; each after an options byte (the channel count asked for).
    tmp=$(mktemp -d)
    make() { ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=$3:sample_rate=$2:duration=$4" -ac "$5" "${@:6}" "$tmp/$1"; }
    make a.ogg 44100 440 0.3 2 -c:a libvorbis -q:a 0
    make b.ogg 22050 523 0.3 1 -c:a libvorbis -q:a 0
    make c.opus 48000 440 0.3 2 -c:a libopus -b:a 24k
    make d.opus 16000 523 0.3 1 -c:a libopus -b:a 12k
    make e.m4a 44100 440 0.3 2 -c:a aac -b:a 48k -f ipod
    make f.m4a 48000 440 0.2 6 -c:a aac -b:a 96k -f ipod
    make g.ogg 1000 100 2.0 2 -c:a flac -frame_size 1024
    make h.mp3 44100 440 0.2 2 -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0
    make i.mp3 44100 523 0.2 1 -c:a libmp3lame -b:a 32k -write_xing 0 -id3v2_version 0
    cat "$tmp/a.ogg" "$tmp/b.ogg" >"$tmp/chained-vorbis.ogg"
    cat "$tmp/c.opus" "$tmp/d.opus" >"$tmp/chained-opus.ogg"
    cat "$tmp/g.ogg" "$tmp/a.ogg" >"$tmp/chained-flac-vorbis.ogg"
    cat "$tmp/h.mp3" "$tmp/i.mp3" >"$tmp/channels.mp3"
    rm -f "$tmp/h.mp3" "$tmp/i.mp3"
    python3 - "$tmp" "$dir" <<'PY'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(src)):
    data = open(os.path.join(src, name), 'rb').read()
    for options in (0, 1, 2):
        open(os.path.join(dst, 'seed-%d-%s' % (options, name)), 'wb').write(bytes([options]) + data)
PY
    rm -rf "$tmp"
    ;;
  fuzz_settings_ini)
    # Three operations (set playback/volume, set a new section's key, remove
    # a scan cache entry), then the file: one each of the texts that once
    # took in the keys added after them.
    ops=$'\x03\x05\x06volume\x040.37\x0d\x03key\x05value\x10\x02ab\x01-'
    seed backslash "$ops"$'[playback]\noutputDeviceName=C:\\\n[libraryScanCache]\nab=@ByteArray(x)\n'
    seed quote "$ops"$'[playback]\r\nvolume=0.5\r\noutputDeviceName="C:\\music\r\n'
    seed header "$ops"$'=x\n[play"back]\nvolume=1 ; c\n[libraryScanCache]\nab=@ByteArray({"a'
    # Read in pieces of 16 bytes: a quoted value over lines, one of them
    # a header as it would stand on its own.
    seed pieces $'\x53'"${ops:1}"$'[playback]\nvolume=0.5\n[libraryScanCache]\nab="@ByteArray(x\n[playback]\nvolume=0.03\n)"\n'
    ;;
  fuzz_scan_cache_entry)
    seed entry '{"album":"Record","albumArtist":"Anna","artists":["Anna","Bo"],"cdTrack":false,"coverPath":"","discNo":1,"durationMs":"183000","metadata":["tag.title: Song","file.size: 4096 bytes"],"metadataComplete":true,"modified":"1700000000123","releaseDate":"2001","releaseOrder":0,"remoteSite":false,"size":"4096","title":"Song","trackNo":3,"unsyncedLyrics":""}'
    seed marks $'{"title":"\xef\xbb\xbfSong","album":"\\ufeffR\\u00e9","artists":["\\ud83c\\udfb5"],"size":4096,"modified":"1700000000123"}'
    # A flags byte, then UTF-16 texts: "Ti", U+FEFF, a lone surrogate.
    printf '\005T\000i\000\037\000\377\376\037\000\000\330' >"$dir/seed-texts"
    ;;
  *)
    seed empty ''
    ;;
esac
