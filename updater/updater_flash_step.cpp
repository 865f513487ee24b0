// The flash step of the boot-medium step: the FIS directory read once and
// kept for the rollback, the patch table filled from it, the partitions
// dumped and rewritten. The run's flash state lives here.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "lib/tlibc.h"
#include "mtd/mtd.h"
#include "updater/updater.h"
#include "updater/updater_flash.h"

using namespace flash;

namespace {

// Reads the directory in two calls: the first, with no buffer, gives its size in bytes, and the
// second fills a buffer of that size and returns the entry count. The buffer has at least one
// byte, so the allocation never asks for zero. On failure fisCount keeps its earlier value.
int ReadFisEntries(FlashState &state)
{
    int bytes = 0;
    if (TOVAMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes) < 0) {
        UPDT_LOG("fail to get partition info");
        return UPDT_ERR_FIS_READ;
    }
    state.fis.reset(new (std::nothrow) unsigned char[bytes > 0 ? bytes : 1]);
    if (!state.fis) {
        UPDT_LOG("malloc fail, errno = %d, %s", ENOMEM, strerror(ENOMEM));
        return UPDT_ERR_NO_MEMORY;
    }
    const int count = TOVAMTDGetPartitionInfo(gszDevMtdPartition, state.fis.get(), bytes, &bytes);
    if (count < 0) {
        UPDT_LOG("fail to get partition info");
        return UPDT_ERR_FIS_READ;
    }
    state.fisCount = count;
    UPDT_LOG("number of partitions = [%d]", count);
    const unsigned char *fis = state.fis.get();
    for (int i = 0; i < count; ++i)
        UPDT_LOG("[%s]  0x%08X  0x%08X  0x%08X\n", NameOf(fis, i).text, EntryWord(fis, i, kFisStartAt),
                 EntryWord(fis, i, kFisSizeAt), EntryWord(fis, i, kFisDatalenAt));
    return UPDT_OK;
}

}  // namespace

FlashState &flash::RunState()
{
    // Built on first use and kept until UPDTFlashRelease empties it, so every helper in the run
    // sees the same directory and dumps.
    static FlashState state;
    return state;
}

// Reading, table fill, dumps and write run in this order, each needing what the one before
// produced. *rollback becomes 1 only when the write fails; every earlier failure returns with it
// still 0.
int UPDTFlashStep(int *rollback)
{
    *rollback = 0;
    FlashState &state = flash::RunState();
    if (int result = ReadFisEntries(state); result != UPDT_OK)
        return result;
    (void)UPDTSetProgress('P', gIsEmmc ? 60 : 10);  // progress only informs
    if (UPDTInitPatchInfo(state.fis.get(), state.fisCount) != 0) {
        UPDT_LOG("fail to initialize patch info ");
        return UPDT_ERR_PATCH_TABLE;
    }
    (void)UPDTSetProgress('P', gIsEmmc ? 70 : 20);  // progress only informs
    // Group mode makes no dumps here.
    if (!gIsGroup && UPDTBackupOldPartition(state.fis.get(), state.fisCount) != 0) {
        UPDT_LOG("fail to backup old patch info ");
        return UPDT_ERR_BACKUP;
    }
    (void)UPDTSetProgress('P', gIsEmmc ? 80 : 60);  // progress only informs
    if (UPDTDoPatch(state.fis.get(), state.fisCount) != 0) {
        UPDT_LOG("fail to patch new binaries!!");
        *rollback = 1;
        return UPDT_ERR_FLASH_WRITE;
    }
    (void)UPDTSetProgress('P', 100);  // progress only informs
    return UPDT_OK;
}

// The kept directory of an unfinished earlier run takes precedence over the one read in this run.
int UPDTFlashRollBack()
{
    const FlashState &state = flash::RunState();
    if (state.keptFis)
        return UPDTRollBack(state.keptFis.get(), state.keptFisCount);
    return UPDTRollBack(state.fis.get(), state.fisCount);
}

int UPDTFlashEntriesRead()
{
    return flash::RunState().fisCount > 0;
}

// Drops both directories and the dump record and closes b@ckup. The work counters keep their
// values.
void UPDTFlashRelease()
{
    FlashState &state = flash::RunState();
    state.fis.reset();
    state.fisCount = 0;
    state.keptFis.reset();
    state.keptFisCount = 0;
    state.dumps = BackupRecord();
    state.dumpDir.reset();
}
