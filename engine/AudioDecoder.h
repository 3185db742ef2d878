#pragma once

#include "DecodedAudio.h"

#include <QList>
#include <QString>

#include <atomic>

// Whole-track decoding into memory, for files that cannot be streamed, the
// gapless preload, and tools that need raw audio (lyric timing asks for
// 16 kHz, the catalogue measures durations). Runs on whatever thread calls
// it; keeps no shared state except the remote limits below. Never throws: a
// failure is a result with `error` set.

// Decodes `location` to interleaved float at `sampleRate` Hz (1..768000) and
// `channels` channels (1..64). Three kinds of location:
// - "tvncd://track?track=N&drive=D": an audio-CD track, read whole from the
//   drive (decodeCdTrack);
// - "http://" or "https://": decoded by FFmpeg over the network, with the
//   player's User-Agent and Referer, an I/O time-out and a length cap;
//   redirects may lead only to http(s);
// - anything else is a local file: the file decoder (WAV, FLAC, MP3) first,
//   FFmpeg for everything else.
// Every result carries the requested rate and channel count. Errors: those
// of the roads below, FFmpeg's own error texts, and "invalid decode request"
// for a rate or channel count outside those ranges.
//
// Every road takes an optional cancel flag, read between blocks of work: once
// it is set the decode stops, frees what it holds and returns the error
// "cancelled" (a dropped preload need not run to the end of its track). The
// CD road can stop only before and after its one whole-track read.
DecodedAudio decodeAudioFile(const QString& location, int sampleRate, int channels,
                             const std::atomic<bool>* cancel = nullptr);

// The CD road. Errors: "invalid cd track path", "could not read audio cd",
// "cd track not found", "could not read cd track" (or the CD library's own
// message), "empty cd track". No fallback to the other decoders.
DecodedAudio decodeCdTrack(const QString& location, int sampleRate, int channels,
                           const std::atomic<bool>* cancel = nullptr);

// Reads a CD track URL (it must start with "tvncd://"): query items "track"
// (decimal, above 0) and "drive" (text, may be empty); "disc" and anything
// else is ignored. False for anything else.
bool parseCdTrackUrl(const QString& location, QString& drive, int& track);

// The file-decoder road for local WAV, FLAC and MP3 files. Errors: "could
// not open file", "read failed", "empty decoded audio", the memory limit's
// message (see decodedMemoryLimit). A file whose length
// is known is decoded in spans side by side (each at least ten seconds
// long); the result is always exactly what one plain read of a FileDecoder
// from start to end gives.
DecodedAudio decodeWithFileDecoder(const QString& path, int sampleRate, int channels,
                                   const std::atomic<bool>* cancel = nullptr);

// The FFmpeg road on its own, for a local path or an http(s) URL. Errors:
// "could not open file", "decode buffer allocation failed", "no audio
// stream", "decoder not found", "decoder allocation failed", "empty decoded
// audio", "remote audio timed out", "remote audio is too long", the memory
// limit's message (see decodedMemoryLimit and remoteDecodedMemoryLimit),
// "ffmpeg could not be loaded: <why>", and FFmpeg's error texts.
DecodedAudio decodeWithFfmpeg(const QString& location, int sampleRate, int channels,
                              const std::atomic<bool>* cancel = nullptr);

// A whole track for playback, in stereo at the track's own rate (the rate
// its audio starts with; audio after a change of rate is converted to it):
// what a DecodedSource holds and converts to the device rate as it plays,
// so that the memory a track takes does not grow with the output's rate.
// CD tracks come at 44100 Hz; every other location goes to FFmpeg (the file
// decoder's formats stream instead). Errors as decodeWithFfmpeg's and the
// CD road's.
DecodedAudio decodeForPlayback(const QString& location, const std::atomic<bool>* cancel = nullptr);

// The bound on the memory of a whole decoded track of a local file, on every
// road but the CD's (a disc bounds that): the samples may take at most half
// of the memory the machine has (or less, where the system grants the
// program less: see systemMemoryBytes), and no more than a gigabyte unless
// the file is large enough to vouch for more: each of its bytes allows a
// kilobyte of samples, which any ordinary encoding, down to speech at a few
// kbit/s, stays well inside, while a file of a few kilobytes that claims
// hours of audio does not. A decode that reaches its limit stops there and
// fails with "audio is too long (over <minutes> min; decoded tracks are
// limited to <megabytes> mb)". The limit in bytes for a file of
// `inputBytes` bytes (0 or less: not known).
qint64 decodedMemoryLimit(qint64 inputBytes);

// The bound for an http(s) location, whose size only its host states: a
// fixed ceiling (a gigabyte, and never more than the local bound's half of
// the machine), which a stated size may lower (a kilobyte of samples for
// each byte) but never raise. The ceiling is shared, too: every remote
// track held at once (the one playing and the next one prepared for a
// gapless switch, each from its first decoded block to the end of its
// last copy) counts against the one ceiling, so a decode may take only
// what the others have left. A decode that reaches its bound fails with
// "remote audio is too long (over <minutes> min; decoded tracks are limited
// to <megabytes> mb)", naming what it was allowed. The bound in bytes for a
// host that states `statedBytes` (0 or less: states nothing), before the
// others' share.
qint64 remoteDecodedMemoryLimit(qint64 statedBytes);
// The bytes that remote tracks hold against the ceiling right now.
qint64 remoteDecodedMemoryHeld();

// The terms of those bounds. Changing them is for tests.
struct DecodedMemoryRule
{
    qint64 machineBytes = 0;  // the memory counted as the machine's; 0: read from the system
    qint64 floorBytes = qint64(1) << 30;
    qint64 bytesPerInputByte = 1024;
    qint64 remoteCeilingBytes = qint64(1) << 30;
};
DecodedMemoryRule decodedMemoryRule();
void setDecodedMemoryRule(const DecodedMemoryRule& rule);

// The shortest span of a whole-track decode in frames; 0 (the default) means
// ten seconds at the file's rate. For tests and fuzzing, which decode short
// files side by side.
void setWholeTrackSpanFrames(qint64 frames);

// 44100 Hz interleaved stereo little-endian 16-bit PCM to float at another
// rate (linear interpolation; 44100 when `sampleRate` is below 1) and
// channel count (2 when below 1): one channel gets (left + right) / 2, more
// than two get left, right and silence. Fewer than 4 bytes give nothing.
QList<float> pcm16ToFloat(const char* bytes, qint64 length, int sampleRate, int channels);

// FFmpeg's text for an error code.
QString avErrorString(int code);

// Limits of the remote road. A remote URL stalls forever or streams without
// end unless something stops it: a read that makes no progress for
// `ioTimeoutMs` fails with "remote audio timed out", and audio longer than
// `maxSeconds` fails with "remote audio is too long". Its memory is bounded
// by remoteDecodedMemoryLimit: a host that streams for ever, or states a
// length that would vouch for more, costs no more than that. Changing them is for tests; the defaults suit the
// remote catalogue's tracks.
struct RemoteDecodeLimits
{
    int ioTimeoutMs = 20000;
    int maxSeconds = 3 * 60 * 60;
};
RemoteDecodeLimits remoteDecodeLimits();
void setRemoteDecodeLimits(const RemoteDecodeLimits& limits);

// The remote catalogue's origin ("https://" and its host); remote requests
// carry "<origin>/audio" as their Referer. The catalogue may replace it.
QString remoteCatalogueOrigin();
void setRemoteCatalogueOrigin(const QString& origin);

// Origins ("http://host:port") whose audio is opened without following any
// redirect: a listen-along host, which the listener trusts with its own
// address and port only. A redirect from such a host fails the track with
// "listen-along audio was redirected; only the invite's host is played".
// Counted, so two holders of one origin may each add and remove it.
void addPinnedRemoteOrigin(const QString& origin);
void removePinnedRemoteOrigin(const QString& origin);
// Whether a location lies on a pinned origin (scheme, host and port alike).
bool isPinnedRemoteLocation(const QString& location);
// The failure text of a redirect on a pinned origin.
extern const char* const pinnedRedirectError;
