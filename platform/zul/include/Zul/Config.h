#pragma once

#include <Zul/ZulExport.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Zul {

using Byte = std::uint8_t;
using ByteSeq = std::vector<Byte>;
using StringSeq = std::vector<std::string>;
// The request context: string to string, sent with every request.
using Context = std::map<std::string, std::string>;
using PropertyDict = std::map<std::string, std::string>;
// Interface type id to the checksum of its definition.
using ChecksumDict = std::map<std::string, std::string>;

}  // namespace Zul
