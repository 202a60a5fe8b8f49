#pragma once

#include <ZulUtil/ZulUtilExport.h>

#include <string>
#include <string_view>

namespace ZulUtil {

// The text without leading and trailing blanks (spaces, tabs, carriage
// returns and line feeds).
inline std::string trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace ZulUtil
