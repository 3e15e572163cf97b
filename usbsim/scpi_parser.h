// Lexical side of the instrument's SCPI engine: program messages split into
// message units at ';' (never inside a quoted string), a unit split into its
// header and comma-separated parameters, header matching against patterns in
// SCPI notation ("SYSTem:ERRor[:NEXT]?": upper case is the short form,
// brackets mark optional nodes) and numeric parameters.
//
// Every unit is matched from the root of the command tree; the relative
// header paths of SCPI's compound rules are not followed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbsim::scpi {

struct MessageUnit {
    std::string header;  // as sent, '?' included
    std::vector<std::string> parameters;
    bool query = false;
};

// Program messages of one transfer: a line feed ends a message; trailing
// white space and carriage returns are dropped; empty messages are skipped.
std::vector<std::string_view> SplitProgramMessages(std::string_view text);
std::vector<std::string_view> SplitUnits(std::string_view message);
// Nullopt for a unit with nothing but white space.
std::optional<MessageUnit> ParseUnit(std::string_view unit);

bool MatchHeader(std::string_view pattern, std::string_view header);

// A decimal numeric parameter (IEEE 488.2 NRf): sign, digits, point, exponent.
std::optional<double> ParseNumber(std::string_view text);

}  // namespace usbsim::scpi
