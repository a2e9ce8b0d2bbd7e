// "hls-relay url": prints the relay URL of an upstream URL, with header
// fields for its stream, signed when a key file is given, so that a back
// end needs no code of its own to make one.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace hls::relay {

// args are those after "url". Writes the URL and a line feed to out and
// returns 0; on a usage error writes why (never a field value or the key)
// to err and returns 2.
int RunURLCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace hls::relay
