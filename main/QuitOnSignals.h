#pragma once

// A logout, a shutdown, `kill` or Ctrl+C in the starting terminal end the
// player the way closing it does: SIGTERM, SIGINT and SIGHUP quit the event
// loop (every loop, a modal dialog's included), so main's own exit path runs,
// saves and releases the instance lock.
//
// The handler only stops any library scan (so that one running on the main
// thread returns) and writes the signal's number into a pipe; the pipe's read
// end is watched by the application's event loop, which does the quitting.
// It sets the application object's dynamic property "quitRequested" first,
// so that what the end of a loop sets off (a settings dialog closed by the
// quit) can leave out work for a window that is about to go.

// Installs the handlers. Call first thing in main, before the application
// object and before any library (SDL above all) can install handlers of its
// own: a signal that arrives before the event loop runs waits in the pipe.
void installQuitOnSignals();

// Starts watching the pipe; call once the application object exists.
void watchQuitSignals();

// True once a quit signal has arrived. A signal that came during start-up
// work, outside any event loop, cannot quit a loop that has not started
// yet: main asks this before it runs the loop, and skips what only matters
// to a run that goes on.
bool quitSignalReceived();
