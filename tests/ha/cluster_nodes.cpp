#include "tests/ha/cluster_nodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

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

// The file without the elements the patterns match.
void Remove(const std::string &cibFile, const std::vector<std::string> &patterns)
{
    std::string cib = ReadWhole(cibFile);
    for (const std::string &pattern : patterns)
        cib = std::regex_replace(cib, std::regex(pattern), "");
    Replace(cibFile, cib);
}

// A host name as the code under test passes it: nothing that a pattern
// would read as more than the name.
std::string Quoted(const std::string &host)
{
    static const std::regex kHostName("[A-Za-z0-9-]+");
    if (!std::regex_match(host, kHostName))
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
        Remove(cibFile, {"<lrm id=\"" + host + "\">[\\s\\S]*?</lrm>"});
    } else if (command == "online") {
        Append(kNodeStatusFile, host + ": ONLINE\n");
    } else if (command == "delete") {
        Remove(cibFile, {"<node id=\"" + host + "\"[^>]*/>",
                         "<node_state id=\"" + host + "\"[^>]*/>",
                         "<node_state id=\"" + host + "\"[^>]*[^/]>[\\s\\S]*?</node_state>"});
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
