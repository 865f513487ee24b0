// Releases the host's semaphore after a GPIO exchange.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

int TOVAEBox3xxxSignal(TOVAEBoxHandle *handle)
{
    return TOVAIEBoxSemOp(handle, 1, __FILE__, __LINE__);
}
