// Where a resource runs and which nodes are members, read from the output
// of crm_resource and crm_node through a pipe.
#include <sys/wait.h>
#include <syslog.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ha/crm_command.h"
#include "ha/ha.h"
#include "ha/ha_log.h"
#include "lib/alloc_guard.h"
#include "lib/line_reader.h"
#include "lib/unique.h"

namespace {

// crm_resource's word for a resource that runs nowhere.
constexpr int kRunsNowhere = 234;
constexpr const char *kBlanks = " \t";

// The program's output lines, each trimmed as the core library trims a
// value, empty ones left out; false when the pipe could not be read or the
// program did not end with an exit status.
bool ReadLines(UniquePipe pipe, std::vector<std::string> &lines, int *exitStatus)
{
    LineReader reader(fileno(pipe.get()));
    while (reader.Next()) {
        std::string line(reader.Text());
        const int length = TLIBCStrTrimSpace(line.data(), nullptr);
        if (length > 0)
            lines.emplace_back(line.data(), static_cast<size_t>(length));
    }
    const bool readWhole = reader.AtEnd();
    const int status = TLIBCPclose(pipe.release());
    if (!readWhole || status < 0 || !WIFEXITED(status))
        return false;
    *exitStatus = WEXITSTATUS(status);
    return true;
}

// The host of a locate line: it starts two characters after the first
// colon (after ": ") and ends at the next blank. None when the line is too
// short for that or the name is empty.
std::string_view LocatedHost(std::string_view line)
{
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.size() - colon - 1 < 2)
        return {};
    const std::string_view rest = line.substr(colon + 2);
    return rest.substr(0, rest.find_first_of(kBlanks));
}

int ResourceIsRunningOn(const char *host, const char *resource)
{
    UniquePipe pipe(TLIBCPopen(kHACrmResource, "r", "--resource", resource, "--locate", nullptr));
    std::vector<std::string> lines;
    int status = -1;
    if (!pipe || !ReadLines(std::move(pipe), lines, &status) || (status != 0 && status != kRunsNowhere)) {
        HA_ERR("Failed to get resource location of %s", resource);
        return 0;
    }
    if (status == kRunsNowhere)
        return 0;
    std::set<std::string, std::less<>> hosts;
    for (const std::string &line : lines) {
        const std::string_view located = LocatedHost(line);
        if (!located.empty())
            hosts.emplace(located);
    }
    if (host == nullptr)
        return hosts.empty() ? 0 : 1;
    return hosts.find(std::string_view(host)) != hosts.end() ? 1 : 0;
}

// The fields of a line between blanks.
std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (size_t start = line.find_first_not_of(kBlanks); start != std::string_view::npos;) {
        const size_t end = line.find_first_of(kBlanks, start);
        fields.push_back(line.substr(start, end - start));
        start = end == std::string_view::npos ? end : line.find_first_not_of(kBlanks, end);
    }
    return fields;
}

int ListNodes(SzList **nodes)
{
    UniquePipe pipe(TLIBCPopen(kHACrmNode, "r", "--list", nullptr));
    if (!pipe)
        return -1;
    std::vector<std::string> lines;
    int status = -1;
    if (!ReadLines(std::move(pipe), lines, &status) || status != 0)
        return -1;
    // A member line is "<id> <name> <state>"; any other shape is no member.
    std::set<std::string> members;
    for (const std::string &line : lines) {
        const std::vector<std::string_view> fields = Fields(line);
        if (fields.size() == 3 && fields[2] != "lost")
            members.emplace(fields[1]);
    }
    SzList *list = TLIBCSzListAlloc(0);
    if (list == nullptr)
        return -1;
    TLIBCSzListSort(list, TLIBC_SORT_STRCMP);
    for (const std::string &name : members) {
        if (TLIBCSzListPush(&list, name.c_str()) < 0) {
            TLIBCSzListFree(list);
            return -1;
        }
    }
    TLIBCSzListFree(*nodes);
    *nodes = list;
    return static_cast<int>(members.size());
}

}  // namespace

int HACrmResourceIsRunningOn(const char *host, const char *resource)
{
    if (resource == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (HAIsClusterStackRunning() != 1)
        return 0;
    return FailOnBadAlloc([&] { return ResourceIsRunningOn(host, resource); }, 0);
}

int HACrmResourceIsRunning(const char *resource)
{
    return HACrmResourceIsRunningOn(nullptr, resource);
}

int HACrmListNodes(SzList **nodes)
{
    if (nodes == nullptr) {
        TLIBC_ERR_SET(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return FailOnBadAlloc([&] { return ListNodes(nodes); });
}
