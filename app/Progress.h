// The progress window's entry points, for code without Qt, on any thread
// (off the main thread each waits until the main thread has run it). Each
// returns 1.
// Callers pair every ProgressStart with one ProgressEnd and pass percentages
// from 0 to 100.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

class QWidget;

// Opens a fresh window at "0%" with the title (UTF-8, cut to 1023 bytes),
// on the screen and painted when it returns; a window already open takes
// the title and starts again at "0%".
int ProgressStart(std::string_view title);
// Shows the percentage and paints at once; nothing without a window.
int ProgressUpdate(int percent);
// Closes the window; nothing without one.
int ProgressEnd();
// The page's reads, told from the scan's thread without waiting: a read
// begins that, at the page's pace, returns within expectedMicros of the
// driver's clock (none: no pace known yet); lines last came at sinceMicros.
// Once such a read has gone 5 s past that, the window says how long the
// scanner has sent nothing, counting up, until ProgressLinesCame.
void ProgressAwaitLines(uint64_t sinceMicros, std::optional<uint64_t> expectedMicros);
void ProgressLinesCame();
// The window's Cancel and Esc ask for a stop (CScanner::RequestStop);
// closing it by its frame only hides it.

// The window the progress window belongs to (the main window): a progress
// window opened while it is shown is transient for it, so that the window
// manager keeps it above, whatever raises the main window. Null for none.
void ProgressOwner(QWidget* window);
// The progress window on the screen raised and activated (above its owner);
// false when none is shown.
bool ProgressToFront();
