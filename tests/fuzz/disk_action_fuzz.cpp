// The per-drive action files: the input is the main file, then after the
// separator the custom file. Both are read into entries, which must hold
// whole texts and known keywords, and matched against the machine's drive,
// whose mask must be the union of its nodes' codes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "tests/fuzz/drive_machine.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

// The builds each entry's version range is tried against: none, a low one, the machine's own build
// as Prepare writes it, and a negative one.
constexpr int kBuilds[] = {0, 150, 7321, -1};

// Every text field must end inside its width, and internal must be a flag.
void CheckEntry(const TOVADiskActionEntry &entry)
{
    FUZZ_CHECK(fuzz::Ended(entry.model) && fuzz::Ended(entry.firmware) && fuzz::Ended(entry.serial));
    FUZZ_CHECK(fuzz::Ended(entry.action) && fuzz::Ended(entry.eunit) && fuzz::Ended(entry.version));
    FUZZ_CHECK(fuzz::Ended(entry.vendor) && fuzz::Ended(entry.adapterCard) && fuzz::Ended(entry.extraInfo));
    FUZZ_CHECK(entry.internal == 0 || entry.internal == 1);
    int code = -1;
    char keyword[TOVA_DISK_ACTION_FIELD_SIZE];
    // Parsing the stored action text again must give the entry's own code and the same keyword, so
    // an entry holds only keywords the parser knows.
    FUZZ_CHECK(TOVADiskParseAction(entry.action, &code, keyword, sizeof keyword) == 0);
    FUZZ_CHECK(code == entry.code && strcmp(keyword, entry.action) == 0);
    for (int build : kBuilds) {
        const int in = TOVABuildInRange(build, entry.version);
        // For any build, even a negative one, the range test answers only yes or no.
        FUZZ_CHECK(in == 0 || in == 1);
    }
}

// Reads both files as the matcher does; the number of entries kept, or -1.
int ReadTable()
{
    // Starts with entries null, so a parse that fails at once can be checked to leave none.
    TOVADiskActionTable table{};
    if (TOVADiskParseEnum(TOVA_DISK_ACTION_FILE, &table, TOVA_DISK_ACTION_XPATH, 0) != 0) {
        FUZZ_CHECK(table.entries == nullptr);
        return -1;
    }
    FUZZ_CHECK(table.count >= 0);
    // The main entries are copied out because the second parse, with its last argument 1, refills
    // the same table.
    const std::vector<TOVADiskActionEntry> main(table.entries, table.entries + table.count);
    if (TOVADiskParseEnum(TOVA_DISK_ACTION_CUSTOM_FILE, &table, TOVA_DISK_ACTION_CUSTOM_XPATH, 1) != 0) {
        FUZZ_CHECK(table.entries == nullptr);
        return -1;
    }
    // The custom read must keep every main entry in front, unchanged byte for byte, and only add
    // after them.
    FUZZ_CHECK(table.count >= static_cast<int>(main.size()));
    FUZZ_CHECK(main.empty() || memcmp(main.data(), table.entries, main.size() * sizeof main[0]) == 0);
    for (int i = 0; i < table.count; ++i)
        CheckEntry(table.entries[i]);
    // The count is read before the free, which must also null the entries.
    const int count = table.count;
    FUZZ_CHECK(TOVADiskParseEnumFree(&table) == 0 && table.entries == nullptr);
    return count;
}

}  // namespace

void fuzz::Prepare()
{
    fuzz::MakeDriveMachine();
    fuzz::Write("/etc.defaults/VERSION", "buildnumber=7321\n");
}

void fuzz::Test(std::string_view input)
{
    // Two texts: the main file, then the custom file; a text the input lacks is empty.
    const std::vector<std::string> files = fuzz::Texts(input, 2);
    fuzz::SetDrive("ST4000VN008", "ATA");
    fuzz::Write(TOVA_DISK_ACTION_FILE, files[0]);
    fuzz::Write(TOVA_DISK_ACTION_CUSTOM_FILE, files[1]);
    const int entries = ReadTable();

    int mask = -1;
    DISK_ACTION_LIST *list = nullptr;
    const int result = TOVADiskConfigDiskActionGet(fuzz::kDrive, &mask, &list);
    // The matcher must fail exactly when ReadTable could not read both files.
    FUZZ_CHECK(result == (entries < 0 ? -1 : 0));
    if (result != 0) {
        FUZZ_CHECK(list == nullptr);
        return;
    }
    int nodes = 0;
    int codes = 0;
    for (const DISK_ACTION_LIST *node = list; node != nullptr; node = node->next, ++nodes) {
        FUZZ_CHECK(node->code >= 0 && node->code < TOVA_DISK_ACTION_UNKNOWN);
        FUZZ_CHECK(fuzz::Ended(node->extraInfo));
        // For example, nodes with codes 0 and 3 give codes 1 | 8 = 9, which mask must equal.
        codes |= 1 << node->code;
    }
    // Each matched node comes from one entry, so the list is never longer than the table.
    FUZZ_CHECK(mask == codes && nodes <= entries);
    TOVADiskActionListFree(&list);
    FUZZ_CHECK(list == nullptr);
    // The SCT-off answer must be the mask's bit at TOVA_DISK_ACTION_SCT_OFF.
    FUZZ_CHECK(TOVADiskIsSctCmdOff(fuzz::kDrive) == ((mask >> TOVA_DISK_ACTION_SCT_OFF) & 1));
}
