#pragma once
// What a person reads when the program cannot use the interception engine:
// the cause in this system's words, and the step that helps. The desktop
// program shows it in its error box and tray tooltip, the headless program
// logs it, and hbtctl status prints it.
#include <cstdint>
#include <string>

#include "engine_protocol/engine_device.h"

namespace hbt {

struct EngineProblem {
    std::string cause;
    std::string remedy;

    bool Empty() const { return cause.empty(); }
    std::string Text() const { return cause + "\n" + remedy; }
};

EngineProblem DescribeOpenFailure(const EngineOpenFailure& failure);
// The program that holds the engine: "harbinet (process 1234 of user harbinet (uid 998))".
std::string DescribeHolder(const EngineOpenFailure& failure);
// The engine speaks another protocol version than this program.
EngineProblem DescribeVersionMismatch(uint32_t engineVersion, uint32_t programVersion);
// The engine took the device but did not answer the version question.
EngineProblem DescribeUnansweredVersion(const std::string& message);

}  // namespace hbt
