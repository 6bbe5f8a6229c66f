#pragma once
// `set NAME VALUE`: the scale and settings commands that take a value,
// turned into the requests the window's menus and prompts queue for the
// same choice, judged against what the meter reported (its windows, its
// head, its mode) the way the menus enable their items.
#include <cstdint>
#include <string>
#include <vector>

#include "link/meter_state.h"
#include "link/request.h"

namespace kelvanto::cli {

struct PlannedRequest {
    uint16_t messageId = 0;
    int32_t value = 0;
    Params params{};
    int32_t frameLength = 2;
};

// A request without parameters, as the commands and the fronts send them.
inline PlannedRequest plannedRequest(uint16_t id, int32_t value, int32_t frameLength) {
    PlannedRequest r;
    r.messageId = id;
    r.value = value;
    r.frameLength = frameLength;
    return r;
}

struct SetPlan {
    std::vector<PlannedRequest> requests;  // in queue order; empty with an error
    // The number the reply handlers of the multiplier and offset store (the
    // window's value dialog number).
    double enteredNumber = 0.0;
    std::string error;  // one line, empty on success
    // When the meter will take less than was typed (whole nanometres, four
    // decimals of a multiplier, whole percent): one line saying what is
    // sent; empty otherwise.
    std::string note;
};

SetPlan planSetting(const std::string& name, const std::string& value, const MeterState& state);

// What can be judged without the meter: a known setting, a value of the
// right kind, a unit that fits, a number the meter's 32-bit field can
// hold. Empty when the arguments pass, else one line naming the argument.
std::string checkSetArguments(const std::string& name, const std::string& value);

// "30mW", "30 mW", "3uJ", "3µJ", "1KW", "auto": the range row (-1 for auto)
// and the unit letter ('W' or 'J', 0 for auto). False when it is no range.
bool parseRange(const std::string& text, int& rangeIndex, char& unit);

// A number with an optional SI prefix and unit: "0.0009", "0.9m", "0.9mW",
// "900 uW". unit is the accepted unit letter ('W' or 'J'). False when the
// text is not such a quantity.
bool parseQuantity(const std::string& text, char unit, double& out);

// The names `set` knows, with the values each takes, for --help.
const char* settingsHelp();

}  // namespace kelvanto::cli
