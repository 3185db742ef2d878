#pragma once

// A fake CD drive for tests. While a FakeDrive lives, every drive function
// of the discwright library (probe, streams, whole-track reads, rips) talks
// to it instead of a real drive: it serves a table of contents and generated
// PCM, and can fail or slow down on request.
//
//     FakeDrive drive;                  // installed at once
//     drive.addAudioTrack(1000);        // track 1: LBA 0..999
//     drive.addAudioTrack(750);         // track 2: LBA 1000..1749
//     ... tvn_cd_open_audio_stream(...) reads the fake disc ...
//     QByteArray expected = drive.trackPcm(2);   // what track 2 holds
//
// Only one FakeDrive may exist at a time. It is safe to read from it on any
// thread (a rip on a pool thread, say) while the test thread inspects the
// counters; change the disc only while nothing reads.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class FakeDrive
{
public:
    FakeDrive();
    ~FakeDrive();
    FakeDrive(const FakeDrive&) = delete;
    FakeDrive& operator=(const FakeDrive&) = delete;

    // ---- The disc ---------------------------------------------------------
    // Appends an audio track right after the previous track and returns its
    // first LBA. The first track starts at LBA 0.
    int addAudioTrack(int sectors);
    // Appends a data track after `gapBefore` unused sectors (an enhanced CD's
    // data session follows the audio after an 11,400-sector gap).
    int addDataTrack(int sectors, int gapBefore = 0);
    // Removes every track: the drive then reports "disc has no readable
    // audio tracks".
    void clearTracks();
    // The device path reported for "auto" or an empty drive text (default
    // "/dev/fakecd"); any other drive text is reported as given.
    void setDevice(const QString& device);
    // The drive text of the last open.
    QString lastDriveText() const;
    // Runs at the start of every open, on the opening thread and outside the
    // drive's lock, so a test can hold a probe on a pool thread there.
    void setOpenHook(std::function<void()> hook);

    // Generated content of one sector (2352 bytes, stereo 16-bit): a sine
    // per channel with a little noise, a function of the absolute frame, so
    // that any misplaced sector shows. Replace it with setPcmGenerator.
    static void defaultSectorPcm(int lba, unsigned char* out);
    void setPcmGenerator(std::function<void(int lba, unsigned char* out)> generator);
    // The PCM the library should deliver for an audio track, numbered as the
    // library numbers them (1.., data tracks skipped), or for a sector range.
    QByteArray trackPcm(int audioTrackNumber) const;
    QByteArray sectorsPcm(int firstLba, int count) const;
    // LBA range of an audio track as the library reports it.
    int trackStart(int audioTrackNumber) const;
    int trackSectors(int audioTrackNumber) const;

    // ---- Faults -----------------------------------------------------------
    // Opening fails with `message` (e.g. the Linux "no linux cd drive found").
    void failOpen(const QString& message);
    // Reading the table of contents fails with `message`.
    void failToc(const QString& message);
    // Reads touching `lba` fail with `message`, `times` times (-1: always).
    void failReadsAt(int lba, const QString& message = QStringLiteral("fake sector read failed"), int times = -1);
    void clearFaults();
    // Every chunk read takes at least this long.
    void setReadLatency(std::chrono::microseconds latency);
    // Offer a C2 probe (as the Windows drive does) answering `supported`;
    // without one (the default) the drive behaves like the Linux one.
    void setC2Probe(bool supported);

    // ---- Counters ---------------------------------------------------------
    int readCount() const;      // chunk reads, successful or not
    int sectorsRead() const;    // sectors of successful reads
    int openCount() const;
    int closeCount() const;     // equal to openCount() once nothing is open
    int ejectCount() const;
    int c2ProbeCount() const;
    bool lastReadWasC2() const;
    void resetCounters();

    struct State;

private:
    std::unique_ptr<State> d;
};
