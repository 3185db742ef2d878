// The console's rich presence: what plays, pushed on the engine's signals.
#include "LowEndConsole.h"

#if TAVRIN_CONSOLE_HAS_ENGINE

// newTrack is passed through to updateTrack. Nothing loaded, stopped or in error clears the
// activity; paused still shows it.
void LowEndConsole::updatePresence(bool newTrack)
{
    presence.setEnabled(settings.richPresence);
    const Track track = engine.currentTrack();
    const PlaybackEngine::State state = engine.state();
    const qint64 position = engine.positionMs();
    // Recorded on every path, even when the activity is then cleared, so shouldPass judges later
    // ticks against this update.
    presenceTicks.passed(track.path, state, position, presenceClock.elapsed());

    if (!settings.richPresence) {
        presence.clearActivity();
        return;
    }
    if (track.path.isEmpty() || state == PlaybackEngine::Stopped || state == PlaybackEngine::Error) {
        presence.clearActivity();
        return;
    }
    const qint64 duration = track.durationMs > 0 ? track.durationMs : engine.durationMs();
    presence.updateTrack(track, state == PlaybackEngine::Playing, duration, position, newTrack);
}

// Forwards only ticks that presenceTicks lets through; updatePresence then records the push.
void LowEndConsole::onPresencePositionTick(qint64 positionMs)
{
    if (presenceTicks.shouldPass(engine.currentTrack().path, engine.state(), positionMs,
                                 presenceClock.elapsed()))
        updatePresence(false);
}

#endif
