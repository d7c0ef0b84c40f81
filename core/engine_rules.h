#pragma once
// What applying preferences asks of the engine session: whether the product
// must stay OFF because the engine is away, and sending the engine the rules
// that follow from the new record.
namespace hbt {

class EngineRules {
public:
    virtual ~EngineRules() = default;
    // The engine is being started or was lost: the product stays OFF.
    virtual bool Halted() const = 0;
    // Sends the engine its configuration and port rules; true when it took
    // them or no engine is open.
    virtual bool PushRules() = 0;
};

}  // namespace hbt
