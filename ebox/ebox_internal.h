// What the expansion-unit layer's own files share.
#pragma once

#include "ebox/ebox.h"

// One operation of delta on the handle's semaphore (obtained first when the
// handle has none yet), undone by the kernel when the process ends; failures
// are logged with file and line of the caller. 1 or 0.
int TOVAIEBoxSemOp(TOVAEBoxHandle *handle, short delta, const char *file, int line);

// Stores the host number and the two file paths of the host at hostPath in
// the handle; false when a path does not fit.
bool TOVAIEBoxHandlePathsSet(TOVAEBoxHandle *handle, const char *hostPath, int host);
