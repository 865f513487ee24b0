// Takes the host's semaphore before a GPIO exchange, waiting while another
// process holds it (a minute at most).
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"

int TOVAEBox3xxxWait(TOVAEBoxHandle *handle)
{
    return TOVAIEBoxSemOp(handle, -1, __FILE__, __LINE__);
}
