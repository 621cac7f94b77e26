#pragma once

#include "foundation/Threads.h"

// The thread object of one download job. The job catches and records its own failures, so nothing
// escapes Run in ordinary operation; its manager holds ThreadableRefs, starts each job once and
// polls IsFinished, never joining the thread.
class JobThread : public Threadable {
 protected:
  JobThread() = default;
};
