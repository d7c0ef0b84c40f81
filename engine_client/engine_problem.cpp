/*
 * Turns the ways the engine can be unusable (an open that failed, a protocol version that differs,
 * a version question left unanswered) into a cause and a remedy in plain words.
 * DescribeOpenFailure picks the text by the failure's cause and uses DescribeHolder for the busy
 * case. It returns an empty EngineProblem, whose Empty() is true, when there is no failure to
 * describe. Three of the remedies end with the same restart command.
 */
#include "engine_client/engine_problem.h"

namespace hbt {
namespace {

// The restart command that the not-allowed, version-mismatch and unanswered-version remedies all
// share, so that they cannot drift apart.
constexpr char kRestartEngine[] = "sudo systemctl restart hbt-engined";

// "alice (uid 1000)", or "uid 65533" for a user without a name.
std::string User(const std::string& name, uint32_t id) {
    // An empty name shows the user by number alone: name "" with id 65533 gives "uid 65533", while
    // name "bob" with id 1000 gives "bob (uid 1000)".
    return name.empty() ? "uid " + std::to_string(id) : name + " (uid " + std::to_string(id) + ")";
}

}  // namespace

std::string DescribeHolder(const EngineOpenFailure& failure) {
    // A holder without a program name reads as "a program": process 42 of an unnamed user 0 gives
    // "a program (process 42 of user uid 0)".
    return (failure.holderProgram.empty() ? "a program" : failure.holderProgram) + " (process " +
           std::to_string(failure.holderProcessId) + " of user " +
           User(failure.holderUserName, failure.holderUserId) + ")";
}

EngineProblem DescribeOpenFailure(const EngineOpenFailure& failure) {
    using Cause = EngineOpenFailure::Cause;
    switch (failure.cause) {
    case Cause::kNone:
        // No failure falls through to the empty problem below, so callers can tell it apart from a
        // real cause with Empty().
        break;
    case Cause::kNotRunning:
        return {"The Network Engine is not running: nothing serves its device " + failure.device + ".",
                "Start it: sudo systemctl start hbt-engined (from a build: scripts/run.sh)."};
    case Cause::kNotAllowed:
        return {"The Network Engine does not let the user " + User(failure.userName, failure.userId) + " use it.",
                "Allow it: add --allow-uid " +
                    (failure.userName.empty() ? std::to_string(failure.userId) : failure.userName) +
                    " to HBT_ENGINED_ARGS in /etc/default/hbt-engined, then run " + kRestartEngine + "."};
    case Cause::kBusy:
        return {"Another program holds the Network Engine: " + DescribeHolder(failure) + ".",
                "The engine serves one Harbinet program at a time. Stop the other one first: sudo systemctl stop "
                "harbinet-headless for the headless service, or end process " +
                    std::to_string(failure.holderProcessId) + "."};
    case Cause::kNotTheEngine:
        return {"Something other than the Network Engine answers at " + failure.device + ".",
                "Check which program serves that path; the engine's is set with hbt-engined --device, the "
                "program's with HBT_ENGINE_DEVICE."};
    case Cause::kOther:
        return {"The Network Engine's device " + failure.device + " cannot be opened: " + failure.systemError + ".",
                "Check that the engine runs and that this user may reach its folder: systemctl status hbt-engined."};
    }
    // Reached for kNone, and for any cause value the switch does not list.
    return {};
}

EngineProblem DescribeVersionMismatch(uint32_t engineVersion, uint32_t programVersion) {
    return {"The Network Engine speaks protocol version " + std::to_string(engineVersion) + ", this program version " +
                std::to_string(programVersion) + ": they come from different versions of Harbinet.",
            std::string("Restart the engine so that the installed version runs: ") + kRestartEngine + "."};
}

EngineProblem DescribeUnansweredVersion(const std::string& message) {
    return {"The Network Engine did not answer the version question: " + message + ".",
            std::string("Restart it: ") + kRestartEngine + "; its log tells more: journalctl -u hbt-engined."};
}

}  // namespace hbt
