#include "tests/ha/cluster_nodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/sandbox/sandbox_util.h"

namespace hacluster {

namespace {

std::string ReadWhole(const std::string &path)
{
    sandbox::UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        throw sandbox::SysError("open " + path);
    return sandbox::ReadAll(in.get());
}

// The file replaced as a whole, as the cluster writes its information base.
void Replace(const std::string &path, const std::string &bytes)
{
    const std::string fresh = path + ".new";
    {
        sandbox::UniqueFd out(open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out)
            throw sandbox::SysError("open " + fresh);
        sandbox::WriteAll(out.get(), bytes);
    }
    if (rename(fresh.c_str(), path.c_str()) != 0)
        throw sandbox::SysError("rename " + fresh);
}

void Append(const std::string &path, const std::string &line)
{
    sandbox::UniqueFd out(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out)
        throw sandbox::SysError("open " + path);
    sandbox::WriteAll(out.get(), line);
}

// The text without each element that starts with `start` and ends at the
// first `end` after it, both removed with it.
std::string WithoutEach(std::string text, const std::string &start, const std::string &end)
{
    for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at)) {
        const size_t over = text.find(end, at + start.size());
        if (over == std::string::npos)
            break;
        text.erase(at, over + end.size() - at);
    }
    return text;
}

// The file without the elements of a node whose start tag begins `start`
// (and ends at its first '>'): each that closes itself, and with `end` each
// other one with what it holds up to its first `end`.
void RemoveNodeElements(const std::string &cibFile, const std::string &start, const std::string &end)
{
    std::string cib = ReadWhole(cibFile);
    for (size_t at = cib.find(start); at != std::string::npos; at = cib.find(start, at)) {
        const size_t close = cib.find('>', at + start.size());
        if (close == std::string::npos)
            break;
        const size_t over = cib[close - 1] == '/' ? close + 1
                            : end.empty()      ? std::string::npos
                                               : cib.find(end, close);
        if (over == std::string::npos) {
            at = close;
            continue;
        }
        cib.erase(at, (cib[close - 1] == '/' ? over : over + end.size()) - at);
    }
    Replace(cibFile, cib);
}

// A host name as the code under test passes it: nothing that a search
// would read as more than the name.
std::string Quoted(const std::string &host)
{
    const bool name = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!name)
        throw std::runtime_error("no host name: " + host);
    return host;
}

}  // namespace

int CrmNodeCommand(const std::string &cibFile, const std::vector<std::string> &args)
{
    if (args.size() != 2)
        return 0;
    const std::string &command = args[0];
    const std::string host = Quoted(args[1]);
    if (command == "standby") {
        Replace(cibFile, WithoutEach(ReadWhole(cibFile), "<lrm id=\"" + host + "\">", "</lrm>"));
    } else if (command == "online") {
        Append(kNodeStatusFile, host + ": ONLINE\n");
    } else if (command == "delete") {
        RemoveNodeElements(cibFile, "<node id=\"" + host + "\"", "");
        RemoveNodeElements(cibFile, "<node_state id=\"" + host + "\"", "</node_state>");
    }
    return 0;
}

int CrmNodeMessage(const std::vector<std::string> &args)
{
    if (args.size() == 4 && args[0] == "--node" && args[2] == "--mesg")
        Append(kNodeStatusFile, Quoted(args[1]) + ": OFFLINE\n");
    return 0;
}

}  // namespace hacluster
