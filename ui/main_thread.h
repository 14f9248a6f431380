// The one way work from other threads reaches the main thread, which runs the GTK main loop and owns every window
// and web view.
//
// RunOnMainThread runs the function at once when called on the main thread; from another thread it is queued on
// the default main context, and a waiting caller returns once it ran. When the main loop is over
// (EndMainThreadDispatch, called by whoever quits the loop and by shutdown), a waiting caller whose function has
// not started is released without running it, and later waiting dispatches return at once: no thread that the
// shutdown joins can hang on a loop that no longer runs. A function that already runs is waited for.
//
// Thread rules: any thread. The main thread is the one that called MarkMainThread (the process entry, before the
// loop), or else the thread that owns the default main context while its loop runs.
#pragma once

#include <functional>

namespace ui {

// The calling thread is the main thread from now on.
void MarkMainThread();
bool IsMainThread();

// True when fn ran (wait) or was run or queued (no wait); false when it was dropped because the loop is over.
bool RunOnMainThread(std::function<void()> fn, bool wait);

// The main loop is over: waiting callers are released, later dispatches are dropped.
void EndMainThreadDispatch();

// Tests only: a new loop may run again after EndMainThreadDispatch; the main-thread mark is cleared.
void ResetMainThreadDispatchForTesting();

}  // namespace ui
