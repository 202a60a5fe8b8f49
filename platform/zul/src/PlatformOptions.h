#pragma once

// The command-line options that belong to the platform rather than to the
// program: initialize(argc, argv) takes these and leaves every other
// argument, in order, to the program.

#include <Zul/Config.h>
#include <Zul/Properties.h>

#include <array>
#include <string_view>

namespace ZulInternal {

// The prefixes of the properties that the platform's libraries read: the
// middleware's own ("Zul.*") and the store's ("Durolith.*"). An adapter's
// properties ("<Adapter>.Endpoints" ...) are named by the program, which
// takes them itself (Properties::parseCommandLineOptions).
inline constexpr std::array<std::string_view, 2> kPlatformPrefixes = {"Zul", "Durolith"};

// New properties from the configuration file named by "--Zul.Config=FILE"
// among `args` (else by ZUL_CONFIG), overridden by the "--Zul.*" and
// "--Durolith.*" arguments, which are taken out of `args`.
Zul::PropertiesPtr createPlatformProperties(Zul::StringSeq& args);

// Takes the "--Zul.*" and "--Durolith.*" arguments out of `args` into
// `properties`.
void takePlatformOptions(Zul::Properties& properties, Zul::StringSeq& args);

}  // namespace ZulInternal
