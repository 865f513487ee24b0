// Calls one of the long flows of the high-availability client, or the
// interface setter that restarts the service address, in a process of its
// own, so that a test runs it on the virtual clock. Prints the function's
// answer.
//
//   standby NODE                  HACrmStandby
//   online NODE                   HACrmNodeOnline
//   wait-all-end                  HACrmWaitAllEnd
//   unbind TEXT                   HAUnbindRemote
//   set-interface NAME IP MASK E  HAConfSetInterface
//   conf-set TYPE INDEX VALUE     HAConfSet
//   conf-reset                    HAConfReset
//   pop PATH                      HAFilePopFirstLine, the line taken
//                                 printed before the answer
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ha/ha.h"

namespace {

using Args = std::vector<std::string>;

HANodeType Node(const std::string &text)
{
    return static_cast<HANodeType>(std::atoi(text.c_str()));
}

const std::map<std::string, std::function<int(const Args &)>> kCalls = {
    {"standby", [](const Args &args) { return HACrmStandby(Node(args.at(0))); }},
    {"online", [](const Args &args) { return HACrmNodeOnline(Node(args.at(0))); }},
    {"wait-all-end", [](const Args &) { return HACrmWaitAllEnd(); }},
    {"unbind", [](const Args &args) { return HAUnbindRemote(args.at(0).c_str()); }},
    {"set-interface",
     [](const Args &args) {
         return HAConfSetInterface(args.at(0).c_str(), args.at(1).c_str(), args.at(2).c_str(),
                                   std::atoi(args.at(3).c_str()));
     }},
    {"conf-set",
     [](const Args &args) {
         return HAConfSet(static_cast<HAConfType>(std::atoi(args.at(0).c_str())), std::atoi(args.at(1).c_str()),
                          args.at(2).c_str());
     }},
    {"conf-reset", [](const Args &) { return HAConfReset(); }},
    {"pop",
     [](const Args &args) {
         char line[256] = {};
         const int answer = HAFilePopFirstLine(args.at(0).c_str(), line, sizeof line);
         fputs(line, stdout);
         return answer;
     }},
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || kCalls.count(argv[1]) == 0) {
        fprintf(stderr, "ha_flow_call: unknown call\n");
        return 2;
    }
    try {
        printf("%d\n", kCalls.at(argv[1])(Args(argv + 2, argv + argc)));
        return 0;
    } catch (const std::exception &e) {
        fprintf(stderr, "ha_flow_call: %s\n", e.what());
        return 2;
    }
}
