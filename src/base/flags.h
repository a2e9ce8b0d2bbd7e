// Single-dash command-line flags: "-name value", "-name=value", "--name",
// booleans alone meaning true (a boolean value only after "="), parsing
// stopping at the first non-flag argument or after "--", and a usage listing
// in alphabetical order. Values are bound to variables the caller owns.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hls::flags {

// Returned by Parse for -h and -help when no such flag is defined.
const Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Each binds a flag to *p, sets *p to def at once, and remembers def for
  // the usage listing. A name defined twice is a programming error and
  // aborts the process.
  void IntVar(int64_t* p, std::string name, int64_t def, std::string usage);
  void Float64Var(double* p, std::string name, double def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);

  // Parses args (without the program name). On failure the error text is
  // one of "flag provided but not defined: -x", "invalid value \"v\" for
  // flag -x: parse error", "invalid boolean value \"v\" for -x: parse
  // error", "bad flag syntax: s", "flag needs an argument: -x"; for -h and
  // -help it is ErrHelp(). When an output stream is set, errors are written
  // there followed by the usage listing (the listing alone for help).
  Error Parse(const std::vector<std::string>& args);
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }
  // Sets a flag by name as if it had been given on the command line.
  Error Set(std::string_view name, std::string_view value);

  // "Usage of name:\n" followed by PrintDefaults.
  std::string Usage() const;
  void PrintDefaults(std::ostream& os) const;
  std::string Defaults() const;
  void SetOutput(std::ostream* os) { out_ = os; }

 private:
  enum class Kind { Int, Float, String, Bool };
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;  // default in its text form
    Kind kind;
    void* p;
  };
  void Define(Kind kind, void* p, std::string name, std::string defValue, std::string usage);
  const Flag* Find(std::string_view name) const;
  Error Fail(std::string message);
  // Parses one flag from args_; false when the flags have ended.
  bool ParseOne(Error& err);

  std::string name_;
  std::vector<Flag> flags_;  // sorted by name
  std::vector<std::string> args_;
  std::ostream* out_ = nullptr;
  bool parsed_ = false;
};

// Value parsers of the flag set, usable on their own. On failure the error
// text is "parse error" or "value out of range".
// Integers take an optional sign and the prefixes 0x, 0o, 0b or a leading 0
// (octal); '_' may separate digits.
Error ParseInt64(std::string_view s, int64_t& out);
Error ParseFloat64(std::string_view s, double& out);
// 1, t, T, TRUE, true, True and their false counterparts.
Error ParseBool(std::string_view s, bool& out);
// Shortest text that reads back as v, with an exponent below 1e-4 and
// from 1e6 on ("15", "12.5", "1e+06", "1.5e-05").
std::string FormatFloat(double v);

}  // namespace hls::flags
