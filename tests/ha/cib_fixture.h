// A machine of the pair with the high-availability package's cluster
// programs (cluster_standin.cpp): "cibadmin" and "crm_resource" run Debian's
// real programs on the machine's cluster information base, so that every
// query, create and delete of the code under test is judged by them (but
// the queries of a long loop, which a test may have the stand-in answer
// from the same file, as they do); the
// programs that need a live cluster record their calls and act on the same
// file. The file starts as the fixture /etc/ha_test/cib.xml: nodes "nodeA"
// and "nodeB", the pair's resources, some rule constraints, and a node_state
// of "nodeA" with a fail count.
//
// A test binary that uses it links ha_cib_fixture and runs with the fixture
// tree tests/ha/fixture.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/ha/ha_fixture.h"

namespace hacib {

constexpr const char *kCibFile = "/var/lib/ha_test/cib.xml";
constexpr const char *kCibFixture = "/etc/ha_test/cib.xml";

constexpr const char *kCibadmin = "/var/packages/HighAvailability/target/usr/bin/cibadmin";
constexpr const char *kCrm = "/var/packages/HighAvailability/target/usr/bin/crm";
constexpr const char *kCrmResource = "/var/packages/HighAvailability/target/usr/bin/crm_resource";
constexpr const char *kCrmNode = "/var/packages/HighAvailability/target/usr/bin/crm_node";
constexpr const char *kCorosyncObjctl = "/var/packages/HighAvailability/target/usr/bin/corosync-objctl";
constexpr const char *kIPaddr2 = "/var/packages/HighAvailability/target/lib/ocf/resource.d/quorvane/IPaddr2";

// Installs the programs, puts the fixture's file in place afresh, forgets
// every earlier call, control and observation, and names the machine
// localHost (the configuration's host0 is "nodeA", host1 "nodeB").
class CibMachine {
public:
    explicit CibMachine(const std::string &localHost = "nodeA");

    // How the program answers the calls that hold argument ("" for all its
    // calls): with exit status 1 and no effect; with this exit status and no
    // effect; or, before the nth such call, with 0 and no effect.
    void Refuse(const std::string &program, const std::string &argument) const;
    void ExitWith(const std::string &program, const std::string &argument, int status) const;
    void EffectAfter(const std::string &program, const std::string &argument, int nth) const;
    // What it prints for them instead of acting (with ExitWith, beside it).
    void Output(const std::string &program, const std::string &argument, const std::string &text) const;
    // Answers their queries from the file itself, as the real program does,
    // without running it: for a flow's long loops, which would otherwise
    // spend the test's time in the real programs (cluster_standin.cpp tells
    // which queries it knows).
    void Answer(const std::string &program, const std::string &argument) const;
};

// Whether the XPath matches in the machine's file, asked of the real cibadmin.
bool CibHas(const std::string &xpath);
// The value of the attribute at the XPath, "" when there is none.
std::string CibAttribute(const std::string &xpath, const std::string &attribute);

// The calls of the package's programs so far, in order: each the program's
// name ("cibadmin", "crm", ..., "IPaddr2") and its arguments.
std::vector<std::vector<std::string>> ClusterCalls();
// The calls of one program, its arguments only.
std::vector<std::vector<std::string>> CallsOf(const std::string &program);
// What the IPaddr2 agent saw at each run: its action, OCF_ROOT ("(unset)"),
// "flag" or "no flag" for the restart flag, "managed" or "unmanaged" for "IP".
std::vector<std::vector<std::string>> AgentRuns();

// One run of ha_crm_call (a process of its own, on the virtual clock): its
// exit status, output (the function's answer on the first line) and the
// time it waited.
struct CallResult {
    int status;
    std::string out;
    std::string err;
    std::chrono::nanoseconds waited;
};
CallResult Call(const std::vector<std::string> &args, const std::vector<std::string> &environment = {});

}  // namespace hacib
