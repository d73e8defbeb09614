/*
 * Passes progress and abort checks up a chain of parents to the application's callback, with a
 * stop flag that can end the work before the parent is asked.
 */
#include "algorithm/sfm/progress.h"

#include "core/exceptions.h"
#include "core/progress_callback.h"

namespace SFM {

void ProgressAdaptor::progress(double percent) {
    // With from 20 and to 60, a sub-step at 50 percent reports 20 + 50 * 40 / 100 = 40.
    if (parent) parent->progress(from + percent * (to - from) / 100.0);
}

void ProgressAdaptor::status(const char*) {}

void ProgressAdaptor::checkAbort() {
    if (parent) parent->checkAbort();
}

void throwAborted() { throw aborted("Aborted by user"); }

void AbortHandler::check() {
    if (stop.load(std::memory_order_relaxed)) throwAborted();
    if (parent) parent->checkAbort();
}

}  // namespace SFM

void ProgressSFM::progress(double percent) { callback->progress(percent); }
void ProgressSFM::status(const char* text) { callback->status(text); }
void ProgressSFM::checkAbort() { callback->checkAbort(); }
