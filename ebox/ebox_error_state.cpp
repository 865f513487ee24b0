// Whether the driver handles an error on the chip, asked before every chip
// operation: the operations then leave the chip alone.
#include "ebox/ebox.h"
#include "ebox/ebox_internal.h"
#include "lib/tlibc.h"

TOVAIEBoxErrorState TOVAIEBoxErrorStateGet(TOVAEBoxHandle *handle)
{
    if (handle->ErrorProcessGet == nullptr)
        return TOVAIEBoxErrorState::kNormal;
    int inErrorHandling = 0;
    if (handle->ErrorProcessGet(handle, &inErrorHandling) == 0)
        return TOVAIEBoxErrorState::kFailed;
    return inErrorHandling != 0 ? TOVAIEBoxErrorState::kHandling : TOVAIEBoxErrorState::kNormal;
}

bool TOVAIEBoxReady(TOVAEBoxHandle *handle, TOVAIEBoxAnswers answers, int *answer)
{
    switch (TOVAIEBoxErrorStateGet(handle)) {
    case TOVAIEBoxErrorState::kFailed:
        if (answers.failedCode != 0)
            TLIBC_ERR_SET(answers.failedCode);
        *answer = answers.failed;
        return false;
    case TOVAIEBoxErrorState::kHandling:
        *answer = answers.handling;
        return false;
    case TOVAIEBoxErrorState::kNormal:
        break;
    }
    return true;
}
