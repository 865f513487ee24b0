// The priority boost that some operations of the client run under: for the
// storage web services, while the pair runs, the nice value, the I/O
// priority and the OOM adjustment are raised for the length of the
// operation and put back afterwards.
#pragma once

#include <climits>

class HAPriorityBoost {
public:
    // Raises the priorities when this process is to be boosted and the
    // present ones could be read.
    HAPriorityBoost();
    // Puts back what the constructor changed, on every path out of the
    // operation's scope.
    ~HAPriorityBoost();
    HAPriorityBoost(const HAPriorityBoost &) = delete;
    HAPriorityBoost &operator=(const HAPriorityBoost &) = delete;

private:
    int nice_ = 0;
    int ioprio_ = 0;
    // INT_MIN: not read, and so not put back.
    int oomScoreAdj_ = INT_MIN;
    int oomAdj_ = INT_MIN;
    bool on_ = false;
};
