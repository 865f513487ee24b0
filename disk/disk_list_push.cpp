// Lists of disk records: append, filter and free.
#include <cstdlib>

#include "disk/disk.h"
#include "disk/disk_list.h"

// Walks to the tail on every call, so n appends cost on the order of n squared steps. The record
// belongs to the list only when true is returned.
bool TOVAIDiskListAppend(TOVADiskInfoList **list, TOVADiskInfo *record)
{
    auto node = static_cast<TOVADiskInfoList *>(calloc(1, sizeof(TOVADiskInfoList)));
    if (node == nullptr)
        return false;
    node->info = record;
    // Going through a pointer to the link sets an empty list's head the same way as any node's
    // next.
    TOVADiskInfoList **tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = node;
    return true;
}

void TOVADiskListPush(TOVADiskInfoList **list, TOVADiskInfo *record)
{
    if (list != nullptr && record != nullptr)
        TOVAIDiskListAppend(list, record);
}

// Every node for which drop returns nonzero is unlinked and freed with its record. Returns how
// many nodes stayed.
int TOVADiskListFilter(TOVADiskInfoList **list, int (*drop)(TOVADiskInfoList *node))
{
    if (list == nullptr || drop == nullptr)
        return 0;
    int kept = 0;
    TOVADiskInfoList **at = list;
    while (*at != nullptr) {
        TOVADiskInfoList *node = *at;
        if (drop(node) == 0) {
            ++kept;
            at = &node->next;
            continue;
        }
        *at = node->next;
        TOVADiskInfoFree(node->info);
        free(node);
    }
    return kept;
}

void TOVADiskInfoFree(TOVADiskInfo *record)
{
    free(record);
}

// Frees each node together with the record it holds.
void TOVADiskInfoListFree(TOVADiskInfoList *list)
{
    while (list != nullptr) {
        TOVADiskInfoList *next = list->next;
        TOVADiskInfoFree(list->info);
        free(list);
        list = next;
    }
}
