// Calls one function of the high-availability client in a process of its
// own, as a test of cib_fixture.h asks: on the virtual clock, with an
// environment of its own. Prints the function's answer on the first line,
// then what the test looks at afterwards.
//
//   lock TYPE RETRIES            HAResourceLock, then "unlock" and
//                                HAResourceUnlock's answers to two calls
//   setup-env [unset|PATH]       HASetupEnv with PATH so (or as it is), then
//                                PATH and OCF_ROOT
//   ipaddr2 STOP [unset|ROOT]    HACrmIPaddr2Run with OCF_ROOT so, then OCF_ROOT
//   restart-ip                   HACrmRestartIP
//   set-ip-managed M             HACrmSetIPManaged
//   clean-state                  HACrmCleanState
//   set-constraint ADD NODE RULE HACrmSetConstraint
//   remove-all NODE              HACrmRemoveAllConstraints
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ha/ha.h"

namespace {

using Args = std::vector<std::string>;

int Number(const std::string &text)
{
    return std::atoi(text.c_str());
}

void PrintVariable(const char *name)
{
    const char *value = getenv(name);
    printf("%s=%s\n", name, value != nullptr ? value : "(unset)");
}

// "unset" takes the variable away; another text sets it.
void SetVariable(const char *name, const Args &args, size_t at)
{
    if (args.size() <= at)
        return;
    if (args[at] == "unset")
        unsetenv(name);
    else
        setenv(name, args[at].c_str(), 1);
}

// The answer on a line of its own; the call's own status is 0.
int Print(int answer)
{
    printf("%d\n", answer);
    return 0;
}

int Lock(const Args &args)
{
    FILE *lock = nullptr;
    const int result = HAResourceLock(&lock, static_cast<HAResourceLockType>(Number(args.at(0))), Number(args.at(1)));
    printf("%d\n", result);
    printf("stream %s\n", lock != nullptr ? "held" : "null");
    const int first = HAResourceUnlock(&lock);
    const int second = HAResourceUnlock(&lock);
    printf("unlock %d %d\n", first, second);
    return 0;
}

const std::map<std::string, std::function<int(const Args &)>> kCalls = {
    {"lock", Lock},
    {"setup-env",
     [](const Args &args) {
         SetVariable("PATH", args, 0);
         printf("%d\n", HASetupEnv());
         PrintVariable("PATH");
         PrintVariable("OCF_ROOT");
         return 0;
     }},
    {"ipaddr2",
     [](const Args &args) {
         SetVariable("OCF_ROOT", args, 1);
         printf("%d\n", HACrmIPaddr2Run(Number(args.at(0))));
         PrintVariable("OCF_ROOT");
         return 0;
     }},
    {"restart-ip", [](const Args &) { return Print(HACrmRestartIP()); }},
    {"set-ip-managed", [](const Args &args) { return Print(HACrmSetIPManaged(Number(args.at(0)))); }},
    {"clean-state", [](const Args &) { return Print(HACrmCleanState()); }},
    {"set-constraint",
     [](const Args &args) {
         return Print(HACrmSetConstraint(Number(args.at(0)), static_cast<HANodeType>(Number(args.at(1))),
                                         static_cast<HACrmRuleType>(Number(args.at(2)))));
     }},
    {"remove-all",
     [](const Args &args) { return Print(HACrmRemoveAllConstraints(static_cast<HANodeType>(Number(args.at(0))))); }},
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || kCalls.count(argv[1]) == 0) {
        fprintf(stderr, "ha_crm_call: unknown call\n");
        return 2;
    }
    try {
        return kCalls.at(argv[1])(Args(argv + 2, argv + argc));
    } catch (const std::exception &e) {
        fprintf(stderr, "ha_crm_call: %s\n", e.what());
        return 2;
    }
}
